#include "miner/fptree/pools.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "miner/messages.h"

void open_page(SearchState& s) {
  commit_node_pages(s.store, s.pages_held + 1);
  if (s.page_trace != nullptr) {
    // The stretch before this page ends here: its peak held the pages opened so far.
    PageTrace& trace = *s.page_trace;
    trace.peak = std::max(trace.peak, s.ledger.peak_exact);
    trace.rest_peak = std::max(trace.rest_peak, s.ledger.peak_exact - trace.extra_page_bytes);
    s.ledger.peak_exact = s.ledger.current_exact;
    trace.extra_page_bytes += kPageBytes;
  }
  ledger_charge(s.ledger, kPageBytes);
  ++s.pages_held;
  ++s.page_count;
}

NodeRef allocate_node(SearchState& s) {
  if (s.used_in_page == kNodesPerPage) {
    // The next page held, left by an earlier, deeper tree, is reused; past them a new one opens.
    if (s.current_page + 1 == s.pages_held)
      open_page(s);
    ++s.current_page;
    s.used_in_page = 0;
  }
  const NodeRef ref =
      static_cast<NodeRef>(static_cast<int64_t>(s.current_page) * kNodesPerPage + s.used_in_page);
  ++s.used_in_page;
  node_at(s, ref).closure = nullptr;
  // Only a run that writes biclusters reads row lists; without one they stay untouched.
  if (s.output_enabled != 0)
    rows_at(s, ref) = {kNoRow, kNoRow};
  return ref;
}

bool open_list_arrays(SearchState& s, HeaderEntry* header, int32_t positions, NodeRef first_ref) {
  const NodeRef end = next_node_ref(s);
  if (end - first_ref < kNodesForListArrays)
    return false;
  for (int32_t p = 0; p < positions; ++p) header[p].list_size = 0;
  for (NodeRef n = first_ref; n < end; ++n) ++header[node_up(s, n).position].list_size;
  size_t at = s.list_nodes_used;
  for (int32_t p = 0; p < positions; ++p) {
    at += header[p].list_size;
    header[p].list_begin = static_cast<uint32_t>(at);
  }
  if (s.list_nodes_capacity < at) {
    // The arrays only ever hold live nodes, which grow little once the first trees stand: a
    // small step, with no entry written before it is placed.
    const size_t capacity = std::max(at, s.list_nodes_capacity + s.list_nodes_capacity / 8);
    auto* grown = static_cast<NodeRef*>(allocate_block(capacity * sizeof(NodeRef)));
    if (s.list_nodes_used > 0)
      std::memcpy(grown, s.list_nodes, s.list_nodes_used * sizeof(NodeRef));
    release_list_nodes(s);
    s.list_nodes = grown;
    s.list_nodes_capacity = capacity;
  }
  s.list_nodes_used = at;
  return true;
}

void lay_out_list_arrays(SearchState& s, HeaderEntry* header, int32_t positions,
                         NodeRef first_ref) {
  if (!open_list_arrays(s, header, positions, first_ref))
    return;
  const NodeRef end = next_node_ref(s);
  for (NodeRef n = first_ref; n < end; ++n)
    place_in_list_array(s, header[node_up(s, n).position], n);
}

namespace {

size_t third_bytes(const LevelIndex& index) {
  return static_cast<size_t>(index.third_rows) * static_cast<size_t>(index.stride) *
         sizeof(uint32_t);
}

void open_level_index(LevelIndex& index, size_t positions) {
  index.stride =
      static_cast<int32_t>(std::min(positions, static_cast<size_t>(LevelIndex::kMostPositions)));
  const auto stride = static_cast<size_t>(index.stride);
  index.second =
      static_cast<uint32_t*>(allocate_zeroed_scratch(stride * stride * sizeof(uint32_t)));
  index.second_nodes = new NodeRef[stride * stride];
  index.second_pairs = new int32_t[stride * stride];
  index.second_count = 0;
  index.third_rows =
      static_cast<int32_t>(std::min(stride * stride, LevelIndex::kThirdEntries / stride));
  index.third = static_cast<uint32_t*>(allocate_zeroed_scratch(third_bytes(index)));
  index.third_set = new int32_t[static_cast<size_t>(index.third_rows) * stride];
  index.third_count = 0;
}

void close_level_index(LevelIndex& index) {
  const auto stride = static_cast<size_t>(index.stride);
  if (index.second != nullptr) {
    free_scratch(index.second, stride * stride * sizeof(uint32_t));
    free_scratch(index.third, third_bytes(index));
  }
  delete[] index.second_nodes;
  delete[] index.second_pairs;
  delete[] index.third_set;
  index = LevelIndex();
}

// Room in v for one element more, so that a push_back after an allocation cannot throw and lose
// it; v grows as push_back would grow it, not one element at a time.
template <class T>
void room_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity())
    v.reserve(v.size() * 2 + 1);
}

}  // namespace

