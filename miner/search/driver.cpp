#include "miner/search/driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "miner/fptree/insert.h"
#include "miner/fptree/node_store.h"
#include "miner/fptree/pools.h"
#include "miner/messages.h"
#include "miner/search/output.h"
#include "miner/search/parallel.h"
#include "miner/search/search_tree.h"
#include "miner/sinks.h"
#include "miner/state.h"
#include "miner/stats.h"
#include "miner/task_pool.h"

int compare_header_entries(const HeaderEntry& a, const HeaderEntry& b) {
  if (a.support != b.support)
    return a.support > b.support ? -1 : 1;
  if (a.item != b.item)
    return a.item > b.item ? -1 : 1;
  return 0;
}

int32_t rows_with_item(const SearchState& s, const Transactions& transactions, int32_t row_count,
                       int32_t item, int32_t* out, int32_t capacity) {
  int32_t found = 0;
  const int32_t rows = std::min(row_count, static_cast<int32_t>(transactions.offsets.size()));
  for (int32_t r = 0; r < rows && found < capacity; ++r) {
    const int32_t n = transactions.length(r);
    if (n < s.min_column_size)
      continue;
    const int32_t* items = transactions.items(r);
    for (int32_t k = 0; k < n; ++k) {
      if (items[k] == item) {
        out[found++] = r;
        break;
      }
    }
  }
  return found;
}

