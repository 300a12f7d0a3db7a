#include "miner/search/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// A table of discrete columns (one text per cell) in a fresh folder, mined in-process.
class RunSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_state();
    ASSERT_FALSE(folder.path().empty());
  }
  void TearDown() override { reset_search_state(); }

  void write_table(const std::vector<std::vector<std::string>>& rows) {
    write_discrete_table(folder.file("t"), rows);
  }

  MiningRun run(const Thresholds& t, bool with_output = true) {
    const MiningRun result = mine_table(folder.file("t"), t, folder.file("out.txt"), with_output);
    // Every road gives back everything it took.
    EXPECT_EQ(result.leftover_bytes, 0);
    EXPECT_EQ(result.leftover_closure_bytes, 0);
    EXPECT_EQ(result.leftover_header_entries, 0);
    return result;
  }

  std::string schema_line() const {
    return "#rows: " + std::to_string(search_state.row_count) +
           "\t#clmns: " + std::to_string(search_state.column_count) + "\n";
  }

  TempFolder folder;
};

// A run that found no item used to leave the output path alone, so an older file there passed for
// this run's result.
TEST_F(RunSearchTest, NoItemMeansAnEmptyFileNoBiclusterAndNoTime) {
  write_table({{"a", "b"}, {"c", "d"}, {"e", "f"}});
  const MiningRun r = run({2, 1});
  EXPECT_TRUE(r.file_exists);
  EXPECT_EQ(r.file, "");
  EXPECT_EQ(r.printed, schema_line());
  EXPECT_EQ(search_state.bicluster_count, 0);
  EXPECT_EQ(search_state.run_seconds, 0);
  EXPECT_GT(search_state.ledger.peak_bytes(), 0);  // the item builder held its storage
}

TEST_F(RunSearchTest, TwoFullItemsLeadEveryBicluster) {
  // Columns 0 and 3 hold one value in every row; columns 1 and 2 split the rows two ways.
  write_table(
      {{"x", "a", "p", "y"}, {"x", "a", "q", "y"}, {"x", "b", "p", "y"}, {"x", "b", "q", "y"}});
  const MiningRun r = run({2, 2});
  // Items: 0 = x, 1 = a, 2 = b, 3 = p, 4 = q, 5 = y. The four split items share one support, so
  // the larger id takes the lower header position and item 1 (a) is mined first.
  EXPECT_EQ(r.file,
            "2 0 3 \n4 0 1 2 3 \n\n"
            "3 0 3 1 \n2 0 1 \n\n"
            "3 0 3 1 \n2 2 3 \n\n"
            "3 0 3 2 \n2 0 2 \n\n"
            "3 0 3 2 \n2 1 3 \n\n");
  EXPECT_EQ(r.printed, schema_line());
  EXPECT_EQ(search_state.bicluster_count, 5);
  EXPECT_EQ(search_state.depth, 2);  // the full items stay on the stack
  EXPECT_EQ(search_state.max_depth, 3);
  EXPECT_EQ(search_state.search_calls, 1);
  EXPECT_EQ(search_state.initial_tree_bytes, 40980);
  EXPECT_EQ(search_state.final_tree_bytes, 40980);
  EXPECT_EQ(search_state.total_nodes, 6);
  EXPECT_EQ(search_state.peak_live_nodes, 6);
}

TEST(CompareHeaderEntries, LargerSupportFirstThenLargerItemId) {
  reset_search_state();
  HeaderEntry a{3, 5, kNoNode, kNoRow, kNoRow, 0, 1, 1};
  HeaderEntry b{8, 5, kNoNode, kNoRow, kNoRow, 0, 1, 1};
  HeaderEntry c{1, 6, kNoNode, kNoRow, kNoRow, 0, 1, 1};
  EXPECT_GT(compare_header_entries(a, b), 0);
  EXPECT_LT(compare_header_entries(b, a), 0);
  EXPECT_LT(compare_header_entries(c, b), 0);  // larger support first, whatever the id
  EXPECT_GT(compare_header_entries(b, c), 0);
  EXPECT_EQ(compare_header_entries(a, a), 0);
}

TEST_F(RunSearchTest, OneFrequentItemIsReportedWithoutATree) {
  write_table({{"a", "c"}, {"a", "d"}, {"b", "e"}, {"a", "f"}});
  const MiningRun r = run({2, 1});
  EXPECT_EQ(r.file, "1 0 \n3 0 1 3 \n\n");
  EXPECT_EQ(search_state.bicluster_count, 1);
  EXPECT_EQ(search_state.max_depth, 1);
  EXPECT_EQ(search_state.search_calls, 0);
  EXPECT_EQ(search_state.initial_tree_bytes, 0);
  EXPECT_EQ(search_state.total_nodes, 0);
}

TEST_F(RunSearchTest, FullItemsWithoutFrequentOnesGiveOnlyTheAllRowsBicluster) {
  write_table({{"x", "c"}, {"x", "d"}, {"x", "e"}});
  const MiningRun r = run({2, 1});
  EXPECT_EQ(r.file, "1 0 \n3 0 1 2 \n\n");
  EXPECT_EQ(search_state.bicluster_count, 1);
  EXPECT_EQ(search_state.max_depth, 2);  // the stack depth plus one
}

