#pragma once
// The miner's one process-wide record, SearchState, and its memory ledger. Everything the
// subsystems share lives here: the thresholds of the command line, the table and item arrays of
// the item builder, the stacks and working arrays of the search, the node and header pools and the
// run statistics. The ledger counts working memory in fixed figures per element (the figures
// below), whatever the real record sizes are, so the reported peak is the same on every machine.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "miner/fptree/records.h"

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
  LedgerBytes peak_exact = 0;  // the largest current_exact since the last reset

  double current_bytes() const { return ledger_double(current_exact); }  // accounted bytes held
  double peak_bytes() const { return ledger_double(peak_exact); }
};

extern MemoryLedger ledger;

// Adds an accounted figure and raises the peak when it is passed.
inline void ledger_add(LedgerBytes bytes) {
  ledger.current_exact += bytes;
  if (ledger.current_exact > ledger.peak_exact)
    ledger.peak_exact = ledger.current_exact;
}
// Subtracts an accounted figure; the peak stays.
inline void ledger_release(LedgerBytes bytes) { ledger.current_exact -= bytes; }

// Accounts 4 x n bytes and returns n uninitialised ints (released with free_ints).
int32_t* alloc_ints(int64_t n);
void free_ints(int32_t* array, int64_t n);

// Accounts 16 x n bytes and returns room for n uninitialised 16-byte records (released with
// free_records16).
template <typename Record>
Record* alloc_records16(int64_t n) {
  static_assert(sizeof(Record) == 16);
  ledger_add(kRecord16Bytes * n);
  return new Record[static_cast<size_t>(n > 0 ? n : 1)];
}
template <typename Record>
void free_records16(Record* array, int64_t n) {
  ledger_release(kRecord16Bytes * n);
  delete[] array;
}

// Every reference of a full store stays below kNoNode.
constexpr int32_t kMostNodePages = static_cast<int32_t>(kNoNode / kNodesPerPage);
// 2 MiB of NodeUp and of NodeRows, 8 MiB of FPNode: whole huge pages.
constexpr int32_t kPagesPerCommit = 256;

// The node store: node k's parts are element k of three arrays, so that a walk up, down or along
// a tree follows a reference with one load instead of first loading its page. Each array lies in
// one address range reserved up front; pages become usable as the pool needs them, a piece of
// kPagesPerCommit pages at a time, and the reservation is given back whole.
struct NodeStore {
  FPNode* nodes = nullptr;
  NodeUp* ups = nullptr;
  NodeRows* rows = nullptr;
  int32_t reserved_pages = 0;
  int32_t committed_pages = 0;
  // At most this many pages are reserved (0: no limit of its own); only tests set it.
  int32_t page_limit = 0;
  void* mapping = nullptr;
  size_t mapping_bytes = 0;
};

// Reserves the store's address ranges and commits nothing: room for at most the machine's memory
// in nodes, and where address space is limited, for at most a quarter of it. Ends the run with the
// out-of-memory message when not even one page can be reserved.
void reserve_node_store(NodeStore& store);
// Makes pages [0, pages) usable. Ends the run with the out-of-memory message when that is beyond
// the reservation or the system refuses the memory.
void commit_node_pages(NodeStore& store, int32_t pages);
// Gives the whole reservation back; the store is empty afterwards (page_limit stays).
void release_node_store(NodeStore& store);
// Frees the search state's list_nodes.
void release_list_nodes();

// Blocks of a huge page or more (or most of one) are aligned to 2 MiB and advised for huge pages
// where the system grants them: filling one then takes a page fault per 2 MiB instead of one per
// 4 KiB, and walks over it miss the TLB far less. A block grows to whole huge pages only when that
// adds at most a third of its size; otherwise its tail keeps ordinary pages. Smaller blocks come
// from operator new as usual. free_block takes the size the block was asked for.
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

