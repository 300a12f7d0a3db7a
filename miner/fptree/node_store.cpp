#include "miner/fptree/node_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Bytes of one array of pages pages.
size_t array_bytes(size_t record_bytes, int32_t pages) {
  return huge_page_multiple(record_bytes * kNodesPerPage * static_cast<size_t>(pages));
}

int32_t most_pages(const NodeStore& store) {
  return store.page_limit > 0 ? std::min(store.page_limit, kMostNodePages) : kMostNodePages;
}

int32_t whole_pieces(int64_t pages) {
  return static_cast<int32_t>((pages + kPagesPerCommit - 1) / kPagesPerCommit * kPagesPerCommit);
}

// A mapping of bytes that starts on a huge page: one huge page more is mapped and the ends cut
// off, since the system aligns a mapping to its own pages only. Null when the system refuses.
void* map_aligned(size_t bytes) {
  const size_t asked = bytes + kHugePageBytes;
  void* mapping = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED)
    return nullptr;
  char* const first = static_cast<char*>(mapping);
  const uintptr_t address = reinterpret_cast<uintptr_t>(first);
  char* const aligned = first + (huge_page_multiple(address) - address);
  if (aligned > first)
    munmap(first, static_cast<size_t>(aligned - first));
  char* const end = aligned + bytes;
  if (end < first + asked)
    munmap(end, static_cast<size_t>(first + asked - end));
  return aligned;
}

// Grows one array's mapping to hold pages pages; false when the system refuses, the array then
// as it was. The contents move with the mapping where it cannot grow in place: the system moves
// the page tables, not the bytes. A mapping the system places itself starts on a huge page for
// lengths of whole huge pages on current kernels; on others only the huge pages that lie wholly
// within it are huge.
template <typename T>
bool grow_array(T*& array, size_t& bytes, int32_t pages) {
  const size_t wanted = array_bytes(sizeof(T), pages);
  if (wanted <= bytes)
    return true;
  void* grown = mremap(array, bytes, wanted, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED)
    return false;
  array = static_cast<T*>(grown);
  bytes = wanted;
  return true;
}

bool grow_store(NodeStore& store, int32_t pages) {
  if (!grow_array(store.ups, store.ups_bytes, pages) ||
      !grow_array(store.nodes, store.nodes_bytes, pages) ||
      !(store.without_rows || grow_array(store.rows, store.rows_bytes, pages)))
    return false;
  store.reserved_pages = pages;
  return true;
}

// The most pages a tree of this process could use: the machine's memory, and under a limit on
// address space a quarter of that.
int32_t room_pages(const NodeStore& store) {
  constexpr uint64_t kNodeBytes = sizeof(FPNode) + sizeof(NodeUp) + sizeof(NodeRows);
  int64_t pages = most_pages(store);
  auto at_most = [&](uint64_t bytes) {
    const uint64_t fit = bytes / (kNodeBytes * kNodesPerPage);
    pages = std::min<int64_t>(pages, static_cast<int64_t>(std::min<uint64_t>(fit, INT32_MAX)));
  };
  const long memory_pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (memory_pages > 0 && page_size > 0)
    at_most(static_cast<uint64_t>(memory_pages) * static_cast<uint64_t>(page_size));
  if (const uint64_t limit = address_space_limit(); limit != 0)
    at_most(limit / 4);
  return static_cast<int32_t>(pages);
}

}  // namespace

int32_t reserve_node_room(NodeStore& store) {
  for (int64_t pages = room_pages(store) / kPagesPerCommit * kPagesPerCommit;
       pages > store.reserved_pages; pages = pages / 2 / kPagesPerCommit * kPagesPerCommit) {
    if (grow_store(store, static_cast<int32_t>(pages)))
      break;
  }
  return store.reserved_pages;
}

void reserve_node_store(NodeStore& store) {
  release_node_store(store);
  const int32_t pages = std::min(kPagesPerCommit, most_pages(store));
  const size_t ups_bytes = array_bytes(sizeof(NodeUp), pages);
  const size_t nodes_bytes = array_bytes(sizeof(FPNode), pages);
  const size_t rows_bytes = array_bytes(sizeof(NodeRows), pages);
  void* ups = map_aligned(ups_bytes);
  void* nodes = ups != nullptr ? map_aligned(nodes_bytes) : nullptr;
  void* rows = nodes != nullptr ? map_aligned(rows_bytes) : nullptr;
  if (rows == nullptr) {
    if (ups != nullptr)
      munmap(ups, ups_bytes);
    if (nodes != nullptr)
      munmap(nodes, nodes_bytes);
    throw_out_of_memory();
  }
  store.ups = static_cast<NodeUp*>(ups);
  store.nodes = static_cast<FPNode*>(nodes);
  store.rows = static_cast<NodeRows*>(rows);
  store.ups_bytes = ups_bytes;
  store.nodes_bytes = nodes_bytes;
  store.rows_bytes = rows_bytes;
  store.reserved_pages = pages;
  store.committed_pages = 0;
}

void commit_node_pages(NodeStore& store, int32_t pages) {
  if (pages <= store.committed_pages)
    return;
  const int32_t most = most_pages(store);
  if (pages > most)
    throw_out_of_memory();
  const int32_t to = std::min(most, whole_pieces(pages));
  if (to > store.reserved_pages) {
    // Growing moves the arrays where they cannot grow in place, which costs the system a few
    // page-table entries per huge page: a quarter more than the store holds keeps those moves to a
    // few dozen in a large tree. Where address space is limited, the room the tree does not use
    // would be missing for the arrays after it, so the store takes exactly the pieces asked for.
    int32_t ahead = to;
    if (address_space_limit() == 0) {
      const int64_t step = static_cast<int64_t>(store.reserved_pages) + store.reserved_pages / 4;
      ahead = std::max(to, std::min(most, whole_pieces(step)));
    }
    if (!grow_store(store, ahead) && !(ahead > to && grow_store(store, to)))
      throw_out_of_memory();
  }
  store.committed_pages = to;
}

void drop_node_pages(NodeStore& store, int32_t from_page, int32_t to_page) {
  if (store.nodes == nullptr || from_page >= to_page)
    return;
  auto drop = [&](void* array, size_t record_bytes, size_t bytes) {
    const size_t page = record_bytes * kNodesPerPage;
    const size_t from = page * static_cast<size_t>(from_page);
    const size_t to = std::min(bytes, page * static_cast<size_t>(to_page));
    // Whole system pages only: the ends may share one with a neighbour's pages.
    const auto system_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t begin = (from + system_page - 1) / system_page * system_page;
    const size_t end = to / system_page * system_page;
    if (begin < end)
      madvise(static_cast<char*>(array) + begin, end - begin, MADV_DONTNEED);
  };
  drop(store.ups, sizeof(NodeUp), store.ups_bytes);
  drop(store.nodes, sizeof(FPNode), store.nodes_bytes);
  if (!store.without_rows)
    drop(store.rows, sizeof(NodeRows), store.rows_bytes);
}

void release_node_store(NodeStore& store) {
  if (store.ups != nullptr)
    munmap(store.ups, store.ups_bytes);
  if (store.nodes != nullptr)
    munmap(store.nodes, store.nodes_bytes);
  if (store.rows != nullptr)
    munmap(store.rows, store.rows_bytes);
  const int32_t page_limit = store.page_limit;
  const bool without_rows = store.without_rows;
  store = NodeStore();
  store.page_limit = page_limit;
  store.without_rows = without_rows;
}
