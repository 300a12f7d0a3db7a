#include "miner/fptree/insert.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "miner/fptree/parallel_build.h"
#include "miner/fptree/pools.h"
#include "miner/messages.h"
#include "miner/state.h"
#include "miner/task_pool.h"

namespace {

// A set of distinct positions, sorted by reading it back. Positions below 64, all of them in most
// conditional trees, gather in a register, the rest in position_bits; -1 adds nothing.
class PositionSet {
 public:
  explicit PositionSet(uint64_t* bits) : bits_(bits) {}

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
  uint64_t* bits_;
  uint64_t first_word_ = 0;
  int32_t low_word_ = INT32_MAX;
  int32_t high_word_ = 0;
};

}  // namespace

void sort_positions(SearchState& s, int32_t* list, int32_t n) {
  if (n < 2)
    return;
  PositionSet set(s.position_bits);
  for (int32_t k = 0; k < n; ++k) set.add(list[k]);
  set.drain(list);
}

int32_t map_positions(SearchState& s, const int32_t* list, int32_t n, const int32_t* map,
                      int32_t* out) {
  PositionSet set(s.position_bits);
  for (int32_t k = 0; k < n; ++k) set.add(map[list[k]]);
  return set.drain(out);
}

int32_t map_position_bits(SearchState& s, uint64_t word, const int32_t* map, int32_t* out) {
  PositionSet set(s.position_bits);
  for (; word != 0; word &= word - 1) set.add(map[std::countr_zero(word)]);
  return set.drain(out);
}

namespace {

// Element `element` of a path of count elements goes through the existing node at: it gains the
// path's weight, and the rows when it is the row element. kRows is head != kNoRow: a run without a
// bicluster file hands no rows, and its store's rows array holds only a first piece, so the node's
// rows are not even named then; as a template argument the test leaves the walks' loops.
template <bool kRows>
[[gnu::always_inline]] inline void pass_through(SearchState& s, NodeRef at, int32_t element,
                                                int32_t count, int32_t row_index, int32_t weight,
                                                RowRef head, RowRef tail) {
  FPNode& node = node_at(s, at);
  node.count += weight;
  if (element < count - 1)
    node.continued += weight;
  if constexpr (kRows) {
    if (element == row_index)
      append_rows(s.row_links, rows_at(s, at).rows_head, rows_at(s, at).rows_tail, head, tail);
  }
}

[[gnu::always_inline]] inline void pass_through(SearchState& s, NodeRef at, int32_t element,
                                                int32_t count, int32_t row_index, int32_t weight,
                                                RowRef head, RowRef tail) {
  if (head != kNoRow) {
    pass_through<true>(s, at, element, count, row_index, weight, head, tail);
  } else {
    pass_through<false>(s, at, element, count, row_index, weight, head, tail);
  }
}

// insert_path from element `from` on, below parent (kNoNode: at the top, whose first node is
// tree): the walk along the first sibling list starts at start, which is the list's head or a
// node of it with a smaller position than positions[from]. With kRecord, nodes[k] receives the
// node of element k. Kept inline in each caller: a call costs the small trees' short paths more
// than the walk does.
template <bool kRecord, bool kRows>
[[gnu::always_inline]] inline NodeRef grow_from(SearchState& s, NodeRef& tree, HeaderEntry* header,
                                                const int32_t* positions, int32_t from,
                                                int32_t count, int32_t row_index, int32_t weight,
                                                RowRef head, RowRef tail, NodeRef parent,
                                                NodeRef start, NodeRef* nodes) {
  NodeRef level = start;
  int32_t i = from;
  while (i < count) {
    const int32_t wanted = positions[i];
    NodeRef before = kNoNode;
    NodeRef at = level;
    while (at != kNoNode && node_at(s, at).sibling_position < wanted) {
      before = at;
      at = node_at(s, at).next_sibling;
    }
    if (at != kNoNode && node_at(s, at).sibling_position == wanted) {
      pass_through<kRows>(s, at, i, count, row_index, weight, head, tail);
      if constexpr (kRecord)
        nodes[i] = at;
      parent = at;
      level = node_at(s, at).first_child;
      ++i;
      continue;
    }
    // The first missing element: a new node among its siblings, then a chain below it. A chain
    // that fits in the current page takes its references in one step, the ones allocate_node
    // would hand out one by one.
    const int32_t made = count - i;
    const bool in_page = s.used_in_page + made <= kNodesPerPage;
    NodeRef next_ref = next_node_ref(s);
    if (in_page)
      s.used_in_page += made;
    NodeRef previous = parent;
    NodeRef chain_first = kNoNode;
    for (int32_t k = i; k < count; ++k) {
      const NodeRef ref = in_page ? next_ref++ : allocate_node(s);
      FPNode& node = node_at(s, ref);
      NodeUp& up = node_up(s, ref);
      const int32_t position = positions[k];
      node.count = weight;
      node.continued = weight;
      node.first_child = kNoNode;
      node.next_sibling = kNoNode;
      node.sibling_position = position;
      node.closure = nullptr;
      up.parent = previous;
      up.position = position;
      HeaderEntry& entry = header[position];
      node.node_link = entry.node_link;
      entry.node_link = ref;
      // A path without rows may still join a tree whose row lists are read later.
      if constexpr (kRows) {
        rows_at(s, ref) = k == row_index ? NodeRows{head, tail} : NodeRows{kNoRow, kNoRow};
      } else if (s.output_enabled != 0) {
        rows_at(s, ref) = {kNoRow, kNoRow};
      }
      if (k == i) {
        chain_first = ref;
      } else {
        node_at(s, previous).first_child = ref;
      }
      if constexpr (kRecord)
        nodes[k] = ref;
      previous = ref;
    }
    node_at(s, previous).continued = 0;
    node_at(s, chain_first).next_sibling = at;
    if (before != kNoNode) {
      node_at(s, before).next_sibling = chain_first;
    } else if (parent != kNoNode) {
      node_at(s, parent).first_child = chain_first;
    } else {
      tree = chain_first;
    }
    // Every node made after the row element's is a tail node.
    s.new_nodes += made;
    s.new_tail_nodes += std::max(0, count - std::max(i, row_index + 1));
    return previous;
  }
  return parent;
}

// grow_from with kRows taken from head.
template <bool kRecord>
[[gnu::always_inline]] inline NodeRef grow_from(SearchState& s, NodeRef& tree, HeaderEntry* header,
                                                const int32_t* positions, int32_t from,
                                                int32_t count, int32_t row_index, int32_t weight,
                                                RowRef head, RowRef tail, NodeRef parent,
                                                NodeRef start, NodeRef* nodes) {
  if (head != kNoRow)
    return grow_from<kRecord, true>(s, tree, header, positions, from, count, row_index, weight,
                                    head, tail, parent, start, nodes);
  return grow_from<kRecord, false>(s, tree, header, positions, from, count, row_index, weight, head,
                                   tail, parent, start, nodes);
}

}  // namespace

