/*
 * Checks the number readers against hand-written tables and against the C library. The tables fix
 * results for named edge cases, while seeded random texts go through both the miner's reader and
 * strtol or strtod, and must agree wherever the two grammars coincide. Separate tables pin the
 * places where they must disagree: saturation, infinities, NaN and hexadecimal. The field reader
 * is compared with the scanner instead, bit by bit, since its contract is defined by the scanner.
 * Zeros need care throughout: == cannot tell -0.0 from 0.0, so the floating-point tests also look
 * at the sign bit or at the raw bytes.
 */
#include "miner/numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "miner/state.h"
#include "miner/test_support.h"

namespace {

using ParseInt = CleanState;
using ParseDouble = CleanState;
using ToFloat = CleanState;

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
// The value at which parse_double clamps a finite text that is too large; strtod gives infinity
// there.
constexpr double kDoubleMax = std::numeric_limits<double>::max();

// Built in pieces because a string made from a const char* ends at its first NUL. The result keeps
// its full length: with_nul("12", "3") has four characters, so a parser that skipped the NUL would
// give 123 rather than 12.
std::string with_nul(const char* before, const char* after) {
  std::string text(before);
  text += '\0';
  text += after;
  return text;
}

// The text is a std::string rather than a C string so that a row can hold an embedded NUL or a
// generated run of 400 digits.
struct IntCase {
  const char* name;
  std::string text;
  int32_t expected;
};

// The rows around 2^32 catch a parser that clamps too late. "4294967297" is 2^32 + 1, which cut to
// 32 bits would be 1; parse_int holds it in 64 bits and clamps it. With 400 nines the magnitude
// stops growing at 9999999999, the first value past its limit, and the remaining digits are only
// skipped. The 0xA0 row is written as two literals because a hexadecimal escape would otherwise
// swallow the 5.
TEST_F(ParseInt, ReadsSignAndDigitsAfterWhiteSpaceAndSaturates) {
  const IntCase cases[] = {
      {"plain", "42", 42},
      {"plus sign", "+7", 7},
      {"minus sign", "-13", -13},
      {"every white space character", " \t\n\r\v\f25", 25},
      {"stops at the first other character", "12abc", 12},
      {"a fraction is not read", "1.9", 1},
      {"an exponent is not read", "3e2", 3},
      {"leading zeros", "000000000000000000000000012", 12},
      {"no digits", "abc", 0},
      {"empty", "", 0},
      {"lone sign", "-", 0},
      {"two signs", "+-5", 0},
      {"blank between sign and digits", "- 5", 0},
      {"hexadecimal is its leading zero", "0x1F", 0},
      {"byte 0xA0 is not white space",
       "\xA0"
       "5",
       0},
      {"NUL ends the number", with_nul("12", "3"), 12},
      {"NUL is not white space", with_nul("", "5"), 0},
      {"largest", "2147483647", kIntMax},
      {"one above the largest saturates", "2147483648", kIntMax},
      {"beyond 2^32 saturates", "4294967297", kIntMax},
      {"smallest", "-2147483648", kIntMin},
      {"one below the smallest saturates", "-2147483649", kIntMin},
      {"a long digit run saturates", std::string(400, '9'), kIntMax},
      {"a long negative digit run saturates", "-" + std::string(400, '9'), kIntMin},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_int(c.text), c.expected);
  }
}

// strtol reads the same grammar in base 10 as long as the value fits 32 bits.
TEST_F(ParseInt, AgreesWithStrtolWithinTheIntRange) {
  // A fixed seed makes each run produce the same texts, so a failure can be repeated; the trace
  // shows the text itself.
  std::mt19937 random(20240601);
  const char* spaces[] = {"", " ", "\t", "\n ", "\r\v\f"};
  const char* signs[] = {"", "+", "-"};
  const char* tails[] = {"", "x", ".5", "e3", " 7", ","};
  for (int trial = 0; trial < 20000; ++trial) {
    // The moduli here and below are the lengths of the arrays, so adding an entry means changing
    // its modulus too. No digits at all is a valid draw: both readers then give 0, except that an
    // empty sign followed by the tail " 7" reads as 7 in both, the blank being leading white
    // space.
    std::string text = spaces[random() % 5];
    text += signs[random() % 3];
    const int digits = static_cast<int>(random() % 10);  // at most 9: always within 32 bits
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + random() % 10);
    text += tails[random() % 6];
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_int(text), static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
  }
}

