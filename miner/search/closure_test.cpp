#include "miner/search/closure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "miner/fptree/conditional.h"
#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// One tree over `end` header positions, of which the first own_count are own positions and the
// rest tail positions, with the per-position arrays the closure computation works in.
class ClosureTest : public TreeFixture {
 protected:
  void set_up(int32_t own, int32_t end_positions, int32_t rows) {
    own_count = own;
    end = end_positions;
    set_up_tree(end, rows, 0);
    subtree.assign(static_cast<size_t>(end), 0);
    cooccur.assign(static_cast<size_t>(end), -7);
    touched.assign(static_cast<size_t>(end), -1);
    search_state.subtree_count = subtree.data();
    search_state.cooccur_count = cooccur.data();
    search_state.touched_positions = touched.data();
    next_row = 0;
    tops.assign(static_cast<size_t>(end), kNoNode);
  }

  // Inserts one path of the given weight; its row sits on element row_index (default: the last
  // own position of the path). Returns the node of element `wanted` (default: row_index).
  NodeRef insert(const std::vector<int32_t>& positions, int32_t weight = 1, int32_t row_index = -1,
                 int32_t wanted = -1) {
    if (row_index < 0) {
      row_index = 0;
      for (size_t k = 0; k < positions.size(); ++k) {
        if (positions[k] < own_count)
          row_index = static_cast<int32_t>(k);
      }
    }
    if (wanted < 0)
      wanted = row_index;
    const int32_t row = next_row++;
    links[static_cast<size_t>(row)] = {row, kNoRow};
    insert_path(search_state, tree, header.data(), positions.data(),
                static_cast<int32_t>(positions.size()), row_index, weight, row, row);
    return node_on_path(tree, positions, static_cast<size_t>(wanted));
  }

  static std::vector<int32_t> list_of(NodeRef ref) {
    std::vector<int32_t> list;
    const int32_t* closure = node_at(search_state, ref).closure;
    if (closure == nullptr)
      return list;
    for (int32_t e = 1; e <= closure[0]; ++e) list.push_back(closure[e]);
    return list;
  }

  // Keeps what compute_closures returns for hand_up, as the search does.
  NodeRef compute(int32_t i) {
    if (tops.size() <= static_cast<size_t>(i))
      tops.resize(static_cast<size_t>(i) + 1, kNoNode);
    tops[static_cast<size_t>(i)] = compute_closures(search_state, header.data(), i, own_count, end);
    return tops[static_cast<size_t>(i)];
  }
  void hand_up(int32_t i) {
    const NodeRef top =
        static_cast<size_t>(i) < tops.size() ? tops[static_cast<size_t>(i)] : kNoNode;
    hand_up_rows(search_state, header[static_cast<size_t>(i)].node_link, top);
  }

  std::vector<NodeRef> tops;

  std::vector<int32_t> subtree;
  std::vector<int32_t> cooccur;
  std::vector<int32_t> touched;
  int32_t own_count = 0;
  int32_t end = 0;
  int32_t next_row = 0;
};

using CountPrefixes = ClosureTest;

// What count_prefixes leaves for the passes after it: the counts, the list it kept and each
// node's ancestor positions as its lane recorded them (in as many lanes as the walk used).
struct PrefixWalk {
  std::vector<int32_t> counts;
  std::vector<NodeRef> listed;
  std::vector<std::vector<int32_t>> paths;
  bool operator==(const PrefixWalk&) const = default;
};

PrefixWalk walk_prefixes(const std::vector<HeaderEntry>& header, int32_t i, int32_t end) {
  PrefixWalk walk;
  walk.counts.assign(static_cast<size_t>(end), 0);
  count_prefixes(search_state, header.data(), i, walk.counts.data());
  const SearchState& s = search_state;
  walk.listed.assign(s.path_cache_list.begin(),
                     s.path_cache_list.begin() + static_cast<std::ptrdiff_t>(s.path_cache_listed));
  const int32_t* record[SearchState::kPathLanes];
  for (int k = 0; k < SearchState::kPathLanes; ++k) record[k] = s.path_cache[k].data();
  for (size_t j = 0; j < walk.listed.size(); ++j) {
    const int32_t*& at = record[j % static_cast<size_t>(s.path_cache_lanes)];
    if (s.path_cache_bits) {
      // Positions fall going up: the parent's is the highest bit.
      uint64_t word;
      std::memcpy(&word, at, sizeof word);
      at += 2;
      std::vector<int32_t>& path = walk.paths.emplace_back();
      for (; word != 0; word &= ~(uint64_t{1} << (63 - std::countl_zero(word))))
        path.push_back(63 - std::countl_zero(word));
      continue;
    }
    const int32_t length = *at++;
    walk.paths.emplace_back(at, at + length);
    at += length;
  }
  return walk;
}

