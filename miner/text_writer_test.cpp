#include "miner/text_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "miner/test_support.h"

namespace {

TEST(WriteCounts, EveryDigitLengthMatchesTheDecimalText) {
  WorkingFolder folder;
  const std::vector<int32_t> values = {
      0,         9,         10,         99,         100,     999,     1000,     9999,
      10000,     99999,     100000,     999999,     1000000, 9999999, 10000000, 99999999,
      100000000, 999999999, 1000000000, 2147483647, 7,       1234,    56789};
  std::string expected;
  for (int32_t v : values) expected += std::to_string(v) + " ";
  TextWriter writer;
  ASSERT_TRUE(open_text_writer(writer, "counts.txt", "w", stdout_messages));
  write_counts(writer, values.data(), values.size());
  // One by one gives the same text.
  for (int32_t v : values) write_count(writer, static_cast<uint32_t>(v));
  write_counts(writer, values.data(), 0);
  close_text_writer(writer);
  EXPECT_EQ(read_file("counts.txt"), expected + expected);
}

TEST(WriteCounts, AListLongerThanTheBufferCrossesEveryFlushIntact) {
  WorkingFolder folder;
  // About 3.5 buffers of text, started off a flush boundary by a leading text.
  std::vector<int32_t> values;
  std::string expected = "x";
  for (int32_t k = 0; k < 40000; ++k) {
    const int32_t v = (k * 7919) % 1000003;
    values.push_back(v);
    expected += std::to_string(v) + " ";
  }
  TextWriter writer;
  ASSERT_TRUE(open_text_writer(writer, "long.txt", "w", stdout_messages));
  write_char(writer, 'x');
  write_counts(writer, values.data(), values.size());
  close_text_writer(writer);
  EXPECT_EQ(read_file("long.txt"), expected);
}

TEST(WriteCounts, AClosedWriterWritesNothing) {
  TextWriter writer;
  const int32_t values[] = {1, 2, 3};
  write_counts(writer, values, 3);
  EXPECT_EQ(writer.used, 0u);
  EXPECT_EQ(writer.buffer, nullptr);
}

}  // namespace
