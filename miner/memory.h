#pragma once
// The memory module: the run's ledger, the allocations it accounts, and the blocks that large
// arrays come from. The ledger counts working memory in fixed figures per element (the figures
// below), whatever the real record sizes are, so the reported peak is the same on every machine.
//
// Running out of memory is reported by exception: every allocation of the core, operator new and
// the system mappings alike, throws std::bad_alloc when it fails, and the library's run object
// catches it at its boundary, releases what the run held and returns the out-of-memory status.
// Nothing below exits or prints.

#include <cstddef>
#include <cstdint>
#include <vector>

// Accounted bytes per element.
constexpr int64_t kIntBytes = 4;
constexpr int64_t kFlagBytes = 1;
constexpr int64_t kRowLinkBytes = 8;
constexpr int64_t kRecord16Bytes = 16;  // CellEntry, ColumnCells, Candidate
constexpr int64_t kHeaderEntryBytes = 24;
constexpr int64_t kNodesPerPage = 1024;
constexpr int64_t kPageBytes = 40964;

// Accounted byte figures are exact integers: a header may claim 2^31 - 1 rows and columns, so the
// cell block alone can count 16 x (2^31 - 1)^2 bytes, beyond 64 bits.
__extension__ typedef __int128 LedgerBytes;

// A figure as a double.
double ledger_double(LedgerBytes bytes);

// The figures are kept exact, so that releasing every figure added brings the ledger back to
// exactly 0 however large the figures are, and read as doubles. The search adds and releases
// closure lists by the million; only the exact figures change then.
struct MemoryLedger {
  LedgerBytes current_exact = 0;
  LedgerBytes peak_exact = 0;  // the largest current_exact since the run began

  double current_bytes() const { return ledger_double(current_exact); }  // accounted bytes held
  double peak_bytes() const { return ledger_double(peak_exact); }
};

// Accounts a figure for storage that is not one array of ledger_take: a container, the pages of
// a pool, or a claim of the table that is never held as such (the cells of a claimed row count).
// Raises the peak when it is passed. ledger_discharge takes the same figure back; the peak stays.
inline void ledger_charge(MemoryLedger& ledger, LedgerBytes bytes) {
  ledger.current_exact += bytes;
  if (ledger.current_exact > ledger.peak_exact)
    ledger.peak_exact = ledger.current_exact;
}
inline void ledger_discharge(MemoryLedger& ledger, LedgerBytes bytes) {
  ledger.current_exact -= bytes;
}

// Throws std::bad_alloc: the one way the core reports that memory ran out.
[[noreturn]] void throw_out_of_memory();

// Accounts count x bytes_each bytes and returns count uninitialised elements (room for one when
// count is 0); extra elements beyond count are allocated but not accounted. Released with
// ledger_give_back and the same figures.
template <typename T>
T* ledger_take(MemoryLedger& ledger, int64_t count, int64_t bytes_each, int64_t extra = 0) {
  const int64_t n = (count > 0 ? count : 0) + extra;
  T* array = new T[static_cast<size_t>(n > 0 ? n : 1)];
  ledger_charge(ledger, LedgerBytes{count} * bytes_each);
  return array;
}
// Frees an array of ledger_take, takes its figure off the ledger and nulls the pointer; a null
// array gives nothing back.
template <typename T>
void ledger_give_back(MemoryLedger& ledger, T*& array, int64_t count, int64_t bytes_each) {
  if (array == nullptr)
    return;
  ledger_discharge(ledger, LedgerBytes{count} * bytes_each);
  delete[] array;
  array = nullptr;
}

// The large arrays that grow with the table. Neither they nor the node store ask for huge pages:
// on a virtual machine that hands freed memory back to its host, a fresh huge page costs far more
// to fault than its 512 small ones (reading and cutting a table of 10^6 rows spent a fifth of the
// run in those faults, and building its initial tree up to ten times the build itself), while the
// misses in the translation cache that huge pages save did not show in the search's times.
// free_block takes the size the block was asked for.
constexpr size_t kHugePageBytes = size_t{1} << 21;
void* allocate_block(size_t bytes);
void free_block(void* block, size_t bytes);

// Working arrays of one step that grow with the table. A large block from the heap can stay with
// the process after it is freed and count in its resident size for the rest of the run; these
// are mapped from the system on their own and given back whole when freed.
void* allocate_scratch(size_t bytes);
// allocate_scratch with every byte zero; a mapped block's pages cost nothing until touched.
void* allocate_zeroed_scratch(size_t bytes);
void free_scratch(void* block, size_t bytes);

// A standard allocator over a pair of the block functions above.
template <typename T, void* (*Allocate)(size_t), void (*Free)(void*, size_t)>
struct ArrayAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = ArrayAllocator<U, Allocate, Free>;
  };
  ArrayAllocator() = default;
  template <typename U>
  ArrayAllocator(const ArrayAllocator<U, Allocate, Free>&) {}
  T* allocate(size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { Free(block, n * sizeof(T)); }
  friend bool operator==(const ArrayAllocator&, const ArrayAllocator&) { return true; }
};

// For the large arrays that grow with the table.
template <typename T>
using BlockAllocator = ArrayAllocator<T, allocate_block, free_block>;

template <typename T>
using ScratchVector = std::vector<T, ArrayAllocator<T, allocate_scratch, free_scratch>>;

// The process's limit on address space (RLIMIT_AS) in bytes, 0 when it has none.
uint64_t address_space_limit();

// The stack length for each of the stacks threads that run the search at once. The search recurses once per
// item of the longest itemset, thousands of levels on wide tables: 1 GiB each, whose pages cost
// nothing until the recursion reaches them. A stack's whole length counts against a limit on
// address space (RLIMIT_AS) all the same, so under one the stacks share a sixteenth of it, at
// least kSmallestSearchStack each.
constexpr size_t kSearchStackBytes = size_t{1} << 30;
constexpr size_t kSmallestSearchStack = size_t{1} << 24;
size_t search_stack_bytes(int32_t stacks);

// Rounds up to whole huge pages.
inline size_t huge_page_multiple(size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}