// A large tree's lists laid out as arrays hold the nodes of the links in the same order, and a
// walk over them leaves what a walk along the links leaves. Restoring the pools gives the arrays'
// room back with the nodes'.
TEST_F(CountPrefixes, ListsLaidOutAsArraysGiveWhatTheirLinksGive) {
  constexpr int32_t kPositions = 60;
  constexpr int32_t kRows = 3000;
  set_up(kPositions, kPositions, kRows);
  expect_only_pools_held = false;  // the trees take pages beyond the first
  std::mt19937 random(1222);
  const PoolMark before = mark_pools(search_state);
  const NodeRef first = next_node_ref(search_state);
  for (int32_t r = 0; r < kRows; ++r) {
    std::vector<int32_t> positions;
    const auto length = 2 + static_cast<int32_t>(random() % 11);
    for (int32_t k = 0; k < length; ++k) {
      positions.push_back(static_cast<int32_t>((random() % 8) * (random() % 8) + random() % 4));
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (positions.size() >= 2)
      insert(positions, 1 + static_cast<int32_t>(random() % 3));
  }
  ASSERT_GE(next_node_ref(search_state) - first, kNodesForListArrays);
  lay_out_list_arrays(search_state, header.data(), kPositions, first);
  EXPECT_EQ(search_state.list_nodes_used, static_cast<size_t>(next_node_ref(search_state) - first));
  for (int32_t i = 0; i < kPositions; ++i) {
    SCOPED_TRACE(i);
    const HeaderEntry& entry = header[static_cast<size_t>(i)];
    const std::vector<NodeRef> linked = linked_list(entry);
    EXPECT_EQ(list_array(entry), linked);
    if (linked.empty())
      continue;
    const PrefixWalk through_array = walk_prefixes(header, i, kPositions);
    HeaderEntry links_only = entry;
    links_only.list_size = 0;
    std::swap(header[static_cast<size_t>(i)], links_only);
    const PrefixWalk along_links = walk_prefixes(header, i, kPositions);
    std::swap(header[static_cast<size_t>(i)], links_only);
    EXPECT_EQ(through_array.listed, linked);
    EXPECT_TRUE(through_array == along_links);
  }
  // A second tree's arrays go after the first's, which stay as they were when the room grows.
  std::vector<HeaderEntry> second(header.size(),
                                  HeaderEntry{0, 0, kNoNode, kNoRow, kNoRow, 0, 1, 1});
  const NodeRef second_first = next_node_ref(search_state);
  NodeRef second_tree = kNoNode;
  for (int32_t r = 0; r < kRows; ++r) {
    std::vector<int32_t> positions;
    for (int32_t k = 0; k < 4; ++k)
      positions.push_back(static_cast<int32_t>(random() % kPositions));
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    insert_path(search_state, second_tree, second.data(), positions.data(),
                static_cast<int32_t>(positions.size()), static_cast<int32_t>(positions.size()) - 1,
                1, kNoRow, kNoRow);
  }
  ASSERT_GE(next_node_ref(search_state) - second_first, kNodesForListArrays);
  lay_out_list_arrays(search_state, second.data(), kPositions, second_first);
  for (const std::vector<HeaderEntry>* table : {&header, &second}) {
    for (const HeaderEntry& entry : *table) {
      EXPECT_EQ(list_array(entry), linked_list(entry));
    }
  }
  restore_pools(search_state, before);
  EXPECT_EQ(search_state.list_nodes_used, 0u);
}

// A record holds the node's ancestors from the parent up, whether it is a word (positions up to
// kBitRecordPositionsAtMost, where every ancestor fits) or a list (beyond), in a small tree
// walked one node after the other and in a large one walked in lanes.
TEST_F(CountPrefixes, RecordsHoldEachNodesAncestorsInBothForms) {
  constexpr int32_t kPositions = 100;
  struct Case {
    const char* name;
    int32_t rows;
  } const cases[] = {{"small tree, links", 40}, {"large tree, arrays", 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up(kPositions, kPositions, c.rows);
    expect_only_pools_held = false;
    std::mt19937 random(77);
    const NodeRef first = next_node_ref(search_state);
    for (int32_t r = 0; r < c.rows; ++r) {
      std::vector<int32_t> positions;
      const auto length = 2 + static_cast<int32_t>(random() % 30);
      for (int32_t k = 0; k < length; ++k)
        positions.push_back(static_cast<int32_t>(random() % kPositions));
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      if (positions.size() >= 2)
        insert(positions, 1 + static_cast<int32_t>(random() % 3));
    }
    lay_out_list_arrays(search_state, header.data(), kPositions, first);
    const int32_t limit = SearchState::kBitRecordPositionsAtMost;
    for (const int32_t i : {1, 40, limit - 1, limit, limit + 1, kPositions - 1}) {
      SCOPED_TRACE(i);
      const PrefixWalk walk = walk_prefixes(header, i, kPositions);
      EXPECT_EQ(search_state.path_cache_bits, i <= limit);
      ASSERT_FALSE(walk.listed.empty());
      ASSERT_EQ(walk.paths.size(), walk.listed.size());
      for (size_t j = 0; j < walk.listed.size(); ++j) {
        std::vector<int32_t> ancestors;
        for (NodeRef a = node_up(search_state, walk.listed[j]).parent; a != kNoNode;
             a = node_up(search_state, a).parent)
          ancestors.push_back(node_up(search_state, a).position);
        EXPECT_EQ(walk.paths[j], ancestors);
      }
      // Along the links, after a walk in lanes has grown the list beyond the first stream.
      HeaderEntry links_only = header[static_cast<size_t>(i)];
      links_only.list_size = 0;
      std::swap(header[static_cast<size_t>(i)], links_only);
      const PrefixWalk along_links = walk_prefixes(header, i, kPositions);
      std::swap(header[static_cast<size_t>(i)], links_only);
      EXPECT_TRUE(along_links == walk);
    }
    TearDown();
  }
}

TEST_F(CountPrefixes, ASmallTreesListsStayLinksOnly) {
  set_up(5, 5, 3);
  const NodeRef first = next_node_ref(search_state);
  insert({0, 1, 4}, 2);
  insert({1, 3, 4}, 3);
  lay_out_list_arrays(search_state, header.data(), 5, first);
  for (const HeaderEntry& entry : header) EXPECT_EQ(entry.list_size, 0u);
  EXPECT_EQ(search_state.list_nodes_used, 0u);
}

TEST_F(CountPrefixes, AddsEachNodesCountToEveryPositionAboveIt) {
  set_up(5, 5, 3);
  insert({0, 1, 4}, 2);
  insert({1, 3, 4}, 3);
  insert({0, 4}, 1);
  std::vector<int32_t> counts(5, 0);
  count_prefixes(search_state, header.data(), 4, counts.data());
  EXPECT_EQ(counts, (std::vector<int32_t>{3, 5, 0, 3, 0}));
}

// Later passes over the list count_prefixes walked in a large tree take its nodes from the list
// it kept; any other list, the same one once the kept list is dropped, or a list of a small tree,
// is walked along its links.
TEST_F(CountPrefixes, KeepsTheListItWalkedForLaterPassesInListOrder) {
  // 4,095 prefixes over positions 0 to 11, so 4,095 nodes of position 12: a list long enough to
  // be taken from the kept list, in a tree large enough for list arrays.
  constexpr int32_t kLast = 12;
  constexpr int32_t kPrefixes = (1 << kLast) - 1;
  set_up(kLast + 1, kLast + 1, kPrefixes);
  expect_only_pools_held = false;  // the tree takes more than the first page
  const NodeRef first = next_node_ref(search_state);
  for (int32_t subset = 1; subset <= kPrefixes; ++subset) {
    std::vector<int32_t> positions;
    for (int32_t p = 0; p < kLast; ++p) {
      if ((subset >> p) & 1)
        positions.push_back(p);
    }
    positions.push_back(kLast);
    insert(positions);
  }
  // The same list in a small tree: walked along its links whatever was kept.
  std::vector<HeaderEntry> small_tree = header;
  for (HeaderEntry& entry : small_tree) entry.list_size = 0;
  std::vector<int32_t> small_counts(static_cast<size_t>(kLast) + 1, 0);
  count_prefixes(search_state, small_tree.data(), kLast, small_counts.data());
  EXPECT_EQ(search_state.path_cache_lanes, 1);
  {
    std::vector<NodeRef> nodes;
    NodeListWalk walk(search_state, small_tree[static_cast<size_t>(kLast)].node_link,
                      NodeListWalk::kFirstChild);
    for (NodeRef n = walk.next(); n != kNoNode; n = walk.next()) nodes.push_back(n);
    EXPECT_EQ(nodes, linked_list(small_tree[static_cast<size_t>(kLast)]));
  }
  lay_out_list_arrays(search_state, header.data(), kLast + 1, first);
  ASSERT_NE(header[static_cast<size_t>(kLast)].list_size, 0u);
  auto along_links = [&](int32_t p) { return linked_list(header[static_cast<size_t>(p)]); };
  auto walked = [&](int32_t p, NodeListWalk::Also also) {
    std::vector<NodeRef> nodes;
    NodeListWalk walk(search_state, header[static_cast<size_t>(p)].node_link, also);
    for (NodeRef n = walk.next(); n != kNoNode; n = walk.next()) nodes.push_back(n);
    return nodes;
  };
  std::vector<int32_t> counts(static_cast<size_t>(kLast) + 1, 0);
  count_prefixes(search_state, header.data(), kLast, counts.data());
  EXPECT_EQ(counts, small_counts);
  EXPECT_EQ(search_state.path_cache_lanes, SearchState::kPathLanes);
  const std::vector<NodeRef> expected = along_links(kLast);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kPrefixes));
  ASSERT_EQ(search_state.path_cache_listed, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), search_state.path_cache_list.begin()));
  for (NodeListWalk::Also also : {NodeListWalk::kFirstChild, NodeListWalk::kClosure}) {
    EXPECT_EQ(walked(kLast, also), expected);
    EXPECT_EQ(walked(kLast - 1, also), along_links(kLast - 1));
  }
  search_state.path_cache_nodes = kNoNode;
  EXPECT_EQ(walked(kLast, NodeListWalk::kFirstChild), expected);
  // A short kept list is walked along its links, in the same order.
  count_prefixes(search_state, header.data(), 1, counts.data());
  EXPECT_EQ(walked(1, NodeListWalk::kFirstChild), along_links(1));
}

