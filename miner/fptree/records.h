#pragma once
// The records of which every FP-tree is made. References are 32-bit indices: a node reference
// is the node's number in the node store, a row reference is the row number (row r's link is
// row_links[r]). A node is stored in three parts, each in an array of its own: NodeUp, the parent
// and position that every ancestor walk reads, packed eight to a cache line; FPNode, what the
// walks down and along sibling lists read, two to a line; and NodeRows, its row list. Together
// they take 48 bytes of real storage, the closure list pointer included.

#include <cstdint>

using NodeRef = uint32_t;
using RowRef = int32_t;
constexpr NodeRef kNoNode = 0xFFFFFFFFu;
constexpr RowRef kNoRow = -1;

struct RowLink {
  int32_t row;
  RowRef next;  // meaningless past the tail of the list that reads it
};

struct NodeUp {
  NodeRef parent;    // kNoNode on the top level
  int32_t position;  // header position of the node's item
};

struct FPNode {
  int32_t count;      // transactions through this node (weighted in conditional trees)
  int32_t continued;  // the part of count whose paths go on below this node
  NodeRef first_child;
  NodeRef next_sibling;  // siblings stand in strictly ascending position
  NodeRef node_link;     // next node of the same position, newest first
  // The position again, beside next_sibling, so that a walk along a sibling list reads one
  // record per node; it fills what would otherwise be padding.
  int32_t sibling_position;
  int32_t* closure;  // element 0 is the length k, then k later positions ascending
};

// A node's row list, kept apart because only a run that writes biclusters reads it: without it
// the search never touches these records, and FPNode fits half a cache line.
struct NodeRows {
  RowRef rows_head;
  RowRef rows_tail;
};

struct HeaderEntry {
  int32_t item;
  int32_t support;
  NodeRef node_link;
  RowRef rows_head;  // rows whose mapped path is this position alone
  RowRef rows_tail;
  uint8_t closure_done;
  uint8_t active;
  uint8_t expanded;
  // The node-link list laid out as an array, when the tree's builder made one: list_size nodes
  // from list_nodes[list_begin] on, in list order. 0 (no array) for a list of a small tree, which
  // is walked along its links.
  uint32_t list_begin = 0;
  uint32_t list_size = 0;
};

// The extension candidates of one header position (accounted 16 bytes each).
struct Candidate {
  int32_t item;
  int32_t position;  // position in the current header table; only for earlier positions
  int32_t count;     // current transactions holding the item; 0 for a carried tail candidate
  uint8_t expanded;  // becomes the new header entry's expanded flag
};

static_assert(sizeof(FPNode) == 32);
