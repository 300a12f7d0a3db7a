#include "miner/numbers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

int32_t parse_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_number_space(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate in 64 bits and stop growing once past the 32-bit range, so long digit runs
  // cannot overflow.
  int64_t magnitude = 0;
  constexpr int64_t kLimit = int64_t{1} << 32;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (magnitude < kLimit)
      magnitude = magnitude * 10 + (text[i] - '0');
    ++i;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

namespace {

// Exact powers of ten up to 10^22, the largest that a double holds exactly.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal mantissa: its digits without the point, at most 15 of them significant (leading zeros
// do not count) and the number of digits after the point.
struct Mantissa {
  uint64_t digits = 0;
  int fraction = 0;
};

// Reads "ddd", "ddd.", "ddd.ddd" or ".ddd" from p into m; returns past it, or nullptr when more
// than 15 digits are significant.
const char* read_mantissa(const char* p, const char* last, Mantissa& m) {
  int significant = 0;
  auto take = [&](char digit) {
    if (m.digits == 0 && digit == '0')
      return true;
    if (++significant > 15)
      return false;
    m.digits = m.digits * 10 + static_cast<uint64_t>(digit - '0');
    return true;
  };
  for (; p < last && *p >= '0' && *p <= '9'; ++p) {
    if (!take(*p))
      return nullptr;
  }
  if (p < last && *p == '.') {
    for (++p; p < last && *p >= '0' && *p <= '9'; ++p) {
      ++m.fraction;
      if (!take(*p))
        return nullptr;
    }
  }
  return p;
}

// A number of at most 15 significant digits whose decimal exponent lies within 22 of them is
// an exact integer times or divided by an exact power of ten, and one correctly rounded
// multiplication or division gives its correctly rounded value. Returns false for every other
// text, which the general conversion then takes. The text is already validated.
bool fast_path(const char* first, const char* last, double& value) {
  Mantissa m;
  const char* p = read_mantissa(first, last, m);
  if (p == nullptr)
    return false;
  int64_t exponent = -m.fraction;
  if (p < last) {  // an exponent: 'e' or 'E', a sign, digits
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
      negative = *p++ == '-';
    int64_t written = 0;
    for (; p < last; ++p) {
      if (written > 100000)
        return false;
      written = written * 10 + (*p - '0');
    }
    exponent += negative ? -written : written;
  }
  if (m.digits == 0) {
    value = 0.0;
    return true;
  }
  if (exponent < -22 || exponent > 22)
    return false;
  const double d = static_cast<double>(m.digits);
  value = exponent < 0 ? d / kPowersOfTen[-exponent] : d * kPowersOfTen[exponent];
  return true;
}

// Eight characters as one word, the first in the lowest byte.
uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

constexpr uint64_t kZeros = 0x3030303030303030;

// The number of digits that open word (0 to 8). A byte below '0' borrows from the bytes after
// it, so only the first non-digit is found exactly, which is all that is asked.
int leading_digits(uint64_t word) {
  const uint64_t t = word - kZeros;
  const uint64_t non_digits = (t | (t + 0x7676767676767676)) & 0x8080808080808080;
  return non_digits == 0 ? 8 : std::countr_zero(non_digits) / 8;
}

// The value of the first n digits of word, 1 <= n <= 8: shifted so that they fill the top of the
// word behind zeros, then combined in pairs, fours and eights by multiplication.
uint64_t digits_value(uint64_t word, int n) {
  uint64_t v = (word - kZeros) << (8 * (8 - n));
  v = v * 10 + (v >> 8);
  v = ((v & 0x000000FF000000FF) * 0x000F424000000064 +
       ((v >> 16) & 0x000000FF000000FF) * 0x0000271000000001) >>
      32;
  return v & 0xFFFFFFFF;
}

// The digits that open the eight characters at p, at most seven of them, and their value; false
// when p lies too near last or all eight are digits.
bool read_word_digits(const char* p, const char* last, int& count, uint64_t& value) {
  if (last - p < 8)
    return false;
  const uint64_t word = load_word(p);
  count = leading_digits(word);
  if (count == 8)
    return false;
  value = count > 0 ? digits_value(word, count) : 0;
  return true;
}

// The common short form, up to seven digits either side of the point, eight characters at a time;
// false when the text is longer or lies too near last, for the character loop to take.
bool scan_short_decimal(const char*& p, const char* last, uint64_t& digits, int64_t& whole,
                        int64_t& fraction) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  }
  int n = 0;
  uint64_t head = 0;
  if (!read_word_digits(p, last, n, head))
    return false;
  const char* q = p + n;
  int m = 0;
  uint64_t tail = 0;
  if (*q == '.') {
    ++q;
    if (!read_word_digits(q, last, m, tail))
      return false;
  }
  constexpr uint64_t kScale[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  digits = head * kScale[m] + tail;
  whole = n;
  fraction = m;
  p = q + m;
  return true;
}

}  // namespace

const char* scan_plain_decimal(const char* first, const char* last, double& value) {
  const char* p = first;
  const bool negative = p < last && *p == '-';
  p += negative ? 1 : 0;
  uint64_t digits = 0;
  int64_t whole = 0;
  int64_t fraction = 0;
  if (!scan_short_decimal(p, last, digits, whole, fraction)) {
    auto read_digits = [&]() {
      const char* const start = p;
      while (p < last && static_cast<unsigned char>(*p - '0') < 10) {
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
      }
      return p - start;
    };
    whole = read_digits();
    if (p < last && *p == '.') {
      ++p;
      fraction = read_digits();
    }
    // Nineteen digits cannot overflow 64 bits; below 10^15 at most 15 of them are significant.
    constexpr uint64_t kSignificantLimit = 1000000000000000;
    if (whole + fraction > 19 || digits >= kSignificantLimit || fraction > 22)
      return nullptr;
  }
  if (whole + fraction == 0)
    return nullptr;
  const double magnitude = static_cast<double>(digits) / kPowersOfTen[fraction];
  value = negative ? -magnitude : magnitude;
  return p;
}

