#include "miner/search/closure.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "miner/fptree/pools.h"
#include "miner/state.h"

namespace {

void fetch_node(const SearchState& s, NodeRef n) {
  __builtin_prefetch(&node_at(s, n));
  __builtin_prefetch(&node_up(s, n));
}

// A list laid out as an array: nodes are fetched far ahead of their walks.
class ArrayedNodes {
 public:
  ArrayedNodes(const SearchState& state, const NodeRef* nodes, size_t size)
      : s(state), nodes_(nodes), size_(size) {
    for (size_t k = 0; k < kAhead && k < size_; ++k) fetch_node(s, nodes_[k]);
  }
  bool more() const { return at_ < size_; }
  size_t size() const { return size_; }
  NodeRef take() {
    if (at_ + kAhead < size_)
      fetch_node(s, nodes_[at_ + kAhead]);
    return nodes_[at_++];
  }
  void fetch_next() const {}

 private:
  static constexpr size_t kAhead = 16;
  const SearchState& s;
  const NodeRef* nodes_;
  size_t size_;
  size_t at_ = 0;
};

// Makes room for at least room more ints at next in the stream of lane, keeping what it holds;
// next and limit follow the stream's storage. Rare: a stream keeps its size between lists.
[[gnu::noinline]] void grow_stream(SearchState& s, int lane, size_t room, int32_t*& next,
                                   int32_t*& limit) {
  std::vector<int32_t>& stream = s.path_cache[lane];
  const auto used = static_cast<size_t>(next - stream.data());
  stream.resize(2 * (used + room));
  next = stream.data() + used;
  limit = stream.data() + stream.size();
}

// A record of kBits is the set of the ancestors' positions as one word (two ints, low half first):
// below kBitRecordPositionsAtMost every ancestor position fits in it, and setting a bit costs a
// step less than storing a position; the builder reads only the positions it keeps.
void put_bit_record(int32_t* at, uint64_t word) { std::memcpy(at, &word, sizeof word); }

// kBitOf[p] is 1 << p: an or from the table is one instruction, a shift of 1 takes three.
constexpr std::array<uint64_t, SearchState::kBitRecordPositionsAtMost> kBitOf = [] {
  std::array<uint64_t, SearchState::kBitRecordPositionsAtMost> bits{};
  for (size_t p = 0; p < bits.size(); ++p) bits[p] = uint64_t{1} << p;
  return bits;
}();

template <bool kBits, typename Nodes>
void count_prefixes_of(SearchState& s, Nodes nodes, int32_t i, int32_t* counts) {
  constexpr int kLanes = SearchState::kPathLanes;
  // Each walk is a chain of dependent loads; walking kLanes nodes side by side overlaps their
  // latencies. Node j of the list is walked in lane j % kLanes and recorded in that lane's stream.
  // A node of position i has at most i ancestors, so a record takes at most i + 1 ints.
  const size_t room = kBits ? 2 : static_cast<size_t>(i) + 1;
  int32_t* next[kLanes];
  int32_t* limit[kLanes];
  for (int k = 0; k < kLanes; ++k) {
    next[k] = s.path_cache[k].data();
    limit[k] = next[k] + s.path_cache[k].size();
  }
  std::vector<NodeRef>& listed = s.path_cache_list;
  if constexpr (kBits) {
    // Records of a fixed size for a list of known length: the room is made once, not tested for
    // every node.
    const size_t per_lane = nodes.size() / kLanes + 1;
    if (listed.size() < nodes.size() + kLanes)
      listed.resize(nodes.size() + kLanes);
    for (int k = 0; k < kLanes; ++k) {
      if (static_cast<size_t>(limit[k] - next[k]) < room * per_lane)
        grow_stream(s, k, room * per_lane, next[k], limit[k]);
    }
  }
  size_t count = 0;
  while (nodes.more()) {
    if (!kBits && listed.size() < count + kLanes)
      listed.resize(2 * (count + kLanes));
    NodeRef at[kLanes];
    int32_t weight[kLanes];
    int32_t* out[kLanes];
    uint64_t bits[kLanes] = {};
    int lanes = 0;
    for (; lanes < kLanes && nodes.more(); ++lanes) {
      if (!kBits && static_cast<size_t>(limit[lanes] - next[lanes]) < room)
        grow_stream(s, lanes, room, next[lanes], limit[lanes]);
      out[lanes] = next[lanes] + 1;
      const NodeRef n = nodes.take();
      listed[count++] = n;
      at[lanes] = node_up(s, n).parent;
      weight[lanes] = node_at(s, n).count;
    }
    nodes.fetch_next();
    // One step up lane k's walk.
    auto step = [&](int k) {
      const NodeUp up = node_up(s, at[k]);
      counts[up.position] += weight[k];
      if constexpr (kBits) {
        bits[k] |= kBitOf[static_cast<size_t>(up.position)];
      } else {
        *out[k]++ = up.position;
      }
      at[k] = up.parent;
    };
    static_assert(kLanes == 4);
    if (lanes == kLanes) {
      while (at[0] != kNoNode && at[1] != kNoNode && at[2] != kNoNode && at[3] != kNoNode) {
        for (int k = 0; k < kLanes; ++k) step(k);
      }
    }
    // The longer walks left go on two at a time while they can.
    int pending[kLanes];
    int left = 0;
    for (int k = 0; k < lanes; ++k) {
      if (at[k] != kNoNode)
        pending[left++] = k;
    }
    for (int m = 0; m + 1 < left; m += 2) {
      const int a = pending[m];
      const int b = pending[m + 1];
      while (at[a] != kNoNode && at[b] != kNoNode) {
        step(a);
        step(b);
      }
    }
    for (int k = 0; k < lanes; ++k) {
      while (at[k] != kNoNode) step(k);
      if constexpr (kBits) {
        put_bit_record(next[k], bits[k]);
        next[k] += 2;
      } else {
        *next[k] = static_cast<int32_t>(out[k] - next[k] - 1);
        next[k] = out[k];
      }
    }
  }
  s.path_cache_listed = count;
  s.path_cache_lanes = kLanes;
  s.path_cache_bits = kBits;
}

// count_prefixes_of for the list of a tree small enough to stay in cache, where a step up waits
// only on the cache and the lanes' bookkeeping would cost more than their overlap saves: one
// walk after the other, the records one after the other in stream 0.
template <bool kBits>
void count_cached_prefixes(SearchState& s, NodeRef first, int32_t i, int32_t* counts) {
  const size_t room = kBits ? 2 : static_cast<size_t>(i) + 1;
  std::vector<int32_t>& stream = s.path_cache[0];
  int32_t* next = stream.data();
  int32_t* limit = next + stream.size();
  std::vector<NodeRef>& listed = s.path_cache_list;
  size_t listed_room = listed.size();
  // Records of a fixed size: one test tells whether both the list and the stream have room.
  if (kBits && static_cast<size_t>(limit - next) < room * listed_room)
    listed_room = static_cast<size_t>(limit - next) / room;
  const NodeUp* const ups = s.store.ups;
  const FPNode* const nodes = s.store.nodes;
  size_t count = 0;
  for (NodeRef n = first; n != kNoNode; n = nodes[n].node_link) {
    if (count == listed_room) {
      if (listed.size() == count)
        listed.resize(2 * (count + 1));
      listed_room = listed.size();
      if constexpr (kBits) {
        if (static_cast<size_t>(limit - next) < room * (listed_room - count))
          grow_stream(s, 0, room * (listed_room - count), next, limit);
        listed_room = std::min(listed_room, count + static_cast<size_t>(limit - next) / room);
      }
    }
    listed[count++] = n;
    if (!kBits && static_cast<size_t>(limit - next) < room)
      grow_stream(s, 0, room, next, limit);
    const int32_t weight = nodes[n].count;
    if constexpr (kBits) {
      uint64_t bits = 0;
      for (NodeRef a = ups[n].parent; a != kNoNode;) {
        const NodeUp up = ups[a];
        counts[up.position] += weight;
        bits |= kBitOf[static_cast<size_t>(up.position)];
        a = up.parent;
      }
      put_bit_record(next, bits);
      next += 2;
    } else {
      int32_t* out = next + 1;
      for (NodeRef a = ups[n].parent; a != kNoNode;) {
        const NodeUp up = ups[a];
        counts[up.position] += weight;
        *out++ = up.position;
        a = up.parent;
      }
      *next = static_cast<int32_t>(out - next - 1);
      next = out;
    }
  }
  s.path_cache_listed = count;
  s.path_cache_lanes = 1;
  s.path_cache_bits = kBits;
}

// count_prefixes_of over a node-link array, in the record form position i allows.
void count_arrayed_prefixes(SearchState& s, const NodeRef* nodes, size_t size, int32_t i,
                            int32_t* counts) {
  const ArrayedNodes listed(s, nodes, size);
  if (i <= SearchState::kBitRecordPositionsAtMost) {
    count_prefixes_of<true>(s, listed, i, counts);
  } else {
    count_prefixes_of<false>(s, listed, i, counts);
  }
}

}  // namespace

