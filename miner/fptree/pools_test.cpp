#include "miner/fptree/pools.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// The ledger figures of a pool set up for five frequent items: one flag byte per item, a header
// pool of 3 x 5 entries at 24 bytes each and one page.
constexpr double kFlagsFor5 = 5;
constexpr double kHeaderPoolFor5 = 24 * 15;
constexpr double kPoolsFor5 = kFlagsFor5 + kHeaderPoolFor5 + 40964;

class Pools : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_state();
    search_state.frequent_item_count = 5;
    search_state.output_enabled = 1;  // nodes get row lists
    init_pools(search_state);
  }
  void TearDown() override { reset_search_state(); }
};

TEST_F(Pools, SetUpAccountsFlagsHeaderPoolAndOnePage) {
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5);
  EXPECT_EQ(search_state.ledger.peak_bytes(), kPoolsFor5);
  EXPECT_EQ(search_state.page_count, 1);
  EXPECT_EQ(search_state.used_in_page, 0);
  EXPECT_EQ(search_state.header_pool_capacity, 15);
  EXPECT_EQ(search_state.header_pool_used, 0);
  EXPECT_EQ(search_state.position_bits[0], 0u);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  EXPECT_EQ(search_state.page_count, 0);
}

TEST(PoolSetUp, InitialTableRequestedBeforeSetUpIsASeparateBlock) {
  reset_search_state();
  search_state.frequent_item_count = 5;
  HeaderEntry* table = allocate_header_table(search_state, 5);
  EXPECT_EQ(search_state.ledger.current_bytes(), 120);
  init_pools(search_state);
  EXPECT_EQ(search_state.ledger.current_bytes(), 120 + kPoolsFor5);
  // The initial table lies outside the pool, so the pool is still wholly free.
  EXPECT_EQ(search_state.header_pool_used, 0);
  release_header_table(search_state, table, 5);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5);
  EXPECT_EQ(search_state.ledger.peak_bytes(), 120 + kPoolsFor5);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  reset_search_state();
}

