#include "miner/fptree/insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "miner/fptree/pools.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// A header table of `positions` empty entries over pools set up for as many frequent items, with
// one row link per row. A tree may take pages beyond the first, so the ledger is not checked
// against the pools alone at the end.
class TreeTest : public TreeFixture {
 protected:
  TreeTest() { expect_only_pools_held = false; }
  void set_up(int32_t positions, int32_t rows) { set_up_tree(positions, rows, positions); }

  // Inserts one row with weight 1, its row list attached to the last position.
  void insert_row(const std::vector<int32_t>& positions, int32_t row) {
    links[static_cast<size_t>(row)] = {row, kNoRow};
    insert_path(search_state, tree, header.data(), positions.data(),
                static_cast<int32_t>(positions.size()), static_cast<int32_t>(positions.size()) - 1,
                1, row, row);
  }

  // The only node of a position (fails when there is not exactly one).
  NodeRef only_node(int32_t position) {
    const NodeRef ref = header[static_cast<size_t>(position)].node_link;
    EXPECT_NE(ref, kNoNode) << position;
    if (ref != kNoNode) {
      EXPECT_EQ(node_at(search_state, ref).node_link, kNoNode) << position;
    }
    return ref;
  }
};

using SortPositions = TreeTest;

// Every bit of position_bits is zero, as the next sort needs it.
void expect_bits_clear(int32_t positions) {
  for (int32_t w = 0; w <= positions / 64; ++w) ASSERT_EQ(search_state.position_bits[w], 0u) << w;
}

TEST_F(SortPositions, ListsAcrossWordBoundariesSortAscendingAndClearTheBits) {
  struct Case {
    const char* name;
    int32_t positions;
    std::vector<int32_t> list;
  };
  std::vector<int32_t> spread;
  for (int32_t k = 0; k < 20; ++k) spread.push_back((k * 37 + 11) % 1300);
  const Case cases[] = {{"one element", 5, {3}},
                        {"two in one word", 5, {4, 0}},
                        {"the ends of one word", 64, {63, 0, 31}},
                        {"either side of a word boundary", 130, {64, 63, 128, 127, 129, 0}},
                        {"far apart", 1300, {1299, 1}},
                        {"many words", 1300, spread}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up(c.positions, 1);
    std::vector<int32_t> list = c.list;
    std::vector<int32_t> expected = c.list;
    std::sort(expected.begin(), expected.end());
    sort_positions(search_state, list.data(), static_cast<int32_t>(list.size()));
    EXPECT_EQ(list, expected);
    expect_bits_clear(c.positions);
    TearDown();
  }
}

TEST_F(SortPositions, RandomListsSortAscendingAndLeaveEveryBitCleared) {
  std::mt19937 random(20240611);
  const int32_t header_lengths[] = {2, 3, 64, 128, 130, 129, 1000};
  for (int32_t length : header_lengths) {
    set_up(length, 1);
    for (int32_t trial = 0; trial < 50; ++trial) {
      std::vector<int32_t> all(static_cast<size_t>(length));
      for (int32_t p = 0; p < length; ++p) all[static_cast<size_t>(p)] = p;
      std::shuffle(all.begin(), all.end(), random);
      const int32_t n = 2 + static_cast<int32_t>(random() % static_cast<uint32_t>(length - 1));
      std::vector<int32_t> list(all.begin(), all.begin() + n);
      std::vector<int32_t> expected = list;
      std::sort(expected.begin(), expected.end());
      SCOPED_TRACE("header " + std::to_string(length) + " list " + std::to_string(n));
      sort_positions(search_state, list.data(), n);
      EXPECT_EQ(list, expected);
      expect_bits_clear(length);
    }
    TearDown();
  }
}

TEST_F(SortPositions, MappedListsDropUnmappedPositionsAndComeOutAscending) {
  struct Case {
    const char* name;
    std::vector<int32_t> list;
    std::vector<int32_t> expected;
  };
  // Parent position p maps to 199 - p for even p, to -1 for odd p.
  const Case cases[] = {
      {"nothing mapped", {9, 7, 1}, {}},
      {"one mapped", {9, 8, 1}, {191}},
      {"descending in, ascending out", {150, 120, 64, 10, 0}, {49, 79, 135, 189, 199}},
      {"unmapped between mapped", {5, 4, 3, 2, 1, 0}, {195, 197, 199}},
      {"an empty list", {}, {}}};
  set_up(200, 1);
  std::vector<int32_t> map(200);
  for (int32_t p = 0; p < 200; ++p) map[static_cast<size_t>(p)] = p % 2 == 0 ? 199 - p : -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> out(c.list.size() + 1, -7);
    const int32_t n = map_positions(search_state, c.list.data(),
                                    static_cast<int32_t>(c.list.size()), map.data(), out.data());
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, c.expected);
    expect_bits_clear(200);
  }
}

using InsertPath = TreeTest;

TEST_F(InsertPath, TwoEqualRowsShareOnePathWithBothRowsAtTheLastNode) {
  set_up(6, 2);
  insert_row({0, 2, 5}, 0);
  insert_row({0, 2, 5}, 1);
  const NodeRef n0 = only_node(0);
  const NodeRef n2 = only_node(2);
  const NodeRef n5 = only_node(5);
  EXPECT_EQ(tree, n0);
  EXPECT_EQ(parent_of(n0), kNoNode);
  EXPECT_EQ(parent_of(n2), n0);
  EXPECT_EQ(parent_of(n5), n2);
  EXPECT_EQ(node_at(search_state, n0).first_child, n2);
  EXPECT_EQ(node_at(search_state, n2).first_child, n5);
  EXPECT_EQ(node_at(search_state, n5).first_child, kNoNode);
  for (NodeRef n : {n0, n2, n5}) EXPECT_EQ(node_at(search_state, n).count, 2);
  EXPECT_EQ(node_at(search_state, n0).continued, 2);
  EXPECT_EQ(node_at(search_state, n2).continued, 2);
  EXPECT_EQ(node_at(search_state, n5).continued, 0);
  EXPECT_EQ(node_rows(n5), (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(node_rows(n0).empty());
  EXPECT_TRUE(node_rows(n2).empty());
  EXPECT_EQ(search_state.new_nodes, 3);
  EXPECT_EQ(search_state.new_tail_nodes, 0);
}

TEST_F(InsertPath, AShorterRowEndsAtItsOwnNodeWithItsOwnRows) {
  set_up(6, 2);
  insert_row({0, 2, 5}, 0);
  insert_row({0, 2}, 1);
  const NodeRef n2 = only_node(2);
  const NodeRef n5 = only_node(5);
  EXPECT_EQ(node_at(search_state, n2).count, 2);
  EXPECT_EQ(node_at(search_state, n2).continued, 1);
  EXPECT_EQ(node_rows(n2), (std::vector<int32_t>{1}));
  EXPECT_EQ(node_at(search_state, n5).count, 1);
  EXPECT_EQ(node_rows(n5), (std::vector<int32_t>{0}));
  EXPECT_EQ(node_at(search_state, only_node(0)).continued, 2);
}

TEST_F(InsertPath, ANewSmallerTopLevelNodeBecomesTheTreesFirst) {
  set_up(9, 4);
  insert_row({5, 8}, 0);
  const NodeRef n5 = only_node(5);
  insert_row({3, 7}, 1);
  const NodeRef n3 = only_node(3);
  EXPECT_EQ(tree, n3);
  EXPECT_EQ(node_at(search_state, n3).next_sibling, n5);
  EXPECT_EQ(parent_of(n3), kNoNode);
  // Siblings stay ascending: one between and one after the existing nodes.
  insert_row({4, 8}, 2);
  insert_row({6, 7}, 3);
  std::vector<int32_t> top;
  for (NodeRef n = tree; n != kNoNode; n = node_at(search_state, n).next_sibling)
    top.push_back(position_of(n));
  EXPECT_EQ(top, (std::vector<int32_t>{3, 4, 5, 6}));
  // The node-link lists hold the newest node first.
  const NodeRef newest8 = header[8].node_link;
  EXPECT_EQ(position_of(parent_of(newest8)), 4);
  const NodeRef older8 = node_at(search_state, newest8).node_link;
  EXPECT_EQ(position_of(parent_of(older8)), 5);
  EXPECT_EQ(node_at(search_state, older8).node_link, kNoNode);
}

TEST_F(InsertPath, ElementsAfterTheRowIndexAreTailNodesWithoutRows) {
  set_up(8, 2);
  links[0] = {0, kNoRow};
  const int32_t positions[] = {1, 4, 6};
  insert_path(search_state, tree, header.data(), positions, 3, 0, 3, 0, 0);
  EXPECT_EQ(search_state.new_nodes, 3);
  EXPECT_EQ(search_state.new_tail_nodes, 2);
  const NodeRef n1 = only_node(1);
  EXPECT_EQ(node_rows(n1), (std::vector<int32_t>{0}));
  EXPECT_TRUE(node_rows(only_node(4)).empty());
  EXPECT_TRUE(node_rows(only_node(6)).empty());
  EXPECT_EQ(node_at(search_state, n1).count, 3);
  EXPECT_EQ(node_at(search_state, n1).continued, 3);
  EXPECT_EQ(node_at(search_state, only_node(6)).continued, 0);
  // The same path again with the rows on the middle element: weights add, nothing is created,
  // and the rows join the middle node's list.
  links[1] = {1, kNoRow};
  insert_path(search_state, tree, header.data(), positions, 3, 1, 2, 1, 1);
  EXPECT_EQ(search_state.new_nodes, 3);
  EXPECT_EQ(search_state.new_tail_nodes, 2);
  EXPECT_EQ(node_at(search_state, n1).count, 5);
  EXPECT_EQ(node_at(search_state, only_node(6)).count, 5);
  EXPECT_EQ(node_rows(only_node(4)), (std::vector<int32_t>{1}));
}

using BuildInitialTree = TreeTest;

using GrowPath = TreeTest;

// grow_indexed_path finds a path's second and third nodes through an index of the tree's first
// levels. Both builders make the same nodes in the same order, so the two trees must match record
// for record: counts, links in every direction, rows and the header's lists. Positions reach past
// the index, which then falls back to the walk; in the second case the paths' first two positions
// spread so widely that more second-level nodes are made than have their children indexed. A
// second tree grows in the same pools after the first is linked, so that an entry left behind in
// the index would send its paths astray.
TEST_F(GrowPath, MakesTheTreeThatInsertingEachPathMakes) {
  constexpr int32_t kPositions = 300;
  struct Case {
    int32_t rows;
    bool spread;  // first positions drawn evenly
  };
  for (const Case c : {Case{600, false}, Case{30000, true}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows");
    std::mt19937 random(20261223);
    auto draw = [&](int32_t k) {
      // Mostly small positions, so that paths share their first three; now and then a large one.
      if (random() % 5 == 0 || (c.spread && k < 2))
        return static_cast<int32_t>(random() % kPositions);
      return static_cast<int32_t>((random() % 4) * (random() % 5));
    };
    std::vector<std::vector<int32_t>> paths[2];
    for (auto& trees_paths : paths) {
      for (int32_t r = 0; r < c.rows; ++r) {
        std::vector<int32_t> p;
        const auto length = 1 + static_cast<int32_t>(random() % 6);
        for (int32_t k = 0; k < length; ++k) {
          const int32_t q = draw(k);
          if (std::find(p.begin(), p.end(), q) == p.end())
            p.push_back(q);
        }
        std::sort(p.begin(), p.end());
        trees_paths.push_back(p);
      }
    }
    struct Built {
      std::vector<NodeUp> ups;
      std::vector<FPNode> nodes;
      std::vector<NodeRows> rows;
      std::vector<NodeRef> lists;
      std::vector<NodeRef> tops;
      int32_t most_numbered = 0;
    };
    auto build = [&](bool indexed) {
      set_up(kPositions, 2 * c.rows);
      Built built;
      std::mt19937 draws(7);
      for (int t = 0; t < 2; ++t) {
        tree = kNoNode;
        for (int32_t r = 0; r < c.rows; ++r) {
          const std::vector<int32_t>& p = paths[t][static_cast<size_t>(r)];
          const auto n = static_cast<int32_t>(p.size());
          const auto row_index = static_cast<int32_t>(draws() % static_cast<uint32_t>(n));
          const auto weight = 1 + static_cast<int32_t>(draws() % 3);
          const RowRef row = t * c.rows + r;
          links[static_cast<size_t>(row)] = {row, kNoRow};
          if (indexed) {
            grow_indexed_path(search_state, header.data(), p.data(), n, row_index, weight, row,
                              row);
          } else {
            insert_path(search_state, tree, header.data(), p.data(), n, row_index, weight, row,
                        row);
          }
        }
        if (indexed) {
          const LevelIndex& index = search_state.levels;
          built.most_numbered = std::max(built.most_numbered, index.second_count);
          tree = link_top_level(search_state);
          const auto stride = static_cast<size_t>(index.stride);
          const size_t third = static_cast<size_t>(index.third_rows) * stride;
          EXPECT_EQ(std::count(index.second, index.second + stride * stride, 0u),
                    static_cast<std::ptrdiff_t>(stride * stride));
          EXPECT_EQ(std::count(index.third, index.third + third, 0u),
                    static_cast<std::ptrdiff_t>(third));
          EXPECT_EQ(index.second_count, 0);
          EXPECT_EQ(index.third_count, 0);
        }
        built.tops.push_back(tree);
        for (const HeaderEntry& entry : header) built.lists.push_back(entry.node_link);
      }
      for (NodeRef n = 0; n < next_node_ref(search_state); ++n) {
        built.ups.push_back(node_up(search_state, n));
        built.nodes.push_back(node_at(search_state, n));
        built.rows.push_back(rows_at(search_state, n));
      }
      TearDown();
      return built;
    };
    const Built walked = build(false);
    const Built indexed = build(true);
    if (c.spread) {
      EXPECT_GT(indexed.most_numbered, LevelIndex::kThirdEntries / LevelIndex::kMostPositions);
    }
    ASSERT_EQ(walked.nodes.size(), indexed.nodes.size());
    EXPECT_GT(walked.nodes.size(), 1000u);
    EXPECT_EQ(walked.tops, indexed.tops);
    EXPECT_EQ(walked.lists, indexed.lists);
    for (size_t k = 0; k < walked.nodes.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "node " << k);
      const FPNode& a = walked.nodes[k];
      const FPNode& b = indexed.nodes[k];
      EXPECT_EQ(walked.ups[k].parent, indexed.ups[k].parent);
      EXPECT_EQ(walked.ups[k].position, indexed.ups[k].position);
      EXPECT_EQ(a.count, b.count);
      EXPECT_EQ(a.continued, b.continued);
      EXPECT_EQ(a.first_child, b.first_child);
      EXPECT_EQ(a.next_sibling, b.next_sibling);
      EXPECT_EQ(a.node_link, b.node_link);
      EXPECT_EQ(a.sibling_position, b.sibling_position);
      EXPECT_EQ(walked.rows[k].rows_head, indexed.rows[k].rows_head);
      EXPECT_EQ(walked.rows[k].rows_tail, indexed.rows[k].rows_tail);
    }
  }
}

TEST_F(BuildInitialTree, FifteenHundredNodesTakeTwoPagesWithoutAMessage) {
  set_up(1500, 1);
  std::vector<int32_t> items(1500);
  for (int32_t k = 0; k < 1500; ++k) items[static_cast<size_t>(k)] = k;
  std::vector<int32_t> header_position(1500);
  // Positions run against item ids, so the path must be sorted before it is inserted.
  for (int32_t k = 0; k < 1500; ++k) header_position[static_cast<size_t>(k)] = 1499 - k;
  Transactions t = make_transactions({items});
  testing::internal::CaptureStdout();
  tree = build_initial_tree(search_state, header.data(), t, 1, header_position.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(search_state.page_count, 2);
  EXPECT_EQ(search_state.used_in_page, 476);
  EXPECT_EQ(search_state.new_nodes, 1500);
  EXPECT_EQ(search_state.live_nodes, 1500);
  EXPECT_EQ(search_state.peak_live_nodes, 1500);
  EXPECT_EQ(search_state.total_nodes, 1500);
  EXPECT_EQ(search_state.ledger.current_bytes(), pool_bytes + 40964);
  EXPECT_EQ(position_of(tree), 0);
  int32_t length = 0;
  for (NodeRef n = tree; n != kNoNode; n = node_at(search_state, n).first_child) {
    EXPECT_EQ(position_of(n), length);
    ++length;
  }
  EXPECT_EQ(length, 1500);
  EXPECT_EQ(node_rows(only_node(1499)), (std::vector<int32_t>{0}));
}

TEST_F(BuildInitialTree, RowsWithOneFrequentItemJoinTheHeaderEntrysList) {
  set_up(3, 6);
  // Items 0..4; items 1 and 3 are not frequent (no position).
  const std::vector<int32_t> header_position = {2, -1, 0, -1, 1};
  Transactions t = make_transactions({{0, 1}, {1, 2}, {0, 3}, {3}, {0, 2, 4}, {0}});
  search_state.min_column_size = 1;
  testing::internal::CaptureStdout();
  tree = build_initial_tree(search_state, header.data(), t, 6, header_position.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Rows 0, 2 and 5 hold only item 0 (position 2) among the frequent ones; row 1 only item 2.
  EXPECT_EQ(rows_of(header[2].rows_head, header[2].rows_tail), (std::vector<int32_t>{0, 2, 5}));
  EXPECT_EQ(rows_of(header[0].rows_head, header[0].rows_tail), (std::vector<int32_t>{1}));
  EXPECT_EQ(header[1].rows_head, kNoRow);
  // Only row 4 makes nodes: positions 0, 1, 2 with the row at position 2.
  EXPECT_EQ(search_state.new_nodes, 3);
  EXPECT_EQ(node_rows(only_node(2)), (std::vector<int32_t>{4}));
  EXPECT_EQ(node_at(search_state, only_node(0)).count, 1);
}

TEST_F(BuildInitialTree, RowsWithTooFewItemsOrTooFewFrequentItemsAreLeftOut) {
  set_up(4, 4);
  const std::vector<int32_t> header_position = {0, 1, 2, 3, -1, -1};
  // One item already on the stack: a row needs 3 items and 2 frequent ones.
  search_state.min_column_size = 3;
  search_state.depth = 1;
  Transactions t = make_transactions({{0, 1}, {0, 4, 5}, {0, 1, 4}, {1, 2, 3}});
  testing::internal::CaptureStdout();
  tree = build_initial_tree(search_state, header.data(), t, 4, header_position.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Row 0 has too few items, row 1 too few frequent ones; rows 2 and 3 make paths {0, 1} and
  // {1, 2, 3}.
  const NodeRef n0 = only_node(0);
  EXPECT_EQ(node_at(search_state, n0).count, 1);
  EXPECT_EQ(node_rows(node_at(search_state, n0).first_child), (std::vector<int32_t>{2}));
  EXPECT_EQ(node_rows(only_node(3)), (std::vector<int32_t>{3}));
  for (const HeaderEntry& e : header) EXPECT_EQ(e.rows_head, kNoRow);
  EXPECT_EQ(search_state.new_nodes, 5);
}

TEST_F(BuildInitialTree, RowListsStartInAscendingRowOrder) {
  set_up(3, 5);
  const std::vector<int32_t> header_position = {0, 1, 2};
  Transactions t = make_transactions({{0, 2}, {1, 2}, {0, 2}, {0, 1, 2}, {0, 2}});
  testing::internal::CaptureStdout();
  tree = build_initial_tree(search_state, header.data(), t, 5, header_position.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The node of position 2 right below position 0 holds rows 0, 2 and 4, in that order.
  NodeRef below0 = kNoNode;
  for (NodeRef n = header[2].node_link; n != kNoNode; n = node_at(search_state, n).node_link) {
    if (parent_of(n) == tree)
      below0 = n;
  }
  ASSERT_NE(below0, kNoNode);
  EXPECT_EQ(node_at(search_state, below0).count, 3);
  EXPECT_EQ(node_rows(below0), (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(node_at(search_state, tree).count, 4);
  EXPECT_EQ(node_at(search_state, tree).continued, 4);
}

TEST_F(BuildInitialTree, TopLevelNodesMadeOutOfOrderAreLinkedAscendingAndTheIndexIsCleared) {
  set_up(5, 6);
  const std::vector<int32_t> header_position = {0, 1, 2, 3, 4};
  // First positions arrive as 3, 0, 4, 0, 1, 3 (a row with one item, 4, makes no node).
  Transactions t = make_transactions({{3, 4}, {0, 2}, {4}, {0, 1}, {1, 2, 3}, {3, 4}});
  search_state.min_column_size = 1;
  testing::internal::CaptureStdout();
  tree = build_initial_tree(search_state, header.data(), t, 6, header_position.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::vector<int32_t> top;
  std::vector<int32_t> counts;
  for (NodeRef n = tree; n != kNoNode; n = node_at(search_state, n).next_sibling) {
    top.push_back(position_of(n));
    counts.push_back(node_at(search_state, n).count);
    EXPECT_EQ(parent_of(n), kNoNode);
  }
  EXPECT_EQ(top, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(counts, (std::vector<int32_t>{2, 1, 2}));
  // Below 0 the children stand ascending too: 1 (row 3), then 2 (row 1).
  const NodeRef first_below0 = node_at(search_state, tree).first_child;
  EXPECT_EQ(position_of(first_below0), 1);
  EXPECT_EQ(position_of(node_at(search_state, first_below0).next_sibling), 2);
  for (int32_t p = 0; p < 5; ++p) EXPECT_EQ(search_state.top_level[p], kNoNode) << p;

  // A second tree over the same pools starts from an empty index.
  Transactions again = make_transactions({{2, 3}});
  tree = build_initial_tree(search_state, header.data(), again, 1, header_position.data());
  EXPECT_EQ(position_of(tree), 2);
  EXPECT_EQ(node_at(search_state, tree).next_sibling, kNoNode);
  EXPECT_EQ(node_at(search_state, tree).count, 1);
}

TEST_F(BuildInitialTree, TreesListsAndRowsAreThoseOfGrowingTheRowsInOrder) {
  std::mt19937 random(20261222);
  struct Case {
    int32_t items;
    int32_t rows;
    int32_t min_column_size;
    int32_t depth;
    int32_t longest = 7;   // items a row draws at most
    bool shuffled = true;  // positions in no order of the item ids
  };
  // The last case has rows longer than the leading positions the build orders them by, many of
  // them alike over those: the positions follow the item ids, so the common items come first.
  const Case cases[] = {{6, 1, 2, 0},     {6, 40, 2, 0},   {12, 300, 2, 0},
                        {12, 300, 1, 0},  {40, 500, 3, 1}, {150, 400, 2, 0},
                        {150, 900, 4, 0}, {3, 200, 2, 0},  {300, 3000, 2, 0, 24, false}};
  int32_t laid_out = 0;  // trees large enough for their lists to be laid out as arrays
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.items << " items, " << c.rows << " rows");
    // About one item in six is not frequent.
    std::vector<int32_t> header_position(static_cast<size_t>(c.items), -1);
    int32_t positions = 0;
    for (int32_t& p : header_position) {
      if (random() % 6 != 0)
        p = positions++;
    }
    if (c.shuffled)
      std::shuffle(header_position.begin(), header_position.end(), random);
    // Items drawn with a strong skew, so that many rows share their first positions, and whole
    // rows repeated, so that some paths end in the same node.
    std::vector<std::vector<int32_t>> table;
    for (int32_t r = 0; r < c.rows; ++r) {
      if (r > 0 && random() % 4 == 0) {
        table.push_back(table[random() % table.size()]);
        continue;
      }
      std::vector<int32_t> row;
      const auto length = static_cast<int32_t>(random() % static_cast<uint32_t>(c.longest + 1));
      for (int32_t k = 0; k < length; ++k) {
        const uint32_t drawn =
            static_cast<uint32_t>((random() % 4) * (random() % 4) + random() % 3 +
                                  (random() % 5 == 0 ? random() % 200 : 0));
        const auto item = static_cast<int32_t>(std::min(static_cast<uint32_t>(c.items) - 1, drawn));
        if (std::find(row.begin(), row.end(), item) == row.end())
          row.push_back(item);
      }
      table.push_back(row);
    }
    auto set_up_case = [&] {
      set_up(std::max(positions, 1), c.rows);
      search_state.min_column_size = c.min_column_size;
      search_state.depth = c.depth;
    };
    // A built tree as the search reads it, by what its nodes are rather than where the pool put
    // them: per position its header rows, then its node-link list in order, each node as the
    // positions from the top down to it, its counts and its rows; then the top level.
    auto describe = [&] {
      std::string text;
      auto add = [&](const std::string& piece) {
        text += piece;
        text += ' ';
      };
      for (int32_t p = 0; p < positions; ++p) {
        const HeaderEntry& entry = header[static_cast<size_t>(p)];
        add("\nposition");
        add(std::to_string(p));
        add(::testing::PrintToString(entry_rows(entry)));
        for (NodeRef n = entry.node_link; n != kNoNode; n = node_at(search_state, n).node_link) {
          std::vector<int32_t> from_top;
          for (NodeRef a = n; a != kNoNode; a = parent_of(a)) {
            from_top.insert(from_top.begin(), position_of(a));
          }
          add("\n ");
          add(::testing::PrintToString(from_top));
          add(std::to_string(node_at(search_state, n).count));
          add(std::to_string(node_at(search_state, n).continued));
          add(::testing::PrintToString(node_rows(n)));
        }
      }
      add("\ntop");
      for (NodeRef n = tree; n != kNoNode; n = node_at(search_state, n).next_sibling) {
        add(std::to_string(position_of(n)));
      }
      return text;
    };

    set_up_case();
    Transactions t = make_transactions(table);
    testing::internal::CaptureStdout();
    tree = build_initial_tree(search_state, header.data(), t, c.rows, header_position.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const int32_t built_nodes = search_state.new_nodes;
    const std::string built = describe();
    // A large tree's every list is also an array of its nodes in list order.
    const bool arrays = built_nodes >= static_cast<int32_t>(kNodesForListArrays);
    laid_out += arrays ? 1 : 0;
    for (int32_t p = 0; p < positions; ++p) {
      const HeaderEntry& entry = header[static_cast<size_t>(p)];
      if (!arrays) {
        EXPECT_EQ(entry.list_size, 0u);
        continue;
      }
      EXPECT_EQ(list_array(entry), linked_list(entry)) << "position " << p;
    }
    TearDown();

    // The reference grows every row's path in row order, each new node pushed onto its list.
    set_up_case();
    for (int32_t r = 0; r < c.rows; ++r) {
      const std::vector<int32_t>& row = table[static_cast<size_t>(r)];
      if (static_cast<int32_t>(row.size()) < c.min_column_size)
        continue;
      std::vector<int32_t> positions_of_row;
      for (int32_t item : row) {
        if (header_position[static_cast<size_t>(item)] >= 0)
          positions_of_row.push_back(header_position[static_cast<size_t>(item)]);
      }
      std::sort(positions_of_row.begin(), positions_of_row.end());
      const auto j = static_cast<int32_t>(positions_of_row.size());
      if (j < c.min_column_size - c.depth || j == 0)
        continue;
      links[static_cast<size_t>(r)] = {r, kNoRow};
      if (j == 1) {
        HeaderEntry& entry = header[static_cast<size_t>(positions_of_row[0])];
        append_rows(search_state.row_links, entry.rows_head, entry.rows_tail, r, r);
      } else {
        grow_path(search_state, header.data(), positions_of_row.data(), j, j - 1, 1, r, r);
      }
    }
    tree = link_top_level(search_state);
    EXPECT_EQ(built_nodes, search_state.new_nodes);
    EXPECT_EQ(built, describe());
    TearDown();
  }
  EXPECT_GT(laid_out, 0);
}

TEST_F(BuildInitialTree, NodesNotTakenFromAFreshPoolAreReported) {
  set_up(3, 1);
  allocate_node(search_state);  // a node the tree did not create
  const std::vector<int32_t> header_position = {0, 1, 2};
  Transactions t = make_transactions({{0, 1, 2}});
  testing::internal::CaptureStdout();
  build_initial_tree(search_state, header.data(), t, 1, header_position.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: inconsistent number of fp-nodes in the initial fp-tree\n");
  EXPECT_EQ(search_state.new_nodes, 3);
}

}  // namespace
