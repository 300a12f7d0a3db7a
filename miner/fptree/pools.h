#pragma once
// The node pool and the header pool of the FP-trees. Nodes come from pages of kNodesPerPage,
// handed out by bumping used_in_page; there is no per-node free. A conditional tree is released
// by restoring the pool mark taken before it was built, so later trees reuse the same pages; the
// pages held only grow in number, and are freed by release_pools. Header tables come from one block
// of 3 x frequent_item_count entries used as a stack; a table that does not fit is a separate
// block. Pages are accounted 40964 bytes, header entries 24, position flags 1.

#include <cstdint>

#include "miner/state.h"

struct PoolMark {
  int32_t page;
  int32_t used_in_page;
  size_t list_nodes_used;
};

// Opens the next page of the store: accounts it and counts it in pages_held and page_count.
void open_page();
// Hands out the next node, opening or reusing the next page when the current one is full. The
// node has no closure list and, in a run that writes biclusters, an empty row list (without one,
// row lists are never read); every other field is the caller's to set.
NodeRef allocate_node();

inline PoolMark mark_pools() {
  return {search_state.current_page, search_state.used_in_page, search_state.list_nodes_used};
}
// The reference the next allocate_node hands out (pages are used in order, so a tree grown from
// here on holds the references from it up to the next one after).
inline NodeRef next_node_ref() {
  return static_cast<NodeRef>(static_cast<int64_t>(search_state.current_page) * kNodesPerPage +
                              search_state.used_in_page);
}
inline void restore_pools(PoolMark mark) {
  search_state.current_page = mark.page;
  search_state.used_in_page = mark.used_in_page;
  search_state.list_nodes_used = mark.list_nodes_used;
}

// A tree of fewer nodes stays in cache, where its lists are walked along their links as fast.
constexpr NodeRef kNodesForListArrays = 4096;
// For a tree grown from first_ref (up to next_node_ref()) of at least kNodesForListArrays nodes:
// gives each position in [0, positions) its stretch of list_nodes, sized to its nodes, with
// list_begin at the stretch's end, and returns true; each place_in_list_array then fills it from
// the end. A smaller tree gets none (false), and its lists keep list_size 0.
bool open_list_arrays(HeaderEntry* header, int32_t positions, NodeRef first_ref);
// For a node in the order it joined the front of its list: the array then ends in list order.
inline void place_in_list_array(HeaderEntry& entry, NodeRef n) {
  search_state.list_nodes[--entry.list_begin] = n;
}
// Lays out the lists of a large tree grown from first_ref whose every node joined the front of
// its list when it was made, as the conditional trees' nodes do: in the order of the references.
void lay_out_list_arrays(HeaderEntry* header, int32_t positions, NodeRef first_ref);

// Allocates position_bits, the header pool and the first page; needs frequent_item_count.
void init_pools();
// Frees all three; prints "Error with number of FPNode pages\n" when the pages held do not
// match page_count.
void release_pools();

HeaderEntry* allocate_header_table(int32_t n);
void release_header_table(HeaderEntry* table, int32_t n);

// Appends row list (head, tail) to the list (list_head, list_tail) by relinking; the appended
// list's own pair is left as it was. An empty list appends nothing.
inline void append_rows(RowRef& list_head, RowRef& list_tail, RowRef head, RowRef tail) {
  if (head == kNoRow)
    return;
  if (list_head == kNoRow) {
    list_head = head;
  } else {
    search_state.row_links[list_tail].next = head;
  }
  list_tail = tail;
}

// A block for a closure list of length positions, with element 0 set to length; accounts
// (length + 1) x 4 bytes in the ledger and in closure_bytes (raising peak_closure_bytes).
int32_t* allocate_closure(int32_t length);
// Frees a node's closure list: (k + 1) x 4 bytes off the ledger and off closure_bytes.
void free_closure(FPNode& node);
// The list of position followed by node's closure list, in a new block, and node's list freed:
// accounted as free_closure then allocate_closure, with the elements copied once, straight from
// the old block.
int32_t* prepend_to_closure(FPNode& node, int32_t position);
// Gives back every closure block chunk (at the end of the search, when no list is left).
void release_closure_store();
