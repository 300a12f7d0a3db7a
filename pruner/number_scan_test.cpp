#include "pruner/number_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The text followed by blanks up to the scan's margin, in a buffer of exactly that size, so
// that a read past its end is caught by the sanitizer build.
std::vector<unsigned char> padded(const std::string& text) {
  std::vector<unsigned char> bytes(text.begin(), text.end());
  bytes.resize(text.size() + kPlainScanMargin, ' ');
  return bytes;
}

TEST(ScanPlainNumbers, ReadsPlainNumbersAndStopsBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::string text;
    size_t most;
    std::vector<int32_t> expected;
    size_t stop;  // offset of the returned position, kPast where it ran on over the blanks
  };
  constexpr size_t kPast = SIZE_MAX;
  const Case cases[] = {
      {"blanks and line feeds", "12 345\n6 \n\n7 ", 10, {12, 345, 6, 7}, kPast},
      {"leading zeros", "007 0 ", 10, {7, 0}, kPast},
      {"eight digits are plain", "12345678 9 ", 10, {12345678, 9}, kPast},
      {"nine digits are not", "1 123456789 2 ", 10, {1}, 2},
      {"a sign stops the scan", "1 2 -3 4 ", 10, {1, 2}, 4},
      {"a plus too", "+3 4 ", 10, {}, 0},
      {"a carriage return ends no plain number", "7\r\n8 ", 10, {}, 0},
      {"a tab after a number", "5 6\t7 ", 10, {5}, 2},
      {"a letter inside a token", "5 6x 7 ", 10, {5}, 2},
      {"a byte above 0x7f", "5 \xff 7 ", 10, {5}, 2},
      {"at most `most` numbers", "1 2 3 4 ", 2, {1, 2}, 4},
      {"a number across the window's edge",
       std::string(60, ' ') + "123456 7 ",
       10,
       {123456, 7},
       kPast},
      {"64 digits in a row", std::string(64, '1') + " 2 ", 10, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = padded(c.text);
    std::vector<int32_t> out(c.most + 1, -1);
    size_t produced = 99;
    const unsigned char* stop =
        scan_plain_numbers(bytes.data(), bytes.data() + bytes.size(), out.data(), c.most, produced);
    ASSERT_EQ(produced, c.expected.size());
    out.resize(produced);
    EXPECT_EQ(out, c.expected);
    // Over blanks alone the scan may stop anywhere among them.
    if (c.stop != kPast) {
      EXPECT_EQ(static_cast<size_t>(stop - bytes.data()), c.stop);
    } else {
      EXPECT_GE(static_cast<size_t>(stop - bytes.data()), c.text.size());
      EXPECT_LE(static_cast<size_t>(stop - bytes.data()), bytes.size());
    }
  }
}

TEST(ScanPlainNumbers, ReadsNothingWithinTheMarginOfTheEnd) {
  std::string text = "1 2 3 ";
  std::vector<unsigned char> bytes(text.begin(), text.end());
  bytes.resize(kPlainScanMargin - 1, ' ');
  int32_t out[4];
  size_t produced = 99;
  EXPECT_EQ(scan_plain_numbers(bytes.data(), bytes.data() + bytes.size(), out, 4, produced),
            bytes.data());
  EXPECT_EQ(produced, 0u);
}

// Scans interleaved with a plain token reader that takes one token wherever the scan stops must
// read every file as a whole-token reader does, whatever the mix of plain and other tokens.
TEST(ScanPlainNumbers, TogetherWithATokenReaderReadsEveryToken) {
  const char* pieces[] = {"0",  "7",    "42",  "999", "1234", "12345678", "123456789",
                          "-5", "+6",   "007", " ",   "\n",   "  ",       "\n\n",
                          "\t", "\r\n", " ",   "\n",  "31",   "4096"};
  uint32_t x = 12345;
  auto next = [&x](uint32_t bound) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % bound;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    bool need_space = false;
    while (text.size() < 600) {
      std::string piece = pieces[next(std::size(pieces))];
      bool space = piece.find_first_not_of(" \n\t\r") == std::string::npos;
      if (!space && need_space)
        text += ' ';
      text += piece;
      need_space = !space;
    }
    text += ' ';
    std::vector<int32_t> expected;
    for (size_t i = 0; i < text.size();) {
      size_t start = text.find_first_not_of(" \n\t\r", i);
      if (start == std::string::npos)
        break;
      size_t end = text.find_first_of(" \n\t\r", start);
      expected.push_back(
          static_cast<int32_t>(std::strtol(text.substr(start, end - start).c_str(), nullptr, 10)));
      i = end;
    }
    std::vector<unsigned char> bytes = padded(text);
    const unsigned char* at = bytes.data();
    const unsigned char* end = bytes.data() + bytes.size();
    std::vector<int32_t> got;
    while (at < end) {
      size_t most = 1 + next(9);
      std::vector<int32_t> out(most);
      size_t produced = 0;
      const unsigned char* stop = scan_plain_numbers(at, end, out.data(), most, produced);
      ASSERT_LE(produced, most);
      ASSERT_GE(stop, at);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(produced));
      at = stop;
      if (produced == most)
        continue;
      // One token by hand, as the caller's reader takes it.
      while (at < end && std::string(" \n\t\r").find(static_cast<char>(*at)) != std::string::npos)
        ++at;
      if (at == end)
        break;
      const unsigned char* token = at;
      while (at < end && std::string(" \n\t\r").find(static_cast<char>(*at)) == std::string::npos)
        ++at;
      got.push_back(static_cast<int32_t>(std::strtol(std::string(token, at).c_str(), nullptr, 10)));
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
