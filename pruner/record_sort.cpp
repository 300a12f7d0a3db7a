#include "pruner/record_sort.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "pruner/temp_files.h"
#include "pruner/text_io.h"

namespace {

// A record in a batch or a run carries its file position in the two numbers before its C.
constexpr size_t kSeqNumbers = 2;

uint64_t seq_before(const int32_t* record) {
  return static_cast<uint64_t>(static_cast<uint32_t>(record[-2])) |
         (static_cast<uint64_t>(static_cast<uint32_t>(record[-1])) << 32);
}

void put_seq(int32_t* at, uint64_t seq) {
  at[0] = static_cast<int32_t>(static_cast<uint32_t>(seq));
  at[1] = static_cast<int32_t>(static_cast<uint32_t>(seq >> 32));
}

// The batch's records are visited in sorted order, which is no order in memory: each one would
// wait for its cache lines. The record this many entries ahead is fetched while the current one
// is worked on.
constexpr size_t kPrefetchAhead = 8;
constexpr size_t kPrefetchBytes = 1024;

void prefetch_record(const int32_t* record) {
  const char* at = reinterpret_cast<const char*>(record - 2);
  for (size_t offset = 0; offset < kPrefetchBytes; offset += 64) __builtin_prefetch(at + offset);
}

constexpr size_t kMinChunkNumbers = 1024;
constexpr size_t kMaxChunkNumbers = size_t{1} << 20;
constexpr size_t kMinCursorBytes = 4096;
constexpr size_t kMaxCursorBytes = size_t{1} << 20;
constexpr size_t kMaxFanIn = 256;

// Reads one run back through a buffer of its own, by position, so that every cursor of a merge
// shares the one run file.
struct RunCursor {
  uint64_t next = 0;  // file position of the next byte to fetch
  uint64_t end = 0;   // file position where the run ends
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;          // bytes of buffer
  size_t length = 0;            // bytes held
  size_t taken = 0;             // bytes consumed
  std::vector<int32_t> record;  // the current record: file position, then the record
};

// Fetches the next block of the run. False at a read error or at the run's end.
bool refill_cursor(RunCursor& cursor, int fd) {
  for (;;) {
    uint64_t left = cursor.end - cursor.next;
    if (left == 0)
      return false;
    size_t ask = left < cursor.capacity ? static_cast<size_t>(left) : cursor.capacity;
    ssize_t got = ::pread(fd, cursor.buffer.get(), ask, static_cast<off_t>(cursor.next));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    cursor.next += static_cast<uint64_t>(got);
    cursor.length = static_cast<size_t>(got);
    cursor.taken = 0;
    return true;
  }
}

bool run_ended(const RunCursor& cursor) {
  return cursor.next == cursor.end && cursor.taken == cursor.length;
}

// Runs hold numbers as base-128 varints, seven bits a byte, low bits first; columns and rows
// as differences from the one before, so that the run file takes a fraction of the bicluster
// file's bytes: writing pages costs more than the encoding.
constexpr size_t kMaxVarintBytes = 10;

uint8_t* put_varint(uint8_t* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

uint64_t zigzag(int32_t value) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(value)) << 1) ^
         static_cast<uint64_t>(value < 0 ? UINT64_MAX : 0);
}

int32_t unzigzag(uint64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value >> 1) ^
                              (0u - static_cast<uint32_t>(value & 1)));
}

// Reads one varint. False at a read error, a run that ends early or a varint too long.
bool get_varint(RunCursor& cursor, int fd, uint64_t& value) {
  const uint8_t* at = reinterpret_cast<const uint8_t*>(cursor.buffer.get()) + cursor.taken;
  if (cursor.length - cursor.taken >= kMaxVarintBytes) {
    uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t byte = *at++;
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) {
        cursor.taken =
            static_cast<size_t>(at - reinterpret_cast<const uint8_t*>(cursor.buffer.get()));
        value = result;
        return true;
      }
    }
    return false;
  }
  uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (cursor.taken == cursor.length && !refill_cursor(cursor, fd))
      return false;
    uint8_t byte = static_cast<uint8_t>(cursor.buffer[cursor.taken++]);
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) {
      value = result;
      return true;
    }
  }
  return false;
}

