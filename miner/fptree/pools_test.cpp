#include "miner/fptree/pools.h"

#include <gtest/gtest.h>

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
    init_pools();
  }
  void TearDown() override { reset_search_state(); }
};

TEST_F(Pools, SetUpAccountsFlagsHeaderPoolAndOnePage) {
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5);
  EXPECT_EQ(ledger.peak_bytes, kPoolsFor5);
  EXPECT_EQ(search_state.page_count, 1);
  EXPECT_EQ(search_state.used_in_page, 0);
  EXPECT_EQ(search_state.header_pool_capacity, 15);
  EXPECT_EQ(search_state.header_pool_used, 0);
  EXPECT_EQ(search_state.position_bits[0], 0u);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
  EXPECT_EQ(search_state.page_count, 0);
}

TEST(PoolSetUp, InitialTableRequestedBeforeSetUpIsASeparateBlock) {
  reset_search_state();
  search_state.frequent_item_count = 5;
  HeaderEntry* table = allocate_header_table(5);
  EXPECT_EQ(ledger.current_bytes, 120);
  init_pools();
  EXPECT_EQ(ledger.current_bytes, 120 + kPoolsFor5);
  // The initial table lies outside the pool, so the pool is still wholly free.
  EXPECT_EQ(search_state.header_pool_used, 0);
  release_header_table(table, 5);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5);
  EXPECT_EQ(ledger.peak_bytes, 120 + kPoolsFor5);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
  reset_search_state();
}

TEST_F(Pools, ThePage1024thNodeFillsThePageAndThe1025thOpensASecond) {
  std::vector<NodeRef> refs;
  for (int32_t k = 0; k < 1024; ++k) {
    refs.push_back(allocate_node());
    node_at(refs.back()).count = k;
  }
  EXPECT_EQ(search_state.page_count, 1);
  EXPECT_EQ(search_state.used_in_page, 1024);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5);

  refs.push_back(allocate_node());
  node_at(refs.back()).count = 1024;
  EXPECT_EQ(search_state.page_count, 2);
  EXPECT_EQ(search_state.used_in_page, 1);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5 + 40964);
  EXPECT_EQ(ledger.peak_bytes, kPoolsFor5 + 40964);

  // Every node keeps its identity while its page is in use.
  for (int32_t k = 0; k < 1025; ++k) {
    EXPECT_EQ(node_at(refs[static_cast<size_t>(k)]).count, k) << k;
  }
  EXPECT_EQ(rows_at(refs.back()).rows_head, kNoRow);
  EXPECT_EQ(rows_at(refs.back()).rows_tail, kNoRow);
  EXPECT_EQ(node_at(refs.back()).closure, nullptr);

  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
}

TEST_F(Pools, RestoringAFullPageMarkReusesTheExistingNextPage) {
  for (int32_t k = 0; k < 1024; ++k) allocate_node();
  const PoolMark full_page = mark_pools();
  ASSERT_EQ(full_page.used_in_page, 1024);
  const NodeRef first_on_second_page = allocate_node();
  for (int32_t k = 0; k < 9; ++k) allocate_node();
  ASSERT_EQ(search_state.page_count, 2);
  const double held = ledger.current_bytes;

  // A node handed out before the restore is reused with its list fields cleared.
  FPNode& stale = node_at(first_on_second_page);
  rows_at(first_on_second_page) = {7, 8};
  int32_t fake_list[2] = {1, 3};
  stale.closure = fake_list;

  restore_pools(full_page);
  const NodeRef reused = allocate_node();
  EXPECT_EQ(reused, first_on_second_page);
  EXPECT_EQ(search_state.page_count, 2);
  EXPECT_EQ(search_state.used_in_page, 1);
  EXPECT_EQ(ledger.current_bytes, held);
  EXPECT_EQ(rows_at(reused).rows_head, kNoRow);
  EXPECT_EQ(rows_at(reused).rows_tail, kNoRow);
  EXPECT_EQ(node_at(reused).closure, nullptr);

  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
}

