#pragma once
// The search driver: the whole mining mode. It builds the items, sorts them into full items (in
// every row; they join every bicluster), frequent items and dropped ones, settles the trivial
// cases itself and otherwise builds the initial header table and FP-tree and runs the recursive
// search. Every working array is allocated once here, at its largest size, and released through
// the ledger in one place whichever road the run takes.

#include <cstdint>
#include <string>

#include "miner/fptree/records.h"
#include "miner/items/transactions.h"

// Mines the table of source with the thresholds of s, handing each bicluster to s.sink (opened
// here, right after the table is read, also when it yields nothing; the caller closes it) and
// printing to s.messages. Sets the run statistics; the ledger is back at 0 when it returns. Throws
// std::bad_alloc when memory runs out, with the arrays left for release_run_arrays.
void run_search(SearchState& s, const TableSource& source);

// A whole mining run of s into the bicluster file at output, or counting only when output is
// empty: what the test and benchmark harnesses drive in-process, to read the statistics of s
// afterwards. The thresholds, messages and tuning of s are the caller's.
void run_search_to_file(SearchState& s, const TableSource& source, const std::string& output);

// a before b when its support is larger, at equal support when its item id is larger.
int compare_header_entries(const HeaderEntry& a, const HeaderEntry& b);

// Writes, ascending, the rows whose transaction has at least min_column_size items and lists item
// (at most capacity of them); returns how many.
int32_t rows_with_item(const SearchState& s, const Transactions& transactions, int32_t row_count,
                       int32_t item, int32_t* out, int32_t capacity);
