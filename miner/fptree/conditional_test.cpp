#include "miner/fptree/conditional.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/search/closure.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// A parent tree (the fixture's tree and header) over `positions` header entries, a conditional
// header table of `new_positions` entries and a position map, with one row link per row.
class ConditionalTreeTest : public TreeFixture {
 protected:
  void set_up(int32_t positions, int32_t new_positions, int32_t rows) {
    set_up_tree(positions, rows, positions + 1);
    table.assign(static_cast<size_t>(new_positions),
                 HeaderEntry{0, 0, kNoNode, kNoRow, kNoRow, 0, 1, 1});
    map.assign(static_cast<size_t>(positions), -1);
    for (int32_t r = 0; r < rows; ++r) links[static_cast<size_t>(r)].row = r;
    search_state.output_enabled = 1;  // rows are only moved when they will be written
  }

  // Inserts a path into the parent tree with the given rows (chained in order) on element
  // row_index; returns the node of that element.
  NodeRef insert(const std::vector<int32_t>& positions, int32_t row_index, int32_t weight,
                 const std::vector<int32_t>& rows) {
    RowRef head = kNoRow;
    RowRef tail = kNoRow;
    for (int32_t r : rows) {
      links[static_cast<size_t>(r)].next = kNoRow;
      if (head == kNoRow) {
        head = r;
      } else {
        links[static_cast<size_t>(tail)].next = r;
      }
      tail = r;
    }
    insert_path(search_state, tree, header.data(), positions.data(),
                static_cast<int32_t>(positions.size()), row_index, weight, head, tail);
    return node_on_path(tree, positions, static_cast<size_t>(row_index));
  }

  NodeRef build(int32_t position) {
    return build_conditional_tree(search_state, header[static_cast<size_t>(position)].node_link,
                                  table.data(), map.data());
  }

  bool table_is_empty() const {
    for (const HeaderEntry& e : table) {
      if (e.node_link != kNoNode || e.rows_head != kNoRow)
        return false;
    }
    return true;
  }

  std::vector<HeaderEntry> table;
  std::vector<int32_t> map;
};

using BuildConditionalTree = ConditionalTreeTest;

TEST_F(BuildConditionalTree, ATopLevelNodeContributesNothingEvenWithAClosureList) {
  set_up(6, 2, 2);
  const NodeRef top = insert({3, 5}, 0, 2, {0, 1});
  give_closure(top, {5});
  map[5] = 0;
  map[0] = 1;
  const PoolMark before = mark_pools(search_state);
  EXPECT_EQ(build(3), kNoNode);
  EXPECT_EQ(search_state.new_nodes, 0);
  EXPECT_TRUE(table_is_empty());
  EXPECT_EQ(mark_pools(search_state).used_in_page, before.used_in_page);
  free_closure(search_state, node_at(search_state, top));
}

TEST_F(BuildConditionalTree, ANodeWhoseAncestorsAllMapToNothingContributesNothing) {
  set_up(4, 1, 1);
  insert({0, 1, 3}, 2, 1, {0});
  map[2] = 0;  // mapped, but not on the node's path
  EXPECT_EQ(build(3), kNoNode);
  EXPECT_EQ(search_state.new_nodes, 0);
  EXPECT_TRUE(table_is_empty());
}

