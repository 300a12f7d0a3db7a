#include "pruner/text_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  // O_NONBLOCK so that a FIFO without a writer reads as empty instead of waiting forever.
  reader.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

bool refill_text_reader(TextReader& reader) {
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

int read_char(TextReader& reader) {
  if (reader.next == reader.length && !refill_text_reader(reader))
    return kEndOfText;
  int ch = reader.buffer[reader.next++];
  if (ch != '\r')
    return ch;
  // Look one byte ahead without consuming it unless it completes a CR LF pair.
  if (reader.next == reader.length && !refill_text_reader(reader))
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
  // At most eleven characters: with room for them the digits go straight into the buffer.
  if (sizeof writer.buffer - writer.used >= 11) {
    char* out = writer.buffer + writer.used;
    if (magnitude < 0) {
      *out++ = '-';
      magnitude = -magnitude;
    }
    char digits[16];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude > 0);
    while (count > 0) *out++ = digits[--count];
    writer.used = static_cast<size_t>(out - writer.buffer);
    return;
  }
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

namespace {

// "00" to "99": two digits a division halves the work of converting a number.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "%d " of the numbers below kSmallInts, eight bytes each, so that one copy of eight bytes
// writes any of them: the text, padding, and in the last byte the length of the text.
constexpr uint32_t kSmallInts = 10000;

struct SmallIntTexts {
  char bytes[kSmallInts][8];
};

constexpr SmallIntTexts make_small_int_texts() {
  SmallIntTexts texts{};
  for (uint32_t value = 0; value < kSmallInts; ++value) {
    char digits[4] = {};
    int count = 0;
    uint32_t rest = value;
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest > 0);
    for (int i = 0; i < count; ++i) texts.bytes[value][i] = digits[count - 1 - i];
    texts.bytes[value][count] = ' ';
    texts.bytes[value][7] = static_cast<char>(count + 1);
  }
  return texts;
}

constexpr SmallIntTexts kSmallIntTexts = make_small_int_texts();

// Writes value and a blank at `out`, which has room for 12 characters; returns the end.
char* put_int_blank(char* out, int32_t value) {
  if (static_cast<uint32_t>(value) < kSmallInts) {
    const char* text = kSmallIntTexts.bytes[value];
    std::memcpy(out, text, 8);
    return out + text[7];
  }
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0u - magnitude;
  }
  char digits[10];
  char* start = digits + sizeof digits;
  while (magnitude >= 100) {
    uint32_t pair = (magnitude % 100) * 2;
    magnitude /= 100;
    *--start = kDigitPairs[pair + 1];
    *--start = kDigitPairs[pair];
  }
  if (magnitude >= 10) {
    *--start = kDigitPairs[magnitude * 2 + 1];
    *--start = kDigitPairs[magnitude * 2];
  } else {
    *--start = static_cast<char>('0' + magnitude);
  }
  size_t length = static_cast<size_t>(digits + sizeof digits - start);
  std::memcpy(out, start, length);
  out += length;
  *out++ = ' ';
  return out;
}

constexpr size_t kIntBlankRoom = 12;

}  // namespace

void write_int_list(TextWriter& writer, const int32_t* values, size_t count) {
  size_t i = 0;
  while (i < count) {
    if (sizeof writer.buffer - writer.used < kIntBlankRoom)
      flush_buffer(writer);
    // As many values as surely fit go in without a check each.
    size_t fit = (sizeof writer.buffer - writer.used) / kIntBlankRoom;
    size_t end = std::min(count, i + fit);
    char* out = writer.buffer + writer.used;
    for (; i < end; ++i) out = put_int_blank(out, values[i]);
    writer.used = static_cast<size_t>(out - writer.buffer);
  }
}

void write_bytes(TextWriter& writer, const void* bytes, size_t count) {
  const char* from = static_cast<const char*>(bytes);
  while (count > 0) {
    if (writer.used == sizeof writer.buffer)
      flush_buffer(writer);
    size_t room = sizeof writer.buffer - writer.used;
    size_t part = count < room ? count : room;
    std::memcpy(writer.buffer + writer.used, from, part);
    writer.used += part;
    from += part;
    count -= part;
  }
}

bool drain_text_writer(TextWriter& writer) {
  if (writer.fd < 0)
    return false;
  flush_buffer(writer);
  return !writer.failed;
}

bool sync_text_writer(TextWriter& writer) {
  if (!drain_text_writer(writer))
    return false;
  // The finished file replaces the only copy of the data, so it must be on the device before
  // the caller puts it in place.
  if (::fsync(writer.fd) != 0)
    writer.failed = true;
  return !writer.failed;
}

bool finish_text_writer(TextWriter& writer) {
  if (writer.fd < 0)
    return false;
  sync_text_writer(writer);
  if (::close(writer.fd) != 0)
    writer.failed = true;
  writer.fd = -1;
  return !writer.failed;
}
