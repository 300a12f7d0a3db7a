#pragma once
// SearchState: the record of one mining run. It holds the thresholds, the table and item arrays
// of the item builder, the stacks and working arrays of the search, the node and header pools,
// the run statistics and the run's memory ledger. Each run object owns one; nothing in the core
// keeps state of its own outside it, so any number of runs can go on in a process at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "miner/fptree/level_index.h"
#include "miner/fptree/node_store.h"
#include "miner/fptree/records.h"
#include "miner/memory.h"

class BiclusterSink;
class MessageSink;
class ClosureSplit;
class PositionClaims;
struct Transactions;

// A closure list the parallel search's pass freed, and the node that held it.
struct KeptClosure {
  FPNode* node;
  int32_t* list;
};

// The pieces of the closure arenas of one parallel search: carved from slabs of kSlabPieces,
// each slab one allocation, so that the heap is not grown piece by piece (each growth a system
// call that stops every thread's page faults); the pieces of a retired arena come back here.
// Freed, slabs whole, by the parallel search.
struct ClosurePieces {
  static constexpr size_t kPieceInts = 4096;
  static constexpr size_t kSlabPieces = 64;
  std::vector<int32_t*> spare;
  std::vector<int32_t*> slabs;
};

// Where the parallel search's pass places the closure lists it makes while it passes one
// position: the lists of that position's nodes, which only the worker that mines it reads, all
// in pieces of their own (from pieces_from), so that once it is mined they are taken back at
// once, whatever their lengths (the store's free lists serve one length each). A longer list gets
// a block of its own, in long_lists.
struct ClosureArena {
  ClosurePieces* pieces_from = nullptr;
  std::vector<int32_t*> pieces;
  std::vector<int32_t*> long_lists;
  int32_t* next = nullptr;
  size_t left = 0;   // ints left in the last piece
  size_t bytes = 0;  // in pieces and long lists
};

// A closure list too long for the pooled blocks: the links precede the list itself.
struct LargeClosure {
  LargeClosure* previous;
  LargeClosure* next;
};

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

// A worker's ledger peaks over the stretch it mines one top-level position in, told apart by
// the node pages the stretch opens: pages stay open until the run ends, so the one-thread
// search would hold, at each moment of the stretch, the pages every earlier position opened as
// well. peak is the stretch's peak as counted (its own pages only), rest_peak the peak without
// the pages opened since the stretch began (extra_page_bytes of them so far). open_page keeps
// these; see search/parallel.h for how they are put together.
struct PageTrace {
  LedgerBytes extra_page_bytes = 0;
  LedgerBytes peak = 0;
  LedgerBytes rest_peak = 0;
};

