#include "miner/fptree/insert.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>

#include "miner/fptree/pools.h"
#include "miner/state.h"

namespace {

// A set of distinct positions, sorted by reading it back. Positions below 64, all of them in most
// conditional trees, gather in a register, the rest in position_bits; -1 adds nothing.
class PositionSet {
 public:
  void add(int32_t p) {
    if (p < 64) {
      first_word_ |= static_cast<uint64_t>(p >= 0) << (p & 63);
    } else {
      bits_[p >> 6] |= uint64_t{1} << (p & 63);
      low_word_ = std::min(low_word_, p >> 6);
      high_word_ = std::max(high_word_, p >> 6);
    }
  }

  // Writes the positions to out ascending, leaves position_bits all zero again and returns how
  // many there were.
  int32_t drain(int32_t* out) {
    int32_t next = 0;
    for (uint64_t word = first_word_; word != 0; word &= word - 1) {
      out[next++] = std::countr_zero(word);
    }
    for (int32_t w = low_word_; w <= high_word_; ++w) {
      uint64_t word = bits_[w];
      bits_[w] = 0;
      for (; word != 0; word &= word - 1) out[next++] = w * 64 + std::countr_zero(word);
    }
    return next;
  }

 private:
  uint64_t* bits_ = search_state.position_bits;
  uint64_t first_word_ = 0;
  int32_t low_word_ = INT32_MAX;
  int32_t high_word_ = 0;
};

}  // namespace

void sort_positions(int32_t* list, int32_t n) {
  if (n < 2)
    return;
  PositionSet set;
  for (int32_t k = 0; k < n; ++k) set.add(list[k]);
  set.drain(list);
}

int32_t map_positions(const int32_t* list, int32_t n, const int32_t* map, int32_t* out) {
  PositionSet set;
  for (int32_t k = 0; k < n; ++k) set.add(map[list[k]]);
  return set.drain(out);
}

void insert_path(NodeRef& tree, HeaderEntry* header, const int32_t* positions, int32_t count,
                 int32_t row_index, int32_t weight, RowRef head, RowRef tail) {
  SearchState& s = search_state;
  NodeRef parent = kNoNode;
  NodeRef level = tree;
  int32_t i = 0;
  while (i < count) {
    const int32_t wanted = positions[i];
    NodeRef before = kNoNode;
    NodeRef at = level;
    while (at != kNoNode && node_at(at).sibling_position < wanted) {
      before = at;
      at = node_at(at).next_sibling;
    }
    if (at != kNoNode && node_at(at).sibling_position == wanted) {
      FPNode& node = node_at(at);
      node.count += weight;
      if (i < count - 1)
        node.continued += weight;
      if (i == row_index)
        append_rows(rows_at(at).rows_head, rows_at(at).rows_tail, head, tail);
      parent = at;
      level = node.first_child;
      ++i;
      continue;
    }
    // The first missing element: a new node among its siblings, then a chain below it.
    NodeRef previous = kNoNode;
    for (int32_t k = i; k < count; ++k) {
      const NodeRef ref = allocate_node();
      FPNode& node = node_at(ref);
      node.count = weight;
      NodeUp& up = node_up(ref);
      up.position = positions[k];
      node.sibling_position = positions[k];
      node.first_child = kNoNode;
      node.continued = k < count - 1 ? weight : 0;
      if (k == i) {
        node.next_sibling = at;
        up.parent = parent;
        if (before != kNoNode) {
          node_at(before).next_sibling = ref;
        } else if (parent != kNoNode) {
          node_at(parent).first_child = ref;
        } else {
          tree = ref;
        }
      } else {
        node.next_sibling = kNoNode;
        up.parent = previous;
        node_at(previous).first_child = ref;
      }
      HeaderEntry& entry = header[positions[k]];
      node.node_link = entry.node_link;
      entry.node_link = ref;
      if (k == row_index) {
        rows_at(ref) = {head, tail};
      }
      ++s.new_nodes;
      if (k > row_index)
        ++s.new_tail_nodes;
      previous = ref;
    }
    return;
  }
}

void grow_path(HeaderEntry* header, const int32_t* positions, int32_t count, int32_t row_index,
               int32_t weight, RowRef head, RowRef tail) {
  SearchState& s = search_state;
  NodeRef& top = s.top_level[positions[0]];
  if (top == kNoNode)
    s.top_positions[s.top_count++] = positions[0];
  insert_path(top, header, positions, count, row_index, weight, head, tail);
}

NodeRef link_top_level() {
  SearchState& s = search_state;
  const int32_t n = s.top_count;
  s.top_count = 0;
  if (n == 0)
    return kNoNode;
  int32_t* positions = s.top_positions;
  sort_positions(positions, n);
  const NodeRef first = s.top_level[positions[0]];
  NodeRef last = kNoNode;
  for (int32_t k = 0; k < n; ++k) {
    const NodeRef node = s.top_level[positions[k]];
    s.top_level[positions[k]] = kNoNode;
    if (last != kNoNode)
      node_at(last).next_sibling = node;
    last = node;
  }
  node_at(last).next_sibling = kNoNode;
  return first;
}

NodeRef build_initial_tree(HeaderEntry* header, const Transactions& transactions, int32_t row_count,
                           const int32_t* header_position) {
  SearchState& s = search_state;
  s.new_nodes = 0;
  s.new_tail_nodes = 0;
  int32_t* path = s.path_buffer;
  const int32_t rows = std::min(row_count, static_cast<int32_t>(transactions.offsets.size()));
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t n = transactions.length(r);
    if (n < s.min_column_size)
      continue;
    const int32_t* items = transactions.items(r);
    int32_t j = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t p = header_position[items[k]];
      if (p >= 0)
        path[j++] = p;
    }
    if (j < s.min_column_size - s.depth)
      continue;
    if (j > 1) {
      sort_positions(path, j);
      s.row_links[r] = {r, kNoRow};
      grow_path(header, path, j, j - 1, 1, r, r);
    } else if (j == 1) {
      s.row_links[r] = {r, kNoRow};
      HeaderEntry& entry = header[path[0]];
      append_rows(entry.rows_head, entry.rows_tail, r, r);
    }
  }
  const NodeRef tree = link_top_level();
  if (row_count > 0 && s.new_tail_nodes != 0) {
    std::printf("There should be no tail item in the initial fp-tree\n");
  }
  if (static_cast<int64_t>(s.new_nodes) !=
      static_cast<int64_t>(s.page_count) * kNodesPerPage + s.used_in_page - kNodesPerPage) {
    std::printf("Error: inconsistent number of fp-nodes in the initial fp-tree\n");
  }
  s.live_nodes = s.new_nodes;
  s.peak_live_nodes = s.new_nodes;
  s.total_nodes = static_cast<double>(s.new_nodes);
  return tree;
}
