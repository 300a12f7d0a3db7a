#pragma once
// The recursive search. It mines one FP-tree through its header table, from the last (least
// frequent) own position down to start: each position's item joins the current itemset, the items
// in all of the itemset's transactions are absorbed (one item per column), the bicluster is
// reported unless an already mined item lies in all of its transactions (it is then covered), and
// the search goes deeper, directly for one extension candidate or through a conditional tree for
// several. Tail positions (own_count .. end - 1) are carried items that can only be absorbed.

#include <cstdint>

#include "miner/fptree/records.h"
#include "miner/state.h"

// Mines the tree of header, whose first own_count positions are its own and the next tail_count
// carried ones, from its last own position down to start, with the current itemset on the stacks
// of s. Reports every bicluster through report_bicluster, builds and releases a conditional tree
// for each position with several extension candidates, and leaves the stacks, the pools and the
// ledger as it found them. Throws std::bad_alloc when memory runs out, and RunCancelled once
// s.stop_requested is set.
void search_tree(SearchState& s, HeaderEntry* header, int32_t own_count, int32_t tail_count,
                 int32_t start);