// Sizes at which the run changes how it works, tuned for this machine class; tests lower them to
// reach the other paths on small tables. A library run keeps them from one run to the next.
struct SearchTuning {
  // A conditional tree indexes its first levels when it grows at least this many paths; smaller
  // ones stay in cache, where the walks cost less than the index.
  size_t indexed_paths_at_least = 1024;
  // A worker of the parallel search hands its output over once it holds this many bytes (and at
  // the end of each position), so that the earliest position's biclusters reach the sink while it
  // is still being mined.
  size_t output_chunk_bytes = size_t{1} << 20;
  // The output a parallel search holds in memory for the positions after the one being passed
  // on; beyond it their chunks go to temporary files beside the bicluster file.
  size_t held_output_bytes_at_most = size_t{16} << 20;
  // The closure lists the parallel search's pass holds for the positions it passed that no
  // worker has mined yet may take this many bytes; beyond it the pass's thread mines passed
  // positions itself until enough are done. 0: the one-thread run's ledger peak so far beyond
  // what the run held when the search began, more on more threads (the parallel search says how),
  // and at least 32 MiB.
  size_t pass_closure_bytes_at_most = 0;
  // The parallel search's pass makes the closure lists of a top-level position of at least this
  // many nodes with the help of the workers that wait for it, in stretches of its node-link array;
  // a smaller one takes it less time than handing it out. The positions near the root have few
  // nodes with many children each, whose long lists make even a few thousand nodes take the pass
  // ten times what a handed-out position takes, while every worker waits for it.
  size_t split_closures_nodes_at_least = 512;
  // The item builder writes the items of a column without overlapping windows in row order when
  // the table stores at least this many rows; below it the row-indexed arrays stay in cache,
  // where a pass over every row per column costs more than it saves.
  size_t row_order_rows_at_least = size_t{1} << 18;
  // With more than one thread, the data file is read in pieces of at least this many bytes side
  // by side, and the columns of a table of at least sort_rows_at_least stored rows are sorted
  // side by side: below these, starting the threads costs more than it saves.
  int64_t read_piece_bytes_at_least = int64_t{1} << 20;
  size_t sort_rows_at_least = size_t{1} << 15;
  // With more than one thread, the rows of a table of at least this many rows take their paths
  // and are ordered by them side by side, and an initial tree of at least this many paths grows
  // side by side (grow_paths_side_by_side): below it, starting the threads costs more than it
  // saves.
  size_t tree_paths_at_least = size_t{1} << 16;
};

struct SearchState {
  // Thresholds, set once when the run begins.
  int32_t min_row_size = 0;
  int32_t min_column_size = 0;
  float delta = 0;  // single precision: every later use reads this value
  int32_t bicluster_type = 0;
  double max_overlap = 0;  // clamped to [0, 1]
  // 1 when the bicluster sink takes rows: only then does the search keep row lists.
  uint8_t output_enabled = 0;

  // Workers of the search, set once when the run begins: 1 mines on the run's own thread, more
  // split the initial tree's positions among that many workers (search/parallel.h).
  int32_t threads = 1;
  // Set by the parallel search while it passes a top-level position that a worker mines: the
  // position changes the tree and its header as it always does, but reports nothing and goes no
  // deeper.
  uint8_t passing = 0;
  // Set by a worker of the parallel search while it mines a top-level position of its own.
  PageTrace* page_trace = nullptr;
  // Set by the parallel search before it passes the initial tree: the positions mined there
  // (search_tree).
  PositionClaims* claims = nullptr;
  // Set by the parallel search while it passes every position of the initial tree once: a
  // closure list freed is accounted as freed but stays on its node, for the workers to read, and
  // is noted here, block and node (free_closure, prepend_to_closure). Each list is freed once
  // in a pass, so the node's pointer is never read again by it.
  std::vector<KeptClosure>* kept_closures = nullptr;
  // With kept_closures, by position: nonzero once the position's arena was taken back (its lists
  // then lie in the closure store). A list kept on a node of a position not yet taken back is
  // only marked freed where it lies (mark_list_freed) instead of being noted: the pass frees
  // millions, and noting them to be marked later costs a second miss on each node and list.
  const uint8_t* kept_positions_taken_back = nullptr;
  // The last list kept, noted or marked.
  KeptClosure last_kept{nullptr, nullptr};
  // Set on a worker of the parallel search: compute_closures on this header table (the initial
  // tree's, whose nodes hold the lists of the one pass) counts the lists already on the nodes of
  // the position instead of making them.
  const HeaderEntry* closures_given = nullptr;
  // Set by the parallel search's pass: compute_closures hands it the lists of a top-level
  // position of the pass's table, which it makes with the waiting workers' help.
  ClosureSplit* closure_split = nullptr;
  // Set by the parallel search's pass for the position it passes: the closure lists made come
  // from here instead of the closure store (allocate_closure, prepend_to_closure).
  ClosureArena* closure_arena = nullptr;
  // Set by the parallel search for the one top-level position it passes or mines next: that
  // position's prefix counts (count_prefixes), made on another thread or beforehand, for its
  // positions before it. A worker that made them itself holds their path cache too. Taken, and
  // cleared, by the first several-node case of that search.
  const int32_t* counted_prefixes = nullptr;

