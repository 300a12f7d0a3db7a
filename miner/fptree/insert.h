#pragma once
// Growing FP-trees: the position sort, path insertion and the initial tree over the
// transactions. A tree has no root record: it is named by its first top-level node, and the
// positions strictly increase along every path downwards.

#include <cstdint>
#include <vector>

#include "miner/fptree/records.h"
#include "miner/items/transactions.h"
#include "miner/state.h"

// Sorts n distinct positions below frequent_item_count ascending, through position_bits (left
// all zero again).
void sort_positions(SearchState& s, int32_t* list, int32_t n);

// Writes map[list[k]] for k < n to out ascending, leaving out those that are -1, and returns how
// many it wrote: sort_positions fused with the mapping. The mapped positions are distinct and
// below frequent_item_count.
int32_t map_positions(SearchState& s, const int32_t* list, int32_t n, const int32_t* map,
                      int32_t* out);
// map_positions for the positions of the set bits of word.
int32_t map_position_bits(SearchState& s, uint64_t word, const int32_t* map, int32_t* out);

// Adds the ascending path positions[0..count) with weight to the tree: the common prefix gains
// weight, the first missing position is linked among its siblings in ascending order and the rest
// hangs below it as a chain. The row list (head, tail) is attached to the node of element
// row_index; nodes created after it count as tail nodes. New nodes are pushed onto their
// position's node-link list, newest first. tree is updated when a new first top-level node appears.
// Returns the node of the path's last element.
NodeRef insert_path(SearchState& s, NodeRef& tree, HeaderEntry* header, const int32_t* positions,
                    int32_t count, int32_t row_index, int32_t weight, RowRef head, RowRef tail);

// The tree builders grow each top-level node as a tree of its own, top_level[p] being the node of
// position p, so that finding a path's first node takes no walk along a sibling list that can
// hold every position.
//
// insert_path into the tree being grown: through top_level[positions[0]], a new top-level
// position noted in top_positions.
NodeRef grow_path(SearchState& s, HeaderEntry* header, const int32_t* positions, int32_t count,
                  int32_t row_index, int32_t weight, RowRef head, RowRef tail);
// grow_path for a large tree: a top-level node can then have a child of nearly every later
// position, and a walk along them misses the cache at every step, so the path's second and third
// nodes come from the search state's index of those levels (see LevelIndex). Every path of the
// tree must grow through this one, so that the index knows every node of those levels.
NodeRef grow_indexed_path(SearchState& s, HeaderEntry* header, const int32_t* positions,
                          int32_t count, int32_t row_index, int32_t weight, RowRef head,
                          RowRef tail);
// grow_path for paths that come ordered by their leading positions: the elements a path shares
// with the one grown before it are found on that one's nodes, and the walk for the first other
// element starts past that one's node when it stands earlier among the siblings.
class OrderedGrowth {
 public:
  NodeRef grow(SearchState& s, HeaderEntry* header, const int32_t* positions, int32_t count,
               int32_t row_index, int32_t weight, RowRef head, RowRef tail);

 private:
  std::vector<NodeRef> nodes_;  // the node of each element of the last path
  std::vector<int32_t> last_;   // the last path's positions
  int32_t last_count_ = 0;
};

// Chains the grown top-level nodes in ascending position as the tree's top level, resets the
// index and returns the first (kNoNode when the tree is empty).
NodeRef link_top_level(SearchState& s);

// Builds the initial tree from every retained row's frequent items, each row attached with weight
// 1 to the node of its largest position; a row with a single frequent item joins that header
// entry's own row list instead. The tree, its node-link lists and its row lists are those of
// growing the rows in row order, but the paths grow ordered by their first positions, and the
// transactions are used up doing it (their rows no longer hold items afterwards). Prints "There
// should be no tail item in the initial fp-tree\n" and "Error: inconsistent number of fp-nodes in
// the initial fp-tree\n" when its counts disagree.
NodeRef build_initial_tree(SearchState& s, HeaderEntry* header, Transactions& transactions,
                           int32_t row_count, const int32_t* header_position);