TEST_F(BuildConditionalTree, OneMappedAncestorWithoutClosureItemsGivesItsRowsToTheHeaderEntry) {
  set_up(5, 2, 3);
  insert({0, 1, 3}, 2, 3, {2, 0, 1});
  map[1] = 1;
  EXPECT_EQ(build(3), kNoNode);
  EXPECT_EQ(search_state.new_nodes, 0);
  EXPECT_EQ(table[1].node_link, kNoNode);
  EXPECT_EQ(entry_rows(table[1]), (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(table[0].rows_head, kNoRow);
}

TEST_F(BuildConditionalTree, OneAncestorAndTwoClosureItemsMakeAPathOfThreeWithTwoTailNodes) {
  set_up(7, 3, 2);
  const NodeRef x = insert({1, 3, 5, 6}, 1, 2, {0, 1});
  give_closure(x, {5, 6});
  map[1] = 0;
  map[5] = 1;
  map[6] = 2;
  search_state.live_nodes = 10;
  search_state.path_tail_nodes = 4;
  search_state.total_nodes = 100;
  search_state.total_tail_nodes = 20;
  const NodeRef conditional = build(3);
  ASSERT_NE(conditional, kNoNode);
  EXPECT_EQ(search_state.new_nodes, 3);
  EXPECT_EQ(search_state.new_tail_nodes, 2);
  EXPECT_EQ(position_of(conditional), 0);
  EXPECT_EQ(node_at(search_state, conditional).count, 2);
  EXPECT_EQ(node_at(search_state, conditional).continued, 2);
  EXPECT_EQ(node_rows(conditional), (std::vector<int32_t>{0, 1}));
  const NodeRef tail1 = node_at(search_state, conditional).first_child;
  ASSERT_NE(tail1, kNoNode);
  const NodeRef tail2 = node_at(search_state, tail1).first_child;
  ASSERT_NE(tail2, kNoNode);
  EXPECT_EQ(position_of(tail1), 1);
  EXPECT_EQ(position_of(tail2), 2);
  EXPECT_TRUE(node_rows(tail1).empty());
  EXPECT_TRUE(node_rows(tail2).empty());
  EXPECT_EQ(node_at(search_state, tail2).continued, 0);
  EXPECT_EQ(table[0].node_link, conditional);
  EXPECT_EQ(table[1].node_link, tail1);
  EXPECT_EQ(table[2].node_link, tail2);
  EXPECT_EQ(search_state.live_nodes, 13);
  EXPECT_EQ(search_state.total_nodes, 103);
  EXPECT_EQ(search_state.path_tail_nodes, 6);
  EXPECT_EQ(search_state.total_tail_nodes, 22);
  EXPECT_EQ(search_state.max_path_tail_nodes, 6);
  // The parent's list is left in place; only the ends' links are shared.
  EXPECT_EQ(node_rows(x), (std::vector<int32_t>{0, 1}));
  free_closure(search_state, node_at(search_state, x));
}

TEST_F(BuildConditionalTree, OnlyPrefixPositionsCountTowardTheColumnThreshold) {
  set_up(10, 8, 2);
  search_state.depth = 1;
  search_state.min_column_size = 4;
  // Two nodes of position 5: one below two mapped positions, one below three.
  const NodeRef short_prefix = insert({0, 1, 5, 6, 7, 8}, 2, 1, {0});
  const NodeRef long_prefix = insert({2, 3, 4, 5}, 3, 1, {1});
  give_closure(short_prefix, {6, 7, 8});
  map[0] = 0;
  map[1] = 1;
  map[2] = 2;
  map[3] = 3;
  map[4] = 4;
  map[6] = 5;
  map[7] = 6;
  map[8] = 7;
  build(5);
  EXPECT_EQ(search_state.new_nodes, 3);
  EXPECT_EQ(table[0].node_link, kNoNode);
  EXPECT_EQ(table[5].node_link, kNoNode);
  ASSERT_NE(table[4].node_link, kNoNode);
  EXPECT_EQ(node_rows(table[4].node_link), (std::vector<int32_t>{1}));
  EXPECT_EQ(node_rows(long_prefix), (std::vector<int32_t>{1}));
  free_closure(search_state, node_at(search_state, short_prefix));
}

TEST_F(BuildConditionalTree, NodesWithTheSamePrefixShareAPathAndJoinRowsInNodeLinkOrder) {
  set_up(5, 2, 5);
  // Two nodes of position 3 whose mapped prefixes are both {0, 1}. Ancestors are gathered from
  // the parent upwards, so each gathered prefix needs sorting.
  insert({0, 1, 2, 3}, 3, 2, {0, 1});
  insert({1, 2, 3}, 2, 3, {2, 3, 4});
  map[1] = 0;
  map[2] = 1;
  build(3);
  EXPECT_EQ(search_state.new_nodes, 2);
  const NodeRef first = table[0].node_link;
  ASSERT_NE(first, kNoNode);
  EXPECT_EQ(node_at(search_state, first).node_link, kNoNode);
  const NodeRef last = table[1].node_link;
  ASSERT_NE(last, kNoNode);
  EXPECT_EQ(node_at(search_state, last).node_link, kNoNode);
  EXPECT_EQ(parent_of(last), first);
  EXPECT_EQ(node_at(search_state, last).count, 5);
  EXPECT_EQ(node_at(search_state, first).count, 5);
  EXPECT_EQ(node_at(search_state, last).continued, 0);
  // The node-link list holds the newest parent node first.
  std::vector<int32_t> expected;
  for (NodeRef n = header[3].node_link; n != kNoNode; n = node_at(search_state, n).node_link) {
    const std::vector<int32_t> rows = node_rows(n);
    expected.insert(expected.end(), rows.begin(), rows.end());
  }
  ASSERT_EQ(expected, (std::vector<int32_t>{2, 3, 4, 0, 1}));
  EXPECT_EQ(node_rows(last), expected);
}

TEST_F(BuildConditionalTree, PeakLiveNodesIsRaisedOnlyWhenPassed) {
  struct Case {
    const char* name;
    int32_t live_before;
    bool raised;
  };
  // The build makes 2 nodes; the peak stands at 12.
  const Case cases[] = {{"equal to the peak", 10, false}, {"one above the peak", 11, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up(4, 2, 1);
    const NodeRef x = insert({0, 2, 3}, 1, 1, {0});
    give_closure(x, {3});
    map[0] = 0;
    map[3] = 1;
    search_state.live_nodes = c.live_before;
    search_state.peak_live_nodes = 12;
    search_state.path_tail_nodes = 3;
    search_state.tail_nodes_at_peak = 77;
    search_state.max_path_tail_nodes = 9;
    build(2);
    EXPECT_EQ(search_state.live_nodes, c.live_before + 2);
    EXPECT_EQ(search_state.peak_live_nodes, c.raised ? 13 : 12);
    EXPECT_EQ(search_state.tail_nodes_at_peak, c.raised ? 4 : 77);
    EXPECT_EQ(search_state.max_path_tail_nodes, 9);
    free_closure(search_state, node_at(search_state, x));
    TearDown();
  }
}

// A small table maps and sorts the paths that count_prefixes left through the position masks;
// the tree must be the one the map gives, node for node, in every node-link list.
TEST_F(BuildConditionalTree, MasksGiveTheTreeTheMapGives) {
  std::mt19937 random(11);
  auto below = [&](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
  int32_t grown = 0;
  int32_t tails_grown = 0;
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t positions = 2 + below(90);
    const int32_t i = 1 + below(positions - 1);
    // The new table: some of the earlier parent positions in any order, then some later ones
    // ascending as tail positions, at most a mask's worth.
    std::vector<Candidate> parents;
    std::vector<Candidate> tails;
    for (int32_t p = 0; p < positions; ++p) {
      if (p != i && below(3) != 0)
        (p < i ? parents : tails).push_back({p, p, 0, 1});
    }
    std::shuffle(parents.begin(), parents.end(), random);
    constexpr size_t kTailsAtMost = 16;
    if (parents.size() > kMaskedPositionsAtMost - kTailsAtMost)
      parents.resize(kMaskedPositionsAtMost - kTailsAtMost);
    if (tails.size() > kTailsAtMost)
      tails.resize(kTailsAtMost);
    parents.insert(parents.end(), tails.begin(), tails.end());
    const auto f = static_cast<int32_t>(parents.size());
    const int32_t paths = 1 + below(40);
    set_up(positions, f, paths);
    expect_only_pools_held = false;  // the parent tree may open node pages of its own
    for (int32_t r = 0; r < paths; ++r) {
      std::vector<int32_t> items;
      for (int32_t p = 0; p < positions; ++p) {
        if (p == i ? below(5) != 0 : below(3) == 0)
          items.push_back(p);
      }
      if (items.empty())
        items.push_back(i);
      insert(items, below(static_cast<int32_t>(items.size())), 1 + below(3), {r});
    }
    // Closure lists on some nodes of position i: later positions, ascending, some of them tail
    // positions of the new table and some not.
    std::vector<NodeRef> with_lists;
    for (NodeRef n = header[static_cast<size_t>(i)].node_link; n != kNoNode;
         n = node_at(search_state, n).node_link) {
      std::vector<int32_t> later;
      for (int32_t p = i + 1; p < positions; ++p) {
        if (below(2) == 0)
          later.push_back(p);
      }
      if (!later.empty() && below(2) == 0) {
        give_closure(n, later);
        with_lists.push_back(n);
      }
    }
    for (int32_t h = 0; h < f; ++h)
      map[static_cast<size_t>(parents[static_cast<size_t>(h)].position)] = h;
    // A build through the masks reads nothing of the map, for the prefix nor for the closure
    // items: it gets one that maps nothing, and must still grow the tree the map gives.
    const std::vector<int32_t> unmapped(map.size(), -1);
    auto built = [&](const Candidate* named) {
      std::vector<int32_t> counts(static_cast<size_t>(positions), 0);
      count_prefixes(search_state, header.data(), i, counts.data());
      const PoolMark mark = mark_pools(search_state);
      for (HeaderEntry& e : table) e = HeaderEntry{0, 0, kNoNode, kNoRow, kNoRow, 0, 1, 1};
      build_conditional_tree(search_state, header[static_cast<size_t>(i)].node_link, table.data(),
                             named != nullptr ? unmapped.data() : map.data(), named, f);
      std::string shape = std::to_string(search_state.new_nodes) + " " +
                          std::to_string(search_state.new_tail_nodes) + "\n";
      for (int32_t h = 0; h < f; ++h) {
        const HeaderEntry& entry = table[static_cast<size_t>(h)];
        shape += std::to_string(h) + ":";
        for (int32_t r : entry_rows(entry)) shape += " r" + std::to_string(r);
        for (NodeRef n = entry.node_link; n != kNoNode; n = node_at(search_state, n).node_link) {
          shape += " [";
          for (NodeRef a = n; a != kNoNode; a = parent_of(a))
            shape += std::to_string(position_of(a)) + " ";
          shape += std::to_string(node_at(search_state, n).count) + " " +
                   std::to_string(node_at(search_state, n).continued);
          for (int32_t r : node_rows(n)) shape += " r" + std::to_string(r);
          shape += "]";
        }
        shape += "\n";
      }
      search_state.live_nodes = 0;
      search_state.path_tail_nodes = 0;
      restore_pools(search_state, mark);
      return shape;
    };
    const std::string by_map = built(nullptr);
    const std::string by_masks = built(parents.data());
    EXPECT_EQ(by_masks, by_map);
    // The shape starts with the new nodes and the new tail nodes.
    tails_grown += by_map.compare(by_map.find(' ') + 1, 2, "0\n") != 0 ? 1 : 0;
    for (NodeRef n : with_lists) free_closure(search_state, node_at(search_state, n));
    grown += by_map.rfind("0 ", 0) != 0 ? 1 : 0;
    for (int32_t p = 0; p < positions; ++p) {
      EXPECT_EQ(search_state.position_masks[p], 0u);
    }
    TearDown();
  }
  EXPECT_GT(grown, 100);
  EXPECT_GT(tails_grown, 50);
}

using HandUpRows = ConditionalTreeTest;

TEST_F(HandUpRows, AParentWithAnEmptyListTakesTheChildsHeadAndTail) {
  set_up(3, 1, 3);
  const NodeRef child = insert({0, 2}, 1, 3, {2, 0, 1});
  const NodeRef top = parent_of(child);
  hand_up_rows(search_state, header[2].node_link, kNoNode);
  EXPECT_EQ(rows_at(search_state, top).rows_head, rows_at(search_state, child).rows_head);
  EXPECT_EQ(rows_at(search_state, top).rows_tail, rows_at(search_state, child).rows_tail);
  EXPECT_EQ(node_rows(top), (std::vector<int32_t>{2, 0, 1}));
}

TEST_F(HandUpRows, OwnRowsComeFirstThenTheChildrenInTheOrderTheyAreHandedUp) {
  set_up(6, 1, 5);
  const NodeRef middle = insert({1, 2}, 1, 1, {1});
  insert({1, 2, 3}, 2, 2, {2, 3});
  insert({1, 2, 5}, 2, 1, {4});
  // Positions are handed up from the last one downwards.
  hand_up_rows(search_state, header[5].node_link, kNoNode);
  hand_up_rows(search_state, header[3].node_link, kNoNode);
  EXPECT_EQ(node_rows(middle), (std::vector<int32_t>{1, 4, 2, 3}));
}

TEST_F(HandUpRows, ATopLevelNodeFreesItsClosureListAndKeepsItsRows) {
  for (uint8_t output : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(output ? "with an output file" : "without an output file");
    set_up(4, 1, 3);
    search_state.output_enabled = output;
    const NodeRef top = insert({1, 3}, 0, 2, {0, 1});
    const NodeRef below = insert({0, 1, 3}, 1, 1, {2});
    give_closure(top, {3});
    const double held = search_state.ledger.current_bytes();
    hand_up_rows(search_state, header[1].node_link, top);
    EXPECT_EQ(node_at(search_state, top).closure, nullptr);
    EXPECT_EQ(search_state.closure_bytes, 0);
    EXPECT_EQ(search_state.ledger.current_bytes(), held - 8);
    EXPECT_EQ(node_rows(top), (std::vector<int32_t>{0, 1}));
    if (output) {
      EXPECT_EQ(node_rows(parent_of(below)), (std::vector<int32_t>{2}));
    }
    TearDown();
  }
}

}  // namespace
