#include "miner/input/text_reader.h"

namespace {
constexpr size_t kReaderBuffer = 1 << 16;
}

bool open_text_reader(TextReader& reader, const char* path) {
  reader.file = std::fopen(path, "rb");
  if (reader.file == nullptr) return false;
  reader.buffer = new unsigned char[kReaderBuffer];
  reader.length = reader.next = 0;
  reader.at_end = false;
  return true;
}

void close_text_reader(TextReader& reader) {
  if (reader.file != nullptr) std::fclose(reader.file);
  delete[] reader.buffer;
  reader = TextReader();
}

bool refill_text_reader(TextReader& reader) {
  if (reader.at_end) return false;
  reader.length = std::fread(reader.buffer, 1, kReaderBuffer, reader.file);
  reader.next = 0;
  if (reader.length == 0) {
    reader.at_end = true;
    return false;
  }
  return true;
}
