/*
 * Checks the text writer by comparing the files it produces, byte for byte, with text built
 * independently in memory. The count tests cover digit lengths, flushes in the middle of a list
 * and a writer without a file. The copy tests place a slice of one file between two ordinary
 * writes, with the test writing whatever the copy left over, as a caller has to. Output is
 * compared only after close_text_writer, because until then bytes may still sit in the buffer.
 */
#include "miner/text_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "miner/test_support.h"

namespace {

TEST(WriteCounts, EveryDigitLengthMatchesTheDecimalText) {
  WorkingFolder folder;
  // Values on both sides of each change in length, from one digit to the ten of 2147483647, the
  // largest int32_t.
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
  // A count of zero must add nothing, so the file holds the expected text exactly twice.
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
    // The largest product, 39999 * 7919 = 316752081, fits in int32_t; the remainders vary in
    // length, so flushes fall at uneven places.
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

// A text of n bytes that shows where each byte came from.
std::string numbered_text(size_t n, char first) {
  std::string text;
  // The loop may overshoot and resize cuts the excess: n = 5 with 'b' builds "b0\nb1\n" and keeps
  // "b0\nb1".
  for (size_t k = 0; text.size() < n; ++k) text += first + std::to_string(k) + "\n";
  text.resize(n);
  return text;
}

TEST(CopyIntoTextWriter, BytesOfAnotherFileLandBetweenTheWritesAroundThem) {
  // Whatever the system copies itself, the rest written by the caller completes the file, in
  // order, into a regular file (copied by the system) and into a pipe (which it does not copy to).
  struct Case {
    const char* name;
    bool to_pipe;
    size_t before, source, offset, n, after;
  };
  const Case cases[] = {
      {"a slice of a small file, nothing around it", false, 0, 1000, 100, 500, 0},
      {"after a text the writer still holds", false, 300, 5000, 0, 5000, 200},
      {"after more than the writer's buffer, a slice longer than it", false, kTextWriterBuffer + 7,
       3 * kTextWriterBuffer, 11, 2 * kTextWriterBuffer + 5, 9},
      {"nothing", false, 10, 100, 50, 0, 10},
      {"into a pipe", true, 100, 20000, 3, 15000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkingFolder folder;
    const std::string before = numbered_text(c.before, 'b');
    const std::string source = numbered_text(c.source, 's');
    const std::string after = numbered_text(c.after, 'a');
    {
      TextWriter source_writer;
      ASSERT_TRUE(open_text_writer(source_writer, "source.txt", "w", stdout_messages));
      write_text(source_writer, source);
      ASSERT_TRUE(close_text_writer(source_writer));
    }
    const int fd = ::open("source.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int pipe_ends[2] = {-1, -1};
    TextWriter writer;
    if (c.to_pipe) {
      ASSERT_EQ(::pipe(pipe_ends), 0);
      // The writer takes over the write end, so only the read end is left for the test to close.
      ASSERT_TRUE(open_text_writer_on(writer, pipe_ends[1], "pipe", stdout_messages));
    } else {
      ASSERT_TRUE(open_text_writer(writer, "out.txt", "w", stdout_messages));
    }
    write_text(writer, before);
    const size_t copied = copy_into_text_writer(writer, fd, static_cast<int64_t>(c.offset), c.n);
    ASSERT_LE(copied, c.n);
    // Starts where the copy stopped: offset 3 with nothing copied writes all 15000 bytes from 3
    // on, and a complete copy leaves an empty text.
    write_text(writer, std::string_view(source).substr(c.offset + copied, c.n - copied));
    write_text(writer, after);
    // For the pipe, closing the write end is what lets the read loop below reach end of file.
    // Nothing reads before this, so the case's 15200 bytes must fit in the pipe, whose usual
    // capacity on Linux is 65536.
    EXPECT_TRUE(close_text_writer(writer));
    ::close(fd);
    std::string written;
    if (c.to_pipe) {
      char chunk[4096];
      for (ssize_t r; (r = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
        written.append(chunk, static_cast<size_t>(r));
      ::close(pipe_ends[0]);
    } else {
      written = read_file("out.txt");
    }
    // Compared with == inside EXPECT_TRUE so that a failure prints a size and not texts of up to
    // 196629 bytes.
    EXPECT_TRUE(written == before + source.substr(c.offset, c.n) + after)
        << written.size() << " bytes written";
  }
}

TEST(CopyIntoTextWriter, AWriterWithoutAFileTakesEveryByteAndWritesNothing) {
  WorkingFolder folder;
  {
    TextWriter source_writer;
    ASSERT_TRUE(open_text_writer(source_writer, "source.txt", "w", stdout_messages));
    write_text(source_writer, "some records\n");
    ASSERT_TRUE(close_text_writer(source_writer));
  }
  const int fd = ::open("source.txt", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TextWriter writer;
  // All 13 bytes of "some records\n" count as taken, which leaves the caller nothing to write
  // itself.
  EXPECT_EQ(copy_into_text_writer(writer, fd, 0, 13), 13u);
  EXPECT_EQ(writer.used, 0u);
  ::close(fd);
}

}  // namespace
