#pragma once
// The node pool and the header pool of the FP-trees. Nodes come from pages of kNodesPerPage,
// handed out by bumping used_in_page; there is no per-node free. A conditional tree is released
// by restoring the pool mark taken before it was built, so later trees reuse the same pages; the
// pages held only grow in number, and are freed by release_pools. Header tables come from one block
// of 3 x frequent_item_count entries used as a stack; a table that does not fit is a separate
// block. Pages are accounted 40964 bytes, header entries 24, position flags 1.

#include <cstdint>

#include "miner/state.h"

// Node access by reference.
inline FPNode& node_at(const SearchState& s, NodeRef ref) { return s.store.nodes[ref]; }
inline NodeUp& node_up(const SearchState& s, NodeRef ref) { return s.store.ups[ref]; }
inline NodeRows& rows_at(const SearchState& s, NodeRef ref) { return s.store.rows[ref]; }

// The nodes of the node-link list that starts at first, in order. When count_prefixes has just
// listed that list (path_cache_list), in a large tree, and it is long, they come from there, and
// nodes some places ahead are fetched early, with what the pass reads through them (also): a walk
// along the links waits on each node in turn, which in a tree beyond the caches is a trip to memory
// per node. The walk reads the arrays through the store at every step: the conditional tree built
// during a walk grows the store, which may move them.
class NodeListWalk {
 public:
  enum Also { kFirstChild, kClosure };

  NodeListWalk(const SearchState& s, NodeRef first, Also also)
      : store_(s.store), next_(first), also_(also) {
    if (first != kNoNode && s.path_cache_nodes == first &&
        s.path_cache_lanes == SearchState::kPathLanes && s.path_cache_listed >= kListedAtLeast) {
      listed_ = s.path_cache_list.data();
      count_ = s.path_cache_listed;
      for (size_t k = 1; k <= kAhead && k < count_; ++k) fetch(k);
    }
  }

  // The count nodes from listed on, the array of a node-link list or a stretch of it.
  NodeListWalk(const SearchState& s, const NodeRef* listed, size_t count, Also also)
      : store_(s.store),
        next_(count > 0 ? listed[0] : kNoNode),
        also_(also),
        listed_(listed),
        count_(count) {
    for (size_t k = 1; k <= kAhead && k < count_; ++k) fetch(k);
  }

  // The next node, kNoNode past the end.
  NodeRef next() {
    const NodeRef n = next_;
    if (n == kNoNode)
      return kNoNode;
    if (listed_ == nullptr) {
      next_ = node(n).node_link;
      return n;
    }
    ++at_;
    next_ = at_ < count_ ? listed_[at_] : kNoNode;
    if (at_ + kAhead < count_)
      fetch(at_ + kAhead);
    if (at_ + kAhead / 2 < count_) {
      // That node was fetched kAhead / 2 steps ago.
      const FPNode& ahead = node(listed_[at_ + kAhead / 2]);
      if (also_ == kFirstChild && ahead.first_child != kNoNode)
        __builtin_prefetch(&node(ahead.first_child));
      if (also_ == kClosure && ahead.closure != nullptr)
        __builtin_prefetch(ahead.closure);
    }
    if (also_ == kFirstChild && at_ + kAhead / 4 < count_) {
      // The closure pass reads the first child's list too; that child was fetched kAhead / 4
      // steps ago.
      const NodeRef child = node(listed_[at_ + kAhead / 4]).first_child;
      if (child != kNoNode && node(child).closure != nullptr)
        __builtin_prefetch(node(child).closure);
    }
    return n;
  }

 private:
  static constexpr size_t kAhead = 16;
  // A shorter list, or any list of a tree small enough for the caches (whose prefix counts ran in
  // one lane), is walked along its links: its nodes are likely in cache, and fetching ahead
  // would only cost instructions.
  static constexpr size_t kListedAtLeast = 64;
  // The closure pass also reads each node's parent, to tell a top-level node.
  void fetch(size_t k) const {
    __builtin_prefetch(&node(listed_[k]));
    if (also_ == kFirstChild)
      __builtin_prefetch(&up(listed_[k]));
  }

  FPNode& node(NodeRef ref) const { return store_.nodes[ref]; }
  NodeUp& up(NodeRef ref) const { return store_.ups[ref]; }

  const NodeStore& store_;
  NodeRef next_;
  Also also_;
  const NodeRef* listed_ = nullptr;
  size_t count_ = 0;
  size_t at_ = 0;
};

struct PoolMark {
  int32_t page;
  int32_t used_in_page;
  size_t list_nodes_used;
};

// Opens the next page of the store: accounts it and counts it in pages_held and page_count.
void open_page(SearchState& s);
// Hands out the next node, opening or reusing the next page when the current one is full. The
// node has no closure list and, in a run that writes biclusters, an empty row list (without one,
// row lists are never read); every other field is the caller's to set.
NodeRef allocate_node(SearchState& s);