TEST_F(Pools, ThePage1024thNodeFillsThePageAndThe1025thOpensASecond) {
  std::vector<NodeRef> refs;
  for (int32_t k = 0; k < 1024; ++k) {
    refs.push_back(allocate_node(search_state));
    node_at(search_state, refs.back()).count = k;
  }
  EXPECT_EQ(search_state.page_count, 1);
  EXPECT_EQ(search_state.used_in_page, 1024);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5);

  refs.push_back(allocate_node(search_state));
  node_at(search_state, refs.back()).count = 1024;
  EXPECT_EQ(search_state.page_count, 2);
  EXPECT_EQ(search_state.used_in_page, 1);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5 + 40964);
  EXPECT_EQ(search_state.ledger.peak_bytes(), kPoolsFor5 + 40964);

  // Every node keeps its identity while its page is in use.
  for (int32_t k = 0; k < 1025; ++k) {
    EXPECT_EQ(node_at(search_state, refs[static_cast<size_t>(k)]).count, k) << k;
  }
  EXPECT_EQ(rows_at(search_state, refs.back()).rows_head, kNoRow);
  EXPECT_EQ(rows_at(search_state, refs.back()).rows_tail, kNoRow);
  EXPECT_EQ(node_at(search_state, refs.back()).closure, nullptr);

  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(Pools, RestoringAFullPageMarkReusesTheExistingNextPage) {
  for (int32_t k = 0; k < 1024; ++k) allocate_node(search_state);
  const PoolMark full_page = mark_pools(search_state);
  ASSERT_EQ(full_page.used_in_page, 1024);
  const NodeRef first_on_second_page = allocate_node(search_state);
  for (int32_t k = 0; k < 9; ++k) allocate_node(search_state);
  ASSERT_EQ(search_state.page_count, 2);
  const double held = search_state.ledger.current_bytes();

  // A node handed out before the restore is reused with its list fields cleared.
  FPNode& stale = node_at(search_state, first_on_second_page);
  rows_at(search_state, first_on_second_page) = {7, 8};
  int32_t fake_list[2] = {1, 3};
  stale.closure = fake_list;

  restore_pools(search_state, full_page);
  const NodeRef reused = allocate_node(search_state);
  EXPECT_EQ(reused, first_on_second_page);
  EXPECT_EQ(search_state.page_count, 2);
  EXPECT_EQ(search_state.used_in_page, 1);
  EXPECT_EQ(search_state.ledger.current_bytes(), held);
  EXPECT_EQ(rows_at(search_state, reused).rows_head, kNoRow);
  EXPECT_EQ(rows_at(search_state, reused).rows_tail, kNoRow);
  EXPECT_EQ(node_at(search_state, reused).closure, nullptr);

  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(Pools, RestoringAMarkInsideAPageHandsOutTheSameSlotsAgain) {
  for (int32_t k = 0; k < 10; ++k) allocate_node(search_state);
  const PoolMark mark = mark_pools(search_state);
  std::vector<NodeRef> first_round;
  for (int32_t k = 0; k < 2000; ++k) first_round.push_back(allocate_node(search_state));
  ASSERT_EQ(search_state.page_count, 2);
  restore_pools(search_state, mark);
  for (int32_t k = 0; k < 2000; ++k) {
    ASSERT_EQ(allocate_node(search_state), first_round[static_cast<size_t>(k)]) << k;
  }
  // The pages held only grow to the deepest total needed at once.
  EXPECT_EQ(search_state.page_count, 2);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(Pools, PagesBeyondOneCommittedPieceCommitAnotherAndKeepEveryNode) {
  // Every node of every page holds its own number in all three parts, so overlapping arrays or
  // pieces would show.
  const int32_t pages = 2 * kPagesPerCommit + 3;
  const int64_t nodes = int64_t{pages} * kNodesPerPage;
  ASSERT_EQ(search_state.store.committed_pages, kPagesPerCommit);
  std::vector<NodeRef> refs;
  for (int64_t k = 0; k < nodes; ++k) {
    refs.push_back(allocate_node(search_state));
    ASSERT_EQ(refs.back(), static_cast<NodeRef>(k));
    node_at(search_state, refs.back()).count = static_cast<int32_t>(k);
    node_up(search_state, refs.back()).position = static_cast<int32_t>(k);
    rows_at(search_state, refs.back()).rows_tail = static_cast<RowRef>(k);
  }
  EXPECT_EQ(search_state.page_count, pages);
  EXPECT_EQ(search_state.pages_held, pages);
  EXPECT_EQ(search_state.store.committed_pages, 3 * kPagesPerCommit);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5 + 40964.0 * (pages - 1));
  for (int64_t k = 0; k < nodes; ++k) {
    const NodeRef ref = refs[static_cast<size_t>(k)];
    ASSERT_EQ(node_at(search_state, ref).count, k) << k;
    ASSERT_EQ(node_up(search_state, ref).position, k) << k;
    ASSERT_EQ(rows_at(search_state, ref).rows_tail, k) << k;
  }
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  EXPECT_EQ(search_state.store.nodes, nullptr);
  EXPECT_EQ(search_state.store.reserved_pages, 0);
  EXPECT_EQ(search_state.store.committed_pages, 0);
}

TEST(NodeStore, ReservesWithinItsLimitAndCommitsWholePiecesUpToIt) {
  struct Case {
    int32_t limit;
    int32_t ask;
    int32_t committed;
  };
  const Case cases[] = {
      {1, 1, 1},
      {3, 2, 3},
      {kPagesPerCommit + 5, 1, kPagesPerCommit},
      {kPagesPerCommit + 5, kPagesPerCommit + 1, kPagesPerCommit + 5},
      {0, kPagesPerCommit + 1, 2 * kPagesPerCommit},
      {0, 9 * kPagesPerCommit + 1, 10 * kPagesPerCommit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SCOPED_TRACE(c.ask);
    NodeStore store;
    store.page_limit = c.limit;
    reserve_node_store(store);
    // The first piece only, or the whole limit when that is smaller.
    EXPECT_EQ(store.reserved_pages,
              c.limit > 0 ? std::min(c.limit, kPagesPerCommit) : kPagesPerCommit);
    EXPECT_EQ(store.committed_pages, 0);
    commit_node_pages(store, c.ask);
    EXPECT_EQ(store.committed_pages, c.committed);
    EXPECT_GE(store.reserved_pages, c.committed);
    if (c.limit > 0) {
      EXPECT_LE(store.reserved_pages, c.limit);
    }
    // A reservation grows by a quarter at the most beyond what is committed.
    EXPECT_LE(store.reserved_pages, c.committed + c.committed / 4 + kPagesPerCommit);
    // The last node of the last committed page is writable in every array.
    const size_t last = static_cast<size_t>(c.committed) * kNodesPerPage - 1;
    store.nodes[last].count = 7;
    store.ups[last].position = 8;
    store.rows[last].rows_head = 9;
    EXPECT_EQ(store.nodes[last].count + store.ups[last].position + store.rows[last].rows_head, 24);
    // The arrays are huge-page aligned, hold room for the reservation, and do not overlap.
    struct Array {
      const void* start;
      size_t bytes;
      size_t record_bytes;
    };
    const Array arrays[] = {{store.ups, store.ups_bytes, sizeof(NodeUp)},
                            {store.nodes, store.nodes_bytes, sizeof(FPNode)},
                            {store.rows, store.rows_bytes, sizeof(NodeRows)}};
    for (const Array& a : arrays) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.start) % kHugePageBytes, 0u);
      EXPECT_GE(a.bytes,
                a.record_bytes * kNodesPerPage * static_cast<size_t>(store.reserved_pages));
      for (const Array& b : arrays) {
        if (&a == &b)
          continue;
        const auto a_start = reinterpret_cast<uintptr_t>(a.start);
        const auto b_start = reinterpret_cast<uintptr_t>(b.start);
        EXPECT_TRUE(a_start + a.bytes <= b_start || b_start + b.bytes <= a_start);
      }
    }
    release_node_store(store);
    EXPECT_EQ(store.nodes, nullptr);
    EXPECT_EQ(store.reserved_pages, 0);
    EXPECT_EQ(store.page_limit, c.limit);
  }
}