void count_prefixes(SearchState& s, const HeaderEntry* header, int32_t i, int32_t* counts) {
  const HeaderEntry& entry = header[i];
  if (entry.list_size != 0) {
    count_arrayed_prefixes(s, s.list_nodes + entry.list_begin, entry.list_size, i, counts);
  } else if (i <= SearchState::kBitRecordPositionsAtMost) {
    count_cached_prefixes<true>(s, entry.node_link, i, counts);
  } else {
    count_cached_prefixes<false>(s, entry.node_link, i, counts);
  }
  s.path_cache_nodes = entry.node_link;
}

void count_listed_prefixes(SearchState& s, NodeRef first, const NodeRef* nodes, size_t size,
                           int32_t i, int32_t* counts) {
  count_arrayed_prefixes(s, nodes, size, i, counts);
  s.path_cache_nodes = first;
}

namespace {

// subtree_count is all zero between closure computations; the positions a sum touches are noted
// in touched_positions so that reading and clearing the sums costs what the subtree costs, not a
// pass over the whole header.
inline void add_to_sum(SearchState& s, int32_t position, int32_t count) {
  if (s.subtree_count[position] == 0)
    s.touched_positions[s.touched_count++] = position;
  s.subtree_count[position] += count;
}

}  // namespace

namespace {

// sum_subtree's walk over the arrays it reads and writes alone, so that its recursion carries
// two pointers instead of the run record and the places it writes are held in registers.
struct SubtreeSum {
  const FPNode* nodes;
  int32_t* sums;
  int32_t* touched;