// Makes room for `count` numbers in the record; it grows only with what the run holds.
int32_t* record_room(RunCursor& cursor, size_t used, size_t count) {
  if (cursor.record.size() < used + count)
    cursor.record.resize(std::max(used + count, cursor.record.size() * 2));
  return cursor.record.data() + used;
}

// Reads `count` ascending numbers, each written as its step from the one before (the first from
// 0), modulo 2^32 so that a step from a negative number to a positive one fits.
bool get_ascending(RunCursor& cursor, int fd, int32_t* out, size_t count) {
  uint32_t previous = 0;
  size_t i = 0;
  // Most steps take one byte; while the buffer surely holds the longest varint they are read
  // without the general reader's checks.
  const uint8_t* base = reinterpret_cast<const uint8_t*>(cursor.buffer.get());
  const uint8_t* at = base + cursor.taken;
  const uint8_t* safe_end = base + cursor.length;
  safe_end = safe_end - base >= static_cast<ptrdiff_t>(kMaxVarintBytes) ? safe_end - kMaxVarintBytes
                                                                        : base;
  for (; i < count && at < safe_end; ++i) {
    uint64_t step = *at++;
    if (step >= 0x80) {
      step &= 0x7f;
      for (int shift = 7;; shift += 7) {
        if (shift >= 70)
          return false;
        uint64_t byte = *at++;
        step |= (byte & 0x7f) << shift;
        if (byte < 0x80)
          break;
      }
    }
    previous += static_cast<uint32_t>(step);
    out[i] = static_cast<int32_t>(previous);
  }
  cursor.taken = static_cast<size_t>(at - base);
  for (; i < count; ++i) {
    uint64_t step = 0;
    if (!get_varint(cursor, fd, step))
      return false;
    previous += static_cast<uint32_t>(step);
    out[i] = static_cast<int32_t>(previous);
  }
  return true;
}

// Reads the cursor's next record into cursor.record: file position, then the record.
bool read_run_record(RunCursor& cursor, int fd, int k) {
  uint64_t seq = 0;
  uint64_t columns = 0;
  if (!get_varint(cursor, fd, seq) || !get_varint(cursor, fd, columns) || columns > INT32_MAX)
    return false;
  size_t column_count = static_cast<size_t>(columns);
  int32_t* at = record_room(cursor, 0, kSeqNumbers + 1 + column_count + static_cast<size_t>(k) + 1);
  put_seq(at, seq);
  at[kSeqNumbers] = static_cast<int32_t>(columns);
  if (!get_ascending(cursor, fd, at + kSeqNumbers + 1, column_count))
    return false;
  int32_t* fields = at + kSeqNumbers + 1 + column_count;
  for (int i = 0; i < k; ++i) {
    uint64_t value = 0;
    if (!get_varint(cursor, fd, value))
      return false;
    fields[i] = unzigzag(value);
  }
  uint64_t rows = 0;
  if (!get_varint(cursor, fd, rows) || rows > INT32_MAX)
    return false;
  size_t head = kSeqNumbers + 1 + column_count + static_cast<size_t>(k);
  cursor.record[head] = static_cast<int32_t>(rows);
  at = record_room(cursor, head + 1, static_cast<size_t>(rows));
  return get_ascending(cursor, fd, at, static_cast<size_t>(rows));
}

