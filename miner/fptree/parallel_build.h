#pragma once
// The initial tree grown on several threads. Its paths come ordered by their first two positions,
// so the nodes below each first position's top-level node form one stretch of the node store, and
// so do those below each of its children: the stretches grow side by side in stores of their own
// and are then copied into the run's store at the references the one-thread growth gives them,
// so that the tree, its numbering and every figure of the ledger are that growth's. The node-link
// lists are linked side by side too, in the order the one-thread linking gives them.

#include <cstdint>

#include "miner/fptree/records.h"
#include "miner/memory.h"
#include "miner/state.h"

// Grows the paths of path_rows (rows below row_limit ordered by their leading positions; row r's
// path is buffer[offsets[r] + 1 ...], its length at buffer[offsets[r]], at least 2 positions)
// into s's tree on s.threads threads, as OrderedGrowth would grow them one after another from the
// store's next node on, rows of the node of each path's last position, and links the node-link
// lists of header (and lays out the list arrays) as link_in_growth_order would after it: every
// node, the top-level nodes in s.top_level and s.top_positions, the lists, the pages and the
// ledger's figures, new_nodes and new_tail_nodes come out the same. Each row's slot receives the
// node of its path's last position. Returns false, having grown nothing, when the paths are not
// ordered by their first two positions. The stores of the threads and the arrays of the linking
// are not accounted (at most the tree's size again while the tree is copied, and 9 bytes a node
// and 4 a row while the lists are linked); throws std::bad_alloc when memory runs out, the pool
// then as it was if a thread's store could not grow, else holding the tree's nodes (the run ends
// then).
bool grow_paths_side_by_side(SearchState& s, HeaderEntry* header,
                             const ScratchVector<int32_t>& path_rows, int32_t row_limit,
                             const int64_t* offsets, int32_t* buffer, bool with_rows);
