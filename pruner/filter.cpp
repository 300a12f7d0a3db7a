#include "pruner/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pruner/text_io.h"

namespace {

enum class Token { kNumber, kEnd, kBad };

// The temporary file of the rewrite in progress; empty when there is none. Kept at file scope
// so that the out-of-memory exit can remove it.
std::string pending_temp;

// Reads the rest of a token whose first character `ch` is already taken. A token is a maximal
// run of characters that are not white space; it is a number only when it is an optional sign
// followed by decimal digits, nothing else, and lies in the signed 32-bit range. `terminator`
// receives the character that ended the token (white space or kEndOfText), which tells the
// caller whether the token ended its line.
Token scan_token(TextReader& reader, int ch, int32_t& value, int& terminator) {
  bool negative = false;
  if (ch == '+' || ch == '-') {
    negative = ch == '-';
    ch = read_char(reader);
  }
  bool digits = false;
  bool in_range = true;
  int64_t magnitude = 0;
  while (ch >= '0' && ch <= '9') {
    digits = true;
    magnitude = magnitude * 10 + (ch - '0');
    // Checked at every digit, so the accumulator never leaves int64 however long the token.
    if (magnitude > int64_t{INT32_MAX} + 1) {
      in_range = false;
      magnitude = int64_t{INT32_MAX} + 2;
    }
    ch = read_char(reader);
  }
  terminator = ch;
  if (!digits || (ch != kEndOfText && !is_number_space(ch)))
    return Token::kBad;
  int64_t signed_value = negative ? -magnitude : magnitude;
  if (!in_range || signed_value > INT32_MAX || signed_value < INT32_MIN)
    return Token::kBad;
  value = static_cast<int32_t>(signed_value);
  return Token::kNumber;
}

int skip_space(TextReader& reader) {
  int ch = read_char(reader);
  while (ch != kEndOfText && is_number_space(ch)) ch = read_char(reader);
  return ch;
}

Token read_token(TextReader& reader, int32_t& value) {
  int ch = skip_space(reader);
  if (ch == kEndOfText)
    return Token::kEnd;
  int terminator = 0;
  return scan_token(reader, ch, value, terminator);
}

// The number of class fields that the file's records actually carry, then rewinds the reader.
// A miner-written file has no class fields even when a class file exists; reading its records
// with k fields would shift every number. The first line holding a number tells the two apart:
// a record without class fields puts exactly C + 1 numbers on its column line. A first line
// that does not parse leaves k as given; the full read then reports the file as malformed.
int class_fields_in_file(TextReader& reader, int k) {
  if (k == 0)
    return 0;
  int ch = skip_space(reader);
  int result = k;
  int32_t column_count = 0;
  int terminator = 0;
  if (ch != kEndOfText && scan_token(reader, ch, column_count, terminator) == Token::kNumber) {
    int64_t numbers = 1;
    bool parsed = true;
    while (terminator != '\n' && terminator != kEndOfText) {
      ch = read_char(reader);
      while (ch != '\n' && ch != kEndOfText && is_number_space(ch)) ch = read_char(reader);
      if (ch == '\n' || ch == kEndOfText)
        break;
      int32_t ignored = 0;
      if (scan_token(reader, ch, ignored, terminator) != Token::kNumber) {
        parsed = false;
        break;
      }
      ++numbers;
    }
    if (parsed && column_count >= 0 && numbers == int64_t{column_count} + 1)
      result = 0;
  }
  rewind_text_reader(reader);
  return result;
}

// Reads `count` numbers into `out` (or discards them when out is null). Returns false when the
// file ends or holds a bad token first. Growth follows the numbers read, not the count.
bool read_numbers(TextReader& reader, int64_t count, std::vector<int32_t>* out) {
  for (int64_t i = 0; i < count; ++i) {
    int32_t value = 0;
    if (read_token(reader, value) != Token::kNumber)
      return false;
    if (out != nullptr)
      out->push_back(value);
  }
  return true;
}

// Reads every record of the file with k class fields each, appending them to `out` when it is
// not null. Returns false when the file is not a sequence of complete records; `records`
// receives the number of complete records read (saturating at INT_MAX).
bool read_records(TextReader& reader, int k, std::vector<BiclusterRecord>* out, int& records) {
  records = 0;
  for (;;) {
    int32_t column_count = 0;
    Token token = read_token(reader, column_count);
    if (token == Token::kEnd)
      return true;
    if (token == Token::kBad || column_count < 0)
      return false;
    BiclusterRecord record;
    BiclusterRecord* target = out != nullptr ? &record : nullptr;
    if (!read_numbers(reader, column_count, target ? &target->columns : nullptr))
      return false;
    if (!read_numbers(reader, k, target ? &target->class_fields : nullptr))
      return false;
    int32_t row_count = 0;
    if (read_token(reader, row_count) != Token::kNumber || row_count < 0)
      return false;
    if (!read_numbers(reader, row_count, target ? &target->rows : nullptr))
      return false;
    if (out != nullptr) {
      record.column_count = column_count;
      record.row_count = row_count;
      std::sort(record.columns.begin(), record.columns.end());
      std::sort(record.rows.begin(), record.rows.end());
      out->push_back(std::move(record));
    }
    if (records < INT_MAX)
      ++records;
  }
}

void release_record(BiclusterRecord& record) {
  std::vector<int32_t>().swap(record.columns);
  std::vector<int32_t>().swap(record.class_fields);
  std::vector<int32_t>().swap(record.rows);
}

bool same_columns(const BiclusterRecord& a, const BiclusterRecord& b) {
  return a.column_count == b.column_count && a.columns == b.columns;
}

void write_record(TextWriter& writer, const BiclusterRecord& record) {
  write_int(writer, record.column_count);
  write_char(writer, ' ');
  for (int32_t column : record.columns) {
    write_int(writer, column);
    write_char(writer, ' ');
  }
  for (int32_t field : record.class_fields) {
    write_int(writer, field);
    write_char(writer, ' ');
  }
  write_char(writer, '\n');
  write_int(writer, record.row_count);
  write_char(writer, ' ');
  for (int32_t row : record.rows) {
    write_int(writer, row);
    write_char(writer, ' ');
  }
  write_text(writer, "\n\n");
}

// Writes the maximal records of the sorted array to `writer`, releasing each record's arrays
// as soon as it is decided, and returns the number of non-maximal records. A record that
// contains another has at least as many rows and so sorts after it: scanning forward within
// the column group finds every record that could contain the current one.
int write_maximal_records(TextWriter& writer, std::vector<BiclusterRecord>& records) {
  int non_maximal = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    BiclusterRecord& current = records[i];
    bool contained = false;
    for (size_t j = i + 1; j < records.size() && same_columns(current, records[j]); ++j) {
      if (rows_contained(current.rows, records[j].rows)) {
        contained = true;
        break;
      }
    }
    if (contained) {
      ++non_maximal;
    } else {
      write_record(writer, current);
    }
    release_record(current);
  }
  return non_maximal;
}

