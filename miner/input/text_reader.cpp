#include "miner/input/text_reader.h"

#include <sys/stat.h>

namespace {
constexpr size_t kReaderBuffer = 1 << 16;
}

bool open_text_reader(TextReader& reader, const char* path) {
  reader.file = std::fopen(path, "rb");
  if (reader.file == nullptr)
    return false;
  // A folder opens for reading on some systems and then reads as empty; it is no file to read.
  struct stat status;
  if (fstat(fileno(reader.file), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(reader.file);
    reader.file = nullptr;
    return false;
  }
  reader.buffer = new unsigned char[kReaderBuffer];
  reader.length = reader.next = 0;
  reader.at_end = false;
  return true;
}

void close_text_reader(TextReader& reader) {
  if (reader.file != nullptr)
    std::fclose(reader.file);
  delete[] reader.buffer;
  reader = TextReader();
}

int read_field(TextReader& reader, std::string& text) {
  while (true) {
    if (reader.next == reader.length && !refill_text_reader(reader))
      return kEndOfFile;
    const unsigned char* buffer = reader.buffer;
    const size_t start = reader.next;
    size_t at = start;
    while (at < reader.length) {
      const unsigned char ch = buffer[at];
      if (ch == ',' || ch == '\n' || ch == '\r')
        break;
      ++at;
    }
    text.append(reinterpret_cast<const char*>(buffer) + start, at - start);
    reader.next = at;
    if (at == reader.length)
      continue;
    if (buffer[at] == '\r') {
      if (read_char(reader) == '\n')
        return '\n';
      text.push_back('\r');
      continue;
    }
    reader.next = at + 1;
    return buffer[at];
  }
}

bool refill_text_reader(TextReader& reader) {
  if (reader.at_end)
    return false;
  reader.length = std::fread(reader.buffer, 1, kReaderBuffer, reader.file);
  reader.next = 0;
  if (reader.length == 0) {
    reader.at_end = true;
    return false;
  }
  return true;
}