// The extension candidates of one header position (accounted 16 bytes each).
struct Candidate {
  int32_t item;
  int32_t position;  // position in the current header table; only for earlier positions
  int32_t count;     // current transactions holding the item; 0 for a carried tail candidate
  uint8_t expanded;  // becomes the new header entry's expanded flag
};

// The growing tree's two levels below the top (grow_indexed_path), so that finding a path's second
// and third nodes takes no walk along sibling lists. Entries hold 1 + what they name, 0 for
// nothing, and are all 0 between builds: the ones set are listed, and link_top_level clears just
// those. The tables are zeroed scratch (allocate_zeroed_scratch), so that the pages no build
// reaches cost no memory. Not accounted: at most 9 MB, mostly never touched.
struct LevelIndex {
  static constexpr int32_t kMostPositions = 256;
  static constexpr size_t kThirdEntries = size_t{1} << 20;
  int32_t stride = 0;  // the positions indexed are those below it
  // second[a x stride + b]: 1 + the number of the child of position b of the top-level node of
  // position a; the nodes are numbered as they are made, and second_nodes[k] is node k,
  // second_pairs[k] its entry.
  uint32_t* second = nullptr;
  NodeRef* second_nodes = nullptr;
  int32_t* second_pairs = nullptr;
  int32_t second_count = 0;
  // third[k x stride + c]: 1 + the child of position c of second-level node k, for k below
  // third_rows; third_set lists the entries set.
  uint32_t* third = nullptr;
  int32_t* third_set = nullptr;
  int32_t third_count = 0;
  int32_t third_rows = 0;
};

class BiclusterWriter;
struct Transactions;

// Wall seconds of the stages of the last run, for the benchmarks (no output shows them).
struct StageSeconds {
  double read = 0;    // schema and data files
  double sort = 0;    // sorting and preparing every column
  double items = 0;   // the whole item builder, reading and sorting included
  double tree = 0;    // the initial FP-tree
  double search = 0;  // the recursive search over the initial tree
};

// A monotonic clock in seconds, for StageSeconds.
double stage_clock();

struct SearchState {
  // Thresholds, set once by the command line.
  int32_t min_row_size = 0;
  int32_t min_column_size = 0;
  float delta = 0;  // single precision: every later use reads this value
  int32_t bicluster_type = 0;
  double max_overlap = 0;  // clamped to [0, 1]
  uint8_t output_enabled = 0;
  std::string output_filename;

  // Table and items, set by build_items. stored_rows <= row_count is the number of data lines
  // that were actually read and kept; rows beyond it hold no value, so per-row storage follows
  // the data read rather than the header's claim (the ledger still counts row_count).
  int32_t row_count = 0;
  int32_t column_count = 0;
  int32_t stored_rows = 0;
  int32_t stored_columns = 0;  // columns that can hold cells; columns beyond have none
  int32_t item_count = 0;
  int32_t max_transaction_length = 0;
  std::vector<int32_t> item2clmn;     // item id -> schema column
  std::vector<int32_t> row_class;     // per stored row; written by the data reader only
  std::vector<int32_t> item_support;  // item id -> retained rows holding it

  // Search arrays, allocated once by run_search at their largest size.
  BiclusterWriter* writer = nullptr;
  uint8_t* column_used = nullptr;  // column_count bytes (only stored_columns are real)
  int32_t* column_stack = nullptr;
  int32_t* item_stack = nullptr;
  int32_t depth = 0;
  int32_t frequent_item_count = 0;
  int32_t* header_position = nullptr;
  RowLink* row_links = nullptr;
  int32_t* path_buffer = nullptr;
  int32_t* row_buffer = nullptr;
  int32_t row_buffer_capacity = 0;
  int32_t* scratch_counts = nullptr;
  Candidate* candidates = nullptr;
  int32_t* subtree_count = nullptr;
  int32_t* cooccur_count = nullptr;
  // The ancestor positions of every node of one node-link list, as count_prefixes walked them.
  // Its walks run in kPathLanes lanes side by side: node j of the list goes to stream
  // j % kPathLanes as a record of its count of ancestors, then their positions from the parent
  // upwards. The conditional tree built right after reads them here instead of walking the
  // paths again; path_cache_nodes names the list they belong to (kNoNode when none), and the
  // first path_cache_listed entries of path_cache_list hold its nodes in list order, so that
  // later passes over the list can fetch nodes ahead instead of waiting on each link in turn.
  // The storage only grows, so that a walk writes its nodes without a check of its own each.
  static constexpr int kPathLanes = 4;
  std::vector<int32_t> path_cache[kPathLanes];
  std::vector<NodeRef> path_cache_list;
  size_t path_cache_listed = 0;
  NodeRef path_cache_nodes = kNoNode;
  // Positions whose subtree_count a closure computation touched (frequent_item_count entries; a
  // detail of the computation, not accounted).
  int32_t* touched_positions = nullptr;
  int32_t touched_count = 0;

