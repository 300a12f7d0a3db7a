#pragma once
// The index of a growing tree's first levels (see grow_indexed_path in insert.h).

#include <cstddef>
#include <cstdint>

#include "miner/fptree/records.h"

// The growing tree's two levels below the top (grow_indexed_path), so that finding a path's second
// and third nodes takes no walk along sibling lists. Entries hold 1 + what they name, 0 for
// nothing, and are all 0 between builds: the ones set are listed, and link_top_level clears just
// those. The tables are zeroed scratch (allocate_zeroed_scratch), so that the pages no build
// reaches cost no memory. Not accounted: at most 9 MB, mostly never touched.
struct LevelIndex {
  static constexpr int32_t kMostPositions = 256;
  static constexpr size_t kThirdEntries = size_t{1} << 20;
  int32_t stride = 0;  // the positions indexed are those below it
  // second[a x stride + b]: 1 + the number of the child of position b of the top-level node of
  // position a; the nodes are numbered as they are made, and second_nodes[k] is node k,
  // second_pairs[k] its entry.
  uint32_t* second = nullptr;
  NodeRef* second_nodes = nullptr;
  int32_t* second_pairs = nullptr;
  int32_t second_count = 0;
  // third[k x stride + c]: 1 + the child of position c of second-level node k, for k below
  // third_rows; third_set lists the entries set.
  uint32_t* third = nullptr;
  int32_t* third_set = nullptr;
  int32_t third_count = 0;
  int32_t third_rows = 0;
};