inline PoolMark mark_pools(const SearchState& s) {
  return {s.current_page, s.used_in_page, s.list_nodes_used};
}
// The reference the next allocate_node hands out (pages are used in order, so a tree grown from
// here on holds the references from it up to the next one after).
inline NodeRef next_node_ref(const SearchState& s) {
  return static_cast<NodeRef>(static_cast<int64_t>(s.current_page) * kNodesPerPage +
                              s.used_in_page);
}
inline void restore_pools(SearchState& s, PoolMark mark) {
  s.current_page = mark.page;
  s.used_in_page = mark.used_in_page;
  s.list_nodes_used = mark.list_nodes_used;
}

// A tree of fewer nodes stays in cache, where its lists are walked along their links as fast.
constexpr NodeRef kNodesForListArrays = 4096;
// For a tree grown from first_ref (up to next_node_ref()) of at least kNodesForListArrays nodes:
// gives each position in [0, positions) its stretch of list_nodes, sized to its nodes, with
// list_begin at the stretch's end, and returns true; each place_in_list_array then fills it from
// the end. A smaller tree gets none (false), and its lists keep list_size 0.
bool open_list_arrays(SearchState& s, HeaderEntry* header, int32_t positions, NodeRef first_ref);
// For a node in the order it joined the front of its list: the array then ends in list order.
inline void place_in_list_array(const SearchState& s, HeaderEntry& entry, NodeRef n) {
  s.list_nodes[--entry.list_begin] = n;
}
// Lays out the lists of a large tree grown from first_ref whose every node joined the front of
// its list when it was made, as the conditional trees' nodes do: in the order of the references.
void lay_out_list_arrays(SearchState& s, HeaderEntry* header, int32_t positions, NodeRef first_ref);

// Allocates position_bits, the header pool and the first page; needs frequent_item_count.
void init_pools(SearchState& s);
// Frees all three and takes them off the ledger; prints "Error with number of FPNode pages\n"
// when the pages held do not match page_count.
void release_pools(SearchState& s);
// Frees everything the pools hold, the closure lists and list arrays included, without a word to
// the ledger: for a run that ended early.
void release_pools_memory(SearchState& s);
// Frees the search state's list_nodes.
void release_list_nodes(SearchState& s);

// A table of n entries: from the header pool while it has room, else a block of its own
// (accounted). Tables are given back in the reverse order they were taken.
HeaderEntry* allocate_header_table(SearchState& s, int32_t n);
void release_header_table(SearchState& s, HeaderEntry* table, int32_t n);

// Appends row list (head, tail) to the list (list_head, list_tail) by relinking; the appended
// list's own pair is left as it was. An empty list appends nothing.
inline void append_rows(RowLink* row_links, RowRef& list_head, RowRef& list_tail, RowRef head,
                        RowRef tail) {
  if (head == kNoRow)
    return;
  if (list_head == kNoRow) {
    list_head = head;
  } else {
    row_links[list_tail].next = head;
  }
  list_tail = tail;
}

// A block for a closure list of length positions, with element 0 set to length; accounts
// (length + 1) x 4 bytes in the ledger and in closure_bytes (raising peak_closure_bytes). The block
// holds some free slots before the list, which prepend_to_closure fills, and its own size after.
int32_t* allocate_closure(SearchState& s, int32_t length);
// Frees a node's closure list: (k + 1) x 4 bytes off the ledger and off closure_bytes.
void free_closure(SearchState& s, FPNode& node);
// The list of position followed by node's closure list, which node gives up: accounted as
// free_closure then allocate_closure. The list grows in its own block while a free slot is left
// before it; otherwise it moves to a new block with room, its elements copied once.
int32_t* prepend_to_closure(SearchState& s, FPNode& node, int32_t position);
// A copy of list in a block of s's closure store, never of s.closure_arena, unaccounted: it is
// the same list, moved (the caller puts it on the node in place of list).
int32_t* move_closure_to_store(SearchState& s, const int32_t* list);
// A kept list in a closure arena is marked freed by the sign of the block size after it, which
// only the pools read (a worker reads a list's length and positions alone).
inline void mark_list_freed(int32_t* list) {
  int32_t& size = list[list[0] + 1];
  if (size > 0)
    size = -size;
}
inline bool list_marked_freed(const int32_t* list) { return list[list[0] + 1] < 0; }
// Returns the blocks of the kept lists to s's closure store and takes them off their nodes,
// without a word to the ledger (each was accounted as freed when it was kept); kept is empty
// afterwards.
void give_back_kept_closures(SearchState& s, std::vector<KeptClosure>& kept);
// Gives back every closure block chunk (at the end of the search, when no list is left).
void release_closure_store(SearchState& s);
