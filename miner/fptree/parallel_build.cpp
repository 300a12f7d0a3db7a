#include "miner/fptree/parallel_build.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "miner/fptree/insert.h"
#include "miner/fptree/node_store.h"
#include "miner/fptree/pools.h"
#include "miner/task_pool.h"

namespace {

// Paths of one first position and of consecutive second positions: below their top-level node
// they make one stretch of the node store. They grow without their first position, as a tree
// whose top level is the top-level node's children.
struct Group {
  size_t begin = 0;  // the paths path_rows[begin, end)
  size_t end = 0;
  int32_t first = 0;  // the paths' first position
  int32_t worker = 0;
  // The group's nodes in its worker's store, and its first and last top-level node there.
  NodeRef own_begin = 0;
  NodeRef own_end = 0;
  NodeRef top_first = kNoNode;
  NodeRef top_last = kNoNode;
  int32_t tail_nodes = 0;
  // The reference of the group's first node in the run's store, and of the top-level node above.
  NodeRef at = 0;
  NodeRef parent = kNoNode;
};

// The one-thread order of the grown nodes is cut into at most this many stretches for linking
// their lists, each of at least kLeastLinkStretchNodes nodes: each stretch holds two figures per
// position.
constexpr size_t kMostLinkStretches = 16;
constexpr size_t kLeastLinkStretchNodes = 4096;

// One thread's growth: a search state holding just what OrderedGrowth and link_top_level use,
// over a store of its own, and a header table of its own, since growing pushes new nodes onto
// their node-link lists (the run's lists are linked afterwards).
class Worker {
 public:
  Worker(const SearchState& run, int32_t positions)
      : bits_(static_cast<size_t>(positions) / 64 + 1),
        top_level_(static_cast<size_t>(positions), kNoNode),
        top_positions_(static_cast<size_t>(positions)),
        header_(static_cast<size_t>(positions)) {
    w_.output_enabled = run.output_enabled;
    w_.row_links = run.row_links;
    w_.position_bits = bits_.data();
    w_.top_level = top_level_.data();
    w_.top_positions = top_positions_.data();
    w_.store.without_rows = run.store.without_rows;
    reserve_node_store(w_.store);
    try {
      open_page(w_);
    } catch (...) {
      release_node_store(w_.store);
      throw;
    }
    w_.current_page = 0;
    w_.used_in_page = 0;
  }
  ~Worker() { release_node_store(w_.store); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The store's pages go back to the system, its mapping staying until the worker goes.
  void drop_pages() { drop_node_pages(w_.store, 0, w_.store.committed_pages); }

  void grow(Group& g, const ScratchVector<int32_t>& path_rows, const int64_t* offsets,
            int32_t* buffer, bool with_rows) {
    w_.new_tail_nodes = 0;
    g.own_begin = next_node_ref(w_);
    OrderedGrowth growth;
    // As in the one-thread growth: each row's offset and path are fetched some rows ahead.
    constexpr size_t kOffsetAhead = 16;
    constexpr size_t kPathAhead = 8;
    for (size_t k = g.begin; k < g.end; ++k) {
      if (k + kOffsetAhead < g.end)
        __builtin_prefetch(offsets + path_rows[k + kOffsetAhead]);
      if (k + kPathAhead < g.end)
        __builtin_prefetch(buffer + offsets[path_rows[k + kPathAhead]]);
      const int32_t r = path_rows[k];
      int32_t& slot = buffer[offsets[r]];
      const int32_t j = slot;
      const RowRef row = with_rows ? r : kNoRow;
      slot = static_cast<int32_t>(
          growth.grow(w_, header_.data(), &slot + 2, j - 1, j - 2, 1, row, row));
    }
    g.own_end = next_node_ref(w_);
    g.top_first = link_top_level(w_);
    g.top_last = g.top_first;
    while (node_at(w_, g.top_last).next_sibling != kNoNode)
      g.top_last = node_at(w_, g.top_last).next_sibling;
    g.tail_nodes = w_.new_tail_nodes;
  }

  // Copies the group's nodes to the run's store at g.at on, and turns its rows' slots into the
  // run's references; next_top follows its last top-level node.
  void copy(const Group& g, SearchState& run, NodeRef next_top,
            const ScratchVector<int32_t>& path_rows, const int64_t* offsets,
            int32_t* buffer) const {
    const NodeRef shift = g.at - g.own_begin;  // unsigned: wraps back for a group moved down
    auto moved = [shift](NodeRef n) { return n == kNoNode ? kNoNode : n + shift; };
    for (NodeRef n = g.own_begin; n < g.own_end; ++n) {
      const FPNode& from = node_at(w_, n);
      FPNode& to = node_at(run, n + shift);
      to = from;
      to.first_child = moved(from.first_child);
      to.next_sibling = moved(from.next_sibling);
      to.node_link = kNoNode;
      to.closure = nullptr;
      const NodeUp& up = node_up(w_, n);
      node_up(run, n + shift) = {up.parent == kNoNode ? g.parent : up.parent + shift, up.position};
      if (run.output_enabled != 0)
        rows_at(run, n + shift) = rows_at(w_, n);
    }
    node_at(run, g.top_last + shift).next_sibling = next_top;
    for (size_t k = g.begin; k < g.end; ++k) {
      int32_t& slot = buffer[offsets[path_rows[k]]];
      slot = static_cast<int32_t>(static_cast<NodeRef>(slot) + shift);
    }
  }

 private:
  SearchState w_;
  std::vector<uint64_t> bits_;
  std::vector<NodeRef> top_level_;
  std::vector<int32_t> top_positions_;
  std::vector<HeaderEntry> header_;
};

// Hands out nodes as count calls of allocate_node would, opening the same pages in the same
// order, without touching them.
void take_nodes(SearchState& s, int64_t count) {
  while (count > 0) {
    if (s.used_in_page == kNodesPerPage) {
      if (s.current_page + 1 == s.pages_held)
        open_page(s);
      ++s.current_page;
      s.used_in_page = 0;
    }
    const int64_t taken = std::min<int64_t>(count, kNodesPerPage - s.used_in_page);
    s.used_in_page += static_cast<int32_t>(taken);
    count -= taken;
  }
}

// Links the node-link lists of the grown tree, and lays out its list arrays, as
// link_in_growth_order does after the one-thread growth: each list holds its position's nodes
// newest first, a node being as new as the first row (by index) whose path holds it, and the
// nodes a row makes (those its path holds that no earlier row's does) come bottom up. The rows
// of a group meet no node of another group's but the top-level node, which the first row of its
// first position makes: each group finds, in row order, what each of its rows makes; a prefix sum
// over the rows places those nodes in the one-thread order; and stretches of that order link
// their nodes side by side, each knowing from the stretches before it how its lists go on.
void link_side_by_side(SearchState& s, HeaderEntry* header, const std::vector<Group>& groups,
                       const ScratchVector<int32_t>& path_rows, const int64_t* offsets,
                       const int32_t* buffer, NodeRef first_ref, int32_t row_limit) {
  const int32_t positions = s.frequent_item_count;
  const auto P = static_cast<size_t>(positions);
  const size_t made = static_cast<size_t>(next_node_ref(s) - first_ref);
  for (int32_t p = 0; p < positions; ++p) header[p].node_link = kNoNode;
  const bool arrays = open_list_arrays(s, header, positions, first_ref);
  auto end_of = [&](int32_t r) { return static_cast<NodeRef>(buffer[offsets[r]]); };

  // Each group's rows in index order, and the first row of each first position.
  std::vector<std::vector<int32_t>> rows(groups.size());
  run_tasks(s.threads, groups.size(), [&](size_t g) {
    rows[g].assign(path_rows.begin() + static_cast<std::ptrdiff_t>(groups[g].begin),
                   path_rows.begin() + static_cast<std::ptrdiff_t>(groups[g].end));
    std::sort(rows[g].begin(), rows[g].end());
  });
  std::vector<int32_t> first_row(P, INT32_MAX);
  for (size_t g = 0; g < groups.size(); ++g) {
    int32_t& first = first_row[static_cast<size_t>(groups[g].first)];
    first = std::min(first, rows[g].front());
  }

  // How many nodes each row makes: its walk up stops at a node an earlier row of the group made,
  // or at the top-level node, which only the first row of its position makes.
  ScratchVector<uint32_t> start(static_cast<size_t>(row_limit) + 1, 0);
  ScratchVector<uint8_t> listed(made, 0);
  run_tasks(s.threads, groups.size(), [&](size_t g) {
    for (const int32_t r : rows[g]) {
      uint32_t count = 0;
      for (NodeRef n = end_of(r);;) {
        const NodeUp& up = node_up(s, n);
        if (up.parent == kNoNode) {
          count += r == first_row[static_cast<size_t>(up.position)] ? 1 : 0;
          break;
        }
        uint8_t& mark = listed[n - first_ref];
        if (mark != 0)
          break;
        mark = 1;
        ++count;
        n = up.parent;
      }
      start[static_cast<size_t>(r) + 1] = count;
    }
  });
  for (size_t r = 0; r < static_cast<size_t>(row_limit); ++r) start[r + 1] += start[r];

  // Every node at its place in the one-thread order, with its position.
  ScratchVector<NodeRef> order(made);
  ScratchVector<int32_t> order_positions(made);
  run_tasks(s.threads, groups.size(), [&](size_t g) {
    for (const int32_t r : rows[g]) {
      NodeRef n = end_of(r);
      for (uint32_t at = start[static_cast<size_t>(r)]; at < start[static_cast<size_t>(r) + 1];
           ++at) {
        const NodeUp& up = node_up(s, n);
        order[at] = n;
        order_positions[at] = up.position;
        n = up.parent;
      }
    }
  });
  rows = {};

  // Stretches of the order: each counts its positions' nodes and notes the last of each, and
  // then links its nodes after the last of their position in the stretches before it.
  const size_t stretches =
      std::min<size_t>({static_cast<size_t>(std::max(s.threads, 1)), kMostLinkStretches,
                        std::max<size_t>(made / kLeastLinkStretchNodes, 1)});
  auto stretch_begin = [&](size_t t) { return made / stretches * t; };
  auto stretch_end = [&](size_t t) {
    return t + 1 == stretches ? made : made / stretches * (t + 1);
  };
  std::vector<uint32_t> counts(stretches * P, 0);
  std::vector<NodeRef> last(stretches * P, kNoNode);
  run_tasks(s.threads, stretches, [&](size_t t) {
    uint32_t* count = counts.data() + t * P;
    NodeRef* newest = last.data() + t * P;
    for (size_t i = stretch_begin(t); i < stretch_end(t); ++i) {
      const auto p = static_cast<size_t>(order_positions[i]);
      ++count[p];
      newest[p] = order[i];
    }
  });
  // From here, last holds for each stretch the node each list goes on from, and counts how many
  // of the position's nodes the stretches before it placed.
  for (size_t p = 0; p < P; ++p) {
    NodeRef before = kNoNode;
    uint32_t placed = 0;
    for (size_t t = 0; t < stretches; ++t) {
      const NodeRef newest = last[t * P + p];
      const uint32_t count = counts[t * P + p];
      last[t * P + p] = before;
      counts[t * P + p] = placed;
      if (count > 0)
        before = newest;
      placed += count;
    }
    header[p].node_link = before;
  }
  run_tasks(s.threads, stretches, [&](size_t t) {
    NodeRef* before = last.data() + t * P;
    uint32_t* placed = counts.data() + t * P;
    constexpr size_t kAhead = 8;
    for (size_t i = stretch_begin(t); i < stretch_end(t); ++i) {
      if (i + kAhead < stretch_end(t))
        __builtin_prefetch(&node_at(s, order[i + kAhead]), 1);
      const NodeRef n = order[i];
      const auto p = static_cast<size_t>(order_positions[i]);
      node_at(s, n).node_link = before[p];
      before[p] = n;
      if (arrays)
        s.list_nodes[header[p].list_begin - 1 - placed[p]] = n;
      ++placed[p];
    }
  });
  if (arrays) {
    for (int32_t p = 0; p < positions; ++p) header[p].list_begin -= header[p].list_size;
  }
}

}  // namespace

bool grow_paths_side_by_side(SearchState& s, HeaderEntry* header,
                             const ScratchVector<int32_t>& path_rows, int32_t row_limit,
                             const int64_t* offsets, int32_t* buffer, bool with_rows) {
  const size_t n = path_rows.size();
  if (n == 0)
    return false;
  // Groups of about a sixteenth of a thread's share, so that a thread that drew a slow one is
  // not left behind; a group never spans two first positions.
  const size_t threads = static_cast<size_t>(std::max(s.threads, 1));
  const size_t group_paths = std::max<size_t>(1, n / (threads * 16));
  // Each path's first two positions, fetched side by side: the paths lie all over the buffer.
  std::vector<std::pair<int32_t, int32_t>> leading(n);
  const size_t lead_stretches = threads * 4;
  run_tasks(s.threads, lead_stretches, [&](size_t t) {
    const size_t to = n * (t + 1) / lead_stretches;
    for (size_t k = n * t / lead_stretches; k < to; ++k) {
      const int32_t* path = buffer + offsets[path_rows[k]] + 1;
      leading[k] = {path[0], path[1]};
    }
  });
  std::vector<Group> groups;
  int32_t first = -1;
  int32_t second = -1;
  for (size_t k = 0; k < n; ++k) {
    const auto [path_first, path_second] = leading[k];
    if (path_first < first || (path_first == first && path_second < second))
      return false;
    const bool new_first = path_first != first;
    if (new_first || (path_second != second && k - groups.back().begin >= group_paths)) {
      if (!groups.empty())
        groups.back().end = k;
      Group g;
      g.begin = k;
      g.first = path_first;
      groups.push_back(g);
    }
    first = path_first;
    second = path_second;
  }
  groups.back().end = n;

  const int32_t positions = s.frequent_item_count;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<int32_t> idle;
  std::mutex workers_lock;
  run_tasks(s.threads, groups.size(), [&](size_t k) {
    int32_t w;
    Worker* worker;
    {
      // The list of workers grows while others grow their groups: each takes its own under the
      // lock.
      const std::lock_guard<std::mutex> held(workers_lock);
      if (idle.empty()) {
        workers.push_back(std::make_unique<Worker>(s, positions));
        idle.push_back(static_cast<int32_t>(workers.size()) - 1);
      }
      w = idle.back();
      idle.pop_back();
      worker = workers[static_cast<size_t>(w)].get();
    }
    groups[k].worker = w;
    worker->grow(groups[k], path_rows, offsets, buffer, with_rows);
    const std::lock_guard<std::mutex> held(workers_lock);
    idle.push_back(w);
  });

  // The one-thread growth makes each first position's top-level node, then the nodes below it
  // in the order of their paths: the groups' stretches in turn.
  const NodeRef first_ref = next_node_ref(s);
  NodeRef at = first_ref;
  int32_t tail_nodes = 0;
  for (size_t k = 0; k < groups.size(); ++k) {
    Group& g = groups[k];
    g.parent = k > 0 && groups[k - 1].first == g.first ? groups[k - 1].parent : at++;
    g.at = at;
    at += g.own_end - g.own_begin;
    tail_nodes += g.tail_nodes;
  }
  take_nodes(s, static_cast<int64_t>(at - first_ref));
  run_tasks(s.threads, groups.size(), [&](size_t k) {
    const Group& g = groups[k];
    NodeRef next_top = kNoNode;
    if (k + 1 < groups.size() && groups[k + 1].first == g.first) {
      const Group& next = groups[k + 1];
      next_top = next.top_first + (next.at - next.own_begin);
    }
    workers[static_cast<size_t>(g.worker)]->copy(g, s, next_top, path_rows, offsets, buffer);
  });
  // The threads' stores hold about the tree's size again.
  try {
    run_tasks(std::min(s.threads, kPageDroppingThreads), workers.size(),
              [&](size_t w) { workers[w]->drop_pages(); });
  } catch (const std::bad_alloc&) {
    // Unmapping the stores frees the pages all the same.
  }
  workers.clear();
  for (size_t k = 0; k < groups.size(); ++k) {
    const Group& g = groups[k];
    if (k > 0 && groups[k - 1].first == g.first)
      continue;
    size_t last = k;
    while (last + 1 < groups.size() && groups[last + 1].first == g.first) ++last;
    // Every path goes on below its top-level node.
    const auto paths = static_cast<int32_t>(groups[last].end - g.begin);
    FPNode& top = node_at(s, g.parent);
    top.count = paths;
    top.continued = paths;
    top.first_child = g.top_first + (g.at - g.own_begin);
    top.next_sibling = kNoNode;
    top.node_link = kNoNode;
    top.sibling_position = g.first;
    top.closure = nullptr;
    node_up(s, g.parent) = {kNoNode, g.first};
    if (s.output_enabled != 0)
      rows_at(s, g.parent) = {kNoRow, kNoRow};
    s.top_level[g.first] = g.parent;
    s.top_positions[s.top_count++] = g.first;
  }
  s.new_nodes += static_cast<int32_t>(at - first_ref);
  s.new_tail_nodes += tail_nodes;
  link_side_by_side(s, header, groups, path_rows, offsets, buffer, first_ref, row_limit);
  return true;
}
