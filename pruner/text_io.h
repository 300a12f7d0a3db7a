#pragma once
// The pruner's own small text layer, kept apart from the miner's so that the two programs share
// nothing but the bicluster file format: one character reader for every input file (class file,
// bicluster file), one buffered writer for the rewritten bicluster file, and the number grammar
// for command-line integers. The reader and the writer work on POSIX descriptors because the
// rewrite goes to a temporary file that may have no name at all, and must know exactly whether
// every byte reached the disk.

#include <cstddef>
#include <cstdint>

inline bool is_number_space(int ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// A decimal integer as every command-line integer of the system reads: leading white space is
// skipped, then an optional '+' or '-' and decimal digits; reading stops at the first character
// that does not fit; values beyond the signed 32-bit range saturate at its limits; text without
// digits gives 0.
int32_t parse_int(const char* text);

constexpr int kEndOfText = -1;
constexpr size_t kTextBufferBytes = size_t{1} << 16;

// Reads a file one character at a time through a fixed buffer, as a text file: a CR directly
// before an LF is dropped, so CR LF line ends read as LF; a lone CR stays a CR.
struct TextReader {
  int fd = -1;
  size_t length = 0;    // bytes held in buffer
  size_t next = 0;      // index of the next unread byte in buffer
  bool failed = false;  // a read error was met; the reader then reports the end of the text
  unsigned char buffer[kTextBufferBytes];
};

// Opens path for reading without waiting (a FIFO without a writer opens and reads as empty);
// returns false (and prints nothing) when it cannot be opened.
bool open_text_reader(TextReader& reader, const char* path);
// Starts reading the same file again from its first byte.
void rewind_text_reader(TextReader& reader);
void close_text_reader(TextReader& reader);

// The next character (0 to 255) or kEndOfText. A read error ends the text early and sets
// reader.failed, so a caller that must not mistake a damaged read for a short file checks it.
int read_char(TextReader& reader);

// Reads the next block into the buffer once every held byte is taken (reader.next equals
// reader.length). Returns false at the end of the file or after a read error (reader.failed).
// Scanners that walk the buffer themselves call it; CR bytes then reach them unchanged.
bool refill_text_reader(TextReader& reader);

// Collects output in a fixed buffer and hands it to a descriptor in large writes. Once a write
// fails the writer drops everything after it, and finish_text_writer reports the failure.
struct TextWriter {
  int fd = -1;
  size_t used = 0;      // bytes waiting in buffer
  bool failed = false;  // some byte did not reach the file
  char buffer[kTextBufferBytes];
};

// Takes ownership of an open descriptor; finish_text_writer closes it.
void start_text_writer(TextWriter& writer, int fd);
void write_char(TextWriter& writer, char ch);
void write_text(TextWriter& writer, const char* text);
void write_int(TextWriter& writer, int32_t value);  // decimal, '-' for negatives, no padding
// Writes each value in decimal followed by one blank.
void write_int_list(TextWriter& writer, const int32_t* values, size_t count);
void write_bytes(TextWriter& writer, const void* bytes, size_t count);
// Writes out the buffer and keeps the descriptor open. Returns true only when every byte
// written since start_text_writer has reached the descriptor.
bool drain_text_writer(TextWriter& writer);
// Writes out the buffer and forces the data to the device, keeping the descriptor open.
bool sync_text_writer(TextWriter& writer);
// Writes out the buffer, forces the data to the device and closes the descriptor. Returns true
// only when every byte written since start_text_writer is in the file.
bool finish_text_writer(TextWriter& writer);
