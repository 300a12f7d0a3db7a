#include "miner/fptree/parallel_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/test_support.h"

namespace {

class ParallelTreeBuild : public TreeFixture {
 protected:
  ParallelTreeBuild() { expect_only_pools_held = false; }
};

// Everything a built tree leaves in the run, by reference: each node's three records, the header
// entries, the list arrays, the row links, the used-up transactions, the pool and ledger figures
// and what the build printed. Two builds are the same when these are.
std::vector<int64_t> snapshot(const std::vector<HeaderEntry>& header,
                              const std::vector<RowLink>& links, const Transactions& t,
                              NodeRef tree, const std::string& printed) {
  const SearchState& s = search_state;
  std::vector<int64_t> v;
  auto add = [&v](int64_t x) { v.push_back(x); };
  add(tree);
  add(s.page_count);
  add(s.pages_held);
  add(s.current_page);
  add(s.used_in_page);
  add(s.new_nodes);
  add(s.new_tail_nodes);
  add(s.live_nodes);
  add(s.peak_live_nodes);
  add(static_cast<int64_t>(s.total_nodes));
  add(static_cast<int64_t>(s.ledger.current_exact));
  add(static_cast<int64_t>(s.ledger.peak_exact));
  add(s.top_count);
  for (NodeRef n = 0; n < next_node_ref(s); ++n) {
    const FPNode& node = node_at(s, n);
    add(node.count);
    add(node.continued);
    add(node.first_child);
    add(node.next_sibling);
    add(node.node_link);
    add(node.sibling_position);
    add(node.closure != nullptr);
    add(node_up(s, n).parent);
    add(node_up(s, n).position);
    add(rows_at(s, n).rows_head);
    add(rows_at(s, n).rows_tail);
  }
  for (const HeaderEntry& e : header) {
    add(e.item);
    add(e.support);
    add(e.node_link);
    add(e.rows_head);
    add(e.rows_tail);
    add(e.list_begin);
    add(e.list_size);
  }
  add(static_cast<int64_t>(s.list_nodes_used));
  for (size_t k = 0; k < s.list_nodes_used; ++k) add(s.list_nodes[k]);
  for (const RowLink& link : links) {
    add(link.row);
    add(link.next);
  }
  for (const int32_t x : t.buffer) add(x);
  for (const char c : printed) add(c);
  return v;
}

TEST_F(ParallelTreeBuild, TreeGrownOnSeveralThreadsIsTheOneThreadTreeNodeForNode) {
  struct Case {
    const char* name;
    int32_t items;
    int32_t rows;
    int32_t longest;  // items a row draws at most
    int32_t min_column_size;
    int32_t common_item;  // every row holds this item, -1 for none
    int32_t empty_in;     // one row in this many is empty, 0 for none
    int32_t repeated_in;  // one row in this many repeats an earlier one, 0 for none
  };
  const Case cases[] = {
      {"skewed first items", 60, 3000, 8, 2, -1, 0, 4},
      {"one first item only", 40, 2000, 7, 2, 0, 0, 0},
      {"empty transactions", 30, 1500, 6, 2, -1, 3, 0},
      {"duplicates", 25, 2500, 6, 2, -1, 0, 2},
      {"rows of one frequent item", 200, 2500, 3, 1, -1, 5, 0},
      {"a tree with list arrays", 300, 20000, 12, 2, -1, 10, 6},
      {"one path", 10, 1, 5, 2, -1, 0, 0},
  };
  std::mt19937 random(20261226);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // About one item in six is not frequent; positions in no order of the item ids.
    std::vector<int32_t> header_position(static_cast<size_t>(c.items), -1);
    int32_t positions = 0;
    for (int32_t& p : header_position) {
      if (random() % 6 != 0)
        p = positions++;
    }
    std::shuffle(header_position.begin(), header_position.end(), random);
    if (c.common_item >= 0) {
      // The common item takes position 0, so that every path starts there.
      const auto zero = std::find(header_position.begin(), header_position.end(), 0);
      std::swap(*zero, header_position[static_cast<size_t>(c.common_item)]);
    }
    std::vector<std::vector<int32_t>> table;
    for (int32_t r = 0; r < c.rows; ++r) {
      if (c.repeated_in > 0 && r > 0 && random() % static_cast<uint32_t>(c.repeated_in) == 0) {
        table.push_back(table[random() % table.size()]);
        continue;
      }
      std::vector<int32_t> row;
      if (c.empty_in == 0 || random() % static_cast<uint32_t>(c.empty_in) != 0) {
        if (c.common_item >= 0)
          row.push_back(c.common_item);
        const auto length = static_cast<int32_t>(random() % static_cast<uint32_t>(c.longest + 1));
        for (int32_t k = 0; k < length; ++k) {
          // A strong skew: a few items lead most rows.
          const uint32_t drawn =
              static_cast<uint32_t>((random() % 4) * (random() % 4) + random() % 3 +
                                    (random() % 5 == 0 ? random() % 400 : 0));
          const auto item =
              static_cast<int32_t>(std::min(static_cast<uint32_t>(c.items) - 1, drawn));
          if (std::find(row.begin(), row.end(), item) == row.end())
            row.push_back(item);
        }
      }
      table.push_back(row);
    }
    std::vector<int64_t> alone;
    for (const int32_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      set_up_tree(std::max(positions, 1), c.rows, std::max(positions, 1));
      search_state.min_column_size = c.min_column_size;
      search_state.threads = threads;
      search_state.tuning.tree_paths_at_least = 0;
      Transactions t = make_transactions(table);
      testing::internal::CaptureStdout();
      tree = build_initial_tree(search_state, header.data(), t, c.rows, header_position.data());
      const std::string printed = testing::internal::GetCapturedStdout();
      const std::vector<int64_t> built = snapshot(header, links, t, tree, printed);
      TearDown();
      if (threads == 1) {
        alone = built;
        EXPECT_EQ(printed, "");
        continue;
      }
      ASSERT_EQ(built.size(), alone.size());
      const auto differs = std::mismatch(built.begin(), built.end(), alone.begin());
      EXPECT_TRUE(differs.first == built.end())
          << "first difference at " << (differs.first - built.begin()) << ": " << *differs.first
          << " against " << *differs.second;
    }
  }
}

