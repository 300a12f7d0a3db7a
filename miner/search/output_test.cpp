/*
 * Tests how biclusters are gathered from row lists, held against the thresholds, counted, written
 * and pruned. The writer fixture points the global search_state at a BiclusterFile in a fresh
 * folder, lets report_bicluster run and compares the file's text once it is closed. The two tree
 * fixtures chain row lists by hand, hang them on nodes and a header entry, and compare what the
 * collectors put into a buffer prefilled with -1, which marks the slots nobody wrote. The last
 * test needs no search state: it fills a BiclusterCollector and looks at the arrays keep_maximal
 * returns.
 */
#include "miner/search/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// A bicluster file in a fresh folder, opened through the search state as the driver opens it.
class BiclusterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_state();
    ASSERT_FALSE(folder.path().empty());
    path = folder.file("out.txt");
    search_state.output_enabled = 1;
    writer = std::make_unique<BiclusterFile>(path);
    // The state keeps a bare pointer, so the fixture stays the owner of the writer and has to
    // outlive every report made through the state.
    search_state.sink = writer.get();
    writer->open(stdout_messages);
    search_state.column_stack = columns;
    search_state.min_row_size = 1;
    search_state.min_column_size = 1;
  }
  void TearDown() override {
    // A test that called written() has closed the writer already, so close must bear a second
    // call. The reset follows because search_state is global and still points at this fixture's
    // writer and columns.
    writer->close();
    reset_search_state();
  }
  std::string written() {
    // The records go to a temporary file that takes the name path only on a complete close, so
    // reading before the close would find nothing there.
    writer->close();
    return read_file(path);
  }
  // Makes chosen the current itemset: its columns in order of choice, and its length as the depth
  // that report_bicluster holds against min_column_size. At most 16 columns fit, and entries
  // beyond the new depth keep their old values.
  void stack(const std::vector<int32_t>& chosen) {
    for (size_t k = 0; k < chosen.size(); ++k) columns[k] = chosen[k];
    search_state.depth = static_cast<int32_t>(chosen.size());
  }

  // Declared before folder and therefore destroyed after it; the close in TearDown is what
  // finishes the file while the folder still exists.
  std::unique_ptr<BiclusterFile> writer;
  int32_t columns[16] = {};
  TempFolder folder;
  std::string path;
};

using ReportBicluster = BiclusterFileTest;

// Each line of a record starts with its count: three columns give "3 4 0 7 ", left in order of
// choice, and rows 9, 2, 11, 5 give "4 2 5 9 11 ". The empty line ends the record.
TEST_F(ReportBicluster, WritesColumnsInOrderOfChoiceAndRowsAscending) {
  stack({4, 0, 7});
  int32_t rows[] = {9, 2, 11, 5};
  report_bicluster(search_state, 4, rows);
  EXPECT_EQ(written(), "3 4 0 7 \n4 2 5 9 11 \n\n");
  EXPECT_EQ(search_state.bicluster_count, 1);
  EXPECT_EQ(search_state.max_depth, 3);
  // The rows are sorted where they lie.
  EXPECT_EQ(std::vector<int32_t>(rows, rows + 4), (std::vector<int32_t>{2, 5, 9, 11}));
}

// Null rows stand for the first row_count rows, so a count of 3 writes 0 1 2. The second record
// has no columns at all and still gets its column line, "0 ".
TEST_F(ReportBicluster, WithoutRowsWritesTheFirstRowsInOrder) {
  stack({2});
  report_bicluster(search_state, 3, nullptr);
  stack({});
  // Depth 0 would miss the threshold of 1 that SetUp chose, and the second bicluster would be
  // neither counted nor written.
  search_state.min_column_size = 0;
  report_bicluster(search_state, 1, nullptr);
  EXPECT_EQ(written(), "1 2 \n3 0 1 2 \n\n0 \n1 0 \n\n");
  EXPECT_EQ(search_state.bicluster_count, 2);
}