using SubtreeSums = ClosureTest;

TEST_F(SubtreeSums, SumSubtreeDescendsOnlyWhereAllTransactionsContinue) {
  set_up(6, 6, 4);
  const NodeRef top = insert({0, 1, 2}, 2, 0, 0);
  insert({0, 1}, 1);
  insert({0, 1, 3}, 1);
  insert({0, 4, 5}, 4);
  // Node 1 (count 4) has a transaction ending at it: its children are not summed.
  sum_subtree(search_state, top);
  EXPECT_EQ(subtree, (std::vector<int32_t>{0, 4, 0, 0, 4, 4}));
  std::fill(subtree.begin(), subtree.end(), 0);
}

using ComputeClosures = ClosureTest;

TEST_F(ComputeClosures, ListsTheLaterPositionsInEveryTransactionAndConsumesChildLists) {
  set_up(4, 4, 2);
  const NodeRef n0 = insert({0, 1, 3}, 2, -1, 0);
  insert({0, 2, 3}, 1);
  const NodeRef n1 = node_at(search_state, n0).first_child;
  const NodeRef n2 = node_at(search_state, n1).next_sibling;
  ASSERT_EQ(position_of(n1), 1);
  ASSERT_EQ(position_of(n2), 2);

  header[3].closure_done = 1;      // the last own position has nothing after it
  EXPECT_EQ(compute(2), kNoNode);  // lists below the top level are not returned
  EXPECT_EQ(list_of(n2), (std::vector<int32_t>{3}));
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(compute(1), kNoNode);
  EXPECT_EQ(list_of(n1), (std::vector<int32_t>{3}));
  EXPECT_EQ(search_state.closure_bytes, 16);
  EXPECT_EQ(search_state.ledger.current_bytes(), pool_bytes + 16);

  EXPECT_EQ(compute(0), n0);  // the top-level node's list is freed through this
  EXPECT_EQ(list_of(n0), (std::vector<int32_t>{3}));
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 0, 0, 3}));
  // The children's lists were read and freed; only the new one is held.
  EXPECT_EQ(node_at(search_state, n1).closure, nullptr);
  EXPECT_EQ(node_at(search_state, n2).closure, nullptr);
  EXPECT_EQ(search_state.closure_bytes, 8);
  EXPECT_EQ(search_state.peak_closure_bytes, 16);
  EXPECT_EQ(search_state.ledger.current_bytes(), pool_bytes + 8);
  EXPECT_EQ(header[0].closure_done, 1);
  hand_up(0);  // a top-level node's list goes with its rows
  EXPECT_EQ(search_state.closure_bytes, 0);
}