// Each growth may move the arrays; what the committed pages held moves with them.
TEST(NodeStore, GrowingKeepsEveryCommittedNodeWhereTheArraysMove) {
  NodeStore store;
  reserve_node_store(store);
  std::vector<std::pair<void*, size_t>> blockers;
  int32_t filled = 0;
  for (const int32_t pages : {1, kPagesPerCommit + 1, 3 * kPagesPerCommit, 7 * kPagesPerCommit}) {
    SCOPED_TRACE(pages);
    // A page mapped right after each array's end, where it is free, so that the array cannot grow
    // in place and has to move.
    const void* before[] = {store.ups, store.nodes, store.rows};
    const std::pair<const void*, size_t> ends[] = {{store.ups, store.ups_bytes},
                                                   {store.nodes, store.nodes_bytes},
                                                   {store.rows, store.rows_bytes}};
    bool blocked[3] = {false, false, false};
    for (size_t a = 0; a < 3; ++a) {
      void* end = const_cast<char*>(static_cast<const char*>(ends[a].first)) + ends[a].second;
      void* page =
          mmap(end, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (page == MAP_FAILED)
        continue;
      blockers.emplace_back(page, 4096);
      blocked[a] = page == end;
    }
    const int32_t reserved = store.reserved_pages;
    commit_node_pages(store, pages);
    ASSERT_GE(store.committed_pages, pages);
    const void* after[] = {store.ups, store.nodes, store.rows};
    for (size_t a = 0; a < 3; ++a) {
      if (blocked[a] && store.reserved_pages > reserved) {
        EXPECT_NE(after[a], before[a]) << a;
      }
    }
    for (int64_t k = 0; k < int64_t{filled} * kNodesPerPage; ++k) {
      const auto n = static_cast<size_t>(k);
      ASSERT_EQ(store.nodes[n].count, static_cast<int32_t>(k)) << k;
      ASSERT_EQ(store.ups[n].position, static_cast<int32_t>(k) + 1) << k;
      ASSERT_EQ(store.rows[n].rows_tail, static_cast<RowRef>(k) + 2) << k;
    }
    for (int64_t k = int64_t{filled} * kNodesPerPage; k < int64_t{pages} * kNodesPerPage; ++k) {
      const auto n = static_cast<size_t>(k);
      store.nodes[n].count = static_cast<int32_t>(k);
      store.ups[n].position = static_cast<int32_t>(k) + 1;
      store.rows[n].rows_tail = static_cast<RowRef>(k) + 2;
    }
    filled = pages;
  }
  release_node_store(store);
  EXPECT_EQ(store.nodes, nullptr);
  for (const auto& [page, bytes] : blockers) munmap(page, bytes);
}

TEST(NodeStore, ATreeBeyondTheReservationRunsOutOfMemory) {
  reset_search_state();
  search_state.frequent_item_count = 5;
  search_state.store.page_limit = 2;
  init_pools(search_state);
  // Within the reservation nothing fails.
  for (int64_t k = 0; k < 2 * kNodesPerPage; ++k) allocate_node(search_state);
  EXPECT_EQ(search_state.pages_held, 2);
  EXPECT_THROW(allocate_node(search_state), std::bad_alloc);
  EXPECT_EQ(release_pools_printed(), "");
  reset_search_state();
}

// A list passed up a chain of only children grows at its front, one position a step, in its
// block while a free slot is left, and then in a new one; the block it leaves is given back, and
// a pooled one serves the next list of the old one's size (a longer list's block goes back to the
// heap, which reuses it when it likes).
TEST_F(Pools, AListGrowsAtItsFrontAndItsOldBlockIsReused) {
  struct Case {
    const char* name;
    int32_t length;  // of the first list
    int32_t steps;   // positions put in front, one at a time
    bool pooled;     // the first block comes from the pool's free lists
  };
  const Case cases[] = {
      {"empty list", 0, 9, true},
      {"short list", 3, 12, true},
      {"list of a pooled block's largest size", 3000, 800, true},
      {"list beyond the pooled blocks", 5000, 1300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FPNode node{};
    node.closure = allocate_closure(search_state, c.length);
    std::vector<int32_t> expected;
    for (int32_t e = 0; e < c.length; ++e) {
      node.closure[e + 1] = 2 * c.steps + e;
      expected.push_back(2 * c.steps + e);
    }
    const int32_t* first = node.closure;
    int32_t moves = 0;
    int64_t peak = static_cast<int64_t>(c.length + 1) * 4;
    for (int32_t k = 0; k < c.steps; ++k) {
      const int32_t* before = node.closure;
      const int32_t position = 2 * (c.steps - k);
      int32_t* list = prepend_to_closure(search_state, node, position);
      EXPECT_EQ(node.closure, nullptr);
      expected.insert(expected.begin(), position);
      if (list != before - 1)
        ++moves;
      ASSERT_EQ(list[0], static_cast<int32_t>(expected.size()));
      ASSERT_EQ(std::vector<int32_t>(list + 1, list + 1 + list[0]), expected);
      const auto bytes = static_cast<int64_t>(expected.size() + 1) * 4;
      peak = std::max(peak, bytes);
      EXPECT_EQ(search_state.closure_bytes, bytes);
      EXPECT_EQ(search_state.peak_closure_bytes, peak);
      node.closure = list;
      if (c.pooled && moves == 1 && list != before - 1) {
        // The first block is free again: a list of its size takes it.
        FPNode other{};
        other.closure = allocate_closure(search_state, c.length);
        EXPECT_EQ(other.closure, first);
        peak = std::max(peak, bytes + static_cast<int64_t>(c.length + 1) * 4);
        free_closure(search_state, other);
      }
    }
    // A copy at every step would be a move for each; room of a quarter keeps them few.
    EXPECT_GE(moves, 1);
    EXPECT_LE(moves, 4);
    free_closure(search_state, node);
    EXPECT_EQ(node.closure, nullptr);
    EXPECT_EQ(search_state.closure_bytes, 0);
    EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5);
    search_state.peak_closure_bytes = 0;
  }
}

TEST_F(Pools, HeaderRequestThatExactlyFillsThePoolIsServedFromIt) {
  HeaderEntry* lower = allocate_header_table(search_state, 10);
  EXPECT_EQ(lower, search_state.header_pool);
  HeaderEntry* upper = allocate_header_table(search_state, 5);
  EXPECT_EQ(upper, search_state.header_pool + 10);
  EXPECT_EQ(search_state.header_pool_used, 15);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5);
  release_header_table(search_state, upper, 5);
  EXPECT_EQ(search_state.header_pool_used, 10);
  release_header_table(search_state, lower, 10);
  EXPECT_EQ(search_state.header_pool_used, 0);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(Pools, HeaderRequestOneEntryBeyondThePoolIsASeparateAccountedBlock) {
  HeaderEntry* lower = allocate_header_table(search_state, 10);
  HeaderEntry* separate = allocate_header_table(search_state, 6);
  EXPECT_TRUE(separate < search_state.header_pool ||
              separate >= search_state.header_pool + search_state.header_pool_capacity);
  EXPECT_EQ(search_state.header_pool_used, 10);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5 + 24 * 6);
  // The block is usable in full.
  for (int32_t h = 0; h < 6; ++h) separate[h] = {h, h, kNoNode, kNoRow, kNoRow, 0, 1, 1};
  release_header_table(search_state, separate, 6);
  EXPECT_EQ(search_state.ledger.current_bytes(), kPoolsFor5);
  EXPECT_EQ(search_state.header_pool_used, 10);
  release_header_table(search_state, lower, 10);
  EXPECT_EQ(search_state.header_pool_used, 0);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(Pools, ReleaseReportsAPageCountThatDisagreesWithThePageList) {
  allocate_node(search_state);
  ++search_state.page_count;  // a page counted that the pool does not hold
  EXPECT_EQ(release_pools_printed(), "Error with number of FPNode pages\n");
  // The pages held are released all the same.
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

}  // namespace
