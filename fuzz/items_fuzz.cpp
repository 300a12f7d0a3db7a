// Fuzzes the whole item builder: the input starts with the setup block of fuzz_support.h (a
// generated schema and the thresholds) and the rest is the ".data" file. The transactions, the
// item-to-column map and the supports must agree with each other, and every figure the builder
// accounted must come back when the caller releases its outputs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/table_setup.h"
#include "miner/items/transactions.h"
#include "miner/state.h"

namespace {

// Runs only after a build that returned a nonzero length. The size checks come first because the
// loops below index these vectors by item id and row without bounds checks.
void check_items(const Transactions& transactions, int64_t buffer_length) {
  const SearchState& s = search_state;
  const int32_t I = s.item_count;
  fuzz_check(s.item2clmn.size() == static_cast<size_t>(I), "item2clmn is not one per item");
  fuzz_check(s.item_support.size() == static_cast<size_t>(I), "item_support is not one per item");
  fuzz_check(s.stored_rows <= s.row_count, "more rows stored than the header holds");
  fuzz_check(transactions.offsets.size() == static_cast<size_t>(s.stored_rows),
             "not one transaction per stored row");
  for (int32_t k = 0; k < I; ++k) {
    const int32_t c = s.item2clmn[static_cast<size_t>(k)];
    fuzz_check(c >= 0 && c < s.stored_columns, "an item outside the stored columns");
    // Columns may repeat but not go back, so the items of one column have neighbouring ids. The
    // distinct-column count below relies on this.
    fuzz_check(k == 0 || s.item2clmn[static_cast<size_t>(k) - 1] <= c,
               "items not column by column");
  }
  std::vector<int32_t> support(static_cast<size_t>(I), 0);
  int64_t total = 0;
  for (int32_t r = 0; r < s.stored_rows; ++r) {
    const int32_t n = transactions.length(r);
    fuzz_check(n >= 0 && n <= s.max_transaction_length, "a transaction longer than the longest");
    const int32_t* items = transactions.items(r);
    int32_t distinct_columns = 0;
    for (int32_t k = 0; k < n; ++k) {
      fuzz_check(items[k] >= 0 && items[k] < I, "an item id out of range");
      fuzz_check(k == 0 || items[k - 1] < items[k], "a transaction not strictly ascending");
      const int32_t c = s.item2clmn[static_cast<size_t>(items[k])];
      // Ids ascend and are grouped by column, so a new column shows as a change from the previous
      // item: items in columns 0, 0 and 2 count as 2.
      if (k == 0 || s.item2clmn[static_cast<size_t>(items[k - 1])] != c)
        ++distinct_columns;
      ++support[static_cast<size_t>(items[k])];
    }
    // A stored row may be empty, but one with items must reach min_column_size distinct columns.
    fuzz_check(n == 0 || distinct_columns >= s.min_column_size, "a short row was kept");
    total += n;
  }
  fuzz_check(buffer_length == transactions.buffer_length, "two buffer lengths");
  // One integer per header row plus one per stored item: 5 header rows and transactions of 2 and 3
  // items give 10. The sum is 64-bit because row_count alone can be 2147483647.
  fuzz_check(buffer_length == static_cast<int64_t>(s.row_count) + total, "wrong buffer length");
  for (int32_t k = 0; k < I; ++k) {
    fuzz_check(support[static_cast<size_t>(k)] == s.item_support[static_cast<size_t>(k)],
               "an item's support differs from the rows holding it");
  }
  fuzz_check(s.row_class.size() == static_cast<size_t>(s.stored_rows),
             "row_class is not one per row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_search_state();
  ByteCursor cursor(data, size);
  // Must run before cursor.rest() is written as the data file, since it takes the setup bytes off
  // the front. Passing true lets min_column_size be -1.
  const TableSetup setup = read_table_setup(cursor, true);
  write_scratch_file("t.names", setup.schema);
  write_scratch_file("t.data", cursor.rest());
  apply_thresholds(setup);

  Transactions transactions;
  const int64_t buffer_length =
      build_items(search_state, TableSource::files(scratch_dir() + "/t"), transactions);
  SearchState& s = search_state;
  fuzz_check(s.column_count == setup.column_count && s.row_count == setup.row_count,
             "the schema's counts were not kept");
  // Length 0 means no items were built. The caller then has nothing to discharge, so the ledger
  // must already be at 0.
  if (buffer_length == 0) {
    check_ledger_released("an item builder run without items");
    return 0;
  }
  check_items(transactions, buffer_length);
  // The row arrays are discharged by the header's row_count, not by stored_rows. Any amount that
  // differs from what the builder left charged makes the final ledger check abort.
  ledger_discharge(search_state.ledger, kIntBytes * s.row_count);  // row_class
  ledger_discharge(search_state.ledger, kIntBytes * s.row_count);  // transactions
  ledger_discharge(search_state.ledger, kIntBytes * transactions.buffer_length);
  ledger_discharge(search_state.ledger, kIntBytes * s.item_count);  // item2clmn
  ledger_discharge(search_state.ledger, kIntBytes * s.item_count);  // item_support
  check_ledger_released("an item builder run");
  return 0;
}