// Writes the records it takes, each with its file position, as one run.
class RunWriter : public RecordConsumer {
 public:
  RunWriter(TextWriter& writer, int k) : writer_(writer), k_(k) {}
  bool take(const int32_t* record, uint64_t seq) override {
    size_t length = record_length(record, k_);
    size_t worst = (length + 1) * kMaxVarintBytes;
    // A record that surely fits is encoded in the writer's buffer itself.
    bool in_place = worst <= sizeof writer_.buffer;
    if (in_place && sizeof writer_.buffer - writer_.used < worst && !drain_text_writer(writer_))
      return false;
    if (!in_place && bytes_of_record_.size() < worst)
      bytes_of_record_.resize(worst);
    uint8_t* start = in_place ? reinterpret_cast<uint8_t*>(writer_.buffer + writer_.used)
                              : bytes_of_record_.data();
    uint8_t* out = put_varint(start, seq);
    int32_t columns = record[0];
    out = put_varint(out, static_cast<uint64_t>(columns));
    out = put_ascending(out, record + 1, static_cast<size_t>(columns));
    for (int i = 0; i < k_; ++i) out = put_varint(out, zigzag(record[1 + columns + i]));
    const int32_t* rows = record + 1 + columns + k_;
    out = put_varint(out, static_cast<uint64_t>(rows[0]));
    out = put_ascending(out, rows + 1, static_cast<size_t>(rows[0]));
    size_t bytes = static_cast<size_t>(out - start);
    if (in_place) {
      writer_.used += bytes;
    } else {
      write_bytes(writer_, start, bytes);
    }
    bytes_ += bytes;
    return !writer_.failed;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  static uint8_t* put_ascending(uint8_t* out, const int32_t* values, size_t count) {
    uint32_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
      uint32_t value = static_cast<uint32_t>(values[i]);
      uint32_t step = value - previous;
      if (step < 0x80) {
        *out++ = static_cast<uint8_t>(step);
      } else {
        out = put_varint(out, step);
      }
      previous = value;
    }
    return out;
  }

  TextWriter& writer_;
  int k_;
  uint64_t bytes_ = 0;
  std::vector<uint8_t> bytes_of_record_;  // one encoded record
};

}  // namespace

int compare_for_filter(const int32_t* a, uint64_t seq_a, const int32_t* b, uint64_t seq_b, int k) {
  int32_t columns = a[0];
  if (columns != b[0])
    return columns < b[0] ? -1 : 1;
  for (int32_t i = 1; i <= columns; ++i) {
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  }
  int32_t rows_a = a[1 + columns + k];
  int32_t rows_b = b[1 + columns + k];
  if (rows_a != rows_b)
    return rows_a > rows_b ? -1 : 1;
  if (seq_a != seq_b)
    return seq_a > seq_b ? -1 : 1;
  return 0;
}

RecordSorter::RecordSorter(int k, size_t budget_bytes, int dir_fd)
    : k_(k),
      batch_limit_(budget_bytes / 3),
      merge_bytes_(budget_bytes / 4),
      chunk_numbers_(
          std::clamp(budget_bytes / 3 / 16 / sizeof(int32_t), kMinChunkNumbers, kMaxChunkNumbers)),
      dir_fd_(dir_fd) {}

RecordSorter::~RecordSorter() {
  if (run_fd_ >= 0)
    ::close(run_fd_);
}

int32_t* RecordSorter::take_space(size_t numbers) {
  if (numbers > chunk_numbers_) {
    oversized_.push_back(Chunk{std::unique_ptr<int32_t[]>(new int32_t[numbers]), numbers});
    held_bytes_ += numbers * sizeof(int32_t);
    return oversized_.back().numbers.get();
  }
  if (chunks_in_use_ == 0 || used_in_chunk_ + numbers > chunk_numbers_) {
    if (chunks_in_use_ == chunks_.size()) {
      chunks_.push_back(
          Chunk{std::unique_ptr<int32_t[]>(new int32_t[chunk_numbers_]), chunk_numbers_});
    }
    ++chunks_in_use_;
    used_in_chunk_ = 0;
    held_bytes_ += chunk_numbers_ * sizeof(int32_t);
  }
  int32_t* at = chunks_[chunks_in_use_ - 1].numbers.get() + used_in_chunk_;
  used_in_chunk_ += numbers;
  return at;
}

