#include "miner/fptree/conditional.h"

#include <bit>
#include <cstring>

#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/state.h"

namespace {

// Sets masks[parents[h].position] to 1 << h for each of the positions entries; with set false,
// back to 0, as position_masks stands between builds. Returns the set of the parent positions
// below 64, the only ones a word record can hold.
uint64_t set_position_masks(uint64_t* masks, const Candidate* parents, int32_t positions,
                            bool set) {
  uint64_t parent_bits = 0;
  for (int32_t h = 0; h < positions; ++h) {
    const int32_t p = parents[h].position;
    masks[p] = set ? uint64_t{1} << h : 0;
    parent_bits |= static_cast<uint64_t>(p < 64) << (p & 63);
  }
  return parent_bits;
}

uint64_t take_bit_record(const int32_t*& record) {
  uint64_t word;
  std::memcpy(&word, record, sizeof word);
  record += 2;
  return word;
}

}  // namespace

NodeRef build_conditional_tree(SearchState& s, NodeRef nodes, HeaderEntry* header,
                               const int32_t* map, const Candidate* parents, int32_t positions) {
  uint64_t* const masks =
      parents != nullptr && positions <= kMaskedPositionsAtMost ? s.position_masks : nullptr;
  const uint64_t parent_bits =
      masks != nullptr ? set_position_masks(masks, parents, positions, true) : 0;
  s.new_nodes = 0;
  s.new_tail_nodes = 0;
  int32_t* path = s.path_buffer;
  const bool cached = s.path_cache_nodes == nodes && nodes != kNoNode;
  const bool indexed = cached && s.path_cache_listed >= s.tuning.indexed_paths_at_least;
  const bool bit_records = cached && s.path_cache_bits;
  // Held in locals: the loop's stores through int pointers would otherwise reload them.
  const int32_t prefix_at_least = s.min_column_size - s.depth;
  const bool with_rows = s.output_enabled != 0;
  const int32_t* next_cached[SearchState::kPathLanes];
  for (int k = 0; k < SearchState::kPathLanes; ++k) next_cached[k] = s.path_cache[k].data();
  static_assert((SearchState::kPathLanes & (SearchState::kPathLanes - 1)) == 0);
  const auto lane_mask = static_cast<unsigned>(s.path_cache_lanes - 1);
  unsigned listed = 0;
  NodeListWalk walk(s, nodes, NodeListWalk::kClosure);
  for (NodeRef x = walk.next(); x != kNoNode; x = walk.next()) {
    // Not read once the path grows: growing the tree may move the store.
    const FPNode& node = node_at(s, x);
    int32_t i = 0;
    if (bit_records) {
      uint64_t word = take_bit_record(next_cached[listed++ & lane_mask]);
      if (word == 0)
        continue;  // a top-level node
      if (masks != nullptr) {
        // Only the parents' bits map anywhere: the others are not even looked up.
        uint64_t mapped = 0;
        for (word &= parent_bits; word != 0; word &= word - 1)
          mapped |= masks[std::countr_zero(word)];
        for (; mapped != 0; mapped &= mapped - 1) path[i++] = std::countr_zero(mapped);
      } else {
        i = map_position_bits(s, word, map, path);
      }
    } else if (cached) {
      const int32_t*& record = next_cached[listed++ & lane_mask];
      const int32_t length = *record++;
      const int32_t* cached_path = record;
      record += length;
      if (length == 0)
        continue;  // a top-level node
      if (masks != nullptr) {
        uint64_t word = 0;
        for (int32_t k = 0; k < length; ++k) word |= masks[cached_path[k]];
        for (; word != 0; word &= word - 1) path[i++] = std::countr_zero(word);
      } else {
        i = map_positions(s, cached_path, length, map, path);
      }
    } else {
      const NodeRef parent = node_up(s, x).parent;
      if (parent == kNoNode)
        continue;
      for (NodeRef a = parent; a != kNoNode; a = node_up(s, a).parent) {
        const int32_t p = map[node_up(s, a).position];
        if (p >= 0)
          path[i++] = p;
      }
      if (i > 1)
        sort_positions(s, path, i);
    }
    // Only the prefix counts toward the column threshold; closure items cannot help a path pass.
    if (i < 1 || i < prefix_at_least)
      continue;
    // Rows are only read to be written out; without a bicluster file they stay unread.
    const NodeRows rows = with_rows ? rows_at(s, x) : NodeRows{kNoRow, kNoRow};
    int32_t j = i;
    if (node.closure != nullptr && masks != nullptr) {
      // Most closure positions carry no tail item (about nine in ten on real tables): or-ing
      // their masks skips them without a write, and the tail's new positions, all above the
      // prefix's, come out of the word ascending as the list gave them.
      const int32_t k = node.closure[0];
      const int32_t* list = node.closure + 1;
      uint64_t tail = 0;
      for (int32_t e = 0; e < k; ++e) tail |= masks[list[e]];
      for (; tail != 0; tail &= tail - 1) path[j++] = std::countr_zero(tail);
    } else if (node.closure != nullptr) {
      // Written unconditionally and kept by the index step: an unmapped slot is overwritten by
      // the next one. The path and closure positions are distinct, so all fit in path_buffer.
      const int32_t k = node.closure[0];
      const int32_t* list = node.closure + 1;
      // Four to a turn: the slots written depend only on the mappings, not on the loop.
      int32_t e = 0;
      for (; e + 4 <= k; e += 4) {
        const int32_t q0 = map[list[e]];
        const int32_t q1 = map[list[e + 1]];
        const int32_t q2 = map[list[e + 2]];
        const int32_t q3 = map[list[e + 3]];
        path[j] = q0;
        j += q0 >= 0;
        path[j] = q1;
        j += q1 >= 0;
        path[j] = q2;
        j += q2 >= 0;
        path[j] = q3;
        j += q3 >= 0;
      }
      for (; e < k; ++e) {
        const int32_t q = map[list[e]];
        path[j] = q;
        j += q >= 0;
      }
    }
    if (j > 1) {
      if (indexed) {
        grow_indexed_path(s, header, path, j, i - 1, node.count, rows.rows_head, rows.rows_tail);
      } else {
        grow_path(s, header, path, j, i - 1, node.count, rows.rows_head, rows.rows_tail);
      }
    } else {
      HeaderEntry& entry = header[path[0]];
      append_rows(s.row_links, entry.rows_head, entry.rows_tail, rows.rows_head, rows.rows_tail);
    }
  }
  s.path_cache_nodes = kNoNode;
  if (masks != nullptr)
    set_position_masks(masks, parents, positions, false);
  const NodeRef tree = link_top_level(s);
  s.live_nodes += s.new_nodes;
  s.total_nodes += s.new_nodes;
  s.path_tail_nodes += s.new_tail_nodes;
  s.total_tail_nodes += s.new_tail_nodes;
  if (s.live_nodes > s.peak_live_nodes) {
    s.peak_live_nodes = s.live_nodes;
    s.tail_nodes_at_peak = s.path_tail_nodes;
  }
  if (s.path_tail_nodes > s.max_path_tail_nodes)
    s.max_path_tail_nodes = s.path_tail_nodes;
  return tree;
}

void hand_up_rows(SearchState& s, NodeRef nodes, NodeRef top_with_list) {
  // Row lists are only ever read to write rows out; without an output file only the top-level
  // node's closure list needs freeing.
  if (s.output_enabled == 0) {
    if (top_with_list != kNoNode)
      free_closure(s, node_at(s, top_with_list));
    return;
  }
  for (NodeRef x = nodes; x != kNoNode; x = node_at(s, x).node_link) {
    const NodeRows& node = rows_at(s, x);
    if (node_up(s, x).parent != kNoNode) {
      NodeRows& parent = rows_at(s, node_up(s, x).parent);
      if (parent.rows_tail == kNoRow) {
        parent.rows_head = node.rows_head;
        parent.rows_tail = node.rows_tail;
      } else if (node.rows_head != kNoRow) {
        s.row_links[parent.rows_tail].next = node.rows_head;
        parent.rows_tail = node.rows_tail;
      }
    } else {
      free_closure(s, node_at(s, x));
    }
  }
}
