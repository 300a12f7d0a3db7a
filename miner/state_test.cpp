/*
 * Exercises the block allocator directly and through a vector. One test fills and frees single
 * blocks around the huge-page size, the other lets a vector outgrow block after block while its
 * values must survive each move.
 */
#include "miner/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Sizes on both sides of the heap's own thresholds and of huge pages. The sanitizer build checks
// that each block goes back the way it came.
TEST(Blocks, EverySizeIsUsableWholeAndFreedTheWayItWasMade) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t sizes[] = {1,
                          4096,
                          kMiB,
                          kHugePageBytes * 2 / 3,
                          kHugePageBytes * 3 / 4,
                          1600000,
                          kHugePageBytes - 1,
                          kHugePageBytes,
                          kHugePageBytes + 1,
                          3 * kMiB,
                          2 * kHugePageBytes + 1,
                          3 * kHugePageBytes - 4096,
                          5 * kHugePageBytes + 12345};
  for (const size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<unsigned char*>(allocate_block(bytes));
    ASSERT_NE(block, nullptr);
    // Writing every byte lets a sanitizer catch a block shorter than requested.
    std::memset(block, 0xA5, bytes);
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(block[bytes - 1], 0xA5);
    free_block(block, bytes);
  }
}

TEST(Blocks, VectorsGrowAcrossTheLayouts) {
  std::vector<int64_t, BlockAllocator<int64_t>> values;
  for (int64_t k = 0; k < 1 << 20; ++k) values.push_back(k * 3);
  int64_t sum = 0;
  for (const int64_t v : values) sum += v;
  // The sum of 3k for k below n = 1048576 is 3n(n-1)/2 = 1649265868800, beyond 32 bits, so lost or
  // damaged elements would very likely show.
  EXPECT_EQ(sum, int64_t{3} * ((int64_t{1} << 20) * ((int64_t{1} << 20) - 1) / 2));
}

}  // namespace