void init_pools(SearchState& s) {
  const int32_t f = s.frequent_item_count;
  // Accounted as a byte per position; one bit each is all it needs.
  ledger_charge(s.ledger, kFlagBytes * f);
  s.position_bits = new uint64_t[static_cast<size_t>(f) / 64 + 1]();
  // Not accounted: a detail of the tree builders, a few bytes per position.
  const size_t positions = static_cast<size_t>(f > 0 ? f : 1);
  s.position_masks = new uint64_t[positions]();
  s.top_level = new NodeRef[positions];
  std::fill(s.top_level, s.top_level + positions, kNoNode);
  s.top_positions = new int32_t[positions];
  open_level_index(s.levels, positions);
  s.header_pool_capacity = 3 * f;
  s.header_pool = new HeaderEntry[3 * positions];
  ledger_charge(s.ledger, kHeaderEntryBytes * s.header_pool_capacity);
  s.header_pool_used = 0;
  s.store.without_rows = s.output_enabled == 0;
  reserve_node_store(s.store);
  s.pages_held = 0;
  s.page_count = 0;
  open_page(s);
  s.current_page = 0;
  s.used_in_page = 0;
}

void release_pools(SearchState& s) {
  ledger_discharge(s.ledger, kFlagBytes * s.frequent_item_count);
  ledger_discharge(s.ledger, kHeaderEntryBytes * s.header_pool_capacity);
  ledger_discharge(s.ledger, LedgerBytes{kPageBytes} * s.pages_held);
  s.page_count -= s.pages_held;
  release_pools_memory(s);
  if (s.page_count != 0)
    message(*s.messages, "Error with number of FPNode pages\n");
}

void release_pools_memory(SearchState& s) {
  delete[] s.position_bits;
  s.position_bits = nullptr;
  delete[] s.position_masks;
  s.position_masks = nullptr;
  delete[] s.top_level;
  s.top_level = nullptr;
  delete[] s.top_positions;
  s.top_positions = nullptr;
  close_level_index(s.levels);
  delete[] s.header_pool;
  s.header_pool = nullptr;
  s.header_pool_capacity = 0;
  s.header_pool_used = 0;
  for (auto& [table, n] : s.overflow_tables) delete[] table;
  s.overflow_tables.clear();
  s.pages_held = 0;
  release_node_store(s.store);
  release_closure_store(s);
  release_list_nodes(s);
  s.current_page = -1;
  s.used_in_page = 0;
}

void release_list_nodes(SearchState& s) {
  if (s.list_nodes != nullptr)
    free_block(s.list_nodes, s.list_nodes_capacity * sizeof(NodeRef));
  s.list_nodes = nullptr;
  s.list_nodes_capacity = 0;
  s.list_nodes_used = 0;
}

HeaderEntry* allocate_header_table(SearchState& s, int32_t n) {
  if (static_cast<int64_t>(s.header_pool_used) + n > s.header_pool_capacity) {
    room_for_one(s.overflow_tables);
    HeaderEntry* table = ledger_take<HeaderEntry>(s.ledger, n, kHeaderEntryBytes);
    s.overflow_tables.emplace_back(table, n);
    return table;
  }
  HeaderEntry* table = s.header_pool + s.header_pool_used;
  s.header_pool_used += n;
  return table;
}

void release_header_table(SearchState& s, HeaderEntry* table, int32_t n) {
  if (s.header_pool != nullptr && table >= s.header_pool &&
      table < s.header_pool + s.header_pool_capacity) {
    s.header_pool_used -= n;
    return;
  }
  assert(!s.overflow_tables.empty() && s.overflow_tables.back().first == table);
  s.overflow_tables.pop_back();
  ledger_give_back(s.ledger, table, n, kHeaderEntryBytes);
}

