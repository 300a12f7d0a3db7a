#pragma once
// Closure lists: a node's list names, ascending, the later header positions that every
// transaction through the node holds. They let the search find the items present in all of an
// itemset's transactions in one pass over the later positions (through cooccur_count), carry those
// items into conditional trees as tail items, and summarise a subtree for the closure computation
// of an earlier position, which consumes the list. A list of k positions is accounted (k + 1) x 4
// bytes in the ledger and in closure_bytes.

#include <cstdint>

#include "miner/fptree/records.h"
#include "miner/state.h"

// Adds each node's count of position i to counts[p] for every position p above it on its path.
void count_prefixes(SearchState& s, const HeaderEntry* header, int32_t i, int32_t* counts);
// count_prefixes for the node-link list that starts at first, laid out as the size nodes of
// nodes (the run's own list array when s is a worker's).
void count_listed_prefixes(SearchState& s, NodeRef first, const NodeRef* nodes, size_t size,
                           int32_t i, int32_t* counts);

// Adds to subtree_count the counts of the nodes below node, descending only through nodes whose
// transactions all continue.
void sum_subtree(SearchState& s, NodeRef node);
// As sum_subtree, but a child whose position already has lists contributes its list instead of
// its subtree, and that list is consumed.
void sum_subtree_with_closures(SearchState& s, NodeRef node, HeaderEntry* header,
                               int32_t own_count);

// Marks position i done, gives each of its nodes whose transactions all continue the list of the
// later positions in all of them, and sets cooccur_count[k] to the total count of the nodes that
// list k. A node with transactions ending at it gets none, and its children's lists are freed.
// Returns the top-level node of position i when it got a list, else kNoNode. On the table
// s.closures_given the nodes hold their lists already: only cooccur_count and the flag are set.
NodeRef compute_closures(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                         int32_t end);

// Makes position i's lists over many threads (SearchState::closure_split): compute returns what
// compute_closures returns, with every list, figure and flag as compute_closures leaves them.
class ClosureSplit {
 public:
  virtual ~ClosureSplit() = default;
  virtual NodeRef compute(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                          int32_t end) = 0;
};

// compute_closures for the count nodes of position i from nodes on (a stretch of its node-link
// array), in that order, adding to cooccur_count without clearing it and leaving closure_done as
// it is: the stretches of a position, one after the other, make its lists as compute_closures
// does. Returns the top-level node among them that got a list, else kNoNode.
NodeRef compute_some_closures(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                              int32_t end, const NodeRef* nodes, size_t count);

// Fills cooccur_count from the lists of the nodes of a node-link list that lie below a node of
// position; stops at the first such node without a list.
void count_closures_under(SearchState& s, NodeRef first, int32_t position, int32_t end);

// Frees the lists of the children of every node of entry.
void free_child_closures(SearchState& s, const HeaderEntry& entry);
