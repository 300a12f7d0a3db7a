#include "miner/search/search_tree.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "miner/fptree/conditional.h"
#include "miner/fptree/pools.h"
#include "miner/messages.h"
#include "miner/search/closure.h"
#include "miner/search/output.h"
#include "miner/sinks.h"
#include "miner/state.h"

namespace {

int32_t column_of(SearchState& s, const HeaderEntry* header, int32_t p) {
  return s.item2clmn[static_cast<size_t>(header[p].item)];
}

void push_item(SearchState& s, int32_t item) {
  const int32_t column = s.item2clmn[static_cast<size_t>(item)];
  s.column_used[column] = 1;
  s.item_stack[s.depth] = item;
  s.column_stack[s.depth] = column;
  ++s.depth;
}

void pop_item(SearchState& s) {
  --s.depth;
  s.column_used[s.column_stack[s.depth]] = 0;
}

void pop_items(SearchState& s, int32_t n) {
  for (int32_t k = 0; k < n; ++k) pop_item(s);
}

// An item whose column already has one on the stack is not taken: the itemset keeps the column's
// earlier item. Returns 1 when the item was pushed.
int32_t absorb(SearchState& s, const HeaderEntry* header, int32_t p) {
  if (s.column_used[column_of(s, header, p)] != 0)
    return 0;
  push_item(s, header[p].item);
  return 1;
}

// For every later position in exactly target of the current transactions: an active expanded one
// covers the itemset, an active abandoned one is absorbed. Always scans to the end.
int32_t later_scan(SearchState& s, const HeaderEntry* header, int32_t i, int32_t end,
                   int32_t target, int32_t& absorbed) {
  int32_t covering = 0;
  for (int32_t j = i + 1; j < end; ++j) {
    if (s.cooccur_count[j] != target || header[j].active == 0)
      continue;
    if (header[j].expanded != 0) {
      ++covering;
    } else {
      absorbed += absorb(s, header, j);
    }
  }
  return covering;
}

// Both cases return the top-level node of position i that compute_closures gave a list, if any.
NodeRef one_node_case(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                      int32_t end) {
  HeaderEntry& entry = header[i];
  const int32_t support = entry.support;
  const int32_t column = column_of(s, header, i);
  const NodeRef n = entry.node_link;
  const int32_t e = node_at(s, n).count;
  if (e < support && s.depth >= s.min_column_size && s.passing == 0) {
    // The itemset before any absorption, with all of the entry's rows.
    report_bicluster(s, collect_entry_rows(s, support, entry, s.row_buffer), s.row_buffer);
  }
  if (e < s.min_row_size)
    return kNoNode;
  NodeRef top_with_list = kNoNode;
  int32_t absorbed = 0;
  for (NodeRef a = node_up(s, n).parent; a != kNoNode; a = node_up(s, a).parent) {
    const int32_t p = node_up(s, a).position;
    const int32_t c = column_of(s, header, p);
    if (s.column_used[c] == 0) {
      push_item(s, header[p].item);
      ++absorbed;
    } else if (c == column && header[p].support > e) {
      // A more frequent item of the same column holds all these rows: abandon the position.
      entry.expanded = 0;
      break;
    }
  }
  if (entry.expanded != 0 && s.depth >= s.min_column_size && (e == support || absorbed != 0)) {
    for (NodeRef a = node_up(s, n).parent; a != kNoNode; a = node_up(s, a).parent) {
      HeaderEntry& above = header[node_up(s, a).position];
      if (above.support == e)
        above.active = 0;
    }
    top_with_list = compute_closures(s, header, i, own_count, end);
    if (s.passing == 0 && later_scan(s, header, i, end, e, absorbed) == 0) {
      report_bicluster(s, collect_node_rows(s, e, n, s.row_buffer), s.row_buffer);
    }
  }
  pop_items(s, absorbed);
  return top_with_list;
}

void one_candidate_extension(SearchState& s, HeaderEntry* header, int32_t i, int32_t end,
                             const Candidate& candidate) {
  push_item(s, candidate.item);
  const NodeRef first = header[i].node_link;
  count_closures_under(s, first, candidate.position, end);
  int32_t absorbed = 0;
  if (later_scan(s, header, i, end, candidate.count, absorbed) == 0) {
    report_bicluster(
        s, collect_rows_under(s, candidate.position, candidate.count, first, s.row_buffer),
        s.row_buffer);
  }
  pop_items(s, absorbed);
  pop_item(s);
}

void conditional_recursion(SearchState& s, HeaderEntry* header, int32_t i, int32_t end, int32_t l) {
  // Equal counts keep their collection order, so the output order is fixed.
  auto more_rows = [](const Candidate& a, const Candidate& b) { return a.count > b.count; };
  if (l <= 32) {
    // A short list sorts in place by insertion, which keeps ties in order and, unlike the
    // library's stable sort, takes no temporary buffer.
    for (int32_t k = 1; k < l; ++k) {
      const Candidate moving = s.candidates[k];
      int32_t at = k;
      while (at > 0 && more_rows(moving, s.candidates[at - 1])) {
        s.candidates[at] = s.candidates[at - 1];
        --at;
      }
      s.candidates[at] = moving;
    }
  } else {
    std::stable_sort(s.candidates, s.candidates + l, more_rows);
  }
  int32_t* map = s.scratch_counts;
  for (int32_t m = 0; m < l; ++m) map[s.candidates[m].position] = m;
  int32_t t = 0;
  for (int32_t j = i + 1; j < end; ++j) {
    if (s.cooccur_count[j] >= s.min_row_size && header[j].active != 0) {
      map[j] = l + t;
      s.candidates[l + t] = {header[j].item, j, 0, header[j].expanded};
      ++t;
    }
  }
  const int32_t f = l + t;
  HeaderEntry* table = allocate_header_table(s, f);
  for (int32_t h = 0; h < f; ++h) {
    const Candidate& c = s.candidates[h];
    table[h] = {c.item, c.count, kNoNode, kNoRow, kNoRow, 0, 1, c.expanded};
  }
  const int32_t live_nodes = s.live_nodes;
  const int32_t path_tail_nodes = s.path_tail_nodes;
  const PoolMark mark = mark_pools(s);
  const NodeRef first_ref = next_node_ref(s);
  build_conditional_tree(s, header[i].node_link, table, map, s.candidates, f);
  lay_out_list_arrays(s, table, f, first_ref);
  const int32_t start = std::max(0, s.min_column_size - s.depth - 1);
  search_tree(s, table, l, t, start);
  s.live_nodes = live_nodes;
  s.path_tail_nodes = path_tail_nodes;
  restore_pools(s, mark);
  release_header_table(s, table, f);
}

NodeRef several_node_case(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                          int32_t tail_count, int32_t end) {
  HeaderEntry& entry = header[i];
  const int32_t support = entry.support;
  const int32_t column = column_of(s, header, i);
  int32_t* counts = s.scratch_counts;
  for (int32_t p = 0; p < i; ++p) counts[p] = 0;
  for (int32_t p = i; p < end; ++p) counts[p] = -1;
  if (s.counted_prefixes == nullptr) {
    count_prefixes(s, header, i, counts);
  } else {
    std::copy(s.counted_prefixes, s.counted_prefixes + i, counts);
    s.counted_prefixes = nullptr;
  }

  int32_t absorbed = 0;
  for (int32_t p = 0; p < i; ++p) {
    if (counts[p] != support)
      continue;
    const int32_t c = column_of(s, header, p);
    if (s.column_used[c] == 0) {
      push_item(s, header[p].item);
      ++absorbed;
    } else if (c == column && header[p].support > support) {
      entry.expanded = 0;
      break;
    }
  }
  NodeRef top_with_list = kNoNode;
  int32_t l = 0;
  if (entry.expanded != 0) {
    for (int32_t p = 0; p < i; ++p) {
      if (counts[p] == support) {
        // p's transactions are exactly the current ones: mining it later would repeat them.
        if (header[p].support == support)
          header[p].active = 0;
      } else if (counts[p] >= s.min_row_size && s.column_used[column_of(s, header, p)] == 0) {
        s.candidates[l++] = {header[p].item, p, counts[p], 1};
      }
      counts[p] = -1;
    }
  }
  if (entry.expanded != 0 && s.depth + l >= s.min_column_size) {
    if (tail_count > 0 || i < own_count - 1) {
      top_with_list = compute_closures(s, header, i, own_count, end);
    } else {
      entry.closure_done = 1;  // no later position to look at
    }
    if (s.passing == 0 && later_scan(s, header, i, end, support, absorbed) == 0) {
      if (s.depth >= s.min_column_size) {
        report_bicluster(s, collect_entry_rows(s, support, entry, s.row_buffer), s.row_buffer);
      }
      if (l == 1) {
        one_candidate_extension(s, header, i, end, s.candidates[0]);
      } else if (l >= 2) {
        conditional_recursion(s, header, i, end, l);
      }
    }
  }
  pop_items(s, absorbed);
  return top_with_list;
}

// Returns the top-level node that compute_closures gave a list, for the hand-up that follows.
NodeRef mine_position(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                      int32_t tail_count, int32_t end) {
  HeaderEntry& entry = header[i];
  NodeRef top_with_list = kNoNode;
  if (entry.active != 0) {
    if (s.column_used[column_of(s, header, i)] != 0)
      message(*s.messages, "Error with column flag\n");
    push_item(s, entry.item);
    if (entry.node_link == kNoNode) {
      if (s.depth >= s.min_column_size && s.passing == 0) {
        report_bicluster(s, collect_entry_rows(s, entry.support, entry, s.row_buffer),
                         s.row_buffer);
      }
    } else if (node_at(s, entry.node_link).node_link == kNoNode) {
      top_with_list = one_node_case(s, header, i, own_count, end);
    } else {
      top_with_list = several_node_case(s, header, i, own_count, tail_count, end);
    }
    pop_item(s);
  }
  return top_with_list;
}

}  // namespace

