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
// so that the searches below them mine whole), and leaves the lists still on the nodes of the
// positions never mined for the caller to free.
void search_tree(SearchState& s, HeaderEntry* header, int32_t own_count, int32_t tail_count,
                 int32_t start);

// What a search does with one position of the initial tree (PositionClaims::claim): mines it in
// full; passes it (it changes the tree and its header as in the one-thread search, so that every
// later position is met in the state the one-thread search meets it in, but reports nothing and
// goes no deeper); or leaves it alone.
enum class Claim { kPass, kMine, kSkip };

// Which positions of the initial tree a search mines (see SearchState::claims). The mining below
// a position reads the state the positions before it left and leaves nothing in it that a later
// position reads.
class PositionClaims {
 public:
  virtual ~PositionClaims() = default;
  // Asked once for each position, from the last down.
  virtual Claim claim(int32_t position) = 0;
  // Called when a claimed position is mined; false ends the search there.
  virtual bool finish(int32_t position) = 0;
  // Called when a position has been passed.
  virtual void passed(int32_t) {}
  // Whether the positions mined or passed hand their rows up; a search on a tree that is not its
  // own only reads it.
  virtual bool hands_up() const { return true; }
};
