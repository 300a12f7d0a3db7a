#pragma once
// TextWriter: the one buffered writer through which every file of the miner is written (the
// bicluster file, the export files and the summary line). Integers are formatted by hand; a
// write to a writer whose file did not open does nothing. Every write to the file is checked: the
// first that fails (a full disk, a file size limit, an I/O error) prints
// "Error: cannot write file %s\n" once, and the writer drops everything after it, as a writer
// whose file did not open does.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

class MessageSink;

// A writer that goes without being closed closes its file and frees its buffer, so that a run
// cut short (by running out of memory) leaks nothing; what it held is not flushed then.
struct TextWriter {
  TextWriter() = default;
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  ~TextWriter();

  std::FILE* file = nullptr;  // null when the file did not open or a write to it failed
  char* buffer = nullptr;
  size_t used = 0;
  bool failed = false;  // a write failed: the file lacks some of what was written
  std::string path;
  MessageSink* messages = nullptr;
};

constexpr size_t kTextWriterBuffer = 1 << 16;

// Opens path with the given fopen mode ("w" or "a+"). On failure prints
// "Error: cannot open file %s for write\n" to messages and returns false; the writer stays
// closed.
bool open_text_writer(TextWriter& writer, const char* path, const char* mode,
                      MessageSink& messages);
// As open_text_writer for a descriptor already open for writing, which the writer takes over
// (closed when it cannot take it); name is the file's name for the messages.
bool open_text_writer_on(TextWriter& writer, int fd, const char* name, MessageSink& messages);
// Flushes and closes; safe on a writer that never opened. Returns false when some write failed
// (the message is printed then), true otherwise, also for a writer that never opened.
bool close_text_writer(TextWriter& writer);

void write_text(TextWriter& writer, std::string_view text);
void write_int(TextWriter& writer, int64_t value);  // decimal, no padding
// A non-negative int followed by one blank: the unit of every record line.
void write_count(TextWriter& writer, uint32_t value);
// write_count of each of n non-negative values.
void write_counts(TextWriter& writer, const int32_t* values, size_t n);
// Copies n bytes of the file fd from offset on into the writer's file, after what the writer
// holds, without passing them through memory where the system can (copy_file_range), and returns
// how many it copied: fewer, down to none, where the system does not copy between these files (a
// pipe, another file system, an error), and the caller writes the rest, whose write reports any
// failure. A writer whose file did not open, or failed, takes all n and drops them, as its writes
// do.
size_t copy_into_text_writer(TextWriter& writer, int fd, int64_t offset, size_t n);
// printf-style fixed formats of a double ("%.2f", "%.f", ...) for the rare non-hot fields.
void write_double(TextWriter& writer, const char* format, double value);

inline void write_char(TextWriter& writer, char ch) {
  if (writer.file == nullptr)
    return;
  if (writer.used == kTextWriterBuffer) {
    write_text(writer, std::string_view());
    if (writer.file == nullptr)
      return;
  }
  writer.buffer[writer.used++] = ch;
}

// Two digits at a time: "00" .. "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The most a count and its blank take.
constexpr size_t kCountRoom = 11;

// Writes value and one blank at p, which has kCountRoom bytes; returns past the blank. Rows and
// columns are mostly below 10,000, so those lengths are told apart by comparison alone.
inline char* put_count(char* p, uint32_t value) {
  if (value < 100) {
    if (value < 10) {
      *p = static_cast<char>('0' + value);
      p[1] = ' ';
      return p + 2;
    }
    std::memcpy(p, kDigitPairs + 2 * value, 2);
    p[2] = ' ';
    return p + 3;
  }
  if (value < 10000) {
    const uint32_t high = value / 100;
    if (high < 10) {
      *p++ = static_cast<char>('0' + high);
    } else {
      std::memcpy(p, kDigitPairs + 2 * high, 2);
      p += 2;
    }
    std::memcpy(p, kDigitPairs + 2 * (value % 100), 2);
    p[2] = ' ';
    return p + 3;
  }
  uint32_t digits = 5;
  for (uint32_t rest = value / 100000; rest != 0; rest /= 10) ++digits;
  // The digits go in last first, then the blank.
  char* end = p + digits;
  *end = ' ';
  while (value >= 100) {
    const uint32_t pair = (value % 100) * 2;
    value /= 100;
    *--end = kDigitPairs[pair + 1];
    *--end = kDigitPairs[pair];
  }
  if (value >= 10) {
    *--end = kDigitPairs[value * 2 + 1];
    *--end = kDigitPairs[value * 2];
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return p + digits + 1;
}
