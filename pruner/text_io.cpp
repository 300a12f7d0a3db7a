#include "pruner/text_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int32_t parse_int(const char* text) {
  const char* p = text;
  while (is_number_space(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The magnitude stops growing one past the 32-bit limit, so a long run of digits cannot
  // overflow the accumulator; saturation happens below.
  int64_t magnitude = 0;
  constexpr int64_t kCap = int64_t{INT32_MAX} + 2;
  while (*p >= '0' && *p <= '9') {
    if (magnitude < kCap)
      magnitude = magnitude * 10 + (*p - '0');
    ++p;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX)
    return INT32_MAX;
  if (value < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool open_text_reader(TextReader& reader, const char* path) {
  reader.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  reader.length = 0;
  reader.next = 0;
  reader.failed = false;
  return reader.fd >= 0;
}

void rewind_text_reader(TextReader& reader) {
  reader.length = 0;
  reader.next = 0;
  if (::lseek(reader.fd, 0, SEEK_SET) != 0)
    reader.failed = true;
}

void close_text_reader(TextReader& reader) {
  if (reader.fd >= 0)
    ::close(reader.fd);
  reader.fd = -1;
}

namespace {

// Returns false at the end of the file or after a read error.
bool refill(TextReader& reader) {
  if (reader.failed)
    return false;
  for (;;) {
    ssize_t got = ::read(reader.fd, reader.buffer, sizeof reader.buffer);
    if (got > 0) {
      reader.length = static_cast<size_t>(got);
      reader.next = 0;
      return true;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      reader.failed = true;
    reader.length = 0;
    reader.next = 0;
    return false;
  }
}

}  // namespace

int read_char(TextReader& reader) {
  if (reader.next == reader.length && !refill(reader))
    return kEndOfText;
  int ch = reader.buffer[reader.next++];
  if (ch != '\r')
    return ch;
  // Look one byte ahead without consuming it unless it completes a CR LF pair.
  if (reader.next == reader.length && !refill(reader))
    return '\r';
  if (reader.buffer[reader.next] == '\n') {
    ++reader.next;
    return '\n';
  }
  return '\r';
}

void start_text_writer(TextWriter& writer, int fd) {
  writer.fd = fd;
  writer.used = 0;
  writer.failed = false;
}

namespace {

void flush_buffer(TextWriter& writer) {
  size_t done = 0;
  while (!writer.failed && done < writer.used) {
    ssize_t put = ::write(writer.fd, writer.buffer + done, writer.used - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      writer.failed = true;
    }
  }
  writer.used = 0;
}

}  // namespace

void write_char(TextWriter& writer, char ch) {
  if (writer.used == sizeof writer.buffer)
    flush_buffer(writer);
  writer.buffer[writer.used++] = ch;
}

void write_text(TextWriter& writer, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) write_char(writer, *p);
}

void write_int(TextWriter& writer, int32_t value) {
  // Widened first so that the most negative value has a magnitude.
  int64_t magnitude = value;
  if (magnitude < 0) {
    write_char(writer, '-');
    magnitude = -magnitude;
  }
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  while (count > 0) write_char(writer, digits[--count]);
}

bool finish_text_writer(TextWriter& writer) {
  if (writer.fd < 0)
    return false;
  flush_buffer(writer);
  // The finished file replaces the only copy of the data, so it must be on the device before
  // the caller renames it into place.
  if (!writer.failed && ::fsync(writer.fd) != 0)
    writer.failed = true;
  if (::close(writer.fd) != 0)
    writer.failed = true;
  writer.fd = -1;
  return !writer.failed;
}