  // Where the run's messages and biclusters go; set by the run object for the length of a run.
  MessageSink* messages = nullptr;
  BiclusterSink* sink = nullptr;
  // The accounted memory of this run.
  MemoryLedger ledger;
  // Set by the item builder when the schema or the data file could not be opened.
  bool unopened_input = false;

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
  // Set by the caller (kept from run to run) to stop a run from another thread: the search reads
  // it before each position and ends the run with RunCancelled once it is true.
  const std::atomic<bool>* stop_requested = nullptr;
  // With keep_item_windows (set by the caller, kept from run to run), the lowest and highest
  // value of each item's window, a discrete column's code for both; they outlive the run. Not
  // accounted: the caller's.
  bool keep_item_windows = false;
  std::vector<double> item_low;
  std::vector<double> item_high;

  // Search arrays, allocated once by run_search at their largest size.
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
  // One bit per stored row, all clear between biclusters, for sorting dense row sets in one pass
  // (sort_rows); sized on first use.
  std::vector<uint64_t> row_bits;
  int32_t* scratch_counts = nullptr;
  Candidate* candidates = nullptr;
  int32_t* subtree_count = nullptr;
  int32_t* cooccur_count = nullptr;
  // The ancestor positions of every node of one node-link list, as count_prefixes walked them.
  // On a large tree its walks run in kPathLanes lanes side by side, and node j of the list goes
  // to stream j % kPathLanes; on a small one they run one after the other, all into stream 0
  // (path_cache_lanes tells which). A record holds the node's count of ancestors, then their
  // positions from the parent upwards; for a position of at most kBitRecordPositionsAtMost
  // (path_cache_bits), the set of those positions as one word in two ints, low half first, bit p
  // for position p. The conditional tree built right after reads them here
  // instead of walking the paths again; path_cache_nodes names the list they belong to (kNoNode
  // when none), and the first path_cache_listed entries of path_cache_list hold its nodes in list
  // order, so that later passes over the list can fetch nodes ahead instead of waiting on each link
  // in turn. The storage only grows, so that a walk writes its nodes without a check of its own
  // each.
  static constexpr int kPathLanes = 4;
  static constexpr int32_t kBitRecordPositionsAtMost = 64;
  std::vector<int32_t> path_cache[kPathLanes];
  int32_t path_cache_lanes = kPathLanes;  // 1 or kPathLanes; written by count_prefixes
  bool path_cache_bits = false;           // records are words; written by count_prefixes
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
  // The tables that did not fit the pool, in the order they were taken (they are given back in
  // the reverse order), with their entry counts.
  std::vector<std::pair<HeaderEntry*, int32_t>> overflow_tables;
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
  SearchTuning tuning;
  // Set by the parallel search when output it had put aside could not be read back.
  bool output_lost = false;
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
  // By block size in ints (a list's room and its end included, see allocate_closure), for every
  // size the chunks serve; longer blocks come from the heap directly.
  static constexpr size_t kLargestPooledBlock = 4096;
  std::array<int32_t*, kLargestPooledBlock + 1> closure_free{};
  // Longer lists, each a block of its own, chained through a header before the list so that a
  // run that ends early can free them all.
  LargeClosure* large_closures = nullptr;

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
  void (*before_initial_tree)(SearchState& s, HeaderEntry* table,
                              const Transactions& transactions) = nullptr;
  void (*before_search)(SearchState& s, HeaderEntry* table, int32_t own_count,
                        int32_t start) = nullptr;
};

// Frees every array, pool, store and list the run holds, whatever step it is at, and empties the
// ledger's current figure: the one place a run's memory is released after it ended early. A run
// that ended normally holds nothing but its statistics by then.
void release_run_arrays(SearchState& s);
