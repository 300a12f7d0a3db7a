#include "miner/fptree/node_store.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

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
  throw_out_of_memory();
}

void commit_node_pages(NodeStore& store, int32_t pages) {
  if (pages <= store.committed_pages)
    return;
  if (pages > store.reserved_pages)
    throw_out_of_memory();
  const int32_t from = store.committed_pages;
  const int32_t to = static_cast<int32_t>(std::min<int64_t>(
      store.reserved_pages,
      (static_cast<int64_t>(pages) + kPagesPerCommit - 1) / kPagesPerCommit * kPagesPerCommit));
  auto commit = [&](void* array, size_t record_bytes) {
    char* first =
        static_cast<char*>(array) + record_bytes * kNodesPerPage * static_cast<size_t>(from);
    const size_t bytes = record_bytes * kNodesPerPage * static_cast<size_t>(to - from);
    if (mprotect(first, bytes, PROT_READ | PROT_WRITE) != 0)
      throw_out_of_memory();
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