// The depth reached is noted even for an itemset that is rejected, as the larger of the old
// max_depth and the depth: 0 and 3 give 3, 4 and 5 give 5, 6 and 2 stay 6. The last case misses
// both thresholds.
TEST_F(ReportBicluster, BelowEitherThresholdOnlyRaisesMaxDepth) {
  struct Case {
    const char* name;
    int32_t depth;
    int32_t rows;
    int32_t max_depth_before;
    int32_t max_depth_after;
  };
  // Thresholds: 4 columns, 3 rows.
  const Case cases[] = {{"too few columns", 3, 5, 0, 3},
                        {"too few rows", 5, 2, 4, 5},
                        {"max_depth never falls", 2, 1, 6, 6}};
  search_state.min_column_size = 4;
  search_state.min_row_size = 3;
  int32_t rows[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the depth alone, without stack(): a rejected itemset's columns are not written, so
    // their values do not matter here.
    search_state.depth = c.depth;
    search_state.max_depth = c.max_depth_before;
    report_bicluster(search_state, c.rows, rows);
    EXPECT_EQ(search_state.max_depth, c.max_depth_after);
    EXPECT_EQ(search_state.bicluster_count, 0);
  }
  EXPECT_EQ(written(), "");
}

// The sink is still open and would take records; output_enabled alone keeps them from it, while
// the count goes on.
TEST_F(ReportBicluster, OutputDisabledCountsWithoutWriting) {
  search_state.output_enabled = 0;
  stack({1, 2});
  report_bicluster(search_state, 2, nullptr);
  EXPECT_EQ(search_state.bicluster_count, 1);
  EXPECT_EQ(written(), "");
}

// The folder does not exist, so neither the file nor a temporary file beside it can be made. Both
// later reports still count, which gives 2, and neither they nor close print a second message.
TEST(BiclusterWriterOpen, AFileThatCannotBeCreatedIsReportedOnceAndNothingIsWritten) {
  reset_search_state();
  const std::string path = "/nonexistent-folder-for-miner-tests/out.txt";
  BiclusterFile writer(path);
  search_state.output_enabled = 1;
  search_state.sink = &writer;
  int32_t columns[] = {3};
  search_state.column_stack = columns;
  search_state.depth = 1;
  search_state.min_row_size = 1;
  search_state.min_column_size = 1;
  // The capture spans open, both reports and close, so the comparison below also proves that the
  // message comes only once.
  testing::internal::CaptureStdout();
  writer.open(stdout_messages);
  int32_t rows[] = {1, 0};
  report_bicluster(search_state, 2, rows);
  report_bicluster(search_state, 1, nullptr);
  writer.close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: cannot open file " + path + " for write\n");
  EXPECT_EQ(search_state.bicluster_count, 2);
  // The state still points at writer and columns, which are locals of this test and end with it.
  reset_search_state();
}

TEST(CompareInts, OrdersAscending) {
  reset_search_state();
  EXPECT_LT(compare_ints(-5, 3), 0);
  EXPECT_GT(compare_ints(3, -5), 0);
  EXPECT_EQ(compare_ints(7, 7), 0);
  // The extremes rule out comparing by subtraction: INT32_MIN - INT32_MAX overflows, and wrapped
  // to 32 bits it would be 1, the wrong sign.
  EXPECT_LT(compare_ints(INT32_MIN, INT32_MAX), 0);
  EXPECT_GT(compare_ints(INT32_MAX, INT32_MIN), 0);
}