namespace {

void reset_run_statistics(SearchState& s) {
  s.ledger = MemoryLedger();
  s.total_nodes = 0;
  s.total_tail_nodes = 0;
  s.max_depth = 0;
  s.search_calls = 0;
  s.final_tree_bytes = 0;
  s.bicluster_count = 0;
  s.live_nodes = 0;
  s.peak_live_nodes = 0;
  s.path_tail_nodes = 0;
  s.max_path_tail_nodes = 0;
  s.closure_bytes = 0;
  s.peak_closure_bytes = 0;
  s.tail_nodes_at_peak = 0;
}

// Gives back the transactions (4 x R and 4 x buffer_length) once the initial tree holds them.
void release_transactions(SearchState& s, Transactions& transactions) {
  if (transactions.buffer_length == 0)
    return;
  ledger_discharge(s.ledger, kIntBytes * s.row_count);
  ledger_discharge(s.ledger, kIntBytes * transactions.buffer_length);
  transactions = Transactions();
}

// On several threads the node store's pages go back to the system side by side before it is
// unmapped: the tree of a table of 10^6 rows holds hundreds of MB.
void drop_store_side_by_side(SearchState& s) {
  constexpr int32_t kPagesToDropAtLeast = 4 * kPagesPerCommit;
  const int32_t pages = s.store.committed_pages;
  if (s.threads < 2 || pages < kPagesToDropAtLeast)
    return;
  const int32_t threads = std::min(s.threads, kPageDroppingThreads);
  try {
    run_tasks(threads, static_cast<size_t>(threads), [&](size_t k) {
      const auto part = [&](size_t at) {
        return static_cast<int32_t>(static_cast<int64_t>(pages) * static_cast<int64_t>(at) /
                                    threads);
      };
      drop_node_pages(s.store, part(k), part(k + 1));
    });
  } catch (const std::bad_alloc&) {
    // Unmapping the store frees the pages all the same.
  }
}

// Every array the driver and the item builder handed over, given back with its figure: the one
// place a mining run's working memory is released, whichever way it went.
void release_search_arrays(SearchState& s, Transactions& transactions) {
  const int32_t L = s.max_transaction_length;
  const int32_t I = s.item_count;
  const int32_t F = s.frequent_item_count;
  ledger_give_back(s.ledger, s.scratch_counts, F, kIntBytes);
  ledger_give_back(s.ledger, s.candidates, F, kRecord16Bytes);
  if (s.row_links != nullptr) {
    ledger_discharge(s.ledger, kRowLinkBytes * s.row_count);
    ledger_give_back(s.ledger, s.row_links, s.stored_rows, 0);
  }
  ledger_give_back(s.ledger, s.header_position, I, kIntBytes);
  if (s.header_pool != nullptr) {
    drop_store_side_by_side(s);
    release_pools(s);
  }
  ledger_give_back(s.ledger, s.subtree_count, F, kIntBytes);
  ledger_give_back(s.ledger, s.cooccur_count, F, kIntBytes);
  ledger_give_back(s.ledger, s.touched_positions, F, 0);
  ledger_discharge(s.ledger, kIntBytes * I);  // item2clmn
  s.item2clmn.clear();
  ledger_discharge(s.ledger, kIntBytes * s.row_count);  // row_class
  s.row_class.clear();
  release_transactions(s, transactions);
  ledger_discharge(s.ledger, kIntBytes * I);  // item_support
  s.item_support.clear();
  ledger_give_back(s.ledger, s.row_buffer, s.row_buffer_capacity, kIntBytes);
  s.row_buffer_capacity = 0;
  ledger_give_back(s.ledger, s.path_buffer, L, kIntBytes);
  ledger_give_back(s.ledger, s.column_stack, L, kIntBytes);
  ledger_give_back(s.ledger, s.item_stack, L, kIntBytes);
  if (s.column_used != nullptr) {
    ledger_discharge(s.ledger, kFlagBytes * s.column_count);
    ledger_give_back(s.ledger, s.column_used, s.stored_columns, 0);
  }
}

// The stacks of the current itemset and the column flags. The stacks never hold more than L
// items; the spare slot keeps a broken invariant from writing past them.
void take_stacks(SearchState& s) {
  const int32_t L = s.max_transaction_length;
  s.column_stack = ledger_take<int32_t>(s.ledger, L, kIntBytes, 1);
  s.item_stack = ledger_take<int32_t>(s.ledger, L, kIntBytes, 1);
  s.depth = 0;
  ledger_charge(s.ledger, kFlagBytes * s.column_count);
  s.column_used = ledger_take<uint8_t>(s.ledger, s.stored_columns, 0);
  std::memset(s.column_used, 0, static_cast<size_t>(std::max(s.stored_columns, 1)));
}

// What sorting the items found.
struct ItemSort {
  int32_t largest_support = 0;   // of the frequent items
  int32_t distinct_columns = 0;  // columns of the full and frequent items
  int32_t last_frequent = -1;
};

// Sorts the items: a full item (in every row) goes onto the stack at once, since it joins every
// bicluster; an item of fewer than min_row_size rows is dropped (support 0); the rest are the
// frequent items, counted in frequent_item_count.
ItemSort sort_items(SearchState& s) {
  ItemSort sorted;
  s.frequent_item_count = 0;
  for (int32_t i = 0; i < s.item_count; ++i) {
    int32_t& support = s.item_support[static_cast<size_t>(i)];
    const int32_t c = s.item2clmn[static_cast<size_t>(i)];
    if (support == s.row_count) {
      if (s.column_used[c] != 0) {
        message(*s.messages, "Error: column %d should be mapped to only one item\n", c);
        continue;
      }
      s.item_stack[s.depth] = i;
      s.column_stack[s.depth] = c;
      ++s.depth;
      support = 0;
      s.column_used[c] = 1;
      ++sorted.distinct_columns;
    } else if (support < s.min_row_size) {
      support = 0;
    } else {
      ++s.frequent_item_count;
      sorted.last_frequent = i;
      sorted.largest_support = std::max(sorted.largest_support, support);
      if (s.column_used[c] == 0) {
        s.column_used[c] = 1;
        ++sorted.distinct_columns;
      }
    }
  }
  return sorted;
}

// The one frequent item's bicluster, beside the full items.
void mine_single_item(SearchState& s, const Transactions& transactions, int32_t item) {
  rows_with_item(s, transactions, s.row_count, item, s.row_buffer, s.row_buffer_capacity);
  s.item_stack[s.depth] = item;
  s.column_stack[s.depth] = s.item2clmn[static_cast<size_t>(item)];
  ++s.depth;
  report_bicluster(s, s.item_support[static_cast<size_t>(item)], s.row_buffer);
  --s.depth;
}

// The header table of the frequent items, most frequent first, and each item's position in it.
HeaderEntry* build_header_table(SearchState& s) {
  const int32_t I = s.item_count;
  HeaderEntry* table = allocate_header_table(s, s.frequent_item_count);
  int32_t written = 0;
  for (int32_t i = 0; i < I; ++i) {
    const int32_t support = s.item_support[static_cast<size_t>(i)];
    if (support >= s.min_row_size && support < s.row_count) {
      table[written++] = {i, support, kNoNode, kNoRow, kNoRow, 0, 1, 1};
    }
  }
  s.frequent_item_count = written;
  std::sort(table, table + written, [](const HeaderEntry& a, const HeaderEntry& b) {
    return compare_header_entries(a, b) < 0;
  });
  s.header_position = ledger_take<int32_t>(s.ledger, I, kIntBytes);
  for (int32_t i = 0; i < I; ++i) s.header_position[i] = -1;
  for (int32_t p = 0; p < written; ++p) s.header_position[table[p].item] = p;
  return table;
}

// The general case: the initial FP-tree over the frequent items and the recursive search on it.
// The transactions are given back once the tree holds them.
void mine_initial_tree(SearchState& s, Transactions& transactions) {
  const int32_t F = s.frequent_item_count;
  s.subtree_count = ledger_take<int32_t>(s.ledger, F, kIntBytes);
  std::fill(s.subtree_count, s.subtree_count + F, 0);
  s.cooccur_count = ledger_take<int32_t>(s.ledger, F, kIntBytes);
  // A detail of the closure computation, not accounted.
  s.touched_positions = ledger_take<int32_t>(s.ledger, F, 0);
  // Taken before the pools exist, the initial table is a block of its own.
  HeaderEntry* table = build_header_table(s);
  init_pools(s);
  s.row_links = ledger_take<RowLink>(s.ledger, s.stored_rows, 0);
  ledger_charge(s.ledger, kRowLinkBytes * s.row_count);
  if (s.before_initial_tree != nullptr)
    s.before_initial_tree(s, table, transactions);
  const double tree_started = stage_clock();
  build_initial_tree(s, table, transactions, s.row_count, s.header_position);
  s.stage_seconds.tree = stage_clock() - tree_started;
  s.initial_tree_bytes = static_cast<int64_t>(s.page_count) * kPageBytes + 16;
  release_transactions(s, transactions);
  const int32_t start = std::max(0, s.min_column_size - s.depth - 1);
  s.scratch_counts = ledger_take<int32_t>(s.ledger, F, kIntBytes);
  s.candidates = ledger_take<Candidate>(s.ledger, F, kRecord16Bytes);
  if (s.before_search != nullptr)
    s.before_search(s, table, F, start);
  const double search_started = stage_clock();
  if (s.threads > 1) {
    search_in_parallel(s, table, F, start);
  } else {
    search_tree(s, table, F, 0, start);
    s.final_tree_bytes = static_cast<int64_t>(s.page_count) * kPageBytes + 16;
  }
  s.stage_seconds.search = stage_clock() - search_started;
  release_header_table(s, table, F);
}

}  // namespace

