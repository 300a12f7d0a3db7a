#pragma once
// The item builder: reads the schema and the data, cuts every column into windows, numbers the
// windows that become items (column by column, window by window), drops the rows that touch
// fewer than min_column_size columns and lists, per row, the items whose windows hold it.

#include <cstdint>
#include <string>
#include <vector>

#include "miner/input/memory_table.h"
#include "miner/state.h"

// The rows' transactions, back to back: row r's transaction starts at offsets[r] in buffer with
// its item count n, followed by its n item ids ascending. Only stored rows have an entry; every
// row beyond them has the empty transaction. The ledger counts 4 x row_count bytes for the
// offsets and 4 x buffer_length for the buffer, buffer_length being row_count + T.
struct Transactions {
  std::vector<int64_t, BlockAllocator<int64_t>> offsets;
  std::vector<int32_t, BlockAllocator<int32_t>> buffer;
  int64_t buffer_length = 0;

  int32_t length(int32_t row) const {
    return row < static_cast<int32_t>(offsets.size())
               ? buffer[static_cast<size_t>(offsets[static_cast<size_t>(row)])]
               : 0;
  }
  const int32_t* items(int32_t row) const {
    return buffer.data() + offsets[static_cast<size_t>(row)] + 1;
  }
};

// Runs the whole input pipeline on the table of source: "<stem>.names" and "<stem>.data", or a
// table in memory, which must be whole (memory_table_is_whole). Returns
// buffer_length (row_count + T, T being the item count of all retained rows) and fills
// transactions; sets row_count, column_count, stored_rows, stored_columns, item_count,
// max_transaction_length, item2clmn, item_support and row_class of the search state. The caller
// releases row_class (4 x R), the transactions (4 x R and 4 x buffer_length), item2clmn and
// item_support (4 x item_count each) from the ledger. Returns 0 when no retained row lies in an
// item; everything it accounted is then released again, row_class included, and no output is set.
// A schema that cannot be opened returns 0 at once without opening the data file.
int64_t build_items(SearchState& s, const TableSource& source, Transactions& transactions);