namespace {

constexpr size_t kClosureChunkInts = size_t{1} << 16;
constexpr size_t kLargestPooledBlock = SearchState::kLargestPooledBlock;

[[gnu::noinline]] int32_t* take_arena_block(ClosureArena& arena, size_t ints) {
  constexpr size_t kPieceInts = ClosurePieces::kPieceInts;
  if (ints > kPieceInts / 4) {
    // A long list gets a block of its own: the last piece's room stays for the short ones.
    room_for_one(arena.long_lists);
    arena.long_lists.push_back(new int32_t[ints]);
    arena.bytes += ints * sizeof(int32_t);
    return arena.long_lists.back();
  }
  if (arena.left < ints) {
    ClosurePieces& from = *arena.pieces_from;
    if (from.spare.empty()) {
      room_for_one(from.slabs);
      from.spare.reserve(ClosurePieces::kSlabPieces);
      int32_t* const slab = new int32_t[ClosurePieces::kSlabPieces * kPieceInts];
      from.slabs.push_back(slab);
      for (size_t k = ClosurePieces::kSlabPieces; k > 0; --k)
        from.spare.push_back(slab + (k - 1) * kPieceInts);
    }
    room_for_one(arena.pieces);
    arena.pieces.push_back(from.spare.back());
    from.spare.pop_back();
    arena.bytes += kPieceInts * sizeof(int32_t);
    arena.next = arena.pieces.back();
    arena.left = kPieceInts;
  }
  int32_t* const block = arena.next;
  arena.next += ints;
  arena.left -= ints;
  return block;
}

int32_t* take_block(SearchState& s, size_t ints) {
  if (s.closure_arena != nullptr)
    return take_arena_block(*s.closure_arena, ints);
  if (ints > kLargestPooledBlock) {
    // The links take the room of four ints before the list.
    static_assert(sizeof(LargeClosure) <= 4 * sizeof(int32_t));
    auto* large = reinterpret_cast<LargeClosure*>(new int32_t[ints + 4]);
    large->previous = nullptr;
    large->next = s.large_closures;
    if (s.large_closures != nullptr)
      s.large_closures->previous = large;
    s.large_closures = large;
    return reinterpret_cast<int32_t*>(large) + 4;
  }
  int32_t* block = s.closure_free[ints];
  if (block != nullptr) {
    std::memcpy(&s.closure_free[ints], block, sizeof(int32_t*));  // the next free block
    // Lists of one length are often taken one after another, and a block freed long ago is out
    // of cache: the next one is fetched now rather than when it is taken.
    if (s.closure_free[ints] != nullptr)
      __builtin_prefetch(s.closure_free[ints], 1);
    return block;
  }
  if (s.closure_chunk_left < ints) {
    room_for_one(s.closure_chunks);
    s.closure_chunks.push_back(new int32_t[kClosureChunkInts]);
    s.closure_chunk_next = s.closure_chunks.back();
    s.closure_chunk_left = kClosureChunkInts;
  }
  block = s.closure_chunk_next;
  s.closure_chunk_next += ints;
  s.closure_chunk_left -= ints;
  return block;
}

void free_large_block(SearchState& s, int32_t* list) {
  auto* large = reinterpret_cast<LargeClosure*>(list - 4);
  if (large->previous != nullptr) {
    large->previous->next = large->next;
  } else {
    s.large_closures = large->next;
  }
  if (large->next != nullptr)
    large->next->previous = large->previous;
  delete[] reinterpret_cast<int32_t*>(large);
}

void give_block(SearchState& s, int32_t* block, size_t ints) {
  if (ints > kLargestPooledBlock) {
    free_large_block(s, block);
    return;
  }
  // Blocks hold at least two ints, room for the free list's link.
  std::memcpy(block, &s.closure_free[ints], sizeof(int32_t*));
  s.closure_free[ints] = block;
}

}  // namespace