NodeRef insert_path(SearchState& s, NodeRef& tree, HeaderEntry* header, const int32_t* positions,
                    int32_t count, int32_t row_index, int32_t weight, RowRef head, RowRef tail) {
  return grow_from<false>(s, tree, header, positions, 0, count, row_index, weight, head, tail,
                          kNoNode, tree, nullptr);
}

namespace {

// The growing tree's top-level node of position, kNoNode at first; a position met for the first
// time is noted in top_positions.
NodeRef& top_level_of(SearchState& s, int32_t position) {
  NodeRef& top = s.top_level[position];
  if (top == kNoNode)
    s.top_positions[s.top_count++] = position;
  return top;
}

}  // namespace

namespace {

// The node of element `element` of a path whose last node is end, made by the path just now: its
// chain is still in cache.
NodeRef element_node(SearchState& s, NodeRef end, int32_t count, int32_t element) {
  for (int32_t k = count - 1; k > element; --k) end = node_up(s, end).parent;
  return end;
}

}  // namespace

NodeRef grow_path(SearchState& s, HeaderEntry* header, const int32_t* positions, int32_t count,
                  int32_t row_index, int32_t weight, RowRef head, RowRef tail) {
  return insert_path(s, top_level_of(s, positions[0]), header, positions, count, row_index, weight,
                     head, tail);
}

NodeRef grow_indexed_path(SearchState& s, HeaderEntry* header, const int32_t* positions,
                          int32_t count, int32_t row_index, int32_t weight, RowRef head,
                          RowRef tail) {
  LevelIndex& index = s.levels;
  NodeRef& top = top_level_of(s, positions[0]);
  // In a large tree a node near the top can have a child of nearly every later position, and a
  // walk along them misses the cache at every step: the next two levels come from the index. The
  // path then grows from the first element it does not find there, and the entries of the nodes
  // it makes for those elements are set afterwards.
  int32_t from = 0;
  NodeRef parent = kNoNode;
  NodeRef start = top;
  int32_t second_pair = -1;  // the path makes its second node, of this entry
  int32_t third_entry = -1;  // the path makes its third node, of this entry
  int32_t number = -1;       // the number of the path's second node
  if (count >= 2 && positions[1] < index.stride) {
    second_pair = positions[0] * index.stride + positions[1];
    number = static_cast<int32_t>(index.second[second_pair]) - 1;
    if (number >= 0) {
      const NodeRef second = index.second_nodes[number];
      pass_through(s, top, 0, count, row_index, weight, head, tail);
      pass_through(s, second, 1, count, row_index, weight, head, tail);
      second_pair = -1;
      from = 2;
      parent = second;
      start = node_at(s, second).first_child;
    } else {
      number = index.second_count;
    }
    if (count > 2 && positions[2] < index.stride && number < index.third_rows) {
      third_entry = number * index.stride + positions[2];
      const uint32_t third = index.third[third_entry];
      if (third != 0) {
        pass_through(s, third - 1, 2, count, row_index, weight, head, tail);
        third_entry = -1;
        from = 3;
        parent = third - 1;
        start = node_at(s, parent).first_child;
      }
    }
  }
  const NodeRef end = grow_from<false>(s, top, header, positions, from, count, row_index, weight,
                                       head, tail, parent, start, nullptr);
  if (second_pair >= 0) {
    index.second[second_pair] = static_cast<uint32_t>(number) + 1;
    index.second_nodes[number] = element_node(s, end, count, 1);
    index.second_pairs[number] = second_pair;
    ++index.second_count;
  }
  if (third_entry >= 0) {
    index.third[third_entry] = element_node(s, end, count, 2) + 1;
    index.third_set[index.third_count++] = third_entry;
  }
  return end;
}

NodeRef OrderedGrowth::grow(SearchState& s, HeaderEntry* header, const int32_t* positions,
                            int32_t count, int32_t row_index, int32_t weight, RowRef head,
                            RowRef tail) {
  if (nodes_.size() < static_cast<size_t>(count)) {
    nodes_.resize(static_cast<size_t>(count));
    last_.resize(static_cast<size_t>(count));
  }
  // The elements the last path has too lie on its nodes: no walk finds them.
  int32_t d = 0;
  const int32_t shared_at_most = std::min(count, last_count_);
  while (d < shared_at_most && positions[d] == last_[static_cast<size_t>(d)]) {
    pass_through(s, nodes_[static_cast<size_t>(d)], d, count, row_index, weight, head, tail);
    ++d;
  }
  if (d == count)
    return nodes_[static_cast<size_t>(count - 1)];
  NodeRef end;
  if (d == 0) {
    NodeRef& top = top_level_of(s, positions[0]);
    end = grow_from<true>(s, top, header, positions, 0, count, row_index, weight, head, tail,
                          kNoNode, top, nodes_.data());
  } else {
    const NodeRef parent = nodes_[static_cast<size_t>(d - 1)];
    // Siblings stand ascending: past the last path's node at this element when it comes first.
    const bool after_last = d < last_count_ && last_[static_cast<size_t>(d)] < positions[d];
    const NodeRef start =
        after_last ? nodes_[static_cast<size_t>(d)] : node_at(s, parent).first_child;
    NodeRef unused = kNoNode;
    end = grow_from<true>(s, unused, header, positions, d, count, row_index, weight, head, tail,
                          parent, start, nodes_.data());
  }
  std::copy(positions + d, positions + count, last_.begin() + d);
  last_count_ = count;
  return end;
}

NodeRef link_top_level(SearchState& s) {
  LevelIndex& index = s.levels;
  for (int32_t k = 0; k < index.second_count; ++k) index.second[index.second_pairs[k]] = 0;
  index.second_count = 0;
  for (int32_t k = 0; k < index.third_count; ++k) index.third[index.third_set[k]] = 0;
  index.third_count = 0;
  const int32_t n = s.top_count;
  s.top_count = 0;
  if (n == 0)
    return kNoNode;
  int32_t* positions = s.top_positions;
  sort_positions(s, positions, n);
  const NodeRef first = s.top_level[positions[0]];
  NodeRef last = kNoNode;
  for (int32_t k = 0; k < n; ++k) {
    const NodeRef node = s.top_level[positions[k]];
    s.top_level[positions[k]] = kNoNode;
    if (last != kNoNode)
      node_at(s, last).next_sibling = node;
    last = node;
  }
  node_at(s, last).next_sibling = kNoNode;
  return first;
}

namespace {

// Distributes keys stably by their bits [low_bit, low_bit + bits), on up to threads threads: each
// counts and then places the keys of a part of its own, the parts in order within each digit.
void sort_key_bits(ScratchVector<uint64_t>& keys, int low_bit, int bits, int32_t threads) {
  constexpr int kDigitBits = 11;
  constexpr size_t kDigits = size_t{1} << kDigitBits;
  const size_t n = keys.size();
  const auto parts = static_cast<size_t>(std::max(threads, 1));
  auto part_begin = [&](size_t part) { return n * part / parts; };
  ScratchVector<uint64_t> other(n);
  std::vector<size_t> starts(parts * kDigits);
  for (int shift = low_bit; shift < low_bit + bits; shift += kDigitBits) {
    const uint64_t mask = (uint64_t{1} << std::min(kDigitBits, low_bit + bits - shift)) - 1;
    run_tasks(threads, parts, [&](size_t part) {
      size_t* start = starts.data() + part * kDigits;
      std::fill(start, start + kDigits, 0);
      const size_t end = part_begin(part + 1);
      for (size_t k = part_begin(part); k < end; ++k) ++start[(keys[k] >> shift) & mask];
    });
    size_t at = 0;
    for (size_t digit = 0; digit < kDigits; ++digit) {
      for (size_t part = 0; part < parts; ++part)
        at += std::exchange(starts[part * kDigits + digit], at);
    }
    run_tasks(threads, parts, [&](size_t part) {
      size_t* start = starts.data() + part * kDigits;
      const size_t end = part_begin(part + 1);
      for (size_t k = part_begin(part); k < end; ++k) {
        const uint64_t key = keys[k];
        other[start[(key >> shift) & mask]++] = key;
      }
    });
    keys.swap(other);
  }
}

// Orders the paths named by order (indices below limit, ascending) by their leading positions,
// leading(index) giving them as a pointer and a count, all below positions; indices stay
// ascending among paths that lead alike. Each index becomes a key of (position + 1) for as many
// leading positions as fit beside the index, 0 standing for one the path does not have, so that
// a shorter one comes first. The keys are made and sorted on up to threads threads.
template <typename Leading>
void order_by_leading_positions(ScratchVector<int32_t>& order, int32_t limit, int32_t positions,
                                int32_t threads, Leading leading) {
  if (order.empty())
    return;
  constexpr int kMostLevels = 8;  // each 11 bits of levels cost one distribution pass
  const int index_bits =
      std::max(1, static_cast<int>(std::bit_width(static_cast<uint32_t>(limit))));
  const int width = static_cast<int>(std::bit_width(static_cast<uint32_t>(positions)));
  const int levels = std::min(kMostLevels, (64 - index_bits) / width);
  ScratchVector<uint64_t> keys(order.size());
  const size_t parts = threads > 1 ? static_cast<size_t>(threads) * 4 : 1;
  run_tasks(threads, parts, [&](size_t part) {
    const size_t to = keys.size() * (part + 1) / parts;
    for (size_t k = keys.size() * part / parts; k < to; ++k) {
      const auto [path, n] = leading(order[k]);
      uint64_t key = 0;
      for (int d = 0; d < levels; ++d) {
        key = (key << width) | static_cast<uint64_t>(d < n ? path[d] + 1 : 0);
      }
      keys[k] = (key << index_bits) | static_cast<uint64_t>(order[k]);
    }
  });
  sort_key_bits(keys, index_bits, levels * width, threads);
  const uint64_t index_mask = (uint64_t{1} << index_bits) - 1;
  for (size_t k = 0; k < keys.size(); ++k) order[k] = static_cast<int32_t>(keys[k] & index_mask);
}

// Links the node-link lists of positions [0, positions) of a tree grown from first_ref on as
// growing its paths in index order would have: newest first. end_of(k) is the last node of path k
// for k below count, kNoNode for a path that made none. A path made the nodes on it that no
// earlier path holds, and every ancestor of a node an earlier path holds is held too.
template <typename EndOf>
void link_in_growth_order(SearchState& s, HeaderEntry* header, int32_t positions, NodeRef first_ref,
                          int32_t count, EndOf end_of) {
  for (int32_t p = 0; p < positions; ++p) header[p].node_link = kNoNode;
  const size_t made = static_cast<size_t>(next_node_ref(s) - first_ref);
  const bool arrays = open_list_arrays(s, header, positions, first_ref);
  ScratchVector<uint64_t> listed(made / 64 + 1);
  // The paths' ends lie anywhere in the tree: each one's records are fetched some paths ahead.
  constexpr int32_t kEndAhead = 8;
  for (int32_t k = 0; k < count; ++k) {
    if (k + kEndAhead < count) {
      const NodeRef ahead = end_of(k + kEndAhead);
      if (ahead != kNoNode) {
        __builtin_prefetch(&node_up(s, ahead));
        __builtin_prefetch(&node_at(s, ahead), 1);
      }
    }
    for (NodeRef n = end_of(k); n != kNoNode; n = node_up(s, n).parent) {
      const NodeRef at = n - first_ref;
      uint64_t& word = listed[at >> 6];
      const uint64_t bit = uint64_t{1} << (at & 63);
      if ((word & bit) != 0)
        break;
      word |= bit;
      HeaderEntry& entry = header[node_up(s, n).position];
      node_at(s, n).node_link = entry.node_link;
      entry.node_link = n;
      if (arrays)
        place_in_list_array(s, entry, n);
    }
  }
}

}  // namespace

NodeRef build_initial_tree(SearchState& s, HeaderEntry* header, Transactions& transactions,
                           int32_t row_count, const int32_t* header_position) {
  s.new_nodes = 0;
  s.new_tail_nodes = 0;
  const int32_t rows = std::min(row_count, static_cast<int32_t>(transactions.offsets.size()));
  const NodeRef first_ref = next_node_ref(s);
  const int64_t* offsets = transactions.offsets.data();
  int32_t* buffer = transactions.buffer.data();
  // Only a run that writes biclusters reads row lists.
  const bool with_rows = s.output_enabled != 0;
  // The transactions are used up: a row's path, its frequent positions ascending, takes the place
  // of its items, and its length that of the item count; once the path is grown, its end node
  // takes that place in turn. A row that grows no path holds kNoNode there.
  // Row r's path, sorted through bits; its length, or -1 for a row left out.
  auto take_path = [&](int32_t r, uint64_t* bits) {
    int32_t& slot = buffer[offsets[r]];
    const int32_t n = slot;
    slot = static_cast<int32_t>(kNoNode);
    if (n < s.min_column_size)
      return -1;
    int32_t* path = &slot + 1;
    int32_t j = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t p = header_position[path[k]];
      if (p >= 0)
        path[j++] = p;
    }
    if (j < s.min_column_size - s.depth)
      return -1;
    if (with_rows)
      s.row_links[r] = {r, kNoRow};
    if (j > 1) {
      PositionSet set(bits);
      for (int32_t k = 0; k < j; ++k) set.add(path[k]);
      set.drain(path);
      slot = j;
    }
    return j;
  };
  // A row of one frequent position joins its header entry's row list, in row order.
  auto join_entry = [&](int32_t r) {
    HeaderEntry& entry = header[buffer[offsets[r] + 1]];
    append_rows(s.row_links, entry.rows_head, entry.rows_tail, r, r);
  };
  // Takes the paths of rows [from, to): the rows of several positions go to paths, those of one
  // to single.
  auto take_paths = [&](int32_t from, int32_t to, uint64_t* bits, auto& paths, auto&& single) {
    for (int32_t r = from; r < to; ++r) {
      const int32_t j = take_path(r, bits);
      if (j > 1) {
        paths.push_back(r);
      } else if (j == 1 && with_rows) {
        single(r);
      }
    }
  };
  ScratchVector<int32_t> path_rows;
  path_rows.reserve(static_cast<size_t>(std::max(rows, 0)));
  // The threads that take the rows' paths and order them.
  const int32_t side_by_side_threads =
      s.threads > 1 && static_cast<size_t>(rows) >= s.tuning.tree_paths_at_least ? s.threads : 1;
  if (side_by_side_threads > 1) {
    // Side by side in stretches of rows, each with bits of its own; the stretches' rows are then
    // taken in row order.
    const size_t stretches = static_cast<size_t>(s.threads) * 4;
    const size_t positions = static_cast<size_t>(std::max(s.frequent_item_count, 1));
    std::vector<std::vector<int32_t>> paths(stretches);
    std::vector<std::vector<int32_t>> singles(stretches);
    run_tasks(s.threads, stretches, [&](size_t t) {
      std::vector<uint64_t> bits(positions / 64 + 1, 0);
      take_paths(static_cast<int32_t>(static_cast<size_t>(rows) * t / stretches),
                 static_cast<int32_t>(static_cast<size_t>(rows) * (t + 1) / stretches), bits.data(),
                 paths[t], [&](int32_t r) { singles[t].push_back(r); });
    });
    for (size_t t = 0; t < stretches; ++t) {
      path_rows.insert(path_rows.end(), paths[t].begin(), paths[t].end());
      for (const int32_t r : singles[t]) join_entry(r);
    }
  } else {
    take_paths(0, rows, s.position_bits, path_rows, join_entry);
  }
  // Paths that share their first positions grow one after another, so that the part of the
  // tree they descend through is the part the last ones made, still in cache, and their nodes
  // lie side by side.
  order_by_leading_positions(path_rows, rows, s.frequent_item_count, side_by_side_threads,
                             [&](int32_t r) {
                               const int32_t* slot = buffer + offsets[r];
                               return std::pair<const int32_t*, int32_t>(slot + 1, slot[0]);
                             });
  // On several threads the stretches of the tree below its first positions grow side by side,
  // and none is left to grow here; not under a limit on address space, which the threads' stores
  // (up to the tree's size again) would take from the run's reckoning of it.
  const bool side_by_side =
      s.threads > 1 && path_rows.size() >= s.tuning.tree_paths_at_least &&
      address_space_limit() == 0 &&
      grow_paths_side_by_side(s, header, path_rows, rows, offsets, buffer, with_rows);
  // The rows come in no order of their own: each one's offset and path are fetched some rows
  // ahead, the offset first, since the path's place depends on it.
  OrderedGrowth growth;
  constexpr size_t kOffsetAhead = 16;
  constexpr size_t kPathAhead = 8;
  for (size_t k = side_by_side ? path_rows.size() : 0; k < path_rows.size(); ++k) {
    if (k + kOffsetAhead < path_rows.size())
      __builtin_prefetch(offsets + path_rows[k + kOffsetAhead]);
    if (k + kPathAhead < path_rows.size())
      __builtin_prefetch(buffer + offsets[path_rows[k + kPathAhead]]);
    const int32_t r = path_rows[k];
    int32_t& slot = buffer[offsets[r]];
    const int32_t j = slot;
    const RowRef row = with_rows ? r : kNoRow;
    slot = static_cast<int32_t>(growth.grow(s, header, &slot + 1, j, j - 1, 1, row, row));
  }
  path_rows = {};
  const NodeRef tree = link_top_level(s);
  if (!side_by_side) {
    link_in_growth_order(s, header, s.frequent_item_count, first_ref, rows,
                         [&](int32_t r) { return static_cast<NodeRef>(buffer[offsets[r]]); });
  }
  if (row_count > 0 && s.new_tail_nodes != 0) {
    message(*s.messages, "There should be no tail item in the initial fp-tree\n");
  }
  if (static_cast<int64_t>(s.new_nodes) !=
      static_cast<int64_t>(s.page_count) * kNodesPerPage + s.used_in_page - kNodesPerPage) {
    message(*s.messages, "Error: inconsistent number of fp-nodes in the initial fp-tree\n");
  }
  s.live_nodes = s.new_nodes;
  s.peak_live_nodes = s.new_nodes;
  s.total_nodes = static_cast<double>(s.new_nodes);
  return tree;
}