// A small tree whose row lists the collectors read: positions 0 to 3, with
//   0 -> 1 -> 3   rows 0, 1   (the node of 3 below 1)
//   0 -> 3        row 2
//   2 -> 3        rows 3, 4
// and header entry 3 holding rows 5 and 6 of its own. Every list's tail link points on to a
// row of another list, which a collector must not follow.
class CollectorTest : public TreeFixture {
 protected:
  CollectorTest() { expect_only_pools_held = false; }
  void SetUp() override {
    set_up_tree(4, 8, 0);
    // Row ref r holds row r, so the refs given to insert_path below can be read as row numbers.
    // Each link leads on to the next ref, and the last one back to 0, so only a list's tail says
    // where it ends.
    for (int32_t r = 0; r < 8; ++r) links[static_cast<size_t>(r)] = {r, r + 1 < 8 ? r + 1 : 0};
    const int32_t a[] = {0, 1, 3};
    // The last three arguments are the path's number of rows and the first and last ref of its
    // list: here two rows, refs 0 to 1.
    insert_path(search_state, tree, header.data(), a, 3, 2, 2, 0, 1);
    const int32_t b[] = {0, 3};
    insert_path(search_state, tree, header.data(), b, 2, 1, 1, 2, 2);
    const int32_t c[] = {2, 3};
    insert_path(search_state, tree, header.data(), c, 2, 1, 2, 3, 4);
    header[3].rows_head = 5;
    header[3].rows_tail = 6;
    // Twice the capacity set below: a collector that writes past row_buffer_capacity changes a -1
    // instead of running off the vector.
    buffer.assign(16, -1);
    search_state.row_buffer = buffer.data();
    search_state.row_buffer_capacity = 8;
    search_state.output_enabled = 1;
    search_state.min_row_size = 1;
    search_state.min_column_size = 1;
    search_state.depth = 1;
  }
  std::vector<int32_t> gathered(int32_t n) {
    return std::vector<int32_t>(buffer.begin(), buffer.begin() + n);
  }

  std::vector<int32_t> buffer;
};

