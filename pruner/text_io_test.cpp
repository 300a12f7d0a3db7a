/*
 * Checks the pruner's text layer at its edges: number parsing and saturation, reading with CR LF
 * folding, and buffered writing of text, numbers and lists. Reader and writer tests go through
 * real descriptors, so the system calls behind refills and flushes run too. Where content matters,
 * it is compared whole, which shows a lost, doubled or reordered byte. Several inputs are sized
 * against the 64 KiB buffer, because its end is where the code changes path.
 */
#include "pruner/text_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "pruner/test_files.h"

namespace {

TEST(ParseInt, ReadsTheLeadingDecimalInteger) {
  struct Case {
    const char* name;
    const char* text;
    int32_t expected;
  };
  // The limits sit on both sides of the accumulator's cap, INT32_MAX + 2. For "2147483648" the
  // first nine digits give 214748364, the tenth gives 2147483648, and the final clamp returns
  // INT32_MAX. In the rows of 32 nines, growth stops at 9999999999 after ten digits and the rest
  // are only skipped.
  const Case cases[] = {
      {"plain", "42", 42},
      {"minus one", "-1", -1},
      {"explicit plus", "+7", 7},
      {"leading zeros", "-01", -1},
      {"every leading white space", " \t\n\r\v\f-1", -1},
      {"stops at a fraction", "-1.5", -1},
      {"stops at a letter", "-1abc", -1},
      {"empty text", "", 0},
      {"sign without digits", "-", 0},
      {"two signs", "+-1", 0},
      {"letters first", "abc", 0},
      {"blank inside the number", "1 2", 1},
      {"largest", "2147483647", INT32_MAX},
      {"smallest", "-2147483648", INT32_MIN},
      {"saturates high", "2147483648", INT32_MAX},
      {"saturates low", "-2147483649", INT32_MIN},
      {"many digits saturate", "99999999999999999999999999999999", INT32_MAX},
      {"many negative digits saturate", "-99999999999999999999999999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_int(c.text), c.expected);
  }
}

// Within the 32-bit range and on texts that strtol reads the same way, the two must agree.
TEST(ParseInt, AgreesWithStrtolInsideTheRange) {
  // Texts beyond the range are left out because a 64-bit long would hold values that parse_int
  // saturates. "0x1f" gives 0 and "12e3" gives 12 on both sides, since base 10 stops at the
  // letter.
  const char* texts[] = {"0",    "17",   "-17", "  +905", "\t-2147483648", "2147483647x",
                         "12e3", "0x1f", "007", "-0",     "\n\n3 4",       "65536"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    long expected = std::strtol(text, nullptr, 10);
    EXPECT_EQ(parse_int(text), expected);
  }
}

std::string read_all(const std::string& path) {
  TextReader reader;
  std::string text;
  // The marker keeps a file that did not open from comparing equal to an empty one.
  if (!open_text_reader(reader, path.c_str()))
    return "<unopened>";
  for (int ch = read_char(reader); ch != kEndOfText; ch = read_char(reader)) {
    text += static_cast<char>(ch);
  }
  close_text_reader(reader);
  return text;
}

TEST(TextReader, DropsOnlyACarriageReturnDirectlyBeforeALineFeed) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // In "\r\r\n" the first CR sees another CR ahead and is returned without consuming it; the
  // second then pairs with the LF. The bytes above 127 guard the end mark: read through a signed
  // char, 0xff would become -1, which is kEndOfText.
  const Case cases[] = {
      {"CR LF pairs", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR kept", "a\rb", "a\rb"},
      {"CR at the end kept", "a\r", "a\r"},
      {"CR CR LF keeps the first", "\r\r\n", "\r\n"},
      {"LF CR kept", "\n\r", "\n\r"},
      {"empty file", "", ""},
      {"bytes above 127", "\xff\x80", "\xff\x80"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("in"), c.content);
    EXPECT_EQ(read_all(dir.file("in")), c.expected);
  }
}

// A CR LF pair split across two buffer fills must still read as one LF.
TEST(TextReader, JoinsACarriageReturnLineFeedPairAcrossBufferFills) {
  TempDir dir;
  // 65535 letters put the CR in the buffer's last byte, so read_char has to refill before it can
  // see the LF.
  std::string content(kTextBufferBytes - 1, 'x');
  content += "\r\ny";
  write_file(dir.file("in"), content);
  std::string expected(kTextBufferBytes - 1, 'x');
  expected += "\ny";
  EXPECT_EQ(read_all(dir.file("in")), expected);
}

TEST(TextReader, RewindStartsAgainFromTheFirstByte) {
  TempDir dir;
  write_file(dir.file("in"), "ab");
  TextReader reader;
  ASSERT_TRUE(open_text_reader(reader, dir.file("in").c_str()));
  EXPECT_EQ(read_char(reader), 'a');
  // The buffer still holds the unread 'b' here, so a rewind that only moved the descriptor would
  // return 'b' next.
  rewind_text_reader(reader);
  EXPECT_EQ(read_char(reader), 'a');
  EXPECT_EQ(read_char(reader), 'b');
  EXPECT_EQ(read_char(reader), kEndOfText);
  close_text_reader(reader);
}

TEST(TextReader, MissingFileDoesNotOpen) {
  TempDir dir;
  TextReader reader;
  EXPECT_FALSE(open_text_reader(reader, dir.file("absent").c_str()));
}

// A directory opens but cannot be read; the failure must not pass for an empty file.
TEST(TextReader, ReadErrorEndsTheTextAndIsReported) {
  TempDir dir;
  TextReader reader;
  ASSERT_TRUE(open_text_reader(reader, dir.path().c_str()));
  EXPECT_EQ(read_char(reader), kEndOfText);
  EXPECT_TRUE(reader.failed);
  close_text_reader(reader);
}

TEST(TextWriter, WritesTextAndIntegersExactly) {
  TempDir dir;
  int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  TextWriter writer;
  start_text_writer(writer, fd);
  // Zero must still give one digit, and INT32_MIN has no positive counterpart in 32 bits, so it
  // fails unless the value is widened before negation.
  const int32_t values[] = {0, 7, -7, 1000000, INT32_MAX, INT32_MIN};
  for (int32_t value : values) {
    write_int(writer, value);
    write_char(writer, ' ');
  }
  write_text(writer, "\n\n");
  EXPECT_TRUE(finish_text_writer(writer));
  EXPECT_EQ(read_file(dir.file("out")), "0 7 -7 1000000 2147483647 -2147483648 \n\n");
}

TEST(TextWriter, ContentLongerThanTheBufferArrivesWhole) {
  TempDir dir;
  int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  TextWriter writer;
  start_text_writer(writer, fd);
  std::string expected;
  // The text comes to 228890 bytes, so the 65536-byte buffer fills three times before the final
  // flush. Near each filling fewer than eleven bytes are free, which sends write_int down its
  // character-by-character path.
  for (int32_t i = 0; i < 40000; ++i) {
    write_int(writer, i);
    write_char(writer, ' ');
    expected += std::to_string(i) + " ";
  }
  EXPECT_TRUE(finish_text_writer(writer));
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

// Lists go through a table for the small numbers and through digit pairs for the rest; across
// the table's edge, the signs and the limits both must write what "%d " writes.
TEST(TextWriter, IntListWritesWhatPrintfWrites) {
  std::vector<int32_t> values;
  // The table ends at 9999, so 10000 to 10099 already take the digit-pair path, as do the
  // negatives, which become large numbers when cast to unsigned.
  for (int32_t i = 0; i < 10100; ++i) values.push_back(i);
  for (int32_t i = 1; i < 1100; ++i) values.push_back(-i);
  const int32_t edges[] = {99999,     100000,    123456789,     999999999, 1000000000,
                           INT32_MAX, INT32_MIN, INT32_MIN + 1, -10000};
  values.insert(values.end(), std::begin(edges), std::end(edges));
  std::string expected;
  for (int32_t value : values) {
    // The longest text, "-2147483648 ", needs 12 characters and the terminating null.
    char text[16];
    std::snprintf(text, sizeof text, "%d ", value);
    expected += text;
  }
  TempDir dir;
  int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  TextWriter writer;
  start_text_writer(writer, fd);
  // In pieces of every length, so that the buffer fills at every place of a number.
  for (size_t at = 0, piece = 1; at < values.size(); at += piece, piece = piece % 13 + 1)
    write_int_list(writer, values.data() + at, std::min(piece, values.size() - at));
  EXPECT_TRUE(finish_text_writer(writer));
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

// A full device refuses the bytes; the writer must say so instead of claiming success.
TEST(TextWriter, FailedWriteIsReportedAtFinish) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0)
    GTEST_SKIP() << "no /dev/full on this system";
  TextWriter writer;
  start_text_writer(writer, fd);
  // Three bytes only wait in the buffer, so no write is tried, and no error can be seen, before
  // the flush inside finish_text_writer.
  write_text(writer, "12 ");
  EXPECT_FALSE(finish_text_writer(writer));
}

}  // namespace