// Up a chain of only children each node's list is its child's with the child's position in
// front. The child's list is accounted as freed before the parent's is taken, so no two are ever
// counted at once, and its block goes back to the free list of its length.
TEST_F(ComputeClosures, AnOnlyChildsListPassesUpWithItsPositionInFront) {
  set_up(5, 5, 1);
  const NodeRef n0 = insert({0, 1, 2, 3, 4}, 3, 4, 0);
  const NodeRef n1 = node_at(search_state, n0).first_child;
  const NodeRef n2 = node_at(search_state, n1).first_child;
  const NodeRef n3 = node_at(search_state, n2).first_child;
  const double peak_before = search_state.ledger.peak_bytes();
  header[4].closure_done = 1;
  compute(3);
  ASSERT_EQ(list_of(n3), (std::vector<int32_t>{4}));
  const int32_t* first = node_at(search_state, n3).closure;
  compute(2);
  EXPECT_EQ(list_of(n2), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(node_at(search_state, n3).closure, nullptr);
  compute(1);
  EXPECT_EQ(list_of(n1), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(node_at(search_state, n2).closure, nullptr);
  // The list grew into the two free slots before it, in its first block; the next step moves it.
  EXPECT_EQ(node_at(search_state, n1).closure, first - 2);
  EXPECT_EQ(compute(0), n0);
  EXPECT_EQ(list_of(n0), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(node_at(search_state, n1).closure, nullptr);
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 3, 3, 3, 3}));
  EXPECT_EQ(search_state.closure_bytes, 20);
  EXPECT_EQ(search_state.peak_closure_bytes, 20);
  EXPECT_EQ(search_state.ledger.current_bytes(), pool_bytes + 20);
  EXPECT_EQ(search_state.ledger.peak_bytes(), std::max(peak_before, pool_bytes + 20));
  // The block the list left serves the next list of its first length.
  FPNode holder;
  holder.closure = allocate_closure(search_state, 1);
  EXPECT_EQ(holder.closure, first);
  free_closure(search_state, holder);
  hand_up(0);
  EXPECT_EQ(search_state.closure_bytes, 0);
}