TEST_F(ParseInt, DiffersFromStrtolWhereTheRulesDiffer) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // strtol gives the full 64-bit value (or LONG_MAX) here; the miner saturates at 32 bits.
  const Case cases[] = {
      {"9999999999", kIntMax},
      {"-9999999999", kIntMin},
      {"99999999999999999999999", kIntMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_int(c.text), c.expected);
    // Confirms that the difference is real and not just that parse_int saturates. This needs a
    // 64-bit long: with 32 bits strtol would itself stop at the same limits and the values would
    // be equal.
    EXPECT_NE(static_cast<long>(parse_int(c.text)), std::strtol(c.text, nullptr, 10));
  }
}

struct DoubleCase {
  const char* name;
  std::string text;
  double expected;
};

// The out-of-range rows reach the branch of parse_double that tells overflow from underflow. For
// "1e-400" the first non-zero digit has decimal position 0, and 0 - 400 is negative, so the result
// is 0. For "1" and 400 zeros the position is 400 without an exponent, so the result is the
// largest double. "0.001e310" is in range, at 1e307, although its exponent alone would be too
// large.
TEST_F(ParseDouble, ReadsTheDecimalGrammarOnly) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const DoubleCase cases[] = {
      {"integer", "42", 42.0},
      {"fraction", "1.5", 1.5},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5.0},
      {"trailing point then exponent", "5.e3", 5000.0},
      {"signed leading point with exponent", "-.5e1", -5.0},
      {"plus sign", "+2.25", 2.25},
      {"exponent", "1e5", 1e5},
      {"capital exponent with sign", "2E-3", 2e-3},
      {"exponent with plus", "1e+2", 100.0},
      {"exponent with leading zeros", "1e000000000000000000000005", 1e5},
      {"incomplete exponent is not consumed", "1e", 1.0},
      {"exponent sign without digits is not consumed", "1e+", 1.0},
      {"negative exponent sign without digits", "2.5e-x", 2.5},
      {"every white space character", " \t\n\r\v\f2.5", 2.5},
      {"stops at the first other character", "3.25abc", 3.25},
      {"second point ends the number", "1.2.3", 1.2},
      {"comma is no decimal point", "1,5", 1.0},
      {"NUL ends the number", with_nul("1.5", "7"), 1.5},
      {"NUL in the exponent ends it", with_nul("1e", "5"), 1.0},
      {"lone point", ".", 0.0},
      {"point then exponent", ".e5", 0.0},
      {"lone sign", "-", 0.0},
      {"blank after sign", "- 1", 0.0},
      {"empty", "", 0.0},
      {"inf", "inf", 0.0},
      {"signed INF", "-INF", 0.0},
      {"infinity", "infinity", 0.0},
      {"nan", "nan", 0.0},
      {"nan with payload", "NAN(123)", 0.0},
      {"hexadecimal float is its leading zero", "0x1p3", 0.0},
      {"hexadecimal fraction", "0x.8", 0.0},
      {"largest finite", "1.7976931348623157e308", kDoubleMax},
      {"above the largest, still rounding to it", "1.7976931348623158e308", kDoubleMax},
      {"past the rounding boundary becomes the largest", "1.7976931348623159e308", kDoubleMax},
      {"overflow", "1e400", kDoubleMax},
      {"negative overflow", "-1e400", -kDoubleMax},
      {"overflow through digits", "1" + std::string(400, '0'), kDoubleMax},
      {"overflow through a saturated exponent", "1e99999999999999999999", kDoubleMax},
      {"small mantissa, large exponent", "0.001e310", 1e307},
      {"large mantissa, small exponent", "1000e-310", 1e-307},
      {"zero mantissa with a huge exponent", "0e99999", 0.0},
      {"subnormal", "4.9406564584124654e-324", tiny},
      {"rounds up to the smallest subnormal", "3e-324", tiny},
      {"rounds down to zero", "2e-324", 0.0},
      {"underflow", "1e-400", 0.0},
      {"underflow through a saturated exponent", "1e-99999999999999999999", 0.0},
      {"negative zero", "-0", -0.0},
      {"negative underflow keeps the sign", "-1e-400", -0.0},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double value = parse_double(c.text);
    EXPECT_EQ(value, c.expected);
    // A sign with no number after it gives plain 0.0, as in "-" and "-INF", while "-0" and
    // "-1e-400" keep the sign. Only this check separates the two.
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
    EXPECT_TRUE(std::isfinite(value));
  }
}

