#pragma once
// The one number grammar of the miner, used for arguments, schema headers, class counts and
// cell values. Leading white space (blank, tab, LF, CR, VT, FF) is skipped, then an optional
// sign and decimal digits; a float may add a fraction and an exponent. Reading stops at the first
// character that does not fit and text without a number gives 0. "inf", "nan" and hexadecimal
// forms are not numbers: their reading is 0 (or the leading 0 of "0x...").

#include <cstddef>
#include <cstdint>
#include <string_view>

inline bool is_number_space(int ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// A decimal integer; values beyond the signed 32-bit range saturate at its limits.
int32_t parse_int(std::string_view text);

// A decimal floating-point number, correctly rounded. A finite text whose value lies beyond the
// double range gives the largest finite double with its sign, so every result is finite.
double parse_double(std::string_view text);

// The double rounded to single precision as a conversion would round it, with values beyond the
// float range becoming infinities instead of undefined behaviour.
float to_float(double value);
