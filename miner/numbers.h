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

// Whether the whole text is one number of the float grammar: leading white space, the number,
// and nothing after it but blanks, tabs and CRs. A text that is not (an "NA", a name, an empty
// field) still reads as its leading number or as 0; this tells the reader to say so.
bool is_whole_number(std::string_view text);

// The common cell text in one pass: an optional '-', digits with at most one point, at most 19
// digits of which at most 15 are significant, at most 22 after the point. Sets value to what
// parse_double gives for exactly that text and returns the end of it; returns nullptr for any
// other start (the caller then takes the whole field to parse_double). The character at the end
// is not looked at: the caller decides whether the field ends there.
const char* scan_plain_decimal(const char* first, const char* last, double& value);

// Whether the field [first, end) is exactly such a cell text, that is whether scan_plain_decimal
// from first ends at end, with value set as it sets it. Reads nothing at or past last. A field of
// up to eight characters besides its sign is checked and read from one word.
bool read_plain_field(const char* first, const char* end, const char* last, double& value);

// Eight characters read as one little-endian word, the first in the lowest byte, for the readers
// that take a short field or a stretch of a line at once.
//
// The low n bytes of a word, 1 <= n <= 8. No branch: a field's length is no pattern to predict.
inline uint64_t low_bytes(uint64_t word, size_t n) { return word & (~uint64_t{0} >> (64 - 8 * n)); }
// The top bit of every byte of x that is zero, exact for every byte: no sum carries out of its
// byte, so a zero byte never marks the one after it.
inline uint64_t zero_bytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The double rounded to single precision as a conversion would round it, with values beyond the
// float range becoming infinities instead of undefined behaviour.
float to_float(double value);