// Random decimal texts, the exponent kept inside the double range so that strtod (correctly
// rounded in the C locale) and the miner must give the same bits.
TEST_F(ParseDouble, AgreesWithStrtodOnDecimalTexts) {
  std::mt19937 random(7);
  const char* spaces[] = {"", " ", "\t\n", "\r\v\f"};
  const char* signs[] = {"", "+", "-"};
  // The tails come last, so "0x" has no digit after it and strtod reads 0 as the miner does; a
  // tail such as "x1" would make strtod read hexadecimal.
  const char* tails[] = {"", "x", ",1", " 2", "e", "e+", "E-", "."};
  auto digits = [&](int count) {
    std::string text;
    for (int d = 0; d < count; ++d) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  for (int trial = 0; trial < 20000; ++trial) {
    std::string text = spaces[random() % 4];
    text += signs[random() % 3];
    // Up to 19 digits on each side of the point go well past the 15 significant ones that the
    // quick paths accept, so the general conversion is compared as well.
    const int whole = static_cast<int>(random() % 20);
    const int fraction = static_cast<int>(random() % 20);
    text += digits(whole);
    if (fraction > 0 || random() % 2 == 0)
      text += '.';
    // Draws one digit when both counts are 0, so that the text still holds a number.
    text += digits(whole == 0 && fraction == 0 ? 1 : fraction);
    switch (random() % 4) {
      case 0:
        break;
      case 1:  // an ordinary exponent
        text += random() % 2 ? "e" : "E";
        text += signs[random() % 3];
        text += std::to_string(random() % 100);
        break;
      case 2:  // near the subnormal range
        // Exponents from -300 to -344 reach below the smallest subnormal: "1e-344" must give zero
        // in both readers.
        text += "e-" + std::to_string(300 + random() % 45);
        break;
      default:  // near the top of the range, one leading digit at most
        // Starts the text anew, without the leading white space. The largest possible value is
        // just under 10e307, below the largest double, so strtod never returns infinity where
        // parse_double would clamp.
        text = std::string(signs[random() % 3]) + digits(1) + "." + digits(15) + "e" +
               std::to_string(280 + random() % 28);
        break;
    }
    text += tails[random() % 8];
    SCOPED_TRACE(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    const double value = parse_double(text);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(std::signbit(value), std::signbit(expected));
  }
}

// The one-pass reader of cell values: where it takes a text, it ends where the number ends and
// gives the bits strtod gives; everything else is left to parse_double.
TEST(ScanPlainDecimal, TakesPlainNumbersExactlyAndLeavesTheRest) {
  struct Case {
    std::string text;
    // Zero is free to mean a refusal because a text that is taken has at least one digit, so its
    // end is never its start.
    size_t taken;  // 0: not taken
  };
  const Case cases[] = {
      {"8.164,", 5},
      {"10.06348\n", 8},
      {"-2.5,", 4},
      {"-0,", 2},
      {"5.", 2},
      {".5", 2},
      {"007.250", 7},
      {"123456789012345", 15},          // fifteen significant digits
      {"0.00000000000000001234", 0},    // more than nineteen digits
      {"1234567890123456", 0},          // sixteen significant digits
      {"0.1234567890123456789012", 0},  // beyond nineteen digits
      {"1.2e5", 3},                     // stops at the exponent, which the caller sees
      {"3?", 1},
      {".", 0},
      {"-", 0},
      {"-.", 0},
      {"+1", 0},
      {" 1", 0},
      {"?", 0},
      {"", 0},
  };
  // Short texts end near the end of what may be read, longer ones do not: both ways of reading.
  for (const std::string tail : {"", ",0123456789abcdef"}) {
    for (const Case& c : cases) {
      // With no tail, the short texts leave fewer than eight characters to load and go through the
      // character loop; the long tail lets them be read a word at a time.
      const std::string text = c.text + tail;
      SCOPED_TRACE(text);
      double value = -1;
      const char* end = scan_plain_decimal(text.data(), text.data() + text.size(), value);
      if (c.taken == 0) {
        EXPECT_EQ(end, nullptr);
        continue;
      }
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(static_cast<size_t>(end - text.data()), c.taken);
      // Only the taken part goes to strtod: the scanner stops "1.2e5" at 1.2, while strtod would
      // read the whole as 120000.
      const double expected = std::strtod(c.text.substr(0, c.taken).c_str(), nullptr);
      EXPECT_EQ(value, expected);
      EXPECT_EQ(std::signbit(value), std::signbit(expected));
    }
  }
  // Every split of up to eight digits either side of the point, against strtod; sixteen digits
  // are too many.
  for (int whole = 0; whole <= 8; ++whole) {
    // A fraction of -1 means no point at all, and 0 means a point with nothing after it. Eight
    // digits on a side are one more than the word reader takes, so those splits test its retreat
    // to the character loop.
    for (int fraction = -1; fraction <= 8; ++fraction) {
      std::string number = std::string("98765432").substr(0, static_cast<size_t>(whole));
      if (fraction >= 0) {
        number.push_back('.');
        number.append("10203040", static_cast<size_t>(fraction));
      }
      const std::string text = number + ",0123456789abcdef";
      SCOPED_TRACE(text);
      double value = -1;
      const char* end = scan_plain_decimal(text.data(), text.data() + text.size(), value);
      const int digits = whole + std::max(fraction, 0);
      if (digits == 0 || digits > 15) {
        EXPECT_EQ(end, nullptr);
        continue;
      }
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(static_cast<size_t>(end - text.data()), number.size());
      EXPECT_EQ(value, std::strtod(number.c_str(), nullptr));
    }
  }
  // The reader never looks past the end it is given.
  const std::string digits = "12345";
  double value = 0;
  EXPECT_EQ(scan_plain_decimal(digits.data(), digits.data() + 3, value), digits.data() + 3);
  EXPECT_EQ(value, 123.0);
}

// The field reader must agree with the scanner on every field: taken exactly when the scan ends
// at the field's end, with the same bits. Random fields over digits, points, signs and the
// characters that end or spoil a field, of every length around the one-word limit, each read both
// with room to spare after it and right at the end of what may be read.
TEST(ReadPlainField, AgreesWithTheScannerOnEveryField) {
  std::mt19937 random(7);
  // Digits fill 40 of the 51 places, so that many random fields are valid numbers and the rest are
  // spoiled by only a character or two.
  const std::string alphabet = "0123456789012345678901234567890123456789..--e ,\n?+\r";
  int taken = 0;
  for (int round = 0; round < 200000; ++round) {
    // Lengths 0 to 11 lie on both sides of the eight characters, sign apart, that fit one word.
    const size_t length = random() % 12;
    std::string field;
    for (size_t k = 0; k < length; ++k) field.push_back(alphabet[random() % alphabet.size()]);
    for (const bool at_end : {false, true}) {
      // The digits after the comma would show up in the value if the reader failed to mask the
      // bytes behind the field.
      const std::string text = at_end ? field : field + ",987654321";
      const char* first = text.data();
      const char* end = first + field.size();
      const char* last = first + text.size();
      double scanned = -1;
      // A refused scan returns nullptr, which never equals end, so refusal and stopping early both
      // count as not taken.
      const bool expected = scan_plain_decimal(first, last, scanned) == end;
      double read = -1;
      ASSERT_EQ(read_plain_field(first, end, last, read), expected) << '"' << field << '"';
      if (expected) {
        ++taken;
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, &scanned, sizeof a);
        std::memcpy(&b, &read, sizeof b);
        ASSERT_EQ(a, b) << '"' << field << '"';
      }
    }
  }
  EXPECT_GT(taken, 10000);  // the comparison covers plenty of numbers, not only refusals
  struct Case {
    std::string field;
    double value;  // NaN: not taken
  };
  const double no = std::nan("");
  // In "7.368" the point is at byte 1: closing its gap leaves 7368 with three digits after the
  // point, hence 7368 / 1000. ".1234567" and "1234567." put the point at either end of a full
  // word, and "." leaves no digits once it is removed.
  const Case cases[] = {{"7.368", 7.368},
                        {"-0", -0.0},
                        {"12345678", 12345678},
                        {"1234567.", 1234567},
                        {".1234567", 0.1234567},
                        {"-.5", -0.5},
                        {"5.", 5},
                        {".", no},
                        {"-", no},
                        {"1.2.3", no},
                        {"1e5", no},
                        {"", no}};
  for (const Case& c : cases) {
    // Eight further characters leave room to load a word for even the shortest field. They are not
    // digits, so they would spoil the number if they were not masked out.
    const std::string text = c.field + "________";
    double value = -1;
    const bool read = read_plain_field(text.data(), text.data() + c.field.size(),
                                       text.data() + text.size(), value);
    EXPECT_EQ(read, !std::isnan(c.value)) << c.field;
    if (read) {
      EXPECT_EQ(value, c.value) << c.field;
      EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.field;
    }
  }
}

TEST_F(ParseDouble, DiffersFromStrtodWhereTheRulesDiffer) {
  const DoubleCase cases[] = {
      {"inf", "inf", 0.0},
      {"infinity", "-Infinity", 0.0},
      {"nan", "nan", 0.0},
      {"hexadecimal float", "0x1p3", 0.0},
      {"hexadecimal integer", "0x10", 0.0},
      {"overflow", "1e400", kDoubleMax},
      {"negative overflow", "-1e309", -kDoubleMax},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double value = parse_double(c.text);
    EXPECT_EQ(value, c.expected);
    // Holds for NaN too, which is unequal to everything. For "0x1p3" strtod gives 8 and for "0x10"
    // it gives 16.
    EXPECT_NE(value, std::strtod(c.text.c_str(), nullptr));
  }
}

TEST_F(ToFloat, RoundsToSinglePrecisionAndOverflowsToInfinity) {
  // FLT_MAX is 2^128 - 2^104, so half a step above it is 2^128 - 2^103, which a double holds
  // exactly. The nextafter row is the last double below it and must still give FLT_MAX.
  const double midpoint = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);  // FLT_MAX and 2^128
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    double value;
    float expected;
  };
  const Case cases[] = {
      {"one", 1.0, 1.0f},
      {"0.1 rounds to its nearest float", 0.1, 0.1f},
      {"0.7 is held slightly low", 0.7, 0.699999988079071f},
      {"largest float", static_cast<double>(FLT_MAX), FLT_MAX},
      {"just below the midpoint rounds down", std::nextafter(midpoint, 0.0), FLT_MAX},
      {"the midpoint rounds to even, which is infinity", midpoint, infinity},
      {"1e39 overflows", 1e39, infinity},
      {"negative 1e39 overflows", -1e39, -infinity},
      {"largest double", kDoubleMax, infinity},
      {"float subnormal", 1e-45, std::numeric_limits<float>::denorm_min()},
      {"underflow", 1e-50, 0.0f},
      {"negative underflow keeps the sign", -1e-50, -0.0f},
      {"negative zero", -0.0, -0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float value = to_float(c.value);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
  }
}

}  // namespace
