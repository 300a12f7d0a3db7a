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

void* allocate_block(size_t bytes) { return ::operator new(bytes); }

void free_block(void* block, size_t) { ::operator delete(block); }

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
