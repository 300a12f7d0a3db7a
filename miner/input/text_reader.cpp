/*
 * Supplies the buffered reading behind TextReader, either through a file the reader owns or by
 * position from a descriptor it borrows for one piece. Characters and fields are taken from the
 * buffer between next and length, and refill_text_reader is called when the two meet. It alone
 * chooses between the two sources, so the field readers work the same on both. A reader must be
 * opened before it is read, and closing returns it to its unopened state.
 */
#include "miner/input/text_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr size_t kReaderBuffer = 1 << 16;

// The next bytes of a piece, at most a buffer's worth; 0 at its end and after a read error, as
// fread gives them.
size_t read_piece(TextReader& reader) {
  const int64_t left = reader.piece_end - reader.buffer_offset;
  if (left <= 0)
    return 0;
  // With 70000 bytes left this asks for 65536, and the next call for the remaining 4464, so no
  // byte past piece_end is read.
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(left, int64_t{kReaderBuffer}));
  while (true) {
    // pread leaves the descriptor's own file position alone, which lets several pieces share one
    // descriptor.
    const ssize_t got = pread(reader.piece_fd, reader.buffer, wanted, reader.buffer_offset);
    if (got >= 0)
      return static_cast<size_t>(got);
    if (errno != EINTR)
      return 0;
  }
}
}  // namespace

bool open_text_reader(TextReader& reader, const char* path) {
  reader.file = std::fopen(path, "rb");
  if (reader.file == nullptr)
    return false;
  // A folder opens for reading on some systems and then reads as empty; it is no file to read.
  struct stat status;
  // When fstat fails the file is still read, but its size is reported as 0.
  const bool known = fstat(fileno(reader.file), &status) == 0;
  if (known && S_ISDIR(status.st_mode)) {
    std::fclose(reader.file);
    reader.file = nullptr;
    return false;
  }
  reader.buffer = new unsigned char[kReaderBuffer];
  reader.length = reader.next = 0;
  reader.at_end = false;
  reader.buffer_offset = 0;
  reader.file_size = known && S_ISREG(status.st_mode) ? static_cast<int64_t>(status.st_size) : 0;
  return true;
}

void open_text_piece(TextReader& reader, const TextReader& whole, int64_t start, int64_t end) {
  // Releases whatever the reader held before, and resets length and next to 0, which the first
  // refill relies on.
  close_text_reader(reader);
  reader.buffer = new unsigned char[kReaderBuffer];
  reader.buffer_offset = start;
  reader.file_size = whole.file_size;
  reader.piece_fd = fileno(whole.file);
  reader.piece_end = end;
}

void close_text_reader(TextReader& reader) {
  if (reader.file != nullptr)
    std::fclose(reader.file);
  delete[] reader.buffer;
  // Clearing the pointers and the borrowed descriptor makes a second close harmless, as happens
  // when a closer and the destructor both run.
  reader.file = nullptr;
  reader.buffer = nullptr;
  reader.length = reader.next = 0;
  reader.at_end = false;
  reader.buffer_offset = 0;
  reader.file_size = 0;
  reader.piece_fd = -1;
  reader.piece_end = 0;
}

TextReader::~TextReader() { close_text_reader(*this); }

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
    // The run reached the end of the buffer without a separator; its text is already appended, so
    // the buffer may be refilled.
    if (at == reader.length)
      continue;
    if (buffer[at] == '\r') {
      // read_char looks past the CR, across a refill if need be, and consumes an LF that follows.
      if (read_char(reader) == '\n')
        return '\n';
      text.push_back('\r');
      continue;
    }
    reader.next = at + 1;
    return buffer[at];
  }
}

int read_field_view(TextReader& reader, std::string& spill, std::string_view& field) {
  const unsigned char* buffer = reader.buffer;
  // The character already returned by read_char lies just before next. After a lone CR at the end
  // of a buffer this would not hold, since looking ahead refills and sets next to 0.
  const size_t start = reader.next - 1;
  const size_t length = reader.length;
  size_t at = reader.next;
  while (at < length) {
    const unsigned char ch = buffer[at];
    if (ch == ',' || ch == '\n' || ch == '\r')
      break;
    ++at;
  }
  if (at < length) {
    const auto* text = reinterpret_cast<const char*>(buffer) + start;
    if (buffer[at] != '\r') {
      field = std::string_view(text, at - start);
      reader.next = at + 1;
      return buffer[at];
    }
    if (at + 1 < length && buffer[at + 1] == '\n') {
      field = std::string_view(text, at - start);
      reader.next = at + 2;
      return '\n';
    }
  }
  // The field runs past the buffer or holds a lone CR: the general reader takes it from here.
  spill.assign(1, static_cast<char>(buffer[start]));
  // A CR in the buffer's last byte also comes here, because its LF can only be seen after a refill
  // that would overwrite the field.
  const int end = read_field(reader, spill);
  field = spill;
  return end;
}

bool refill_text_reader(TextReader& reader) {
  if (reader.at_end)
    return false;
  // The old length is added before it is replaced. On the first refill it is 0, so a piece keeps
  // its start as offset.
  reader.buffer_offset += static_cast<int64_t>(reader.length);
  if (reader.piece_fd >= 0) {
    reader.length = read_piece(reader);
  } else {
    reader.length = std::fread(reader.buffer, 1, kReaderBuffer, reader.file);
  }
  reader.next = 0;
  if (reader.length == 0) {
    reader.at_end = true;
    return false;
  }
  return true;
}