TEST_F(ComputeClosures, ANodeWhereATransactionEndsGetsNoListAndFreesItsChildrensLists) {
  set_up(4, 4, 2);
  const NodeRef n2 = insert({0, 1, 2, 3}, 2, -1, 2);
  insert({0, 1}, 1);
  const NodeRef n1 = parent_of(n2);
  header[3].closure_done = 1;
  compute(2);
  ASSERT_EQ(list_of(n2), (std::vector<int32_t>{3}));
  ASSERT_EQ(search_state.closure_bytes, 8);
  compute(1);
  EXPECT_EQ(node_at(search_state, n1).closure, nullptr);
  EXPECT_EQ(node_at(search_state, n2).closure, nullptr);
  EXPECT_EQ(search_state.closure_bytes, 0);
  EXPECT_EQ(search_state.peak_closure_bytes, 8);
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_F(ComputeClosures, TransactionsThatShareNoLaterPositionCostNoList) {
  set_up(3, 3, 2);
  const NodeRef n0 = insert({0, 1}, 1, -1, 0);
  insert({0, 2}, 2);
  header[2].closure_done = 1;
  header[1].closure_done = 1;
  compute(0);
  EXPECT_EQ(node_at(search_state, n0).closure, nullptr);
  EXPECT_EQ(search_state.peak_closure_bytes, 0);
  EXPECT_EQ(search_state.ledger.current_bytes(), pool_bytes);
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(ComputeClosures, TailPositionsAreListedAndTailNodesOnlySummed) {
  // Own positions 0 and 1, tail positions 2 and 3.
  set_up(2, 4, 3);
  const NodeRef n1 = insert({0, 1, 2, 3}, 2, 1, 1);
  insert({0, 1, 3}, 1, 1);
  compute(1);
  EXPECT_EQ(list_of(n1), (std::vector<int32_t>{3}));
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 0, 0, 3}));
  compute(0);
  const NodeRef n0 = parent_of(n1);
  EXPECT_EQ(list_of(n0), (std::vector<int32_t>{1, 3}));
  for (NodeRef t = header[2].node_link; t != kNoNode; t = node_at(search_state, t).node_link) {
    EXPECT_EQ(node_at(search_state, t).closure, nullptr);
  }
  hand_up(1);
  hand_up(0);
}

