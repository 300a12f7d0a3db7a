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
#include <vector>

#include "miner/fptree/records.h"
#include "miner/text_writer.h"

class BiclusterWriter {
 public:
  // Creates or truncates path. When it cannot be created, prints
  // "Error: cannot open file %s for write\n" once and writes nothing afterwards.
  void open(const std::string& path);
  void close();
  void write_columns(int32_t count, const int32_t* columns);
  // Sorts the rows in place and writes them; without rows writes 0 .. count - 1.
  void write_rows(int32_t count, int32_t* rows);

 private:
  TextWriter writer_;
  // One bit per row for sorting dense row sets in one pass; sized on first use.
  std::vector<uint64_t> row_bits_;
};

// Sorts n distinct rows below row_limit ascending; a set dense enough for a bitmap of row_limit
// bits is sorted through bits (all clear before and after), any other with a comparison sort.
void sort_rows(int32_t* rows, int32_t n, int32_t row_limit, std::vector<uint64_t>& bits);

// Counts and writes the current itemset as a bicluster of row_count rows when it meets both
// thresholds; raises max_depth either way. rows null means rows 0 .. row_count - 1.
void report_bicluster(int32_t row_count, int32_t* rows);

// Each collector returns 0 when depth or n misses its threshold, n itself when no output file is
// written (no rows are gathered then), and otherwise the number of rows gathered into out, at most
// row_buffer_capacity; a number other than n prints "Error: inconsistent support\n". Rows come in
// list order, except that a bicluster of many rows of a large table may gather the lists of its
// nodes side by side, interleaved (the writer sorts them); rows cut at the capacity are always
// those of list order.
int32_t collect_node_rows(int32_t n, NodeRef first, int32_t* out);
int32_t collect_rows_under(int32_t position, int32_t n, NodeRef first, int32_t* out);
int32_t collect_entry_rows(int32_t n, const HeaderEntry& entry, int32_t* out);

int compare_ints(int32_t a, int32_t b);