TEST_F(ParallelTreeBuild, PathsNotOrderedByTheirFirstTwoPositionsAreLeftToTheCaller) {
  set_up_tree(4, 3, 4);
  // Rows 0..2 hold the paths {0, 2}, {0, 1}, {1, 3}: the first two stand out of order.
  Transactions t = make_transactions({{0, 2}, {0, 1}, {1, 3}});
  ScratchVector<int32_t> rows = {0, 1, 2};
  search_state.threads = 2;
  const std::vector<int32_t> before(t.buffer.begin(), t.buffer.end());
  EXPECT_FALSE(grow_paths_side_by_side(search_state, header.data(), rows, 3, t.offsets.data(),
                                       t.buffer.data(), true));
  EXPECT_EQ(std::vector<int32_t>(t.buffer.begin(), t.buffer.end()), before);
  EXPECT_EQ(next_node_ref(search_state), 0u);
  EXPECT_EQ(search_state.new_nodes, 0);
  // In order, they grow: 0 with 1 and 2 below it, then 1 with 3.
  ScratchVector<int32_t> ordered = {1, 0, 2};
  EXPECT_TRUE(grow_paths_side_by_side(search_state, header.data(), ordered, 3, t.offsets.data(),
                                      t.buffer.data(), true));
  EXPECT_EQ(search_state.new_nodes, 5);
  EXPECT_EQ(search_state.top_count, 2);
  const NodeRef top = link_top_level(search_state);
  EXPECT_EQ(node_up(search_state, top).position, 0);
  EXPECT_EQ(node_at(search_state, top).count, 2);
  EXPECT_EQ(node_up(search_state, node_at(search_state, top).first_child).position, 1);
  EXPECT_EQ(node_up(search_state, node_at(search_state, top).next_sibling).position, 1);
  TearDown();
}

}  // namespace
