#include "miner/memory.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <new>

void throw_out_of_memory() { throw std::bad_alloc(); }

double ledger_double(LedgerBytes bytes) {
  // Figures within 64 bits, the usual case, convert in one instruction.
  constexpr LedgerBytes kLimit = LedgerBytes{1} << 62;
  if (bytes < kLimit && bytes > -kLimit)
    return static_cast<double>(static_cast<int64_t>(bytes));
  return static_cast<double>(bytes);
}

namespace {

// How a block of a given size is laid out; allocate_block and free_block derive the same plan from
// the size alone.
struct BlockPlan {
  bool aligned = false;  // from the aligned operator new, with the bytes below
  size_t bytes = 0;
  size_t advised = 0;  // bytes from the start that are advised for huge pages
};

BlockPlan plan_block(size_t bytes) {
  // Rounding up to whole huge pages costs resident memory once the last one is touched, so a
  // block is rounded only when that adds at most a third of it (a column of 10^5 cells, 1.6 MB,
  // takes one huge page). Otherwise only its whole huge pages are advised and the rest of it keeps
  // ordinary pages.
  if (bytes == 0)
    return {};
  const size_t rounded = huge_page_multiple(bytes);
  if (rounded - bytes <= bytes / 3)
    return {true, rounded, rounded};
  const size_t whole = bytes / kHugePageBytes * kHugePageBytes;
  if (whole == 0)
    return {false, bytes, 0};
  return {true, bytes, whole};
}

}  // namespace

void* allocate_block(size_t bytes) {
  const BlockPlan plan = plan_block(bytes);
  if (!plan.aligned)
    return ::operator new(bytes);
  void* block = ::operator new (plan.bytes, std::align_val_t{kHugePageBytes});
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the block works the same.
  madvise(block, plan.advised, MADV_HUGEPAGE);
#endif
  return block;
}

void free_block(void* block, size_t bytes) {
  if (!plan_block(bytes).aligned) {
    ::operator delete(block);
  } else {
    ::operator delete (block, std::align_val_t{kHugePageBytes});
  }
}

namespace {

// Smaller working arrays come from the heap: its free blocks of that size are soon used again.
constexpr size_t kMappedScratchBytes = size_t{1} << 20;

}  // namespace

void* allocate_scratch(size_t bytes) {
  if (bytes < kMappedScratchBytes)
    return ::operator new(bytes);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED)
    throw_out_of_memory();
  return block;
}

void* allocate_zeroed_scratch(size_t bytes) {
  void* block = allocate_scratch(bytes);
  // A mapping comes zeroed; only a block from the heap needs clearing.
  if (bytes < kMappedScratchBytes)
    std::memset(block, 0, bytes);
  return block;
}

void free_scratch(void* block, size_t bytes) {
  if (bytes < kMappedScratchBytes) {
    ::operator delete(block);
  } else {
    munmap(block, bytes);
  }
}

uint64_t address_space_limit() {
  rlimit space;
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
    return 0;
  return static_cast<uint64_t>(space.rlim_cur);
}

size_t search_stack_bytes(int32_t stacks) {
  const uint64_t limit = address_space_limit();
  if (limit == 0)
    return kSearchStackBytes;
  const uint64_t share = limit / 16 / static_cast<uint64_t>(std::max<int32_t>(stacks, 1));
  return static_cast<size_t>(std::clamp<uint64_t>(share, kSmallestSearchStack, kSearchStackBytes));
}