bool read_plain_field(const char* first, const char* end, const char* last, double& value) {
  const bool negative = first < end && *first == '-';
  const char* const q = first + (negative ? 1 : 0);
  const auto m = static_cast<int>(end - q);
  if (std::endian::native != std::endian::little || m < 1 || m > 8 || last - q < 8)
    return scan_plain_decimal(first, last, value) == end;
  // The bytes past the field read as zeros, so that the whole word is checked at once.
  const uint64_t field = low_bytes(~uint64_t{0}, static_cast<size_t>(m));
  const uint64_t word = (load_word(q) & field) | (kZeros & ~field);
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  constexpr uint64_t kHigh = 0x8080808080808080;
  // Exact per byte: no sum below carries out of its byte.
  const uint64_t low = word & kLow7;
  const uint64_t non_digits =
      ((low + 0x4646464646464646) | ~(low + 0x5050505050505050) | word) & kHigh;
  const uint64_t points = zero_bytes(word ^ 0x2E2E2E2E2E2E2E2E);
  if ((non_digits & ~points) != 0 || (points & (points - 1)) != 0)
    return false;
  int count = m;
  int fraction = 0;
  uint64_t digits_word = word;
  if (points != 0) {
    // Closes the gap of the point: the digits after it move down one byte.
    const int at = std::countr_zero(points) / 8;
    const uint64_t below = (uint64_t{1} << (8 * at)) - 1;  // the bytes before the point
    digits_word = (word & below) | ((word >> 8) & ~below);
    count = m - 1;
    fraction = m - 1 - at;
    if (count == 0)
      return false;
  }
  const double magnitude =
      static_cast<double>(digits_value(digits_word, count)) / kPowersOfTen[fraction];
  value = negative ? -magnitude : magnitude;
  return true;
}

double parse_double(std::string_view text) {
  double plain = 0.0;
  const char* const text_end = text.data() + text.size();
  const char* const plain_end = scan_plain_decimal(text.data(), text_end, plain);
  if (plain_end != nullptr && (plain_end == text_end || (*plain_end != 'e' && *plain_end != 'E')))
    return plain;
  size_t i = 0;
  while (i < text.size() && is_number_space(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t begin = i;
  auto is_digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  size_t int_digits = 0;
  while (is_digit(i)) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    size_t k = i + 1;
    while (is_digit(k)) ++k, ++frac_digits;
    if (int_digits > 0 || frac_digits > 0)
      i = k;
  }
  if (int_digits == 0 && frac_digits == 0)
    return 0.0;
  // An exponent counts only when it has at least one digit: "1e" and "1e+" stop before the e.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-'))
      ++k;
    if (is_digit(k)) {
      while (is_digit(k)) ++k;
      i = k;
    }
  }
  double value = 0.0;
  const char* first = text.data() + begin;
  const char* last = text.data() + i;
  if (fast_path(first, last, value))
    return negative ? -value : value;
  auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // Out of range means overflow or underflow; tell them apart by the decimal magnitude.
    value = std::numeric_limits<double>::max();
    // A mantissa of only zeros never overflows; a tiny exponent underflows to zero.
    bool nonzero = false;
    int64_t leading = 0;  // decimal exponent of the first non-zero digit, roughly
    int64_t position = static_cast<int64_t>(int_digits);
    for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.')
        continue;
      --position;
      if (*p != '0') {
        nonzero = true;
        leading = position;
        break;
      }
    }
    int64_t exponent = 0;
    for (const char* p = first; p < last; ++p) {
      if (*p == 'e' || *p == 'E') {
        exponent = parse_int(std::string_view(p + 1, static_cast<size_t>(last - p - 1)));
        break;
      }
    }
    if (!nonzero || leading + exponent < 0)
      value = 0.0;
  } else if (error != std::errc() || end != last) {
    value = 0.0;
  }
  return negative ? -value : value;
}

float to_float(double value) {
  // Values at or beyond the midpoint between FLT_MAX and 2^128 round to infinity.
  const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  if (value >= overflow)
    return std::numeric_limits<float>::infinity();
  if (value <= -overflow)
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

bool is_whole_number(std::string_view text) {
  size_t at = 0;
  const size_t n = text.size();
  auto digit = [&](size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
  while (at < n && is_number_space(static_cast<unsigned char>(text[at]))) ++at;
  if (at < n && (text[at] == '+' || text[at] == '-'))
    ++at;
  bool digits = false;
  while (digit(at)) {
    ++at;
    digits = true;
  }
  if (at < n && text[at] == '.') {
    ++at;
    while (digit(at)) {
      ++at;
      digits = true;
    }
  }
  if (!digits)
    return false;
  if (at < n && (text[at] == 'e' || text[at] == 'E')) {
    size_t exponent = at + 1;
    if (exponent < n && (text[exponent] == '+' || text[exponent] == '-'))
      ++exponent;
    if (!digit(exponent))
      return false;
    while (digit(exponent)) ++exponent;
    at = exponent;
  }
  while (at < n && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
  return at == n;
}
