#include "miner/search/closure.h"

#include <cstdlib>

#include "miner/fptree/pools.h"
#include "miner/state.h"

void count_prefixes(const HeaderEntry* header, int32_t i, int32_t* counts) {
  for (NodeRef n = header[i].node_link; n != kNoNode; n = node_at(n).node_link) {
    const int32_t count = node_at(n).count;
    for (NodeRef a = node_at(n).parent; a != kNoNode; a = node_at(a).parent) {
      counts[node_at(a).position] += count;
    }
  }
}

void sum_subtree(NodeRef node) {
  int32_t* sums = search_state.subtree_count;
  for (NodeRef c = node_at(node).first_child; c != kNoNode; c = node_at(c).next_sibling) {
    const FPNode& child = node_at(c);
    sums[child.position] += child.count;
    if (child.continued == child.count) sum_subtree(c);
  }
}

void sum_subtree_with_closures(NodeRef node, HeaderEntry* header, int32_t own_count) {
  int32_t* sums = search_state.subtree_count;
  for (NodeRef c = node_at(node).first_child; c != kNoNode; c = node_at(c).next_sibling) {
    FPNode& child = node_at(c);
    sums[child.position] += child.count;
    // Below a node where some transactions end, no position is in all transactions of node.
    if (child.continued != child.count) continue;
    if (child.position >= own_count) {
      sum_subtree(c);
    } else if (header[child.position].closure_done != 0) {
      if (child.closure != nullptr) {
        const int32_t k = child.closure[0];
        for (int32_t e = 1; e <= k; ++e) sums[child.closure[e]] += child.count;
        free_closure(child);
      }
    } else {
      sum_subtree_with_closures(c, header, own_count);
    }
  }
}

void compute_closures(HeaderEntry* header, int32_t i, int32_t own_count, int32_t end) {
  SearchState& s = search_state;
  header[i].closure_done = 1;
  int32_t* cooccur = s.cooccur_count;
  int32_t* sums = s.subtree_count;
  for (int32_t k = 0; k < end; ++k) cooccur[k] = 0;
  for (NodeRef n = header[i].node_link; n != kNoNode; n = node_at(n).node_link) {
    FPNode& node = node_at(n);
    if (node.continued != node.count) {
      for (NodeRef c = node.first_child; c != kNoNode; c = node_at(c).next_sibling) {
        free_closure(node_at(c));
      }
      continue;
    }
    // Only later positions lie below the node, and only they are read.
    for (int32_t k = i + 1; k < end; ++k) sums[k] = 0;
    sum_subtree_with_closures(n, header, own_count);
    int32_t listed = 0;
    for (int32_t k = i + 1; k < end; ++k) {
      if (sums[k] == node.count) {
        cooccur[k] += node.count;
        ++listed;
      }
    }
    if (listed == 0) continue;
    const int64_t bytes = (static_cast<int64_t>(listed) + 1) * kIntBytes;
    s.closure_bytes += bytes;
    if (s.closure_bytes > s.peak_closure_bytes) s.peak_closure_bytes = s.closure_bytes;
    ledger_add(bytes);
    auto* list = static_cast<int32_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (list == nullptr) out_of_memory();
    list[0] = listed;
    int32_t at = 1;
    for (int32_t k = i + 1; k < end; ++k) {
      if (sums[k] == node.count) list[at++] = k;
    }
    node.closure = list;
  }
}

void count_closures_under(NodeRef first, int32_t position, int32_t end) {
  int32_t* cooccur = search_state.cooccur_count;
  for (int32_t k = 0; k < end; ++k) cooccur[k] = 0;
  for (NodeRef n = first; n != kNoNode; n = node_at(n).node_link) {
    const FPNode& node = node_at(n);
    NodeRef a = node.parent;
    // Positions fall strictly going up, so the search for the ancestor can stop below it.
    while (a != kNoNode && node_at(a).position > position) a = node_at(a).parent;
    if (a == kNoNode || node_at(a).position != position) continue;
    if (node.closure == nullptr) return;
    const int32_t k = node.closure[0];
    for (int32_t e = 1; e <= k; ++e) cooccur[node.closure[e]] += node.count;
  }
}

void free_child_closures(const HeaderEntry& entry) {
  for (NodeRef n = entry.node_link; n != kNoNode; n = node_at(n).node_link) {
    for (NodeRef c = node_at(n).first_child; c != kNoNode; c = node_at(c).next_sibling) {
      free_closure(node_at(c));
    }
  }
}