SortStatus RecordSorter::add(std::span<const int32_t> record) {
  size_t numbers = record.size() + kSeqNumbers;
  size_t growth = 0;
  if (numbers > chunk_numbers_) {
    growth = numbers * sizeof(int32_t);
  } else if (chunks_in_use_ == 0 || used_in_chunk_ + numbers > chunk_numbers_) {
    growth = chunk_numbers_ * sizeof(int32_t);
  }
  if (entries_.size() == entries_.capacity())
    growth += std::max<size_t>(entries_.capacity(), 16) * sizeof(Entry);
  size_t held = held_bytes_ + entries_.capacity() * sizeof(Entry);
  // The place in the batch must fit its 32 bits.
  if (!entries_.empty() && (held + growth > batch_limit_ || entries_.size() == UINT32_MAX)) {
    SortStatus status = write_batch();
    if (status != SortStatus::kOk)
      return status;
  }
  if (entries_.empty())
    batch_first_seq_ = next_seq_;
  int32_t* at = take_space(numbers);
  put_seq(at, next_seq_);
  std::memcpy(at + kSeqNumbers, record.data(), record.size() * sizeof(int32_t));
  const int32_t* copy = at + kSeqNumbers;
  Entry entry;
  int32_t columns = copy[0];
  auto flip = [](int32_t value) {
    return static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u);
  };
  entry.head = (static_cast<uint64_t>(static_cast<uint32_t>(columns)) << 32) |
               (columns >= 1 ? flip(copy[1]) : 0);
  entry.next_columns =
      (columns >= 2 ? flip(copy[2]) << 32 : 0) | (columns >= 3 ? flip(copy[3]) : 0);
  entry.more_columns =
      (columns >= 4 ? flip(copy[4]) << 32 : 0) | (columns >= 5 ? flip(copy[5]) : 0);
  entry.rows_down = ~static_cast<uint32_t>(copy[1 + columns + k_]);
  entry.later_first = ~static_cast<uint32_t>(next_seq_ - batch_first_seq_);
  entry.record = copy;
  entries_.push_back(entry);
  ++next_seq_;
  return SortStatus::kOk;
}

inline bool RecordSorter::entry_before(const Entry& a, const Entry& b) {
  if (a.head != b.head)
    return a.head < b.head;
  if (a.next_columns != b.next_columns)
    return a.next_columns < b.next_columns;
  if (a.more_columns != b.more_columns)
    return a.more_columns < b.more_columns;
  // The same count and first five columns: only a longer record has more columns to compare,
  // and only then is the record itself, somewhere in the batch, read.
  int32_t columns = a.record[0];
  for (int32_t i = 6; i <= columns; ++i) {
    if (a.record[i] != b.record[i])
      return a.record[i] < b.record[i];
  }
  if (a.rows_down != b.rows_down)
    return a.rows_down < b.rows_down;
  return a.later_first < b.later_first;
}

void RecordSorter::sort_batch() {
  // Through a lambda rather than the function's address, so that every comparison is inlined.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return entry_before(a, b); });
}

SortStatus RecordSorter::write_batch() {
  sort_batch();
  if (run_fd_ < 0) {
    TempFile file;
    if (!create_temp_file(dir_fd_, false, file))
      return SortStatus::kCannotCreate;
    run_fd_ = file.fd;
  }
  // The writer's buffer is large; it lives only while a run is written.
  std::unique_ptr<TextWriter> writer(new TextWriter);
  start_text_writer(*writer, run_fd_);
  RunWriter run(*writer, k_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + kPrefetchAhead < entries_.size())
      prefetch_record(entries_[i + kPrefetchAhead].record);
    const int32_t* record = entries_[i].record;
    if (!run.take(record, seq_before(record)))
      break;
  }
  if (!drain_text_writer(*writer))
    return SortStatus::kCannotWrite;
  runs_.push_back(RunSpan{run_file_bytes_, run.bytes()});
  run_file_bytes_ += run.bytes();
  entries_.clear();
  oversized_.clear();
  chunks_in_use_ = 0;
  used_in_chunk_ = 0;
  held_bytes_ = 0;
  return SortStatus::kOk;
}