TEST_F(ComputeClosures, AChildOfADonePositionWithoutAListAddsOnlyItsOwnCount) {
  set_up(3, 3, 1);
  const NodeRef n0 = insert({0, 1, 2}, 2, -1, 0);
  // Position 1 is done but its node holds no list: nothing below it is summed, even the node of
  // position 2 that every transaction reaches.
  header[1].closure_done = 1;
  header[2].closure_done = 1;
  compute(0);
  EXPECT_EQ(list_of(n0), (std::vector<int32_t>{1}));
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 2, 0}));
  hand_up(0);
}

using CountClosuresUnder = ClosureTest;

TEST_F(CountClosuresUnder, StopsAtTheFirstNodeBelowTheCandidateWithoutAList) {
  set_up(6, 6, 4);
  // Inserted oldest first, so the node-link list of position 3 reads a, b, c, d.
  const NodeRef d = insert({1, 3, 4}, 5, 1);
  const NodeRef c = insert({0, 1, 3}, 7);
  const NodeRef b = insert({2, 3, 5}, 11, 1);
  const NodeRef a = insert({1, 2, 3}, 3);
  ASSERT_EQ(header[3].node_link, a);
  ASSERT_EQ(node_at(search_state, a).node_link, b);
  ASSERT_EQ(node_at(search_state, b).node_link, c);
  ASSERT_EQ(node_at(search_state, c).node_link, d);
  give_closure(a, {4});
  give_closure(b, {5});  // not below position 1: never read
  give_closure(d, {4});  // after the stop: never read
  count_closures_under(search_state, a, 1, end);
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 0, 0, 0, 3, 0}));
  // Reading frees nothing.
  EXPECT_EQ(search_state.closure_bytes, 24);
  for (NodeRef n : {a, b, d}) free_closure(search_state, node_at(search_state, n));
}

TEST_F(CountClosuresUnder, SumsTheListsOfEveryNodeBelowTheCandidate) {
  set_up(6, 6, 3);
  const NodeRef a = insert({1, 3, 4, 5}, 2, 1);
  const NodeRef b = insert({0, 1, 2, 3, 4}, 1, 3);
  const NodeRef c = insert({0, 3, 5}, 4, 1);
  give_closure(a, {4, 5});
  give_closure(b, {4});
  give_closure(c, {5});
  count_closures_under(search_state, header[3].node_link, 1, end);
  EXPECT_EQ(cooccur, (std::vector<int32_t>{0, 0, 0, 0, 3, 2}));
  for (NodeRef n : {a, b, c}) free_closure(search_state, node_at(search_state, n));
}

using FreeChildClosures = ClosureTest;

TEST_F(FreeChildClosures, FreesTheListsOfTheEntrysNodesChildrenOnly) {
  set_up(5, 5, 3);
  const NodeRef grandchild = insert({0, 1, 2, 3}, 1, 2, 2);
  const NodeRef child = parent_of(grandchild);
  const NodeRef other_child = insert({0, 4, 3}, 1, 1, 1);
  const NodeRef entry_node = parent_of(child);
  give_closure(child, {2, 3});
  give_closure(other_child, {4});
  give_closure(grandchild, {3});
  give_closure(entry_node, {1});
  free_child_closures(search_state, header[0]);
  EXPECT_EQ(node_at(search_state, child).closure, nullptr);
  EXPECT_EQ(node_at(search_state, other_child).closure, nullptr);
  EXPECT_NE(node_at(search_state, grandchild).closure, nullptr);
  EXPECT_NE(node_at(search_state, entry_node).closure, nullptr);
  EXPECT_EQ(search_state.closure_bytes, 16);
  free_closure(search_state, node_at(search_state, grandchild));
  free_closure(search_state, node_at(search_state, entry_node));
}

