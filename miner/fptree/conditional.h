#pragma once
// Conditional trees: the prefix paths of every node of an expanded header position, each with the
// node's count and rows and with the node's closure items appended as tail items; and the hand-up
// of rows that follows the processing of each position, which makes every node of the next, more
// frequent position hold the rows of all transactions through it.

#include <cstdint>

#include "miner/fptree/records.h"
#include "miner/state.h"

// Builds the conditional tree of the node-link list starting at nodes over header (entries filled,
// lists empty). map sends each parent position to its new position or -1. parents, when given,
// names the parent position of each of the header's `positions` entries (the inverse of map);
// a header of at most kMaskedPositionsAtMost entries then maps and sorts each path that
// count_prefixes left in one word, from a mask per parent position. Updates live_nodes,
// total_nodes, path_tail_nodes, total_tail_nodes and their peaks. Returns the first top-level
// node (kNoNode when nothing was inserted).
NodeRef build_conditional_tree(SearchState& s, NodeRef nodes, HeaderEntry* header,
                               const int32_t* map, const Candidate* parents = nullptr,
                               int32_t positions = 0);

constexpr int32_t kMaskedPositionsAtMost = 64;

// Appends each node's rows to its parent's list; a top-level node's rows go nowhere and its
// closure list is freed. top_with_list names the list's top-level node when it holds a closure
// list (kNoNode otherwise), so that a run without an output file, which hands no rows up, need
// not walk the list to find it.
void hand_up_rows(SearchState& s, NodeRef nodes, NodeRef top_with_list);