// Replaces the file `name` with the maximal records of `records` (sorted). The new content goes
// to a temporary file beside the real target (symbolic links followed), which is flushed to the
// device and renamed over it; rename replaces the file whole or not at all. Returns the number
// of maximal records, or -1 after printing the write message.
int rewrite_bicluster_file(const char* name, std::vector<BiclusterRecord>& records) {
  // Opened without truncation: it only proves that the file may be written. The rename below
  // would otherwise replace a file that its owner made read-only.
  int probe = ::open(name, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat original;
  if (probe < 0 || ::fstat(probe, &original) != 0) {
    if (probe >= 0)
      ::close(probe);
    std::printf("Error: cannot open file %s for write\n", name);
    return -1;
  }
  ::close(probe);

  char* resolved = ::realpath(name, nullptr);
  std::string target = resolved != nullptr ? resolved : name;
  std::free(resolved);
  // The name is in place before the file exists, so that the out-of-memory exit, which may
  // come with any later allocation, always knows what to remove.
  pending_temp = target + ".XXXXXX";
  int fd = ::mkstemp(pending_temp.data());
  if (fd < 0) {
    pending_temp.clear();
    std::printf("Error: cannot open file %s for write\n", name);
    return -1;
  }
  // mkstemp creates the file private to its owner; the rewritten file keeps the original's
  // permissions.
  ::fchmod(fd, original.st_mode & 07777);

  TextWriter writer;
  start_text_writer(writer, fd);
  int non_maximal = write_maximal_records(writer, records);
  int written = static_cast<int>(records.size()) - non_maximal;
  bool complete = finish_text_writer(writer);
  if (!complete || ::rename(pending_temp.c_str(), target.c_str()) != 0) {
    ::unlink(pending_temp.c_str());
    pending_temp.clear();
    std::printf("Error: cannot open file %s for write\n", name);
    return -1;
  }
  pending_temp.clear();
  std::printf("#non-maximal biclusters: %d\n", non_maximal);
  std::printf("#maximal biclusters: %d\n", written);
  return written;
}

}  // namespace

