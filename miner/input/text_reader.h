#pragma once
// TextReader: reads a file (never a folder) one character at a time through a large buffer, as a
// text file: a CR directly before an LF is dropped, so CR LF line ends read as LF; a lone CR stays
// a CR.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Closes itself when it goes, so that a read cut short (by running out of memory) leaks nothing.
struct TextReader {
  TextReader() = default;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  std::FILE* file = nullptr;
  unsigned char* buffer = nullptr;
  size_t length = 0;
  size_t next = 0;
  bool at_end = false;
  int64_t buffer_offset = 0;  // file position of buffer[0]
  int64_t file_size = 0;      // of a regular file when opened, else 0
  // A reader of one piece of a file that another reader holds open (open_text_piece) reads by
  // position from that reader's descriptor, which it neither owns nor moves, up to piece_end.
  int piece_fd = -1;
  int64_t piece_end = 0;
};

// Bytes of the file consumed so far.
inline int64_t text_reader_position(const TextReader& reader) {
  return reader.buffer_offset + static_cast<int64_t>(reader.next);
}

constexpr int kEndOfFile = -1;

bool open_text_reader(TextReader& reader, const char* path);
void close_text_reader(TextReader& reader);

// Opens reader on the bytes [start, end) of the regular file that whole has open, for another
// thread to read while whole is neither read nor closed: reading ends at end as at the end of a
// file, and buffer_offset counts from the start of the file. Closing it leaves whole's file open.
void open_text_piece(TextReader& reader, const TextReader& whole, int64_t start, int64_t end);

// Closes the reader when it goes out of scope, so that an allocation failing while the file is
// read leaves neither the file nor the buffer behind (closing a closed reader does nothing).
class TextReaderCloser {
 public:
  explicit TextReaderCloser(TextReader& reader) : reader_(reader) {}
  ~TextReaderCloser() { close_text_reader(reader_); }
  TextReaderCloser(const TextReaderCloser&) = delete;
  TextReaderCloser& operator=(const TextReaderCloser&) = delete;

 private:
  TextReader& reader_;
};
// Refills the buffer; returns false at the end of the file.
bool refill_text_reader(TextReader& reader);

inline int read_raw(TextReader& reader) {
  if (reader.next == reader.length && !refill_text_reader(reader))
    return kEndOfFile;
  return reader.buffer[reader.next++];
}

// Appends characters to text up to the next comma or line end, which it consumes and returns
// (or kEndOfFile); a lone CR is an ordinary character. The bulk of a line is copied a run at a
// time rather than a character at a time.
int read_field(TextReader& reader, std::string& text);

// read_field for a field whose first character, not a CR, read_char has just returned: sets field
// to the whole field, that character included, and returns what read_field returns. field points
// into the reader's buffer when the field lies inside it, else into spill; it holds until the
// next read. Most fields are copied nowhere.
int read_field_view(TextReader& reader, std::string& spill, std::string_view& field);

inline int read_char(TextReader& reader) {
  int ch = read_raw(reader);
  if (ch != '\r')
    return ch;
  if (reader.next == reader.length && !refill_text_reader(reader))
    return '\r';
  if (reader.buffer[reader.next] == '\n') {
    ++reader.next;
    return '\n';
  }
  return '\r';
}