void run_search(SearchState& s, const TableSource& source) {
  const TimeStamp started = time_stamp();
  reset_run_statistics(s);
  Transactions transactions;
  const int64_t buffer_length = build_items(s, source, transactions);
  // Every run leaves its own output, an empty one when nothing can be found.
  s.sink->open(*s.messages);
  if (buffer_length == 0)
    return;
  take_stacks(s);
  const ItemSort sorted = sort_items(s);
  if (s.depth >= s.min_column_size) {
    report_bicluster(s, s.row_count, nullptr);
  } else if (sorted.distinct_columns < s.min_column_size) {
    release_search_arrays(s, transactions);
    return;
  }
  std::memset(s.column_used, 0, static_cast<size_t>(std::max(s.stored_columns, 1)));
  s.path_buffer = ledger_take<int32_t>(s.ledger, s.max_transaction_length, kIntBytes);
  s.row_buffer = ledger_take<int32_t>(s.ledger, sorted.largest_support, kIntBytes);
  s.row_buffer_capacity = sorted.largest_support;
  if (s.frequent_item_count <= 1) {
    if (s.frequent_item_count == 1)
      mine_single_item(s, transactions, sorted.last_frequent);
    s.max_depth = s.depth + 1;
  } else {
    mine_initial_tree(s, transactions);
  }
  release_search_arrays(s, transactions);
  s.run_seconds = seconds_between(started, time_stamp());
}

void run_search_to_file(SearchState& s, const TableSource& source, const std::string& output) {
  BiclusterFile file(output);
  BiclusterCounter counter;
  BiclusterSink& sink = output.empty() ? static_cast<BiclusterSink&>(counter) : file;
  s.sink = &sink;
  s.output_enabled = output.empty() ? 0 : 1;
  run_search(s, source);
  sink.close();
  s.sink = nullptr;
}