int count_bicluster_records(const char* name, int k) {
  TextReader reader;
  if (!open_text_reader(reader, name)) {
    std::printf("Error: cannot open file %s for read\n", name);
    return 0;
  }
  int records = 0;
  int fields = class_fields_in_file(reader, k);
  bool well_formed = read_records(reader, fields, nullptr, records);
  bool failed = reader.failed;
  close_text_reader(reader);
  if (failed) {
    std::printf("Error: cannot open file %s for read\n", name);
    return 0;
  }
  if (!well_formed) {
    std::printf("Error: malformed bicluster file %s\n", name);
    return 0;
  }
  return records;
}

int load_bicluster_records(const char* name, int k, std::vector<BiclusterRecord>& records) {
  TextReader reader;
  if (!open_text_reader(reader, name)) {
    std::printf("Error: cannot open file for read\n");
    return 0;
  }
  size_t first = records.size();
  int loaded = 0;
  int fields = class_fields_in_file(reader, k);
  bool well_formed = read_records(reader, fields, &records, loaded);
  bool failed = reader.failed;
  close_text_reader(reader);
  if (failed || !well_formed) {
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(first), records.end());
    if (failed) {
      std::printf("Error: cannot open file for read\n");
    } else {
      std::printf("Error: malformed bicluster file %s\n", name);
    }
    return 0;
  }
  std::printf("#Biclusters loaded from %s: %d\n", name, loaded);
  return loaded;
}

int compare_records(const BiclusterRecord& a, const BiclusterRecord& b) {
  if (a.column_count != b.column_count)
    return a.column_count < b.column_count ? -1 : 1;
  for (size_t i = 0; i < a.columns.size() && i < b.columns.size(); ++i) {
    if (a.columns[i] != b.columns[i])
      return a.columns[i] < b.columns[i] ? -1 : 1;
  }
  if (a.row_count != b.row_count)
    return a.row_count < b.row_count ? -1 : 1;
  return 0;
}

bool rows_contained(std::span<const int32_t> a, std::span<const int32_t> b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size()) {
    if (j == b.size() || b[j] > a[i])
      return false;
    if (b[j] == a[i])
      ++i;
    ++j;
  }
  return true;
}

int prune_bicluster_file(const char* name, int k) {
  int expected = count_bicluster_records(name, k);
  if (expected == 0)
    return 0;
  std::vector<BiclusterRecord> records;
  records.reserve(static_cast<size_t>(expected));
  // The counting pass has seen a well-formed file; the loading pass reads it again and is the
  // one whose records are written, so a file that changed in between is never mixed with what
  // was counted.
  if (load_bicluster_records(name, k, records) == 0)
    return 0;
  // Stable, so records that tie on every key keep their file order in the output.
  std::stable_sort(
      records.begin(), records.end(),
      [](const BiclusterRecord& a, const BiclusterRecord& b) { return compare_records(a, b) < 0; });
  return rewrite_bicluster_file(name, records);
}

void discard_pending_rewrite() {
  if (!pending_temp.empty())
    ::unlink(pending_temp.c_str());
}