namespace {

// A list block: free slots, the length k, the k positions, then the block's size in ints. The
// list grows at its front (prepend_to_closure) into the free slots without moving, so its end,
// and the size written there, stay put: the block is found from the end. The free slots are a
// quarter of the length and at least two, so that a list passed up a long chain of only children
// is copied once per quarter of its growth instead of at every step.
size_t front_room(int32_t length) { return 2 + static_cast<size_t>(length) / 4; }

int32_t* place_list(SearchState& s, int32_t length) {
  const size_t room = front_room(length);
  const size_t ints = room + static_cast<size_t>(length) + 2;
  int32_t* const block = take_block(s, ints);
  int32_t* const list = block + room;
  list[0] = length;
  list[length + 1] = static_cast<int32_t>(ints);
  return list;
}

int32_t* block_end(int32_t* list) { return list + list[0] + 1; }

int32_t* block_start(int32_t* list) {
  int32_t* const end = block_end(list);
  return end + 1 - *end;
}

// Accounts bytes more of closure lists in the ledger and in closure_bytes.
void charge_closure_bytes(SearchState& s, int64_t bytes) {
  s.closure_bytes += bytes;
  if (s.closure_bytes > s.peak_closure_bytes)
    s.peak_closure_bytes = s.closure_bytes;
  ledger_charge(s.ledger, bytes);
}

// Accounts a list of length positions.
void account_closure(SearchState& s, int32_t length) {
  charge_closure_bytes(s, (static_cast<int64_t>(length) + 1) * kIntBytes);
}

// Accounts one more int of a list that is there already: as account_freed_closure for the list
// and account_closure for it with one position more, whose peak can only be passed at the end.
void account_closure_growth(SearchState& s) { charge_closure_bytes(s, kIntBytes); }

// While the parallel search's pass keeps the lists it frees: out of the way of the usual free.
[[gnu::noinline]] void keep_closure(SearchState& s, FPNode& node, int32_t* list) {
  s.last_kept = {&node, list};
  if (s.kept_positions_taken_back != nullptr) {
    const auto ref = static_cast<NodeRef>(&node - s.store.nodes);
    if (s.kept_positions_taken_back[node_up(s, ref).position] == 0) {
      mark_list_freed(list);
      return;
    }
  }
  s.kept_closures->push_back({&node, list});
}

// Takes a list of length positions off the ledger and off closure_bytes.
void account_freed_closure(SearchState& s, int32_t length) {
  const int64_t bytes = (static_cast<int64_t>(length) + 1) * kIntBytes;
  ledger_discharge(s.ledger, bytes);
  s.closure_bytes -= bytes;
}

void give_list(SearchState& s, int32_t* list) {
  give_block(s, block_start(list), static_cast<size_t>(*block_end(list)));
}

}  // namespace

int32_t* allocate_closure(SearchState& s, int32_t length) {
  int32_t* const list = place_list(s, length);
  account_closure(s, length);
  return list;
}

void free_closure(SearchState& s, FPNode& node) {
  if (node.closure == nullptr)
    return;
  account_freed_closure(s, node.closure[0]);
  if (s.kept_closures != nullptr) {
    keep_closure(s, node, node.closure);
    return;
  }
  give_list(s, node.closure);
  node.closure = nullptr;
}

namespace {

// prepend_to_closure for a list kept on its node or without a free slot before it: a copy in a
// new block. Out of line, so that the usual growth in place stays small enough to inline.
[[gnu::noinline]] int32_t* prepend_by_copy(SearchState& s, FPNode& node, int32_t position) {
  int32_t* const old = node.closure;
  const int32_t length = old[0];
  // A kept list stays whole on its node, where the parallel search's workers read it.
  const bool kept = s.kept_closures != nullptr;
  int32_t* const list = place_list(s, length + 1);
  list[1] = position;
  std::memcpy(list + 2, old + 1, static_cast<size_t>(length) * sizeof *old);
  // The blocks differ in length, so no free list sees the order of the two.
  if (!kept)
    give_list(s, old);
  account_closure_growth(s);
  if (kept) {
    keep_closure(s, node, old);
    return list;
  }
  node.closure = nullptr;
  return list;
}

}  // namespace

int32_t* prepend_to_closure(SearchState& s, FPNode& node, int32_t position) {
  int32_t* const old = node.closure;
  if (s.kept_closures != nullptr || old == block_start(old))
    return prepend_by_copy(s, node, position);
  // The new element takes the place of the old length, the new length the free slot before.
  int32_t* const list = old - 1;
  list[0] = old[0] + 1;
  list[1] = position;
  account_closure_growth(s);
  node.closure = nullptr;
  return list;
}

int32_t* move_closure_to_store(SearchState& s, const int32_t* list) {
  ClosureArena* const arena = std::exchange(s.closure_arena, nullptr);
  int32_t* const copy = place_list(s, list[0]);
  s.closure_arena = arena;
  std::memcpy(copy + 1, list + 1, static_cast<size_t>(list[0]) * sizeof *list);
  return copy;
}

void give_back_kept_closures(SearchState& s, std::vector<KeptClosure>& kept) {
  for (const KeptClosure& k : kept) {
    if (k.node->closure == k.list)
      k.node->closure = nullptr;
    give_list(s, k.list);
  }
  kept.clear();
}

void release_closure_store(SearchState& s) {
  for (int32_t* chunk : s.closure_chunks) delete[] chunk;
  s.closure_chunks.clear();
  s.closure_free.fill(nullptr);
  s.closure_chunk_next = nullptr;
  s.closure_chunk_left = 0;
  while (s.large_closures != nullptr)
    free_large_block(s, reinterpret_cast<int32_t*>(s.large_closures) + 4);
}