  // Node pool: pages of kNodesPerPage nodes of the node store; page k holds nodes
  // k x kNodesPerPage onwards.
  NodeStore store;
  int32_t pages_held = 0;     // pages the pool has opened; they stay open until release_pools
  int32_t current_page = -1;  // the page being filled; -1 before init_pools
  int32_t used_in_page = 0;
  int32_t page_count = 0;  // the pages counted for the statistics, matched against pages_held
  // Header pool: 3 x frequent_item_count entries handed out as a stack.
  HeaderEntry* header_pool = nullptr;
  int32_t header_pool_capacity = 0;
  int32_t header_pool_used = 0;
  // One bit per position, all zero between sorts (sort_positions).
  uint64_t* position_bits = nullptr;
  // A word per position, all zero between conditional builds (set_position_masks).
  uint64_t* position_masks = nullptr;
  // A growing tree's top-level node of each position, all kNoNode between builds, and the
  // positions that have one (link_top_level).
  NodeRef* top_level = nullptr;
  int32_t* top_positions = nullptr;
  int32_t top_count = 0;
  LevelIndex levels;
  // A conditional tree indexes its first levels when it grows at least this many paths; smaller
  // ones stay in cache, where the walks cost less than the index.
  size_t indexed_paths_at_least = 1024;
  // The item builder writes the items of a column without overlapping windows in row order when
  // the table stores at least this many rows; below it the row-indexed arrays stay in cache,
  // where a pass over every row per column costs more than it saves.
  size_t row_order_rows_at_least = size_t{1} << 18;
  // The node-link lists of the live trees that are large enough, each as an array (see
  // HeaderEntry), used as a stack with the node pool: a walk along one then reads no link, so it
  // can fetch nodes far ahead. Not accounted: 4 bytes a node of such a tree. A block of
  // list_nodes_capacity entries from allocate_block, or nullptr.
  NodeRef* list_nodes = nullptr;
  size_t list_nodes_capacity = 0;
  size_t list_nodes_used = 0;
  // Closure list blocks: carved from chunks and recycled through one free list per block
  // length, since lists are made and consumed many times per position. Chunks are freed with
  // the pools.
  std::vector<int32_t*> closure_chunks;
  int32_t* closure_chunk_next = nullptr;
  size_t closure_chunk_left = 0;
  // By block length (list length + 1), for every length the chunks serve; longer lists come from
  // the heap directly.
  static constexpr size_t kLargestPooledBlock = 4096;
  std::array<int32_t*, kLargestPooledBlock + 1> closure_free{};

  // Build counters of the tree being built.
  int32_t new_nodes = 0;
  int32_t new_tail_nodes = 0;

  // Run statistics.
  int64_t bicluster_count = 0;
  int32_t max_depth = 0;
  double run_seconds = 0;
  int32_t search_calls = 0;
  int64_t initial_tree_bytes = 0;
  int64_t final_tree_bytes = 0;
  double total_nodes = 0;
  double total_tail_nodes = 0;
  int32_t live_nodes = 0;
  int32_t peak_live_nodes = 0;
  int32_t path_tail_nodes = 0;
  int32_t max_path_tail_nodes = 0;
  int32_t tail_nodes_at_peak = 0;
  int64_t closure_bytes = 0;
  int64_t peak_closure_bytes = 0;

