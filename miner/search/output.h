#pragma once
// Bicluster output: the bicluster file, report_bicluster (the one place where a bicluster is
// tested against the thresholds, counted and written) and the collectors that gather the current
// itemset's rows from row lists into row_buffer.
//
// The bicluster file is a sequence of records, one per bicluster, each a column line ("C c1 ... "
// in order of choice), a row line ("R r1 ... " ascending) and an empty line; every number is
// followed by one blank.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "miner/fptree/records.h"
#include "miner/sinks.h"
#include "miner/state.h"
#include "miner/text_writer.h"

// The bicluster file as a sink. A regular file (or a path where nothing is yet) is written
// through a temporary file beside it, renamed over it when the run ends well, with the mode
// and owner of the file it replaces: a run that fails midway never leaves a file that looks
// complete, nor an earlier run's file, at the path. Anything else (a device such as /dev/null,
// a symbolic link, a pipe) is written directly.
class BiclusterFile final : public BiclusterSink {
 public:
  explicit BiclusterFile(std::string path) : path_(std::move(path)) {}
  ~BiclusterFile() override;
  BiclusterFile(const BiclusterFile&) = delete;
  BiclusterFile& operator=(const BiclusterFile&) = delete;
  bool wants_biclusters() const override { return true; }
  // Opens the file (or its temporary file). When it cannot, prints
  // "Error: cannot open file %s for write\n" and writes nothing afterwards.
  void open(MessageSink& messages) override;
  void add(const int32_t* columns, const int32_t* items, int32_t column_count, const int32_t* rows,
           int32_t row_count) override;
  // False when the file did not open or a write to it failed; after a write that failed or an
  // incomplete run, nothing is left at the path (the file it would replace is removed too).
  bool close(bool complete = true) override;
  std::vector<std::string> output_paths() const override { return {path_}; }
  bool takes_text() const override { return true; }
  void add_text(std::string_view records) override;
  size_t add_text_from_file(int fd, int64_t offset, size_t n) override;
  std::string file_path() const override { return path_; }

 private:
  std::string path_;
  std::string temporary_;  // the file being written, when it is not path_ itself
  TextWriter writer_;
  MessageSink* writer_messages_ = nullptr;
  bool opened_ = false;
};

// The most bytes the record of a bicluster of these counts takes.
size_t bicluster_text_bound(int32_t column_count, int32_t row_count);
// Writes the record of one bicluster at p, which has room for bicluster_text_bound bytes, byte
// for byte as BiclusterFile writes it (rows are not null); returns past it.
char* put_bicluster_text(char* p, const int32_t* columns, int32_t column_count, const int32_t* rows,
                         int32_t row_count);

// Every bicluster in memory: bicluster i's columns are columns[column_offsets[i] ..
// column_offsets[i + 1]), in the order the search chose them, with the item of each at the same
// place of items when with_items is set, and its rows rows[row_offsets[i] .. row_offsets[i + 1]),
// ascending. Four bytes a number and sixteen a bicluster, in arrays that grow by doubling:
// nothing is allocated per bicluster.
class BiclusterCollector : public BiclusterSink {
 public:
  explicit BiclusterCollector(bool with_items = false) : with_items_(with_items) {}
  bool wants_biclusters() const override { return true; }
  void open(MessageSink&) override;
  void add(const int32_t* columns, const int32_t* items, int32_t column_count, const int32_t* rows,
           int32_t row_count) override;
  bool close(bool) override { return true; }

  size_t size() const { return column_offsets.size() - 1; }

  std::vector<int64_t> column_offsets{0};
  std::vector<int32_t> columns;
  std::vector<int32_t> items;
  std::vector<int64_t> row_offsets{0};
  std::vector<int32_t> rows;

 private:
  bool with_items_;
};

// The biclusters that pruner keeps of all: sorted by column count, then the ascending column
// lists, then row count (stably, so ties keep the search's order), with their columns (and
// items) ascending, and without every bicluster whose rows all lie in those of a later one with
// the same columns. Within a column set, the kept biclusters are indexed by row, so a bicluster
// is compared only with the kept ones that hold its first row.
BiclusterCollector keep_maximal(const BiclusterCollector& all);

// Sorts n distinct rows below row_limit ascending; a set dense enough for a bitmap of row_limit
// bits is sorted through bits (all clear before and after), any other with a comparison sort.
void sort_rows(int32_t* rows, int32_t n, int32_t row_limit, std::vector<uint64_t>& bits);

// Counts the current itemset as a bicluster of row_count rows when it meets both thresholds and,
// when the sink wants biclusters, sorts the rows in place and hands it to the sink; raises
// max_depth either way. rows null means rows 0 .. row_count - 1.
void report_bicluster(SearchState& s, int32_t row_count, int32_t* rows);

// Each collector returns 0 when depth or n misses its threshold, n itself when no output file is
// written (no rows are gathered then), and otherwise the number of rows gathered into out, at most
// row_buffer_capacity; a number other than n prints "Error: inconsistent support\n". Rows come in
// list order, except that a bicluster of many rows of a large table may gather the lists of its
// nodes side by side, interleaved (the writer sorts them); rows cut at the capacity are always
// those of list order.
int32_t collect_node_rows(SearchState& s, int32_t n, NodeRef first, int32_t* out);
int32_t collect_rows_under(SearchState& s, int32_t position, int32_t n, NodeRef first,
                           int32_t* out);
int32_t collect_entry_rows(SearchState& s, int32_t n, const HeaderEntry& entry, int32_t* out);

int compare_ints(int32_t a, int32_t b);
