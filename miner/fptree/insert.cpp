#include "miner/fptree/insert.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "miner/fptree/pools.h"
#include "miner/state.h"

void sort_positions(int32_t* list, int32_t n) {
  SearchState& s = search_state;
  if (n < 2)
    return;
  // The positions are distinct, so setting one bit each and reading the set bits back in order
  // sorts them, in n steps plus one per word between the smallest and largest.
  uint64_t* bits = s.position_bits;
  int32_t low = list[0];
  int32_t high = list[0];
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = list[k];
    bits[p >> 6] |= uint64_t{1} << (p & 63);
    low = std::min(low, p);
    high = std::max(high, p);
  }
  int32_t next = 0;
  for (int32_t w = low >> 6; w <= high >> 6; ++w) {
    uint64_t word = bits[w];
    bits[w] = 0;
    while (word != 0) {
      list[next++] = w * 64 + std::countr_zero(word);
      word &= word - 1;
    }
  }
}

int32_t map_positions(const int32_t* list, int32_t n, const int32_t* map, int32_t* out) {
  uint64_t* bits = search_state.position_bits;
  // Positions below 64, all of them in most conditional trees, gather in a register; -1 adds
  // nothing to it.
  uint64_t first_word = 0;
  int32_t high = -1;
  int32_t kept = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = map[list[k]];
    if (p < 64) {
      first_word |= static_cast<uint64_t>(p >= 0) << (p & 63);
    } else {
      bits[p >> 6] |= uint64_t{1} << (p & 63);
      high = std::max(high, p);
    }
    kept += p >= 0;
  }
  int32_t next = 0;
  for (uint64_t word = first_word; word != 0; word &= word - 1) {
    out[next++] = std::countr_zero(word);
  }
  for (int32_t w = 1; w <= high >> 6; ++w) {
    uint64_t word = bits[w];
    bits[w] = 0;
    for (; word != 0; word &= word - 1) out[next++] = w * 64 + std::countr_zero(word);
  }
  return kept;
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
        append_rows(node.rows_head, node.rows_tail, head, tail);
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
        node.rows_head = head;
        node.rows_tail = tail;
      }
      ++s.new_nodes;
      if (k > row_index)
        ++s.new_tail_nodes;
      previous = ref;
    }
    return;
  }
}

NodeRef link_top_level(int32_t n) {
  SearchState& s = search_state;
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
  int32_t tops = 0;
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
      NodeRef& top = s.top_level[path[0]];
      if (top == kNoNode)
        s.top_positions[tops++] = path[0];
      insert_path(top, header, path, j, j - 1, 1, r, r);
    } else if (j == 1) {
      s.row_links[r] = {r, kNoRow};
      HeaderEntry& entry = header[path[0]];
      append_rows(entry.rows_head, entry.rows_tail, r, r);
    }
  }
  const NodeRef tree = link_top_level(tops);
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
