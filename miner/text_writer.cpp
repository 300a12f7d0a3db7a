#include "miner/text_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "miner/messages.h"

namespace {

// The first failure closes the file and says so; what follows is dropped.
void fail(TextWriter& writer) {
  std::fclose(writer.file);
  writer.file = nullptr;
  writer.used = 0;
  writer.failed = true;
  message(*writer.messages, "Error: cannot write file %s\n", writer.path.c_str());
}

void put(TextWriter& writer, const char* bytes, size_t n) {
  if (std::fwrite(bytes, 1, n, writer.file) != n)
    fail(writer);
}

void flush(TextWriter& writer) {
  if (writer.used > 0)
    put(writer, writer.buffer, writer.used);
  writer.used = 0;
}

}  // namespace

bool open_text_writer(TextWriter& writer, const char* path, const char* mode,
                      MessageSink& messages) {
  writer.path = path;
  writer.messages = &messages;
  writer.failed = false;
  // The buffer first: a failure to get it then leaves no file open.
  writer.buffer = new char[kTextWriterBuffer];
  writer.file = std::fopen(path, mode);
  if (writer.file == nullptr) {
    delete[] writer.buffer;
    writer.buffer = nullptr;
    message(messages, "Error: cannot open file %s for write\n", path);
    return false;
  }
  // The writer buffers on its own; without a second buffer in the stream every write reaches the
  // system at once, and its failure is seen where it happens.
  std::setvbuf(writer.file, nullptr, _IONBF, 0);
  writer.used = 0;
  return true;
}

bool open_text_writer_on(TextWriter& writer, int fd, const char* name, MessageSink& messages) {
  writer.path = name;
  writer.messages = &messages;
  writer.failed = false;
  writer.buffer = new char[kTextWriterBuffer];
  writer.file = ::fdopen(fd, "w");
  if (writer.file == nullptr) {
    ::close(fd);
    delete[] writer.buffer;
    writer.buffer = nullptr;
    message(messages, "Error: cannot open file %s for write\n", name);
    return false;
  }
  std::setvbuf(writer.file, nullptr, _IONBF, 0);
  writer.used = 0;
  return true;
}

bool close_text_writer(TextWriter& writer) {
  if (writer.file != nullptr) {
    flush(writer);
    const bool closed = writer.file == nullptr || std::fclose(writer.file) == 0;
    writer.file = nullptr;
    if (!closed) {
      writer.failed = true;
      message(*writer.messages, "Error: cannot write file %s\n", writer.path.c_str());
    }
  }
  const bool written = !writer.failed;
  delete[] writer.buffer;
  writer.buffer = nullptr;
  writer.used = 0;
  writer.failed = false;
  writer.path.clear();
  writer.messages = nullptr;
  return written;
}

TextWriter::~TextWriter() {
  if (file != nullptr)
    std::fclose(file);
  delete[] buffer;
}

void write_text(TextWriter& writer, std::string_view text) {
  if (writer.file == nullptr)
    return;
  // A full buffer is flushed even for an empty text: write_char calls this to make room.
  if (writer.used + text.size() >= kTextWriterBuffer) {
    flush(writer);
    if (writer.file == nullptr)
      return;
  }
  if (text.size() >= kTextWriterBuffer) {
    if (writer.file != nullptr)
      put(writer, text.data(), text.size());
    return;
  }
  if (text.empty())
    return;
  std::memcpy(writer.buffer + writer.used, text.data(), text.size());
  writer.used += text.size();
}

size_t copy_into_text_writer(TextWriter& writer, int fd, int64_t offset, size_t n) {
  if (writer.file != nullptr)
    flush(writer);
  if (writer.file == nullptr)
    return n;
  // The stream keeps no buffer (setvbuf above), so the file's offset is where its next write goes.
  const int to = ::fileno(writer.file);
  auto from = static_cast<off_t>(offset);
  size_t copied = 0;
  while (copied < n) {
    const ssize_t r = ::copy_file_range(fd, &from, to, nullptr, n - copied, 0);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    copied += static_cast<size_t>(r);
  }
  return copied;
}

void write_int(TextWriter& writer, int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0)
    *--p = '-';
  write_text(writer, std::string_view(p, static_cast<size_t>(end - p)));
}

void write_count(TextWriter& writer, uint32_t value) {
  if (writer.file == nullptr)
    return;
  if (kTextWriterBuffer - writer.used < kCountRoom) {
    flush(writer);
    if (writer.file == nullptr)
      return;
  }
  writer.used = static_cast<size_t>(put_count(writer.buffer + writer.used, value) - writer.buffer);
}

void write_counts(TextWriter& writer, const int32_t* values, size_t n) {
  if (writer.file == nullptr)
    return;
  size_t k = 0;
  while (k < n) {
    if (kTextWriterBuffer - writer.used < kCountRoom) {
      flush(writer);
      if (writer.file == nullptr)
        return;
    }
    // As many as surely fit, with one room check for all of them.
    const size_t stop = std::min(n, k + (kTextWriterBuffer - writer.used) / kCountRoom);
    char* p = writer.buffer + writer.used;
    for (; k < stop; ++k) p = put_count(p, static_cast<uint32_t>(values[k]));
    writer.used = static_cast<size_t>(p - writer.buffer);
  }
}

void write_double(TextWriter& writer, const char* format, double value) {
  char text[400];
  int length = std::snprintf(text, sizeof text, format, value);
  if (length > 0)
    write_text(writer, std::string_view(text, static_cast<size_t>(length)));
}
