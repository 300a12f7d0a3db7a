#include "miner/state.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

MemoryLedger ledger;
SearchState search_state;

namespace {

// Figures within 64 bits, the usual case, convert in one instruction.
double to_double(LedgerBytes bytes) {
  constexpr LedgerBytes kLimit = LedgerBytes{1} << 62;
  if (bytes < kLimit && bytes > -kLimit)
    return static_cast<double>(static_cast<int64_t>(bytes));
  return static_cast<double>(bytes);
}

}  // namespace

void ledger_add(LedgerBytes bytes) {
  ledger.current_exact += bytes;
  ledger.current_bytes = to_double(ledger.current_exact);
  if (ledger.current_exact > ledger.peak_exact) {
    ledger.peak_exact = ledger.current_exact;
    ledger.peak_bytes = ledger.current_bytes;
  }
}

void ledger_release(LedgerBytes bytes) {
  ledger.current_exact -= bytes;
  ledger.current_bytes = to_double(ledger.current_exact);
}

int32_t* alloc_ints(int64_t n) {
  ledger_add(kIntBytes * n);
  return new int32_t[static_cast<size_t>(n > 0 ? n : 1)];
}

void free_ints(int32_t* array, int64_t n) {
  ledger_release(kIntBytes * n);
  delete[] array;
}

void reset_search_state() {
  free_page_slabs();
  for (int32_t* chunk : search_state.closure_chunks) delete[] chunk;
  search_state = SearchState();
  ledger = MemoryLedger();
}

namespace {

// Blocks this large are worth a huge page alignment; the last huge page of one is partly empty.
constexpr size_t kLargeBlockBytes = 2 * kHugePageBytes;

size_t huge_page_multiple(size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

}  // namespace

void* allocate_block(size_t bytes) {
  if (bytes < kLargeBlockBytes)
    return ::operator new(bytes);
  const size_t rounded = huge_page_multiple(bytes);
  void* block = ::operator new (rounded, std::align_val_t{kHugePageBytes});
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the block works the same.
  madvise(block, rounded, MADV_HUGEPAGE);
#endif
  return block;
}

void free_block(void* block, size_t bytes) {
  if (bytes < kLargeBlockBytes) {
    ::operator delete(block);
  } else {
    ::operator delete (block, std::align_val_t{kHugePageBytes});
  }
}

void free_page_slabs() {
  for (FPNodePage* slab : search_state.page_slabs) {
    free_block(slab, sizeof(FPNodePage) * kPagesPerSlab);
  }
  search_state.page_slabs.clear();
  search_state.slab_pages_used = 0;
}

double stage_clock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void out_of_memory() {
  std::printf("Error: out of memory\n");
  std::fflush(stdout);
  std::_Exit(1);
}

void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }
