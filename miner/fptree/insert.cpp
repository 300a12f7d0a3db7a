#include "miner/fptree/insert.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "miner/fptree/pools.h"
#include "miner/state.h"

namespace {

// At most this many leading positions order the rows of the initial tree, as many as fit beside
// the row number; each 11 bits of them cost one distribution pass over the rows.
constexpr int kOrderedLevels = 8;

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

NodeRef insert_path(NodeRef& tree, HeaderEntry* header, const int32_t* positions, int32_t count,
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
      if (k == row_index && head != kNoRow) {
        rows_at(ref) = {head, tail};
      }
      ++s.new_nodes;
      if (k > row_index)
        ++s.new_tail_nodes;
      previous = ref;
    }
    return previous;
  }
  return parent;
}

NodeRef grow_path(HeaderEntry* header, const int32_t* positions, int32_t count, int32_t row_index,
                  int32_t weight, RowRef head, RowRef tail) {
  SearchState& s = search_state;
  NodeRef& top = s.top_level[positions[0]];
  if (top == kNoNode)
    s.top_positions[s.top_count++] = positions[0];
  return insert_path(top, header, positions, count, row_index, weight, head, tail);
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

namespace {

// Bits that hold any row number below rows.
int row_bits_for(int32_t rows) {
  return std::max(1, static_cast<int>(std::bit_width(static_cast<uint32_t>(rows))));
}

// Sorts the rows that make paths by their first positions, rows ascending among equal ones. Each
// row becomes a key of (position + 1) for as many leading positions as fit beside the row
// number, 0 standing for a position the path does not have, so that a shorter path comes first;
// a stable distribution by the key bits alone keeps the rows ascending, as they were entered.
void order_by_first_positions(ScratchVector<int32_t>& path_rows, const Transactions& transactions,
                              int32_t rows, int32_t positions) {
  if (path_rows.empty())
    return;
  const int row_bits = row_bits_for(rows);
  const int width = static_cast<int>(std::bit_width(static_cast<uint32_t>(positions)));
  const int levels = std::min(kOrderedLevels, (64 - row_bits) / width);
  const int key_bits = levels * width;
  ScratchVector<uint64_t> keys(path_rows.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const int32_t r = path_rows[k];
    const int32_t* path = transactions.items(r);
    const int32_t n = transactions.length(r);
    uint64_t order = 0;
    for (int d = 0; d < levels; ++d) {
      order = (order << width) | static_cast<uint64_t>(d < n ? path[d] + 1 : 0);
    }
    keys[k] = (order << row_bits) | static_cast<uint64_t>(r);
  }
  constexpr int kDigitBits = 11;
  ScratchVector<uint64_t> other(keys.size());
  std::vector<size_t> starts(size_t{1} << kDigitBits);
  for (int shift = row_bits; shift < row_bits + key_bits; shift += kDigitBits) {
    const uint64_t mask = (uint64_t{1} << std::min(kDigitBits, row_bits + key_bits - shift)) - 1;
    std::fill(starts.begin(), starts.end(), 0);
    for (const uint64_t key : keys) ++starts[(key >> shift) & mask];
    size_t at = 0;
    for (size_t& start : starts) at += std::exchange(start, at);
    for (const uint64_t key : keys) other[starts[(key >> shift) & mask]++] = key;
    keys.swap(other);
  }
  const uint64_t row_mask = (uint64_t{1} << row_bits) - 1;
  for (size_t k = 0; k < keys.size(); ++k) path_rows[k] = static_cast<int32_t>(keys[k] & row_mask);
}

}  // namespace

NodeRef build_initial_tree(HeaderEntry* header, Transactions& transactions, int32_t row_count,
                           const int32_t* header_position) {
  SearchState& s = search_state;
  s.new_nodes = 0;
  s.new_tail_nodes = 0;
  const int32_t rows = std::min(row_count, static_cast<int32_t>(transactions.offsets.size()));
  const int64_t* offsets = transactions.offsets.data();
  int32_t* buffer = transactions.buffer.data();
  // The transactions are used up: a row's path, its frequent positions ascending, takes the place
  // of its items, and its length that of the item count; once the path is grown, its end node
  // takes that place in turn. A row that grows no path holds kNoNode there.
  // Only a run that writes biclusters reads row lists.
  const bool with_rows = s.output_enabled != 0;
  ScratchVector<int32_t> path_rows;
  path_rows.reserve(static_cast<size_t>(std::max(rows, 0)));
  for (int32_t r = 0; r < rows; ++r) {
    int32_t& slot = buffer[offsets[r]];
    const int32_t n = slot;
    slot = static_cast<int32_t>(kNoNode);
    if (n < s.min_column_size)
      continue;
    int32_t* path = &slot + 1;
    int32_t j = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t p = header_position[path[k]];
      if (p >= 0)
        path[j++] = p;
    }
    if (j < s.min_column_size - s.depth)
      continue;
    if (with_rows)
      s.row_links[r] = {r, kNoRow};
    if (j > 1) {
      sort_positions(path, j);
      slot = j;
      path_rows.push_back(r);
    } else if (j == 1 && with_rows) {
      HeaderEntry& entry = header[path[0]];
      append_rows(entry.rows_head, entry.rows_tail, r, r);
    }
  }
  // Paths that share their first positions grow one after another, so that the part of the
  // tree they descend through is the part the last ones made, still in cache, and their nodes
  // lie side by side.
  order_by_first_positions(path_rows, transactions, rows, s.frequent_item_count);
  // The rows come in no order of their own: each one's offset and path are fetched some rows
  // ahead, the offset first, since the path's place depends on it.
  constexpr size_t kOffsetAhead = 16;
  constexpr size_t kPathAhead = 8;
  for (size_t k = 0; k < path_rows.size(); ++k) {
    if (k + kOffsetAhead < path_rows.size())
      __builtin_prefetch(offsets + path_rows[k + kOffsetAhead]);
    if (k + kPathAhead < path_rows.size())
      __builtin_prefetch(buffer + offsets[path_rows[k + kPathAhead]]);
    const int32_t r = path_rows[k];
    int32_t& slot = buffer[offsets[r]];
    const int32_t j = slot;
    const RowRef row = with_rows ? r : kNoRow;
    slot = static_cast<int32_t>(grow_path(header, &slot + 1, j, j - 1, 1, row, row));
  }
  path_rows = {};
  const NodeRef tree = link_top_level();
  // The node-link lists as building in row order leaves them, newest first: a row made the nodes
  // of its path that no earlier row's path holds, and every ancestor of a node an earlier row
  // listed is listed too.
  for (int32_t p = 0; p < s.frequent_item_count; ++p) header[p].node_link = kNoNode;
  const size_t node_slots = static_cast<size_t>(s.current_page + 1) * kNodesPerPage;
  ScratchVector<uint64_t> listed(node_slots / 64 + 1);
  auto path_end = [&](int32_t r) { return static_cast<NodeRef>(buffer[offsets[r]]); };
  constexpr int32_t kEndAhead = 8;
  for (int32_t r = 0; r < rows; ++r) {
    if (r + kEndAhead < rows) {
      const NodeRef ahead = path_end(r + kEndAhead);
      if (ahead != kNoNode) {
        __builtin_prefetch(&node_up(ahead));
        __builtin_prefetch(&node_at(ahead), 1);
      }
    }
    for (NodeRef n = path_end(r); n != kNoNode; n = node_up(n).parent) {
      uint64_t& word = listed[n >> 6];
      const uint64_t bit = uint64_t{1} << (n & 63);
      if ((word & bit) != 0)
        break;
      word |= bit;
      HeaderEntry& entry = header[node_up(n).position];
      node_at(n).node_link = entry.node_link;
      entry.node_link = n;
    }
  }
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