TEST_F(CollectorTest, EachCollectorGathersItsListsInListOrder) {
  const NodeRef first = header[3].node_link;  // newest first: below 2, below 0, below 1
  struct Case {
    const char* name;
    int32_t n;
    // One signature for three collectors that take different arguments: each lambda uses what its
    // collector needs, and having no captures it converts to a plain function pointer.
    int32_t (*collect)(int32_t n, NodeRef first, const HeaderEntry& entry, int32_t* out);
    std::vector<int32_t> rows;
  };
  const Case cases[] = {
      {"every node of the position",
       5,
       [](int32_t n, NodeRef f, const HeaderEntry&, int32_t* out) {
         return collect_node_rows(search_state, n, f, out);
       },
       {3, 4, 2, 0, 1}},
      {"the nodes below position 0",
       3,
       [](int32_t n, NodeRef f, const HeaderEntry&, int32_t* out) {
         // Being under position 0 does not mean being its direct child: the path 0, 1, 3 passes it
         // too, so rows 0 and 1 follow row 2. The node below 2 is left out.
         return collect_rows_under(search_state, 0, n, f, out);
       },
       {2, 0, 1}},
      {"the nodes below position 1",
       2,
       [](int32_t n, NodeRef f, const HeaderEntry&, int32_t* out) {
         return collect_rows_under(search_state, 1, n, f, out);
       },
       {0, 1}},
      {"the entry's own rows, then its nodes",
       7,
       [](int32_t n, NodeRef, const HeaderEntry& e, int32_t* out) {
         return collect_entry_rows(search_state, n, e, out);
       },
       {5, 6, 3, 4, 2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, since the check of the slot after the last row would otherwise meet
    // rows of the case before.
    std::fill(buffer.begin(), buffer.end(), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.collect(c.n, first, header[3], buffer.data()), c.n);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gathered(c.n), c.rows);
    EXPECT_EQ(buffer[static_cast<size_t>(c.n)], -1);
  }
}

// With kNoRow at both ends the entry adds nothing of its own, and the result is the same five
// rows, in the same order, as collect_node_rows gives.
TEST_F(CollectorTest, AnEntryWithoutOwnRowsGathersExactlyItsNodesRows) {
  header[3].rows_head = kNoRow;
  header[3].rows_tail = kNoRow;
  EXPECT_EQ(collect_entry_rows(search_state, 5, header[3], buffer.data()), 5);
  EXPECT_EQ(gathered(5), (std::vector<int32_t>{3, 4, 2, 0, 1}));
}

// The claimed count neither stops the walk nor becomes the result: 6 claimed with 5 rows in the
// lists returns 5, and 2 claimed with 3 rows under position 0 returns 3. Each mismatch prints its
// own message.
TEST_F(CollectorTest, AMismatchedCountIsReportedAndTheGatheredNumberReturned) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(collect_node_rows(search_state, 6, header[3].node_link, buffer.data()), 5);
  EXPECT_EQ(collect_rows_under(search_state, 0, 2, header[3].node_link, buffer.data()), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: inconsistent support\nError: inconsistent support\n");
}

// The counts are wrong on purpose, and 40 is even above the capacity of 8: they come back
// unchanged and without a message, because no list is walked to compare them with.
TEST_F(CollectorTest, OutputDisabledReturnsTheExpectedCountAndReadsNothing) {
  search_state.output_enabled = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(collect_node_rows(search_state, 40, header[3].node_link, buffer.data()), 40);
  EXPECT_EQ(collect_rows_under(search_state, 1, 9, header[3].node_link, buffer.data()), 9);
  EXPECT_EQ(collect_entry_rows(search_state, 1, header[3], buffer.data()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (int32_t v : buffer) EXPECT_EQ(v, -1);
}

// The thresholds come before the question of output: 5 rows against 6, or depth 1 against 2
// columns, gives 0 with output on or off, where disabled output alone would return n.
TEST_F(CollectorTest, BelowEitherThresholdNothingIsGathered) {
  for (uint8_t enabled : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(enabled ? "output enabled" : "output disabled");
    search_state.output_enabled = enabled;
    search_state.min_row_size = 6;
    EXPECT_EQ(collect_node_rows(search_state, 5, header[3].node_link, buffer.data()), 0);
    // Back to 1, so that the column threshold alone can reject the next two calls.
    search_state.min_row_size = 1;
    search_state.min_column_size = 2;
    EXPECT_EQ(collect_entry_rows(search_state, 7, header[3], buffer.data()), 0);
    EXPECT_EQ(collect_rows_under(search_state, 0, 3, header[3].node_link, buffer.data()), 0);
    search_state.min_column_size = 1;
    for (int32_t v : buffer) EXPECT_EQ(v, -1);
  }
}

// The entry's rows 5 and 6 and the first node's 3 and 4 fill the four slots. The result 4 differs
// from the claimed 7, so a cut list is reported as an inconsistent support.
TEST_F(CollectorTest, ALongerListThanTheBufferHoldsIsCutAtItsCapacity) {
  search_state.row_buffer_capacity = 4;
  testing::internal::CaptureStdout();
  const int32_t got = collect_entry_rows(search_state, 7, header[3], buffer.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: inconsistent support\n");
  // What fits is kept, in list order.
  ASSERT_EQ(got, 4);
  EXPECT_EQ(gathered(got), (std::vector<int32_t>{5, 6, 3, 4}));
  for (size_t k = 4; k < buffer.size(); ++k) EXPECT_EQ(buffer[k], -1) << k;
}

// In a table of many rows the lists of a bicluster of many rows are walked side by side: the
// rows come out interleaved but are the same rows, and a count that does not fit the buffer still
// keeps what a walk in list order keeps.
class ManyRowsCollectorTest : public TreeFixture {
 protected:
  static constexpr int32_t kPositions = 64;
  static constexpr int32_t kLast = kPositions - 1;

  ManyRowsCollectorTest() { expect_only_pools_held = false; }
  void SetUp() override {
    std::mt19937 random(4242);
    // Enough for the longest lists the lengths below can give: 7 rows for the entry and at most 40
    // for each of 63 nodes, 2527 in all.
    constexpr int32_t kRowRefs = 3000;
    set_up_tree(kPositions, kRowRefs, 0);
    // Makes the table look large, though only 3000 row refs exist, because the side-by-side walk
    // is meant for large tables.
    search_state.stored_rows = 1 << 16;
    // Row refs in chunks, one chunk a node; a chunk's tail links on into a random other chunk,
    // which a collector must not follow. The rows themselves are a shuffled numbering.
    std::vector<int32_t> numbers(kRowRefs);
    std::iota(numbers.begin(), numbers.end(), 0);
    std::shuffle(numbers.begin(), numbers.end(), random);
    int32_t next_ref = 0;
    // Takes the next length refs as one list, sets its head and tail, and appends its rows to
    // in_list_order. The length must be at least 1, or the tail would fall before the head.
    auto make_list = [&](int32_t length, RowRef& head, RowRef& tail) {
      head = next_ref;
      for (int32_t k = 0; k < length; ++k, ++next_ref) {
        const RowRef after =
            k + 1 < length ? next_ref + 1 : static_cast<RowRef>(random() % kRowRefs);
        links[static_cast<size_t>(next_ref)] = {numbers[static_cast<size_t>(next_ref)], after};
        in_list_order.push_back(numbers[static_cast<size_t>(next_ref)]);
      }
      tail = next_ref - 1;
    };
    HeaderEntry& entry = header[static_cast<size_t>(kLast)];
    make_list(7, entry.rows_head, entry.rows_tail);
    std::vector<std::vector<int32_t>> by_node;
    for (int32_t a = 0; a < kLast; ++a) {
      const auto length = 1 + static_cast<int32_t>(random() % 40);
      RowRef head = kNoRow;
      RowRef tail = kNoRow;
      const size_t before = in_list_order.size();
      make_list(length, head, tail);
      by_node.emplace_back(in_list_order.begin() + static_cast<int64_t>(before),
                           in_list_order.end());
      // The node's rows were appended only to be copied into by_node; they are taken off again
      // because the nodes' final order is the reverse of the order of insertion.
      in_list_order.resize(before);
      // Every a differs, so each path ends in a node of its own at kLast, and each of these nodes
      // keeps one separate list.
      const int32_t positions[] = {a, kLast};
      insert_path(search_state, tree, header.data(), positions, 2, 1, length, head, tail);
    }
    // The nodes stand newest first in the list.
    for (auto it = by_node.rbegin(); it != by_node.rend(); ++it) {
      in_list_order.insert(in_list_order.end(), it->begin(), it->end());
    }
    // Eight slots more than there are rows: nothing is cut at the default capacity, and the slot
    // after the last row can be checked.
    buffer.assign(in_list_order.size() + 8, -1);
    search_state.row_buffer = buffer.data();
    search_state.row_buffer_capacity = static_cast<int32_t>(buffer.size());
    search_state.output_enabled = 1;
    search_state.min_row_size = 1;
    search_state.min_column_size = 1;
    search_state.depth = 1;
  }

  static std::vector<int32_t> sorted(std::vector<int32_t> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<int32_t> gathered(int32_t n) const {
    return std::vector<int32_t>(buffer.begin(), buffer.begin() + n);
  }

  std::vector<int32_t> in_list_order;  // the entry's own rows, then each node's
  std::vector<int32_t> buffer;
};

TEST_F(ManyRowsCollectorTest, TheEntryAndTheNodesGiveTheirRows) {
  const HeaderEntry& entry = header[static_cast<size_t>(kLast)];
  const auto all = static_cast<int32_t>(in_list_order.size());
  testing::internal::CaptureStdout();
  EXPECT_EQ(collect_entry_rows(search_state, all, entry, buffer.data()), all);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Compared as sorted sets, since the lists may come out interleaved; a row that is missing,
  // doubled or taken from beyond a tail still shows.
  EXPECT_EQ(sorted(gathered(all)), sorted(in_list_order));
  EXPECT_EQ(buffer[static_cast<size_t>(all)], -1);

  // Skips the entry's own 7 rows, which collect_node_rows never sees because it starts from the
  // node link.
  const std::vector<int32_t> nodes_only(in_list_order.begin() + 7, in_list_order.end());
  const auto node_rows = static_cast<int32_t>(nodes_only.size());
  std::fill(buffer.begin(), buffer.end(), -1);
  EXPECT_EQ(collect_node_rows(search_state, node_rows, entry.node_link, buffer.data()), node_rows);
  EXPECT_EQ(sorted(gathered(node_rows)), sorted(nodes_only));
  EXPECT_EQ(buffer[static_cast<size_t>(node_rows)], -1);
}

TEST_F(ManyRowsCollectorTest, RowsBeyondTheBufferKeepWhatListOrderKeeps) {
  const HeaderEntry& entry = header[static_cast<size_t>(kLast)];
  const auto all = static_cast<int32_t>(in_list_order.size());
  // The capacities cut off the last row alone, cut somewhere among the nodes' lists, and cut
  // inside the entry's own 7 rows. Unlike above, the order is compared exactly, because a cut
  // result must be the start of the list order.
  for (const int32_t capacity : {all - 1, all / 2, 5}) {
    SCOPED_TRACE(capacity);
    search_state.row_buffer_capacity = capacity;
    std::fill(buffer.begin(), buffer.end(), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(collect_entry_rows(search_state, all, entry, buffer.data()), capacity);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: inconsistent support\n");
    EXPECT_EQ(gathered(capacity),
              std::vector<int32_t>(in_list_order.begin(), in_list_order.begin() + capacity));
    EXPECT_EQ(buffer[static_cast<size_t>(capacity)], -1);
  }
  // A claimed count above the rows held gathers them all and says so.
  search_state.row_buffer_capacity = static_cast<int32_t>(buffer.size());
  testing::internal::CaptureStdout();
  // The buffer has room for all + 8 rows, so the claim of all + 3 is not cut by the capacity: the
  // mismatch comes from the lists alone.
  EXPECT_EQ(collect_entry_rows(search_state, all + 3, entry, buffer.data()), all);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: inconsistent support\n");
  EXPECT_EQ(sorted(gathered(all)), sorted(in_list_order));
}

}  // namespace

namespace {

// The set {1} comes first, having fewer columns. The records of {1, 2} then stand by row count,
// ties in order of arrival: {1, 2}, {4, 5}, {1, 2}, {1, 2, 3}. Both {1, 2} lie within the last and
// go, which leaves row lists of 1, 2 and 3 rows and the row offsets 0, 1, 3, 6.
TEST(KeepMaximal, KeepsWhatThePrunerKeepsInItsOrder) {
  // Built with true so that the items are stored beside their columns; the check of kept.items
  // depends on it.
  BiclusterCollector all(true);
  struct Record {
    std::vector<int32_t> columns, items, rows;
  };
  const Record records[] = {
      {{2, 1}, {20, 10}, {1, 2}},     // inside the identical one below, which sorts after it
      {{1, 2}, {10, 20}, {1, 2, 3}},  // holds both
      {{1}, {11}, {5}},               // a set of its own
      {{1, 2}, {10, 20}, {4, 5}},     // inside no later one
      {{1, 2}, {10, 20}, {1, 2}},     // inside the one of three rows
  };
  for (const Record& r : records) {
    all.add(r.columns.data(), r.items.data(), static_cast<int32_t>(r.columns.size()), r.rows.data(),
            static_cast<int32_t>(r.rows.size()));
  }
  const BiclusterCollector kept = keep_maximal(all);
  EXPECT_EQ(kept.column_offsets, (std::vector<int64_t>{0, 1, 3, 5}));
  EXPECT_EQ(kept.columns, (std::vector<int32_t>{1, 1, 2, 1, 2}));
  EXPECT_EQ(kept.items, (std::vector<int32_t>{11, 10, 20, 10, 20}));
  EXPECT_EQ(kept.row_offsets, (std::vector<int64_t>{0, 1, 3, 6}));
  EXPECT_EQ(kept.rows, (std::vector<int32_t>{5, 4, 5, 1, 2, 3}));
}

}  // namespace