TEST_F(Pools, RestoringAMarkInsideAPageHandsOutTheSameSlotsAgain) {
  for (int32_t k = 0; k < 10; ++k) allocate_node();
  const PoolMark mark = mark_pools();
  std::vector<NodeRef> first_round;
  for (int32_t k = 0; k < 2000; ++k) first_round.push_back(allocate_node());
  ASSERT_EQ(search_state.page_count, 2);
  restore_pools(mark);
  for (int32_t k = 0; k < 2000; ++k) {
    ASSERT_EQ(allocate_node(), first_round[static_cast<size_t>(k)]) << k;
  }
  // The page list only grows to the deepest total needed at once.
  EXPECT_EQ(search_state.page_count, 2);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
}

TEST_F(Pools, PagesBeyondOneSlabOpenAnotherAndKeepEveryNode) {
  // Every node of every page holds its own number, so overlapping pages would show.
  const int32_t pages = 2 * kPagesPerSlab + 3;
  const int64_t nodes = int64_t{pages} * kNodesPerPage;
  std::vector<NodeRef> refs;
  for (int64_t k = 0; k < nodes; ++k) {
    refs.push_back(allocate_node());
    node_at(refs.back()).count = static_cast<int32_t>(k);
    node_up(refs.back()).position = static_cast<int32_t>(k);
  }
  EXPECT_EQ(search_state.page_count, pages);
  EXPECT_EQ(search_state.page_slabs.size(), 3u);
  EXPECT_EQ(search_state.slab_pages_used, 3);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5 + 40964.0 * (pages - 1));
  for (int64_t k = 0; k < nodes; ++k) {
    const NodeRef ref = refs[static_cast<size_t>(k)];
    ASSERT_EQ(node_at(ref).count, k) << k;
    ASSERT_EQ(node_up(ref).position, k) << k;
  }
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
  EXPECT_TRUE(search_state.page_slabs.empty());
}

TEST_F(Pools, HeaderRequestThatExactlyFillsThePoolIsServedFromIt) {
  HeaderEntry* lower = allocate_header_table(10);
  EXPECT_EQ(lower, search_state.header_pool);
  HeaderEntry* upper = allocate_header_table(5);
  EXPECT_EQ(upper, search_state.header_pool + 10);
  EXPECT_EQ(search_state.header_pool_used, 15);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5);
  release_header_table(upper, 5);
  EXPECT_EQ(search_state.header_pool_used, 10);
  release_header_table(lower, 10);
  EXPECT_EQ(search_state.header_pool_used, 0);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
}

TEST_F(Pools, HeaderRequestOneEntryBeyondThePoolIsASeparateAccountedBlock) {
  HeaderEntry* lower = allocate_header_table(10);
  HeaderEntry* separate = allocate_header_table(6);
  EXPECT_TRUE(separate < search_state.header_pool ||
              separate >= search_state.header_pool + search_state.header_pool_capacity);
  EXPECT_EQ(search_state.header_pool_used, 10);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5 + 24 * 6);
  // The block is usable in full.
  for (int32_t h = 0; h < 6; ++h) separate[h] = {h, h, kNoNode, kNoRow, kNoRow, 0, 1, 1};
  release_header_table(separate, 6);
  EXPECT_EQ(ledger.current_bytes, kPoolsFor5);
  EXPECT_EQ(search_state.header_pool_used, 10);
  release_header_table(lower, 10);
  EXPECT_EQ(search_state.header_pool_used, 0);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(ledger.current_bytes, 0);
}

TEST_F(Pools, ReleaseReportsAPageCountThatDisagreesWithThePageList) {
  allocate_node();
  ++search_state.page_count;  // a page counted that the list does not hold
  EXPECT_EQ(release_pools_printed(), "Error with number of FPNode pages\n");
  // The pages that were in the list are released all the same.
  EXPECT_EQ(ledger.current_bytes, 0);
}

}  // namespace
