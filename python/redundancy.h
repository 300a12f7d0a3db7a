// Redundancy control over a run's biclusters: which of them to keep when many are near-copies of
// one another. A bicluster's cells are its rows times its columns; two biclusters share the cells
// of their common rows in their common columns. The biclusters are read in place from the flat
// lists a run hands over (offsets into one array of rows and one of columns), and nothing is
// allocated per bicluster but the kept ones' entries in their indexes.
#pragma once

#include <cstdint>
#include <vector>

// The biclusters of one run as flat lists: bicluster b holds rows[row_offsets[b] ..
// row_offsets[b + 1]) and columns[column_offsets[b] .. column_offsets[b + 1]), each number below
// n_rows or n_columns and listed once.
struct BiclusterLists {
  const int64_t* row_offsets = nullptr;     // count + 1 entries, non-decreasing
  const int32_t* rows = nullptr;            // row numbers, below n_rows
  const int64_t* column_offsets = nullptr;  // count + 1 entries, non-decreasing
  const int32_t* columns = nullptr;         // column numbers, below n_columns
  int64_t count = 0;
  int32_t n_rows = 0;
  int32_t n_columns = 0;
};

// Walks order (bicluster numbers below lists.count) and keeps each bicluster that shares at most
// the fraction max_shared of its own cells with every bicluster kept before it, stopping once
// max_count are kept (max_count < 0: no limit). Returns the kept numbers in order. With
// max_shared >= 1 nothing is redundant and the first max_count of order are kept. The cells
// shared are compared as a double with max_shared * rows * columns of the candidate, rounded
// in that order. The kept ones are indexed by row, by column and by pairs and triples of
// columns; a candidate meets only those in the few shortest lists that any kept bicluster over
// the limit must appear in, and most of those are ruled out by the column bits and row count
// the lists hold, so that the cost follows how many kept ones could be over the limit, not the
// number of pairs, at every fraction.
std::vector<int64_t> keep_distinct(const BiclusterLists& lists, const int64_t* order,
                                   int64_t order_size, double max_shared, int64_t max_count);