  StageSeconds stage_seconds;
  // Benchmark hooks, never set by the programs: called on the general mining road right before
  // the initial tree is built and right before the search starts, with every working array in
  // place, so that a benchmark can time those steps on the real set-up.
  void (*before_initial_tree)(HeaderEntry* table, const Transactions& transactions) = nullptr;
  void (*before_search)(HeaderEntry* table, int32_t own_count, int32_t start) = nullptr;
};

extern SearchState search_state;

// Restores the start-of-process state (tests start each case from it).
void reset_search_state();

// Ends the process with the out-of-memory message; installed as the new-handler.
[[noreturn]] void out_of_memory();
void install_out_of_memory_handler();

// Node access by reference.
inline FPNode& node_at(NodeRef ref) { return search_state.store.nodes[ref]; }
inline NodeUp& node_up(NodeRef ref) { return search_state.store.ups[ref]; }
inline NodeRows& rows_at(NodeRef ref) { return search_state.store.rows[ref]; }

// The nodes of the node-link list that starts at first, in order. When count_prefixes has just
// listed that list (path_cache_list) and it is long, they come from there, and nodes some places
// ahead are fetched early, with what the pass reads through them (also): a walk along the links
// waits on each node in turn, which in a tree beyond the caches is a trip to memory per node.
class NodeListWalk {
 public:
  enum Also { kFirstChild, kClosure };

  NodeListWalk(NodeRef first, Also also) : next_(first), also_(also) {
    const SearchState& s = search_state;
    if (first != kNoNode && s.path_cache_nodes == first && s.path_cache_listed >= kListedAtLeast) {
      listed_ = s.path_cache_list.data();
      count_ = s.path_cache_listed;
      for (size_t k = 1; k <= kAhead && k < count_; ++k) fetch(k);
    }
  }

  // The next node, kNoNode past the end.
  NodeRef next() {
    const NodeRef n = next_;
    if (n == kNoNode)
      return kNoNode;
    if (listed_ == nullptr) {
      next_ = node_at(n).node_link;
      return n;
    }
    ++at_;
    if (at_ + kAhead < count_)
      fetch(at_ + kAhead);
    if (at_ + kAhead / 2 < count_) {
      // That node was fetched kAhead / 2 steps ago.
      const FPNode& ahead = node_at(listed_[at_ + kAhead / 2]);
      if (also_ == kFirstChild && ahead.first_child != kNoNode)
        __builtin_prefetch(&node_at(ahead.first_child));
      if (also_ == kClosure && ahead.closure != nullptr)
        __builtin_prefetch(ahead.closure);
    }
    if (also_ == kFirstChild && at_ + kAhead / 4 < count_) {
      // The closure pass reads the first child's list too; that child was fetched kAhead / 4
      // steps ago.
      const NodeRef child = node_at(listed_[at_ + kAhead / 4]).first_child;
      if (child != kNoNode && node_at(child).closure != nullptr)
        __builtin_prefetch(node_at(child).closure);
    }
    next_ = at_ < count_ ? listed_[at_] : kNoNode;
    return n;
  }

 private:
  static constexpr size_t kAhead = 16;
  // A shorter list is walked along its links: its nodes are likely in cache, and fetching ahead
  // would only cost instructions.
  static constexpr size_t kListedAtLeast = 64;
  // The closure pass also reads each node's parent, to tell a top-level node.
  void fetch(size_t k) const {
    __builtin_prefetch(&node_at(listed_[k]));
    if (also_ == kFirstChild)
      __builtin_prefetch(&node_up(listed_[k]));
  }

  NodeRef next_;
  Also also_;
  const NodeRef* listed_ = nullptr;
  size_t count_ = 0;
  size_t at_ = 0;
};