SortStatus RecordSorter::finish(RecordConsumer& consumer) {
  if (runs_.empty()) {
    sort_batch();
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i + kPrefetchAhead < entries_.size())
        prefetch_record(entries_[i + kPrefetchAhead].record);
      const int32_t* record = entries_[i].record;
      if (!consumer.take(record, seq_before(record)))
        return SortStatus::kStopped;
    }
  } else {
    if (!entries_.empty()) {
      SortStatus status = write_batch();
      if (status != SortStatus::kOk)
        return status;
    }
    // The batch is done with; its memory goes back before the merge takes its buffers.
    std::vector<Chunk>().swap(chunks_);
    std::vector<Entry>().swap(entries_);
    size_t fan_in = std::clamp(merge_bytes_ / kMinCursorBytes, size_t{2}, kMaxFanIn);
    while (runs_.size() > fan_in) {
      SortStatus status = merge_pass(fan_in);
      if (status != SortStatus::kOk)
        return status;
    }
    SortStatus status = merge(0, runs_.size(), consumer);
    if (status != SortStatus::kOk)
      return status;
  }
  std::vector<Chunk>().swap(chunks_);
  std::vector<Chunk>().swap(oversized_);
  std::vector<Entry>().swap(entries_);
  return SortStatus::kOk;
}

SortStatus RecordSorter::merge_pass(size_t fan_in) {
  TempFile file;
  if (!create_temp_file(dir_fd_, false, file))
    return SortStatus::kCannotCreate;
  std::unique_ptr<TextWriter> writer(new TextWriter);
  start_text_writer(*writer, file.fd);
  std::vector<RunSpan> merged;
  uint64_t offset = 0;
  for (size_t first = 0; first < runs_.size(); first += fan_in) {
    RunWriter run(*writer, k_);
    SortStatus status = merge(first, std::min(fan_in, runs_.size() - first), run);
    if (status == SortStatus::kStopped || !drain_text_writer(*writer)) {
      ::close(file.fd);
      return SortStatus::kCannotWrite;
    }
    if (status != SortStatus::kOk) {
      ::close(file.fd);
      return status;
    }
    merged.push_back(RunSpan{offset, run.bytes()});
    offset += run.bytes();
  }
  ::close(run_fd_);
  run_fd_ = file.fd;
  run_file_bytes_ = offset;
  runs_.swap(merged);
  return SortStatus::kOk;
}

SortStatus RecordSorter::merge(size_t first, size_t count, RecordConsumer& consumer) {
  size_t buffer_bytes = std::clamp(merge_bytes_ / count, kMinCursorBytes, kMaxCursorBytes);
  std::vector<RunCursor> cursors(count);
  std::vector<size_t> heap;
  heap.reserve(count);
  int k = k_;
  // A heap ordered so that its front is the cursor whose record goes first.
  auto after = [&cursors, k](size_t a, size_t b) {
    const int32_t* ra = cursors[a].record.data() + kSeqNumbers;
    const int32_t* rb = cursors[b].record.data() + kSeqNumbers;
    return compare_for_filter(ra, seq_before(ra), rb, seq_before(rb), k) > 0;
  };
  for (size_t i = 0; i < count; ++i) {
    RunCursor& cursor = cursors[i];
    cursor.next = runs_[first + i].offset;
    cursor.end = cursor.next + runs_[first + i].bytes;
    cursor.buffer.reset(new char[buffer_bytes]);
    cursor.capacity = buffer_bytes;
    if (run_ended(cursor))
      continue;
    if (!read_run_record(cursor, run_fd_, k_))
      return SortStatus::kCannotRead;
    heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    size_t i = heap.back();
    RunCursor& cursor = cursors[i];
    const int32_t* record = cursor.record.data() + kSeqNumbers;
    if (!consumer.take(record, seq_before(record)))
      return SortStatus::kStopped;
    if (run_ended(cursor)) {
      heap.pop_back();
      continue;
    }
    if (!read_run_record(cursor, run_fd_, k_))
      return SortStatus::kCannotRead;
    std::push_heap(heap.begin(), heap.end(), after);
  }
  return SortStatus::kOk;
}
