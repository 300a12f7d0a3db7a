#include "miner/state.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

MemoryLedger ledger;
SearchState search_state;

double ledger_double(LedgerBytes bytes) {
  // Figures within 64 bits, the usual case, convert in one instruction.
  constexpr LedgerBytes kLimit = LedgerBytes{1} << 62;
  if (bytes < kLimit && bytes > -kLimit)
    return static_cast<double>(static_cast<int64_t>(bytes));
  return static_cast<double>(bytes);
}

int32_t* alloc_ints(int64_t n) {
  ledger_add(kIntBytes * n);
  return new int32_t[static_cast<size_t>(n > 0 ? n : 1)];
}

void free_ints(int32_t* array, int64_t n) {
  ledger_release(kIntBytes * n);
  delete[] array;
}

void release_list_nodes() {
  SearchState& s = search_state;
  if (s.list_nodes != nullptr)
    free_block(s.list_nodes, s.list_nodes_capacity * sizeof(NodeRef));
  s.list_nodes = nullptr;
  s.list_nodes_capacity = 0;
  s.list_nodes_used = 0;
}

void reset_search_state() {
  release_node_store(search_state.store);
  release_list_nodes();
  for (int32_t* chunk : search_state.closure_chunks) delete[] chunk;
  search_state = SearchState();
  ledger = MemoryLedger();
}

namespace {

size_t huge_page_multiple(size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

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
    out_of_memory();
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

namespace {

constexpr size_t kNodeBytes = sizeof(FPNode) + sizeof(NodeUp) + sizeof(NodeRows);

// Bytes of each of the three arrays for pages pages.
size_t array_bytes(size_t record_bytes, int32_t pages) {
  return huge_page_multiple(record_bytes * kNodesPerPage * static_cast<size_t>(pages));
}

size_t mapping_bytes_for(int32_t pages) {
  // One spare huge page to align the first array.
  return array_bytes(sizeof(NodeUp), pages) + array_bytes(sizeof(FPNode), pages) +
         array_bytes(sizeof(NodeRows), pages) + kHugePageBytes;
}

int32_t pages_to_reserve(int32_t limit) {
  int64_t pages = kMostNodePages;
  if (limit > 0)
    pages = std::min<int64_t>(pages, limit);
  auto at_most = [&](uint64_t bytes) {
    const uint64_t fit = bytes / (kNodeBytes * kNodesPerPage);
    pages = std::min<int64_t>(pages, static_cast<int64_t>(std::min<uint64_t>(fit, INT32_MAX)));
  };
  // No tree can use more than the machine's memory, and a reservation beyond it would only make
  // the process look enormous to the tools that watch its virtual size.
  const long memory_pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (memory_pages > 0 && page_size > 0)
    at_most(static_cast<uint64_t>(memory_pages) * static_cast<uint64_t>(page_size));
  rlimit space;
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
    at_most(static_cast<uint64_t>(space.rlim_cur) / 4);
  return static_cast<int32_t>(std::max<int64_t>(pages, 1));
}

}  // namespace

void reserve_node_store(NodeStore& store) {
  release_node_store(store);
  // Address space can be short of the plan (a limit counts the stack and the heap too): ask for
  // less until the system grants it.
  for (int32_t pages = pages_to_reserve(store.page_limit); pages >= 1; pages /= 2) {
    const size_t bytes = mapping_bytes_for(pages);
    void* mapping = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
      continue;
    char* at = static_cast<char*>(mapping);
    const uintptr_t address = reinterpret_cast<uintptr_t>(at);
    at += huge_page_multiple(address) - address;
    store.ups = reinterpret_cast<NodeUp*>(at);
    at += array_bytes(sizeof(NodeUp), pages);
    store.nodes = reinterpret_cast<FPNode*>(at);
    at += array_bytes(sizeof(FPNode), pages);
    store.rows = reinterpret_cast<NodeRows*>(at);
    store.mapping = mapping;
    store.mapping_bytes = bytes;
    store.reserved_pages = pages;
    store.committed_pages = 0;
    return;
  }
  out_of_memory();
}

void commit_node_pages(NodeStore& store, int32_t pages) {
  if (pages <= store.committed_pages)
    return;
  if (pages > store.reserved_pages)
    out_of_memory();
  const int32_t from = store.committed_pages;
  const int32_t to = static_cast<int32_t>(std::min<int64_t>(
      store.reserved_pages,
      (static_cast<int64_t>(pages) + kPagesPerCommit - 1) / kPagesPerCommit * kPagesPerCommit));
  auto commit = [&](void* array, size_t record_bytes) {
    char* first =
        static_cast<char*>(array) + record_bytes * kNodesPerPage * static_cast<size_t>(from);
    const size_t bytes = record_bytes * kNodesPerPage * static_cast<size_t>(to - from);
    if (mprotect(first, bytes, PROT_READ | PROT_WRITE) != 0)
      out_of_memory();
#ifdef MADV_HUGEPAGE
    // Only advice, as for large blocks. The first piece keeps ordinary pages: a small run then
    // touches a few of them instead of a huge page in each array.
    if (from >= kPagesPerCommit)
      madvise(first, bytes, MADV_HUGEPAGE);
#endif
  };
  commit(store.ups, sizeof(NodeUp));
  commit(store.nodes, sizeof(FPNode));
  commit(store.rows, sizeof(NodeRows));
  store.committed_pages = to;
}

void release_node_store(NodeStore& store) {
  if (store.mapping != nullptr)
    munmap(store.mapping, store.mapping_bytes);
  const int32_t page_limit = store.page_limit;
  store = NodeStore();
  store.page_limit = page_limit;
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