// Random trees mined the way the search mines them: positions from the last own one down, some
// of them skipped (inactive or pruned positions never compute lists), each handed up afterwards,
// and the skipped ones' children freed at the end. Every list must name exactly the later
// positions in all transactions through its node, and nothing may stay allocated.
TEST_F(ComputeClosures, ListsMatchTheTransactionsOnRandomTrees) {
  std::mt19937 random(7031);
  for (int32_t trial = 0; trial < 400; ++trial) {
    const int32_t own = 1 + static_cast<int32_t>(random() % 7);
    const int32_t tails = static_cast<int32_t>(random() % 5);
    const int32_t rows = 1 + static_cast<int32_t>(random() % 10);
    set_up(own, own + tails, rows);
    SCOPED_TRACE("trial " + std::to_string(trial));
    struct Path {
      std::vector<int32_t> positions;
      int32_t weight;
    };
    std::vector<Path> paths;
    for (int32_t r = 0; r < rows; ++r) {
      Path p;
      for (int32_t k = 0; k < end; ++k) {
        if (random() % 2 == 0)
          p.positions.push_back(k);
      }
      if (p.positions.empty() || p.positions[0] >= own_count)
        p.positions.insert(p.positions.begin(), 0);
      p.positions.erase(std::unique(p.positions.begin(), p.positions.end()), p.positions.end());
      p.weight = 1 + static_cast<int32_t>(random() % 3);
      if (p.positions.size() < 2)
        continue;  // such rows sit in a header entry, not in the tree
      insert(p.positions, p.weight);
      paths.push_back(p);
    }
    // The later positions in all transactions through a node, from the paths themselves.
    auto expected_list = [&](NodeRef n) {
      std::vector<int32_t> prefix;
      for (NodeRef a = n; a != kNoNode; a = parent_of(a))
        prefix.insert(prefix.begin(), position_of(a));
      std::vector<int32_t> in_all;
      bool first = true;
      for (const Path& p : paths) {
        if (p.positions.size() < prefix.size() ||
            !std::equal(prefix.begin(), prefix.end(), p.positions.begin())) {
          continue;
        }
        std::vector<int32_t> later(p.positions.begin() + static_cast<int64_t>(prefix.size()),
                                   p.positions.end());
        if (first) {
          in_all = later;
          first = false;
        } else {
          std::vector<int32_t> kept;
          std::set_intersection(in_all.begin(), in_all.end(), later.begin(), later.end(),
                                std::back_inserter(kept));
          in_all = kept;
        }
      }
      return in_all;
    };
    for (int32_t i = own_count - 1; i >= 0; --i) {
      if (random() % 5 == 0) {
        hand_up(i);
        continue;
      }
      if (random() % 2 == 0) {
        // As the search does for a position of several nodes: the closures then walk the list
        // that count_prefixes kept.
        std::vector<int32_t> counts(static_cast<size_t>(end), 0);
        count_prefixes(search_state, header.data(), i, counts.data());
      }
      compute(i);
      std::vector<int32_t> totals(static_cast<size_t>(end), 0);
      for (NodeRef n = header[static_cast<size_t>(i)].node_link; n != kNoNode;
           n = node_at(search_state, n).node_link) {
        const FPNode& node = node_at(search_state, n);
        const std::vector<int32_t> expected =
            node.continued == node.count ? expected_list(n) : std::vector<int32_t>();
        ASSERT_EQ(list_of(n), expected) << "position " << i;
        for (int32_t k : expected) totals[static_cast<size_t>(k)] += node.count;
      }
      ASSERT_EQ(cooccur, totals) << "position " << i;
      hand_up(i);
    }
    for (int32_t p = 0; p < own_count; ++p) {
      if (header[static_cast<size_t>(p)].closure_done == 0)
        free_child_closures(search_state, header[static_cast<size_t>(p)]);
    }
    ASSERT_EQ(search_state.closure_bytes, 0);
    ASSERT_EQ(search_state.ledger.current_bytes(), pool_bytes);
    TearDown();
  }
}

}  // namespace
