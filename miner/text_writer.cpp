#include "miner/text_writer.h"

#include <cstring>

namespace {

void flush(TextWriter& writer) {
  if (writer.used > 0) std::fwrite(writer.buffer, 1, writer.used, writer.file);
  writer.used = 0;
}

}  // namespace

bool open_text_writer(TextWriter& writer, const char* path, const char* mode) {
  writer.file = std::fopen(path, mode);
  if (writer.file == nullptr) {
    std::printf("Error: cannot open file %s for write\n", path);
    return false;
  }
  writer.buffer = new char[kTextWriterBuffer];
  writer.used = 0;
  return true;
}

void close_text_writer(TextWriter& writer) {
  if (writer.file == nullptr) return;
  flush(writer);
  std::fclose(writer.file);
  delete[] writer.buffer;
  writer = TextWriter();
}

void write_text(TextWriter& writer, std::string_view text) {
  if (writer.file == nullptr) return;
  if (writer.used + text.size() > kTextWriterBuffer) flush(writer);
  if (text.size() >= kTextWriterBuffer) {
    std::fwrite(text.data(), 1, text.size(), writer.file);
    return;
  }
  std::memcpy(writer.buffer + writer.used, text.data(), text.size());
  writer.used += text.size();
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
  if (value < 0) *--p = '-';
  write_text(writer, std::string_view(p, static_cast<size_t>(end - p)));
}

void write_double(TextWriter& writer, const char* format, double value) {
  char text[400];
  int length = std::snprintf(text, sizeof text, format, value);
  if (length > 0) write_text(writer, std::string_view(text, static_cast<size_t>(length)));
}