void search_tree(SearchState& s, HeaderEntry* header, int32_t own_count, int32_t tail_count,
                 int32_t start) {
  ++s.search_calls;
  // Only the initial tree's positions are claimed: the searches below a claimed one mine whole.
  PositionClaims* const claims = std::exchange(s.claims, nullptr);
  const bool hand_up = claims == nullptr || claims->hands_up();
  const int32_t end = own_count + tail_count;
  for (int32_t i = own_count - 1; i >= start; --i) {
    if (s.stop_requested != nullptr && s.stop_requested->load(std::memory_order_relaxed))
      throw RunCancelled();
    // One call of mine_position serves both: the one-thread search's calls stay as they are.
    Claim claim = Claim::kMine;
    if (claims != nullptr) {
      claim = claims->claim(i);
      if (claim == Claim::kSkip)
        continue;
      s.passing = claim == Claim::kPass ? 1 : 0;
    }
    const NodeRef top_with_list = mine_position(s, header, i, own_count, tail_count, end);
    // Even an inactive position hands its rows up, so the smaller positions see complete lists.
    if (hand_up && header[i].node_link != kNoNode)
      hand_up_rows(s, header[i].node_link, top_with_list);
    if (claims != nullptr) {
      s.passing = 0;
      if (claim == Claim::kPass) {
        claims->passed(i);
      } else if (!claims->finish(i)) {
        return;
      }
    }
  }
  // With claims, the lists left on the nodes of positions never mined are the caller's.
  if (claims != nullptr)
    return;
  for (int32_t p = 0; p < own_count; ++p) {
    if (header[p].closure_done == 0)
      free_child_closures(s, header[p]);
  }
}