TEST_F(RunSearchTest, ZeroColumnThresholdReportsAllRowsWithNoColumnsFirst) {
  write_table({{"a", "c"}, {"a", "d"}, {"b", "d"}});
  const MiningRun r = run({2, 0});
  // Item 0 = a (rows 0, 1), item 1 = d (rows 1, 2); each one's own rows are reported before any
  // absorption, and their one shared row is too few for a pair.
  EXPECT_EQ(r.file, "0 \n3 0 1 2 \n\n1 0 \n2 0 1 \n\n1 1 \n2 1 2 \n\n");
  EXPECT_EQ(search_state.bicluster_count, 3);
}

TEST_F(RunSearchTest, TooFewDistinctColumnsLeaveAnEmptyFileAndNoTime) {
  // Only row 1 touches three columns; the rest are dropped, so no item keeps two rows.
  write_table({{"a", "c", "e"}, {"a", "c", "f"}, {"b", "d", "f"}, {"b", "g", "h"}});
  const MiningRun r = run({2, 3});
  EXPECT_TRUE(r.file_exists);
  EXPECT_EQ(r.file, "");
  EXPECT_EQ(search_state.bicluster_count, 0);
  EXPECT_EQ(search_state.run_seconds, 0);
  EXPECT_EQ(search_state.search_calls, 0);
}

TEST_F(RunSearchTest, SupportsAtTheirLimitsAreFrequentNotFull) {
  // Item a holds 3 of 4 rows (row_count - 1), item c exactly min_row_size 2.
  write_table({{"a", "c"}, {"a", "c"}, {"a", "d"}, {"b", "e"}});
  const MiningRun r = run({2, 1});
  // Header: a (3) at position 0, c (2) at 1. Mining c absorbs a; mining a reports its own rows.
  EXPECT_EQ(r.file, "2 1 0 \n2 0 1 \n\n1 0 \n3 0 1 2 \n\n");
  EXPECT_EQ(search_state.bicluster_count, 2);
  EXPECT_EQ(search_state.depth, 0);
}

TEST_F(RunSearchTest, FullItemsCountTowardTheColumnThreshold) {
  // Column 0 is full; rows 0, 1 agree on a in columns 1 to 5 and rows 2, 3 on b. With the full
  // item on the stack the search starts at the position that can still reach the threshold (3
  // for a threshold of 5, 4 for 6); a threshold of 7 is beyond the table's six columns.
  write_table({{"x", "a", "a", "a", "a", "a"},
               {"x", "a", "a", "a", "a", "a"},
               {"x", "b", "b", "b", "b", "b"},
               {"x", "b", "b", "b", "b", "b"}});
  const std::string both = "6 0 1 2 3 4 5 \n2 0 1 \n\n6 0 1 2 3 4 5 \n2 2 3 \n\n";
  EXPECT_EQ(run({2, 6}).file, both);
  EXPECT_EQ(run({2, 5}).file, both);
  EXPECT_EQ(run({2, 7}).file, "");
  EXPECT_EQ(search_state.search_calls, 0);  // too few distinct columns: nothing is searched
}

TEST_F(RunSearchTest, WithoutAnOutputFileTheSameBiclustersAreCounted) {
  write_table(
      {{"x", "a", "p", "y"}, {"x", "a", "q", "y"}, {"x", "b", "p", "y"}, {"x", "b", "q", "y"}});
  const MiningRun with = run({2, 2}, true);
  const int64_t counted = search_state.bicluster_count;
  const MiningRun without = run({2, 2}, false);
  EXPECT_FALSE(without.file_exists);
  EXPECT_EQ(search_state.bicluster_count, counted);
  EXPECT_EQ(without.printed, with.printed);
}

TEST_F(RunSearchTest, AnOutputFileThatCannotBeCreatedIsReportedAndTheRunGoesOn) {
  write_table({{"a", "c"}, {"a", "d"}, {"b", "e"}, {"a", "f"}});
  reset_search_state();
  search_state.min_row_size = 2;
  search_state.min_column_size = 1;
  search_state.output_enabled = 1;
  testing::internal::CaptureStdout();
  run_search_to_file(folder.file("t"), folder.file("missing/out.txt"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, schema_line() + "Error: cannot open file " + folder.file("missing/out.txt") +
                         " for write\n");
  EXPECT_EQ(search_state.bicluster_count, 1);
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST(RowsWithItem, ListsTheRetainedRowsHoldingTheItemAscending) {
  reset_search_state();
  search_state.min_column_size = 2;
  const Transactions t = make_transactions({{0, 2}, {2}, {1, 2, 4}, {}, {2, 3}, {0, 1}});
  int32_t out[8] = {};
  // Row 1 holds item 2 but has too few items.
  ASSERT_EQ(rows_with_item(search_state, t, 6, 2, out, 8), 3);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(rows_with_item(search_state, t, 6, 5, out, 8), 0);
  reset_search_state();
}

}  // namespace