  // Returns the touched count after the subtree below node.
  int32_t walk(NodeRef node, int32_t touched_count) const {
    for (NodeRef c = nodes[node].first_child; c != kNoNode; c = nodes[c].next_sibling) {
      const FPNode& child = nodes[c];
      const int32_t position = child.sibling_position;
      if (sums[position] == 0)
        touched[touched_count++] = position;
      sums[position] += child.count;
      if (child.continued == child.count)
        touched_count = walk(c, touched_count);
    }
    return touched_count;
  }
};

}  // namespace

void sum_subtree(SearchState& s, NodeRef node) {
  const SubtreeSum sum{s.store.nodes, s.subtree_count, s.touched_positions};
  s.touched_count = sum.walk(node, s.touched_count);
}

void sum_subtree_with_closures(SearchState& s, NodeRef node, HeaderEntry* header,
                               int32_t own_count) {
  for (NodeRef c = node_at(s, node).first_child; c != kNoNode; c = node_at(s, c).next_sibling) {
    FPNode& child = node_at(s, c);
    add_to_sum(s, child.sibling_position, child.count);
    // Below a node where some transactions end, no position is in all transactions of node.
    if (child.continued != child.count)
      continue;
    const int32_t position = child.sibling_position;
    if (position >= own_count) {
      sum_subtree(s, c);
    } else if (header[position].closure_done != 0) {
      if (child.closure != nullptr) {
        const int32_t k = child.closure[0];
        for (int32_t e = 1; e <= k; ++e) add_to_sum(s, child.closure[e], child.count);
        free_closure(s, child);
      }
    } else {
      sum_subtree_with_closures(s, c, header, own_count);
    }
  }
}

