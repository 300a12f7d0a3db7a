#pragma once
// Sorting bicluster records into the order of the maximality filter within a memory budget.
// Records are collected in a batch of fixed-size chunks; a full batch is sorted and written as a
// run to a temporary file beside the bicluster file (one file holds every run), and at the end
// the runs are merged, in several passes when there are more than the budget's merge buffers can
// serve at once. A file whose records fit in one batch is never written out.
//
// A record is one array of 32-bit numbers: C, the C columns ascending, the k class fields, R and
// the R rows ascending. The sorter keeps each record's position in the file beside it, so the
// order is total: fewer columns first, then the columns element by element, then MORE rows first
// and, among records that tie on all of these, the LATER record in the file first. The filter
// decides the records of one column set from the largest down, and writes each column set's
// survivors back to front, which gives the file's order: fewer rows first, ties in file order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The numbers of the record at `record` (C, columns, class fields, R, rows).
inline size_t record_length(const int32_t* record, int k) {
  size_t columns = static_cast<size_t>(record[0]);
  size_t fields = static_cast<size_t>(k);
  return columns + fields + static_cast<size_t>(record[1 + columns + fields]) + 2;
}

// Receives the records in sorted order, each with its position in the file; returns false to
// stop the sort.
class RecordConsumer {
 public:
  virtual bool take(const int32_t* record, uint64_t seq) = 0;

 protected:
  ~RecordConsumer() = default;
};

enum class SortStatus {
  kOk,
  kCannotCreate,  // no temporary file could be made in the folder
  kCannotWrite,   // a run could not be written (full disk, file-size limit)
  kCannotRead,    // a run could not be read back
  kStopped,       // the consumer asked to stop
};

// The run file's bytes of one sorted run.
struct RunSpan {
  uint64_t offset = 0;  // first byte in the run file
  uint64_t bytes = 0;   // length
};

class RecordSorter {
 public:
  // Records carry k class fields. budget_bytes bounds the batch (a third of it) and the merge
  // buffers (a quarter); dir_fd is the folder of the run files, which the caller keeps open.
  RecordSorter(int k, size_t budget_bytes, int dir_fd);
  ~RecordSorter();
  RecordSorter(const RecordSorter&) = delete;
  RecordSorter& operator=(const RecordSorter&) = delete;

  // Copies one record into the batch, first writing the batch out as a run when the record
  // would take it past its bound. A record larger than the bound is held whole.
  SortStatus add(std::span<const int32_t> record);

  // Hands every record to the consumer in sorted order, then releases everything.
  SortStatus finish(RecordConsumer& consumer);

  // Runs written so far (0 while everything fits in one batch).
  size_t run_count() const { return runs_.size(); }

 private:
  struct Chunk {
    std::unique_ptr<int32_t[]> numbers;
    size_t capacity = 0;  // numbers
  };

  int32_t* take_space(size_t numbers);
  void sort_batch();
  SortStatus write_batch();
  SortStatus merge_pass(size_t fan_in);
  SortStatus merge(size_t first, size_t count, RecordConsumer& consumer);

  int k_;
  size_t batch_limit_;    // bytes a batch may hold
  size_t merge_bytes_;    // bytes of read buffers a merge may hold
  size_t chunk_numbers_;  // numbers per regular chunk
  int dir_fd_;
  uint64_t next_seq_ = 0;         // file position of the next record
  std::vector<Chunk> chunks_;     // regular chunks, reused from batch to batch
  std::vector<Chunk> oversized_;  // chunks of single records larger than a chunk
  size_t chunks_in_use_ = 0;      // chunks of this batch; the last one is being filled
  size_t used_in_chunk_ = 0;      // numbers taken from the last one
  size_t held_bytes_ = 0;         // bytes of the chunks in use and the oversized ones
  // One record of the batch for sorting: the start of its key inline, so that most compares
  // need not visit the record itself.
  struct Entry {
    uint64_t head;          // C, then the first column, each with the sign bit flipped
    uint64_t next_columns;  // the second and third columns (0 where the record has fewer)
    uint64_t more_columns;  // the fourth and fifth columns (0 where the record has fewer)
    uint32_t rows_down;     // R, inverted: more rows first
    uint32_t later_first;   // the record's place in the batch, inverted: later records first
    const int32_t* record;  // its C; the two numbers before it hold its file position
  };
  static bool entry_before(const Entry& a, const Entry& b);

  std::vector<Entry> entries_;    // the batch's records
  uint64_t batch_first_seq_ = 0;  // file position of the batch's first record
  int run_fd_ = -1;               // the file holding runs_
  uint64_t run_file_bytes_ = 0;   // its length
  std::vector<RunSpan> runs_;
};

// Sort order of two records in the sorter's layout (pointers to their C): negative when a goes
// first. seq_a and seq_b are their positions in the file.
int compare_for_filter(const int32_t* a, uint64_t seq_a, const int32_t* b, uint64_t seq_b, int k);
