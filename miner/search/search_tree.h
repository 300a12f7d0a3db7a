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
// s.stop_requested is set. With s.claims set, mines only the positions it claims (and clears it,
// so that the searches below them mine whole). With s.kept_closures set, the lists still on the
// nodes of the positions never mined are left for the caller to free.
void search_tree(SearchState& s, HeaderEntry* header, int32_t own_count, int32_t tail_count,
                 int32_t start);

// Which positions of the initial tree a search mines itself (see SearchState::claims). The search
// goes through every position in its order; those it does not claim it only passes: each one
// changes the tree and its header as in the one-thread search, so that every position is met in the
// state the one-thread search meets it in, but reports nothing and goes no deeper. The mining below
// a position reads that state and leaves nothing in it that a later position reads.
class PositionClaims {
 public:
  virtual ~PositionClaims() = default;
  // Asked once for each position, from the last down: whether the search mines it.
  virtual bool claim(int32_t position) = 0;
  // Called when a claimed position is mined; false ends the worker's pass there, with the lists
  // of the positions passed left for the pools' release (after the last position the pass ends
  // as always). search_calls counts the pass as a call of its own.
  virtual bool finish(int32_t position) = 0;
  // Called when a position not claimed has been passed.
  virtual void passed(int32_t) {}
};

// Mines one position of the initial tree (own_count positions, no tail) as search_tree mines it,
// without the hand-up of its rows that the positions after it read: the tree's nodes are only
// read, and of the row links only those past the ends of the position's node lists are written.
// header holds the entries as the search meets the position (the later ones as the search leaves
// them); the earlier entries' flags may change. Throws as search_tree.
void mine_alone(SearchState& s, HeaderEntry* header, int32_t position, int32_t own_count);