namespace {

// The later positions in all transactions through node, by subtree sums: each touched position
// whose sum reaches node's count. Writes them ascending to out, adds node's count to their
// cooccur_count and returns how many; subtree_count is all zero again afterwards.
int32_t sum_and_list(SearchState& s, NodeRef n, HeaderEntry* header, int32_t own_count, int32_t i,
                     int32_t end, int32_t* out) {
  int32_t* sums = s.subtree_count;
  int32_t* cooccur = s.cooccur_count;
  const int32_t count = node_at(s, n).count;
  s.touched_count = 0;
  sum_subtree_with_closures(s, n, header, own_count);
  const int32_t touched_count = s.touched_count;
  int32_t listed = 0;
  for (int32_t t = 0; t < touched_count; ++t) {
    const int32_t k = out[t];
    if (sums[k] == count) {
      cooccur[k] += count;
      ++listed;
    }
  }
  if (listed == 0) {
    for (int32_t t = 0; t < touched_count; ++t) sums[out[t]] = 0;
    return 0;
  }
  int32_t at = 0;
  if (static_cast<int64_t>(listed) * 16 > end - i) {
    // Long lists come out in order from one pass over the later positions.
    for (int32_t k = i + 1; k < end; ++k) {
      if (sums[k] == count)
        out[at++] = k;
      sums[k] = 0;
    }
  } else {
    for (int32_t t = 0; t < touched_count; ++t) {
      const int32_t k = out[t];
      if (sums[k] == count)
        out[at++] = k;
      sums[k] = 0;
    }
    std::sort(out, out + listed);
  }
  return listed;
}

// The children's counts add up to node's count when all its transactions continue, so a later
// position is in all of them exactly when it is in every child's set: the child's own position
// plus, for a child whose transactions all continue, its closure list. When every child's set is
// known that way (no tail child and no child of a position without lists), the list is the
// intersection of the sets, and the children's lists are consumed as the subtree sum would.
bool intersect_child_sets(SearchState& s, NodeRef n, const HeaderEntry* header, int32_t own_count,
                          int32_t* out, int32_t& listed) {
  for (NodeRef c = node_at(s, n).first_child; c != kNoNode; c = node_at(s, c).next_sibling) {
    const FPNode& child = node_at(s, c);
    if (child.continued != child.count)
      continue;
    const int32_t position = child.sibling_position;
    if (position >= own_count || header[position].closure_done == 0)
      return false;
  }
  bool first = true;
  int32_t size = 0;
  for (NodeRef c = node_at(s, n).first_child; c != kNoNode; c = node_at(s, c).next_sibling) {
    FPNode& child = node_at(s, c);
    const bool with_list = child.continued == child.count && child.closure != nullptr;
    const int32_t* list = with_list ? child.closure + 1 : nullptr;
    const int32_t length = with_list ? child.closure[0] : 0;
    const int32_t position = child.sibling_position;
    if (first) {
      out[0] = position;
      if (length > 0)
        std::memcpy(out + 1, list, static_cast<size_t>(length) * sizeof *list);
      size = length + 1;
      first = false;
    } else if (size > 0) {
      // Intersect out[0..size) with {position} followed by list, both ascending: the child's own
      // position comes before every element of its list.
      int32_t kept = 0;
      int32_t e = 0;
      for (int32_t t = 0; t < size; ++t) {
        const int32_t k = out[t];
        if (k <= position) {
          if (k == position)
            out[kept++] = k;
          continue;
        }
        while (e < length && list[e] < k) ++e;
        if (e == length)
          break;  // nothing left in the list to match
        if (list[e] == k)
          out[kept++] = k;
      }
      size = kept;
    }
    if (with_list)
      free_closure(s, child);
  }
  listed = size;
  return true;
}

// An only child whose transactions all continue, and whose list is known, makes the one set to
// intersect: node's list is the child's with the child's position in front, made from the
// child's list (prepend_to_closure), which is consumed. Returns that child, nullptr for any other
// node. Kept inline: it runs for nearly every node of a position, and about half of them have no
// such child, for which a call costs more than the test.
[[gnu::always_inline]] inline FPNode* only_child_with_list(SearchState& s, const FPNode& node,
                                                          const HeaderEntry* header,
                                                          int32_t own_count) {
  const NodeRef only = node.first_child;
  if (only == kNoNode)
    return nullptr;
  FPNode& child = node_at(s, only);
  if (child.next_sibling != kNoNode || child.continued != child.count ||
      child.closure == nullptr)
    return nullptr;
  const int32_t position = child.sibling_position;
  if (position >= own_count || header[position].closure_done == 0)
    return nullptr;
  return &child;
}

// Adds count to the co-occurrence sums of the n positions. Kept inline: it runs once for nearly
// every node of a position, mostly on short lists, where a call costs a good part of the adds.
[[gnu::always_inline]] inline void add_count(int32_t* cooccur, const int32_t* positions, int32_t n,
                                             int32_t count) {
  // The positions of one list are distinct, so the adds do not wait on each other: four to a
  // turn, the loop's own count and branch stop costing as much as the adds.
  int32_t t = 0;
  for (; t + 4 <= n; t += 4) {
    cooccur[positions[t]] += count;
    cooccur[positions[t + 1]] += count;
    cooccur[positions[t + 2]] += count;
    cooccur[positions[t + 3]] += count;
  }
  for (; t < n; ++t) cooccur[positions[t]] += count;
}

}  // namespace

