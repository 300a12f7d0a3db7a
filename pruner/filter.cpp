#include "pruner/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pruner/maximal.h"
#include "pruner/number_scan.h"
#include "pruner/record_sort.h"
#include "pruner/temp_files.h"
#include "pruner/text_io.h"

namespace {

enum class Token { kNumber, kEnd, kBad };

// The scanners walk the reader's buffer themselves: every byte of a number file is either white
// space or part of a token, so CR needs no special case (it is white space, as is LF).

// Moves past white space. Returns false at the end of the text.
bool skip_space(TextReader& reader) {
  for (;;) {
    while (reader.next < reader.length) {
      if (!is_number_space(reader.buffer[reader.next]))
        return true;
      ++reader.next;
    }
    if (!refill_text_reader(reader))
      return false;
  }
}

// Moves past blanks up to the end of the line. Returns true at a line end or the end of the text
// (the LF stays unread), false before the next token.
bool skip_to_line_end(TextReader& reader) {
  for (;;) {
    while (reader.next < reader.length) {
      unsigned char ch = reader.buffer[reader.next];
      if (ch == '\n')
        return true;
      if (!is_number_space(ch))
        return false;
      ++reader.next;
    }
    if (!refill_text_reader(reader))
      return true;
  }
}

// Reads the token that starts at the next byte, which is not white space. A token is a maximal
// run of bytes that are not white space; it is a number only when it is an optional sign
// followed by decimal digits, nothing else, and lies in the signed 32-bit range. The white space
// after it stays unread.
Token scan_token(TextReader& reader, int32_t& value) {
  bool negative = false;
  unsigned char first = reader.buffer[reader.next];
  if (first == '+' || first == '-') {
    negative = first == '-';
    ++reader.next;
  }
  bool digits = false;
  bool in_range = true;
  int64_t magnitude = 0;
  for (;;) {
    const unsigned char* at = reader.buffer + reader.next;
    const unsigned char* end = reader.buffer + reader.length;
    while (at < end && static_cast<unsigned>(*at - '0') < 10) {
      digits = true;
      magnitude = magnitude * 10 + (*at - '0');
      // Checked at every digit, so the accumulator never leaves int64 however long the token.
      if (magnitude > int64_t{INT32_MAX} + 1) {
        in_range = false;
        magnitude = int64_t{INT32_MAX} + 2;
      }
      ++at;
    }
    reader.next = static_cast<size_t>(at - reader.buffer);
    if (at < end) {
      if (!is_number_space(*at))
        return Token::kBad;
      break;
    }
    if (!refill_text_reader(reader))
      break;
  }
  if (!digits)
    return Token::kBad;
  int64_t signed_value = negative ? -magnitude : magnitude;
  if (!in_range || signed_value > INT32_MAX || signed_value < INT32_MIN)
    return Token::kBad;
  value = static_cast<int32_t>(signed_value);
  return Token::kNumber;
}

Token read_token(TextReader& reader, int32_t& value) {
  if (!skip_space(reader))
    return Token::kEnd;
  return scan_token(reader, value);
}

// The number of class fields that the file's records actually carry, then rewinds the reader.
// A miner-written file has no class fields even when a class file exists; reading its records
// with k fields would shift every number. The first line holding a number tells the two apart:
// a record without class fields puts exactly C + 1 numbers on its column line. A first line
// that does not parse leaves k as given; the full read then reports the file as malformed.
int class_fields_in_file(TextReader& reader, int k) {
  if (k == 0)
    return 0;
  int result = k;
  int32_t column_count = 0;
  if (skip_space(reader) && scan_token(reader, column_count) == Token::kNumber) {
    int64_t numbers = 1;
    bool parsed = true;
    while (!skip_to_line_end(reader)) {
      int32_t ignored = 0;
      if (scan_token(reader, ignored) != Token::kNumber) {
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

// The numbers of the file in order, read ahead in bulk from the reader's buffer: the plain
// numbers of a block at once, anything else one token at a time through read_token, which
// judges it. Numbers are read ahead only as far as the buffer holds them, so a bad token is met
// exactly when the numbers before it have been taken.
constexpr size_t kStreamNumbers = 4096;

struct NumberStream {
  explicit NumberStream(TextReader& from) : reader(from) {}
  TextReader& reader;
  size_t next = 0;  // index of the next number in numbers
  size_t held = 0;  // numbers held
  int32_t numbers[kStreamNumbers];
};

// Refills the stream once all its numbers are taken: kNumber when it holds at least one again,
// otherwise what read_token met instead (kEnd at the end of the file, kBad for a bad token).
Token fill_stream(NumberStream& stream) {
  TextReader& reader = stream.reader;
  stream.next = 0;
  const unsigned char* at = reader.buffer + reader.next;
  at = scan_plain_numbers(at, reader.buffer + reader.length, stream.numbers, kStreamNumbers,
                          stream.held);
  reader.next = static_cast<size_t>(at - reader.buffer);
  if (stream.held > 0)
    return Token::kNumber;
  Token token = read_token(reader, stream.numbers[0]);
  if (token == Token::kNumber)
    stream.held = 1;
  return token;
}

Token next_number(NumberStream& stream, int32_t& value) {
  if (stream.next == stream.held) {
    Token token = fill_stream(stream);
    if (token != Token::kNumber)
      return token;
  }
  value = stream.numbers[stream.next++];
  return Token::kNumber;
}

// Takes `count` numbers, appending them to `out` when it is not null. Returns false when the
// file ends or holds a bad token first. Growth follows the numbers read, not the count.
bool take_numbers(NumberStream& stream, int64_t count, std::vector<int32_t>* out) {
  while (count > 0) {
    if (stream.next == stream.held && fill_stream(stream) != Token::kNumber)
      return false;
    size_t part = std::min(static_cast<size_t>(std::min<int64_t>(count, INT32_MAX)),
                           stream.held - stream.next);
    if (out != nullptr)
      out->insert(out->end(), stream.numbers + stream.next, stream.numbers + stream.next + part);
    stream.next += part;
    count -= static_cast<int64_t>(part);
  }
  return true;
}

enum class ReadEnd { kComplete, kMalformed, kStopped };

// Reads every record of the file with k class fields each. With `keep` each record is handed to
// sink(std::span<const int32_t>) as one array (C, columns ascending, class fields, R, rows
// ascending); a sink that returns false stops the read. `records` receives the number of
// complete records read (saturating at INT_MAX).
template <typename Sink>
ReadEnd read_records(TextReader& reader, int k, bool keep, Sink&& sink, int& records) {
  records = 0;
  std::vector<int32_t> record;
  std::vector<int32_t>* out = keep ? &record : nullptr;
  std::unique_ptr<NumberStream> stream(new NumberStream(reader));
  for (;;) {
    int32_t column_count = 0;
    Token token = next_number(*stream, column_count);
    if (token == Token::kEnd)
      return ReadEnd::kComplete;
    if (token == Token::kBad || column_count < 0)
      return ReadEnd::kMalformed;
    record.clear();
    record.push_back(column_count);
    if (!take_numbers(*stream, column_count, out) || !take_numbers(*stream, k, out))
      return ReadEnd::kMalformed;
    int32_t row_count = 0;
    if (next_number(*stream, row_count) != Token::kNumber || row_count < 0)
      return ReadEnd::kMalformed;
    record.push_back(row_count);
    if (!take_numbers(*stream, row_count, out))
      return ReadEnd::kMalformed;
    if (keep) {
      auto columns = record.begin() + 1;
      std::sort(columns, columns + column_count);
      auto rows = columns + column_count + k + 1;
      // The miner writes rows ascending already; checking is cheaper than sorting again.
      if (!std::is_sorted(rows, record.end()))
        std::sort(rows, record.end());
      if (!sink(std::span<const int32_t>(record)))
        return ReadEnd::kStopped;
    }
    if (records < INT_MAX)
      ++records;
  }
}

// The real file behind the name (symbolic links followed) and its folder, where every temporary
// file goes so that the final rename stays within one file system.
struct Target {
  std::string base;  // the file's name in its folder
  int dir_fd = -1;   // the folder, open
};

bool open_target(const char* name, Target& target) {
  char* resolved = ::realpath(name, nullptr);
  if (resolved == nullptr)
    return false;
  std::string path = resolved;
  std::free(resolved);
  size_t slash = path.rfind('/');
  target.base = path.substr(slash + 1);
  std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  target.dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be searched and written but not listed still takes new files.
  if (target.dir_fd < 0)
    target.dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return target.dir_fd >= 0;
}

// Gives the new file the owner, group and mode of the original. The owner goes first: changing
// it clears the set-user-ID and set-group-ID bits, which the mode then restores.
bool take_owner(int fd, const struct stat& original) {
  struct stat made;
  if (::fstat(fd, &made) != 0)
    return false;
  if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid) &&
      ::fchown(fd, original.st_uid, original.st_gid) != 0)
    return false;
  return true;
}

void print_sort_failure(SortStatus status, const char* name) {
  if (status == SortStatus::kCannotCreate) {
    std::printf("Error: cannot open file %s for write\n", name);
  } else if (status == SortStatus::kCannotRead) {
    std::printf("Error: cannot read temporary file beside %s\n", name);
  } else {
    std::printf("Error: cannot write file %s\n", name);
  }
}

// Writes the maximal records of the sorted records into a temporary file beside the target and
// puts it in place of the target: it is synced to the device, linked under a short name when it
// has none, and renamed over the target, which replaces the file whole or not at all.
PruneResult rewrite(const char* name, const Target& target, const struct stat& original, int k,
                    size_t memory_budget_bytes, RecordSorter& sorter) {
  PruneResult result;
  // Opened without truncation: it only proves that the file may be written. The rename below
  // would otherwise replace a file that its owner made read-only.
  int probe = ::open(name, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (probe < 0) {
    std::printf("Error: cannot open file %s for write\n", name);
    return result;
  }
  ::close(probe);
  TempFile temp;
  if (!create_temp_file(target.dir_fd, true, temp)) {
    std::printf("Error: cannot open file %s for write\n", name);
    return result;
  }
  if (!take_owner(temp.fd, original)) {
    discard_temp_file(target.dir_fd, temp);
    std::printf("Error: cannot keep the owner of %s\n", name);
    return result;
  }
  std::unique_ptr<TextWriter> writer(new TextWriter);
  start_text_writer(*writer, temp.fd);
  // The bit rows of a column set may take a quarter of the budget.
  MaximalFilter filter(k, *writer, memory_budget_bytes / 4);
  SortStatus status = sorter.finish(filter);
  filter.finish();
  if (status != SortStatus::kOk && status != SortStatus::kStopped) {
    discard_temp_file(target.dir_fd, temp);
    print_sort_failure(status, name);
    return result;
  }
  bool written = status == SortStatus::kOk && ::fchmod(temp.fd, original.st_mode & 07777) == 0 &&
                 sync_text_writer(*writer) && name_temp_file(target.dir_fd, temp);
  int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0)
    written = false;
  if (!written || !rename_temp_file(target.dir_fd, temp, target.base.c_str())) {
    discard_temp_file(target.dir_fd, temp);
    std::printf("Error: cannot write file %s\n", name);
    return result;
  }
  // The rename itself reaches the device with the folder; a failure here loses nothing that a
  // crash a moment later would not.
  ::fsync(target.dir_fd);
  std::printf("#non-maximal biclusters: %d\n", filter.non_maximal());
  std::printf("#maximal biclusters: %d\n", filter.maximal());
  result.status = PruneStatus::kRewritten;
  result.maximal = filter.maximal();
  return result;
}

}  // namespace

int count_bicluster_records(const char* name, int k) {
  std::unique_ptr<TextReader> reader(new TextReader);
  if (!open_text_reader(*reader, name)) {
    std::printf("Error: cannot open file %s for read\n", name);
    return 0;
  }
  int records = 0;
  int fields = class_fields_in_file(*reader, k);
  ReadEnd end = read_records(
      *reader, fields, false, [](std::span<const int32_t>) { return true; }, records);
  bool failed = reader->failed;
  close_text_reader(*reader);
  if (failed) {
    std::printf("Error: cannot open file %s for read\n", name);
    return 0;
  }
  if (end != ReadEnd::kComplete) {
    std::printf("Error: malformed bicluster file %s\n", name);
    return 0;
  }
  return records;
}

int load_bicluster_records(const char* name, int k, std::vector<BiclusterRecord>& records) {
  std::unique_ptr<TextReader> reader(new TextReader);
  if (!open_text_reader(*reader, name)) {
    std::printf("Error: cannot open file %s for read\n", name);
    return 0;
  }
  size_t first = records.size();
  int loaded = 0;
  int fields = class_fields_in_file(*reader, k);
  ReadEnd end = read_records(
      *reader, fields, true,
      [&records, fields](std::span<const int32_t> numbers) {
        BiclusterRecord record;
        record.column_count = numbers[0];
        auto columns = numbers.begin() + 1;
        record.columns.assign(columns, columns + record.column_count);
        record.class_fields.assign(columns + record.column_count,
                                   columns + record.column_count + fields);
        auto rows = columns + record.column_count + fields;
        record.row_count = *rows;
        record.rows.assign(rows + 1, numbers.end());
        records.push_back(std::move(record));
        return true;
      },
      loaded);
  bool failed = reader->failed;
  close_text_reader(*reader);
  if (failed || end != ReadEnd::kComplete) {
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(first), records.end());
    if (failed) {
      std::printf("Error: cannot open file %s for read\n", name);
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

PruneResult prune_bicluster_file(const char* name, int k, size_t memory_budget_bytes) {
  PruneResult result;
  // Looked at before opening: opening a FIFO for reading would wait for a writer.
  struct stat info;
  if (::stat(name, &info) != 0) {
    bool missing = errno == ENOENT;
    std::printf("Error: cannot open file %s for read\n", name);
    if (missing)
      result.status = PruneStatus::kMissing;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    std::printf("Error: %s is not a regular file\n", name);
    return result;
  }
  std::unique_ptr<TextReader> reader(new TextReader);
  if (!open_text_reader(*reader, name)) {
    std::printf("Error: cannot open file %s for read\n", name);
    return result;
  }
  // The name may have been given to another file between the two looks.
  if (::fstat(reader->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close_text_reader(*reader);
    std::printf("Error: %s is not a regular file\n", name);
    return result;
  }
  Target target;
  if (!open_target(name, target)) {
    close_text_reader(*reader);
    std::printf("Error: cannot open file %s for write\n", name);
    return result;
  }
  int fields = class_fields_in_file(*reader, k);
  RecordSorter sorter(fields, memory_budget_bytes, target.dir_fd);
  SortStatus sort_status = SortStatus::kOk;
  int loaded = 0;
  ReadEnd end = read_records(
      *reader, fields, true,
      [&sorter, &sort_status](std::span<const int32_t> record) {
        sort_status = sorter.add(record);
        return sort_status == SortStatus::kOk;
      },
      loaded);
  bool failed = reader->failed;
  close_text_reader(*reader);
  reader.reset();
  if (failed) {
    std::printf("Error: cannot open file %s for read\n", name);
  } else if (end == ReadEnd::kMalformed) {
    std::printf("Error: malformed bicluster file %s\n", name);
  } else if (end == ReadEnd::kStopped) {
    print_sort_failure(sort_status, name);
  } else if (loaded == 0) {
    result.status = PruneStatus::kNoRecords;
  } else {
    std::printf("#Biclusters loaded from %s: %d\n", name, loaded);
    result = rewrite(name, target, info, fields, memory_budget_bytes, sorter);
  }
  ::close(target.dir_fd);
  return result;
}
