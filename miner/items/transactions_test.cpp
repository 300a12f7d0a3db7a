#include "miner/items/transactions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "miner/state.h"
#include "miner/test_support.h"

namespace {

using BuildItems = CleanState;

// Every row's item list, row 0 first, rows without a transaction entry included.
std::vector<std::vector<int32_t>> item_lists(const Transactions& transactions) {
  std::vector<std::vector<int32_t>> lists;
  for (int32_t r = 0; r < search_state.row_count; ++r) {
    const int32_t n = transactions.length(r);
    std::vector<int32_t> items;
    if (n > 0)
      items.assign(transactions.items(r), transactions.items(r) + n);
    lists.push_back(items);
  }
  return lists;
}

// What build_items hands over, with the figures the caller gives back.
double handed_over_bytes(int64_t buffer_length) {
  const SearchState& s = search_state;
  return 4.0 * s.row_count + 4.0 * s.row_count + 4.0 * static_cast<double>(buffer_length) +
         4.0 * s.item_count + 4.0 * s.item_count;
}

void release_outputs(Transactions& transactions, int64_t buffer_length) {
  SearchState& s = search_state;
  ledger_discharge(search_state.ledger, kIntBytes * s.row_count);  // row_class
  ledger_discharge(search_state.ledger, kIntBytes * s.row_count);  // transactions
  ledger_discharge(search_state.ledger, kIntBytes * buffer_length);
  ledger_discharge(search_state.ledger, kIntBytes * s.item_count);  // item2clmn
  ledger_discharge(search_state.ledger, kIntBytes * s.item_count);  // item_support
  transactions = Transactions();
}

// Four rows, two continuous columns; column 1 misses row 3.
const char kFourRowNames[] = "4 2\nc0: continuous\nc1: continuous\n";
const char kFourRowData[] = "1.0,7.0\n1.5,7.5\n5.0,7.2\n5.2,?\n";

TEST_F(BuildItems, BuildsTheFourRowTable) {
  TempFolder folder;
  const std::string stem = folder.table(kFourRowNames, kFourRowData);
  set_thresholds({2, 2, 1.0f, 0, 0});
  Transactions transactions;
  testing::internal::CaptureStdout();
  const int64_t buffer_length = build_items(search_state, TableSource::files(stem), transactions);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "#rows: 4\t#clmns: 2\n");
  const SearchState& s = search_state;
  EXPECT_EQ(buffer_length, 10);
  EXPECT_EQ(std::vector<int32_t>(transactions.buffer.begin(), transactions.buffer.end()),
            (std::vector<int32_t>{2, 0, 2, 2, 0, 2, 2, 1, 2, 0}));
  EXPECT_EQ(std::vector<int64_t>(transactions.offsets.begin(), transactions.offsets.end()),
            (std::vector<int64_t>{0, 3, 6, 9}));
  EXPECT_EQ(s.item_support, (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(s.item2clmn, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(s.item_count, 3);
  EXPECT_EQ(s.max_transaction_length, 2);
  EXPECT_EQ(s.row_count, 4);
  EXPECT_EQ(s.column_count, 2);
  // Peak, C = 2, R = 4, T = 6, I = 3: while the three per-row arrays are held, 4C + 16CR + 16C
  // + 4R + 12R = 232; after two of them go and the outputs arrive, 232 - 8R + 4R + 4(R + T) + 8I
  // = 280.
  EXPECT_EQ(search_state.ledger.peak_bytes(), 280);
  EXPECT_EQ(search_state.ledger.current_bytes(), handed_over_bytes(buffer_length));
  release_outputs(transactions, buffer_length);
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

// Eight rows. Column 0 holds 1.0, 1.4, 2.0, 2.2, 2.9, 3.0, 5.0, 1.4; with max_overlap 1 its
// windows are item 0 = rows {0, 1, 7, 2}, item 1 = {1, 7, 2, 3}, item 2 = {2, 3, 4, 5}. Column
// 1 is discrete and holds a value in rows 4 and 5 only: item 3 = {4, 5}. Rows 4 and 5 are the only
// ones that touch two columns; row 2 lies in three windows of one column.
const char kEightRowNames[] = "8 2\nc0: continuous\nc1: symbols\n";
const char kEightRowData[] = "1.0,?\n1.4,?\n2.0,?\n2.2,?\n2.9,x\n3.0,X\n5.0,?\n1.4,?\n";

TEST_F(BuildItems, DropsRowsThatTouchTooFewColumns) {
  TempFolder folder;
  const std::string stem = folder.table(kEightRowNames, kEightRowData);
  struct Case {
    const char* name;
    int32_t min_column_size;
    std::vector<std::vector<int32_t>> items;
    std::vector<int32_t> support;
  };
  const std::vector<std::vector<int32_t>> all_rows = {{0},    {0, 1}, {0, 1, 2}, {1, 2},
                                                      {2, 3}, {2, 3}, {},        {0, 1}};
  const Case cases[] = {
      // Row 1 lies in two items of column 0 but that column counts once, so it is dropped.
      {"two columns", 2, {{}, {}, {}, {}, {2, 3}, {2, 3}, {}, {}}, {0, 0, 2, 2}},
      {"zero keeps every row", 0, all_rows, {4, 4, 4, 2}},
      {"export mode keeps every row", -1, all_rows, {4, 4, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_search_state();
    set_thresholds({2, c.min_column_size, 1.0f, 0, 1});
    Transactions transactions;
    testing::internal::CaptureStdout();
    const int64_t buffer_length = build_items(search_state, TableSource::files(stem), transactions);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#rows: 8\t#clmns: 2\n");
    const SearchState& s = search_state;
    EXPECT_EQ(item_lists(transactions), c.items);
    EXPECT_EQ(s.item_support, c.support);
    EXPECT_EQ(s.item2clmn, (std::vector<int32_t>{0, 0, 0, 1}));
    // Taken before the drop: row 2's three items count even when it is dropped.
    EXPECT_EQ(s.max_transaction_length, 3);
    int64_t total = 0;
    for (const std::vector<int32_t>& items : c.items) total += static_cast<int64_t>(items.size());
    EXPECT_EQ(buffer_length, 8 + total);
    EXPECT_EQ(static_cast<int64_t>(transactions.buffer.size()), buffer_length);
    release_outputs(transactions, buffer_length);
    EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  }
}

TEST_F(BuildItems, ReleasesEverythingWhenNoRetainedRowHasAnItem) {
  TempFolder folder;
  const std::string stem = folder.table(kEightRowNames, kEightRowData);
  struct Case {
    const char* name;
    int32_t min_row_size;
    int32_t min_column_size;
    int32_t item_count;
    int32_t max_transaction_length;
  };
  const Case cases[] = {
      {"items exist but every row is dropped", 2, 3, 4, 3},
      {"no window is large enough", 9, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_search_state();
    set_thresholds({c.min_row_size, c.min_column_size, 1.0f, 0, 1});
    Transactions transactions;
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_items(search_state, TableSource::files(stem), transactions), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#rows: 8\t#clmns: 2\n");
    const SearchState& s = search_state;
    EXPECT_EQ(s.item_count, c.item_count);
    EXPECT_EQ(s.max_transaction_length, c.max_transaction_length);
    EXPECT_EQ(s.row_count, 8);
    EXPECT_EQ(s.column_count, 2);
    EXPECT_TRUE(s.row_class.empty());
    EXPECT_TRUE(transactions.buffer.empty());
    EXPECT_EQ(search_state.ledger.current_bytes(), 0);
    // C = 2, R = 8: the peak is reached with the three per-row arrays, 4C + 16CR + 16C + 16R.
    EXPECT_EQ(search_state.ledger.peak_bytes(), 424);
  }
}

TEST_F(BuildItems, UnreadableFilesGiveNoItems) {
  TempFolder folder;
  set_thresholds({1, 0, 1.0f, 0, 0});
  Transactions transactions;

  // Without a schema the data file is not opened: its absence is not reported.
  const std::string absent = folder.path() + "/absent";
  testing::internal::CaptureStdout();
  EXPECT_EQ(build_items(search_state, TableSource::files(absent), transactions), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: cannot open file " + absent + ".names for read\n");
  EXPECT_EQ(search_state.row_count, 0);
  EXPECT_EQ(search_state.column_count, 0);
  EXPECT_EQ(search_state.ledger.peak_bytes(), 0);

  reset_search_state();
  set_thresholds({1, 0, 1.0f, 0, 0});
  const std::string stem = folder.path() + "/schema_only";
  folder.write("schema_only.names", kFourRowNames);
  testing::internal::CaptureStdout();
  EXPECT_EQ(build_items(search_state, TableSource::files(stem), transactions), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#rows: 4\t#clmns: 2\nError: cannot open file " + stem + ".data for read\n");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(BuildItems, ClassColumnYieldsNoItem) {
  TempFolder folder;
  const std::string stem = folder.table("4 3\nc0: continuous\nclass: 2\nc2: continuous\n",
                                        "1.0,yes,7.0\n1.5,no,7.5\n5.0,yes,7.2\n5.2,no,?\n");
  set_thresholds({2, 2, 1.0f, 0, 0});
  Transactions transactions;
  testing::internal::CaptureStdout();
  const int64_t buffer_length = build_items(search_state, TableSource::files(stem), transactions);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "#rows: 4\t#clmns: 3\n");
  EXPECT_EQ(search_state.item2clmn, (std::vector<int32_t>{0, 0, 2}));
  EXPECT_EQ(search_state.row_class, (std::vector<int32_t>{0, 1, 0, 1}));
  EXPECT_EQ(item_lists(transactions),
            (std::vector<std::vector<int32_t>>{{0, 2}, {0, 2}, {1, 2}, {}}));
  release_outputs(transactions, buffer_length);
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

// The header's row count, not the number of data lines, sizes the transactions and the
// search_state.ledger.
TEST_F(BuildItems, RowsMissingFromTheDataFileHaveEmptyTransactions) {
  TempFolder folder;
  const std::string stem = folder.table("6 2\nc0: continuous\nc1: continuous\n", kFourRowData);
  set_thresholds({2, 2, 1.0f, 0, 0});
  Transactions transactions;
  testing::internal::CaptureStdout();
  const int64_t buffer_length = build_items(search_state, TableSource::files(stem), transactions);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#rows: 6\t#clmns: 2\nError: inconsistent number of rows\n");
  EXPECT_EQ(buffer_length, 6 + 6);
  EXPECT_EQ(item_lists(transactions),
            (std::vector<std::vector<int32_t>>{{0, 2}, {0, 2}, {1, 2}, {}, {}, {}}));
  // 4C + 16CR + 16C + 16R - 8R + 4R + 4(R + T) + 8I with C = 2, R = 6, T = 6, I = 3.
  EXPECT_EQ(search_state.ledger.peak_bytes(), 376);
  release_outputs(transactions, buffer_length);
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

// Byte counts are formed in 64 bits: 16 x C x R is 64,000,000,000 here, far beyond 32 bits, and
// the real storage follows the three lines read, not the claim.
TEST_F(BuildItems, AccountsAHugeClaimedRowCountIn64Bits) {
  TempFolder folder;
  const std::string stem =
      folder.table("2000000000 2\nc0: continuous\nc1: continuous\n", "1,1\n1,1\n1,1\n");
  set_thresholds({2, 0, 1.0f, 0, 0});
  Transactions transactions;
  testing::internal::CaptureStdout();
  const int64_t buffer_length = build_items(search_state, TableSource::files(stem), transactions);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#rows: 2000000000\t#clmns: 2\nError: inconsistent number of rows\n");
  const SearchState& s = search_state;
  EXPECT_EQ(buffer_length, 2000000006);
  EXPECT_EQ(s.item_support, (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(transactions.length(2), 2);
  EXPECT_EQ(transactions.length(1999999999), 0);
  // 4C + 16CR + 16C + 16R + 4T + 8I with C = 2, R = 2e9, T = 6, I = 2.
  EXPECT_EQ(search_state.ledger.peak_bytes(), 96000000080.0);
  EXPECT_EQ(search_state.ledger.current_bytes(), handed_over_bytes(buffer_length));
  release_outputs(transactions, buffer_length);
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

// Everything build_items leaves behind that a caller or the ledger sees.
struct BuiltItems {
  std::string printed;
  int64_t buffer_length = 0;
  std::vector<std::vector<int32_t>> item_lists;
  std::vector<int32_t> item_support;
  std::vector<int32_t> item2clmn;
  std::vector<double> item_low;
  std::vector<double> item_high;
  int32_t item_count = 0;
  int32_t max_transaction_length = 0;
  double peak_bytes = 0;
  double current_bytes = 0;
  bool operator==(const BuiltItems&) const = default;
};

// With threads, every column is sorted side by side, however short.
BuiltItems build_with(const std::string& stem, const Thresholds& t, size_t row_order_rows,
                      int32_t threads = 1) {
  reset_search_state();
  set_thresholds(t);
  search_state.tuning.row_order_rows_at_least = row_order_rows;
  search_state.tuning.sort_rows_at_least = 0;
  search_state.threads = threads;
  search_state.keep_item_windows = true;
  Transactions transactions;
  BuiltItems built;
  testing::internal::CaptureStdout();
  built.buffer_length = build_items(search_state, TableSource::files(stem), transactions);
  built.printed = testing::internal::GetCapturedStdout();
  const SearchState& s = search_state;
  built.item_lists = item_lists(transactions);
  built.item_support = s.item_support;
  built.item2clmn = s.item2clmn;
  built.item_low = s.item_low;
  built.item_high = s.item_high;
  built.item_count = s.item_count;
  built.max_transaction_length = s.max_transaction_length;
  built.peak_bytes = search_state.ledger.peak_bytes();
  built.current_bytes = search_state.ledger.current_bytes();
  return built;
}

// A table of rows x columns, each column continuous (values 0.0 to 2.9) or discrete (a to d),
// with one cell in eight missing: (names, data).
std::pair<std::string, std::string> random_table(std::mt19937& random, uint32_t rows,
                                                 uint32_t columns) {
  std::string names = std::to_string(rows) + " " + std::to_string(columns) + "\n";
  std::vector<bool> continuous(columns);
  for (uint32_t c = 0; c < columns; ++c) {
    continuous[c] = random() % 3 != 0;
    names += "c";
    names += std::to_string(c);
    names += continuous[c] ? ": continuous\n" : ": values\n";
  }
  std::string data;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      if (c > 0)
        data += ",";
      if (random() % 8 == 0) {
        data += "?";
      } else if (continuous[c]) {
        data += static_cast<char>('0' + random() % 3);
        data += '.';
        data += static_cast<char>('0' + random() % 10);
      } else {
        data += static_cast<char>('a' + random() % 4);
      }
    }
    data += "\n";
  }
  return {names, data};
}

// A long table's columns without overlapping windows are written in row order, the others and
// every column of a shorter table in value order; with threads, in row order, the columns are cut
// and written side by side. Forced either way, random tables must give the same transactions,
// items and ledger figures: with missing cells, runs of equal values, dropped rows, windows that
// overlap in some columns and not in others, discrete columns beside them.
TEST_F(BuildItems, RowOrderGivesWhatValueOrderGives) {
  std::mt19937 random(20261222);
  TempFolder folder;
  const float deltas[] = {0.0f, 0.1f, 0.3f, 1.0f};
  const double overlaps[] = {0.0, 0.0, 0.5, 1.0};
  const int32_t column_sizes[] = {-1, 0, 1, 2, 3};
  int32_t with_rows_without_slot = 0;
  for (int32_t trial = 0; trial < 300; ++trial) {
    const auto rows = static_cast<uint32_t>(1 + random() % 200);
    const auto columns = static_cast<uint32_t>(1 + random() % 5);
    const auto [names, data] = random_table(random, rows, columns);
    const Thresholds t{1 + static_cast<int32_t>(random() % 4), column_sizes[random() % 5],
                       deltas[random() % 4], static_cast<int32_t>(random() % 2),
                       overlaps[random() % 4]};
    const std::string stem = folder.table(names, data);
    SCOPED_TRACE("trial " + std::to_string(trial) + "\n" + names + data);
    const BuiltItems in_value_order = build_with(stem, t, SIZE_MAX);
    const BuiltItems in_row_order = build_with(stem, t, 0);
    EXPECT_EQ(in_row_order, in_value_order);
    for (const int32_t threads : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(build_with(stem, t, 0, threads), in_value_order);
    }
    bool empty = false;
    bool filled = false;
    for (const std::vector<int32_t>& items : in_value_order.item_lists)
      (items.empty() ? empty : filled) = true;
    if (empty && filled && t.min_column_size >= 2)
      ++with_rows_without_slot;
  }
  // Enough trials leave rows in windows that take no slot.
  EXPECT_GT(with_rows_without_slot, 50);
}

// Up to four neighbouring columns in row order are written in one pass over the rows, and the
// columns before one written in value order first: wider tables than above, whose rows mostly
// keep their transactions, must give the same as value order too.
TEST_F(BuildItems, RowOrderGivesWhatValueOrderGivesOnWiderTables) {
  std::mt19937 random(20261223);
  TempFolder folder;
  const float deltas[] = {0.0f, 0.1f, 0.3f, 1.0f};
  const double overlaps[] = {0.0, 0.0, 0.5, 1.0};
  for (int32_t trial = 0; trial < 200; ++trial) {
    const auto rows = static_cast<uint32_t>(1 + random() % 200);
    const auto columns = static_cast<uint32_t>(5 + random() % 10);
    const auto [names, data] = random_table(random, rows, columns);
    const Thresholds t{1 + static_cast<int32_t>(random() % 4), static_cast<int32_t>(random() % 4),
                       deltas[random() % 4], static_cast<int32_t>(random() % 2),
                       overlaps[random() % 4]};
    const std::string stem = folder.table(names, data);
    SCOPED_TRACE("trial " + std::to_string(trial) + "\n" + names + data);
    const BuiltItems in_value_order = build_with(stem, t, SIZE_MAX);
    EXPECT_EQ(build_with(stem, t, 0), in_value_order);
    EXPECT_EQ(build_with(stem, t, 0, 3), in_value_order);
  }
}

// In row order a column's windows are noted by their number within the column, in 16 bits; a
// column with more windows than that holds is written in value order instead. Here the middle
// column has a window for each of its 70,000 distinct values, between two columns of few.
TEST_F(BuildItems, RowOrderTakesAColumnOfMoreWindowsThanAMarkHolds) {
  TempFolder folder;
  constexpr int32_t kRows = 70000;
  std::string data;
  for (int32_t r = 0; r < kRows; ++r) {
    const int32_t value = (r * 7919) % kRows;
    data +=
        std::to_string(r % 3) + "," + std::to_string(value) + "," + std::to_string(r % 5) + "\n";
  }
  const std::string stem =
      folder.table(std::to_string(kRows) + " 3\na: values\nb: continuous\nc: values\n", data);
  const Thresholds t{1, 1, 0.0f, 0, 0.0};
  const BuiltItems in_value_order = build_with(stem, t, SIZE_MAX);
  const BuiltItems in_row_order = build_with(stem, t, 0);
  EXPECT_EQ(in_value_order.item_count, 3 + kRows + 5);
  EXPECT_TRUE(in_row_order == in_value_order);
  EXPECT_TRUE(build_with(stem, t, 0, 2) == in_value_order);
}

}  // namespace