namespace {

// compute_closures on a tree whose nodes of position i hold their lists already: the sums alone.
[[gnu::noinline]] NodeRef count_given_closures(SearchState& s, HeaderEntry* header, int32_t i,
                                               int32_t end) {
  header[i].closure_done = 1;
  int32_t* cooccur = s.cooccur_count;
  for (int32_t k = 0; k < end; ++k) cooccur[k] = 0;
  NodeRef top_with_list = kNoNode;
  NodeListWalk walk(s, header[i].node_link, NodeListWalk::kClosure);
  for (NodeRef n = walk.next(); n != kNoNode; n = walk.next()) {
    const FPNode& node = node_at(s, n);
    if (node.continued != node.count || node.closure == nullptr)
      continue;
    add_count(cooccur, node.closure + 1, node.closure[0], node.count);
    if (node_up(s, n).parent == kNoNode)
      top_with_list = n;
  }
  return top_with_list;
}

}  // namespace

namespace {

// The lists of the nodes of position i that walk gives, in its order, as compute_closures makes
// them, adding to cooccur_count; returns the top-level node among them that got a list.
template <typename Walk>
[[gnu::always_inline]] inline NodeRef closures_along(SearchState& s, HeaderEntry* header, int32_t i,
                                                     int32_t own_count, int32_t end, Walk& walk) {
  int32_t* cooccur = s.cooccur_count;
  NodeRef top_with_list = kNoNode;
  for (NodeRef n = walk.next(); n != kNoNode; n = walk.next()) {
    FPNode& node = node_at(s, n);
    if (node.continued != node.count) {
      for (NodeRef c = node.first_child; c != kNoNode; c = node_at(s, c).next_sibling) {
        free_closure(s, node_at(s, c));
      }
      continue;
    }
    const int32_t count = node.count;  // a local, or every store to cooccur reloads it
    int32_t* list;
    if (FPNode* const only = only_child_with_list(s, node, header, own_count); only != nullptr) {
      list = prepend_to_closure(s, *only, only->sibling_position);
      add_count(cooccur, list + 1, list[0], count);
    } else {
      int32_t* touched = s.touched_positions;
      int32_t listed = 0;
      if (intersect_child_sets(s, n, header, own_count, touched, listed)) {
        add_count(cooccur, touched, listed, count);
      } else {
        listed = sum_and_list(s, n, header, own_count, i, end, touched);
      }
      if (listed == 0)
        continue;
      list = allocate_closure(s, listed);
      std::memcpy(list + 1, touched, static_cast<size_t>(listed) * sizeof *list);
    }
    node.closure = list;
    if (node_up(s, n).parent == kNoNode)
      top_with_list = n;
  }
  return top_with_list;
}

}  // namespace

NodeRef compute_closures(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                         int32_t end) {
  if (s.closure_split != nullptr)
    return s.closure_split->compute(s, header, i, own_count, end);
  if (header == s.closures_given)
    return count_given_closures(s, header, i, end);
  header[i].closure_done = 1;
  int32_t* cooccur = s.cooccur_count;
  for (int32_t k = 0; k < end; ++k) cooccur[k] = 0;
  NodeListWalk walk(s, header[i].node_link, NodeListWalk::kFirstChild);
  return closures_along(s, header, i, own_count, end, walk);
}

NodeRef compute_some_closures(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                              int32_t end, const NodeRef* nodes, size_t count) {
  NodeListWalk walk(s, nodes, count, NodeListWalk::kFirstChild);
  return closures_along(s, header, i, own_count, end, walk);
}

void count_closures_under(SearchState& s, NodeRef first, int32_t position, int32_t end) {
  int32_t* cooccur = s.cooccur_count;
  for (int32_t k = 0; k < end; ++k) cooccur[k] = 0;
  for (NodeRef n = first; n != kNoNode; n = node_at(s, n).node_link) {
    const FPNode& node = node_at(s, n);
    NodeRef a = node_up(s, n).parent;
    // Positions fall strictly going up, so the search for the ancestor can stop below it.
    while (a != kNoNode && node_up(s, a).position > position) a = node_up(s, a).parent;
    if (a == kNoNode || node_up(s, a).position != position)
      continue;
    if (node.closure == nullptr)
      return;
    const int32_t k = node.closure[0];
    const int32_t* list = node.closure;
    const int32_t count = node.count;
    for (int32_t e = 1; e <= k; ++e) cooccur[list[e]] += count;
  }
}

void free_child_closures(SearchState& s, const HeaderEntry& entry) {
  if (s.closure_bytes == 0)
    return;  // no list exists anywhere: nothing to walk
  for (NodeRef n = entry.node_link; n != kNoNode; n = node_at(s, n).node_link) {
    for (NodeRef c = node_at(s, n).first_child; c != kNoNode; c = node_at(s, c).next_sibling) {
      free_closure(s, node_at(s, c));
    }
  }
}
