#include "miner/search/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/search/output.h"
#include "miner/search/search_tree.h"
#include "miner/state.h"
#include "miner/stats.h"

int compare_header_entries(const HeaderEntry& a, const HeaderEntry& b) {
  if (a.support != b.support)
    return a.support > b.support ? -1 : 1;
  if (a.item != b.item)
    return a.item > b.item ? -1 : 1;
  return 0;
}

int32_t rows_with_item(const Transactions& transactions, int32_t row_count, int32_t item,
                       int32_t* out, int32_t capacity) {
  const SearchState& s = search_state;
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

template <typename T>
T* take(int64_t n, int64_t bytes_each) {
  ledger_add(n * bytes_each);
  return new T[static_cast<size_t>(n > 0 ? n : 1)];
}

// The stacks never hold more than n items; the spare slot keeps a broken invariant from writing
// past them. Accounted 4 x n bytes.
int32_t* take_stack(int32_t n) {
  ledger_add(kIntBytes * n);
  return new int32_t[static_cast<size_t>(n > 0 ? n : 0) + 1];
}

template <typename T>
void give_back(T*& array, int64_t n, int64_t bytes_each) {
  ledger_release(n * bytes_each);
  delete[] array;
  array = nullptr;
}

void release_items(Transactions& transactions) {
  SearchState& s = search_state;
  ledger_release(kIntBytes * s.row_count);  // transactions
  ledger_release(kIntBytes * transactions.buffer_length);
  transactions = Transactions();
}

}  // namespace

void run_search(const std::string& data_filename) {
  SearchState& s = search_state;
  const TimeStamp started = time_stamp();
  ledger = MemoryLedger();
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

  Transactions transactions;
  const int64_t buffer_length = build_items(data_filename, transactions);
  if (buffer_length == 0)
    return;

  BiclusterWriter writer;
  if (s.output_enabled != 0) {
    s.writer = &writer;
    writer.open(s.output_filename);
  }
  const int32_t L = s.max_transaction_length;
  const int32_t I = s.item_count;
  s.column_stack = take_stack(L);
  s.item_stack = take_stack(L);
  s.depth = 0;
  const int32_t columns = s.stored_columns;
  ledger_add(kFlagBytes * s.column_count);
  s.column_used = new uint8_t[static_cast<size_t>(columns > 0 ? columns : 1)]();

  s.frequent_item_count = 0;
  int32_t largest_support = 0;
  int32_t distinct_columns = 0;
  int32_t last_frequent = -1;
  for (int32_t i = 0; i < I; ++i) {
    int32_t& support = s.item_support[static_cast<size_t>(i)];
    const int32_t c = s.item2clmn[static_cast<size_t>(i)];
    if (support == s.row_count) {
      if (s.column_used[c] != 0) {
        std::printf("Error: column %d should be mapped to only one item\n", c);
        continue;
      }
      s.item_stack[s.depth] = i;
      s.column_stack[s.depth] = c;
      ++s.depth;
      support = 0;
      s.column_used[c] = 1;
      ++distinct_columns;
    } else if (support < s.min_row_size) {
      support = 0;
    } else {
      ++s.frequent_item_count;
      last_frequent = i;
      largest_support = std::max(largest_support, support);
      if (s.column_used[c] == 0) {
        s.column_used[c] = 1;
        ++distinct_columns;
      }
    }
  }

  auto release_front = [&]() {
    ledger_release(kIntBytes * I);  // item_support
    s.item_support.clear();
  };
  auto release_stacks = [&]() {
    ledger_release(kIntBytes * L);
    delete[] s.column_stack;
    s.column_stack = nullptr;
    ledger_release(kIntBytes * L);
    delete[] s.item_stack;
    s.item_stack = nullptr;
    ledger_release(kFlagBytes * s.column_count);
    delete[] s.column_used;
    s.column_used = nullptr;
  };
  auto close_writer = [&]() {
    if (s.writer != nullptr) {
      s.writer->close();
      s.writer = nullptr;
    }
  };

  if (s.depth >= s.min_column_size) {
    report_bicluster(s.row_count, nullptr);
  } else if (distinct_columns < s.min_column_size) {
    close_writer();
    release_stacks();
    release_front();
    ledger_release(kIntBytes * I);
    s.item2clmn.clear();
    ledger_release(kIntBytes * s.row_count);
    s.row_class.clear();
    release_items(transactions);
    return;
  }
  std::memset(s.column_used, 0, static_cast<size_t>(columns > 0 ? columns : 1));

  s.path_buffer = take<int32_t>(L, kIntBytes);
  s.row_buffer = take<int32_t>(largest_support, kIntBytes);
  s.row_buffer_capacity = largest_support;

  if (s.frequent_item_count <= 1) {
    if (s.frequent_item_count == 1) {
      const int32_t f = last_frequent;
      rows_with_item(transactions, s.row_count, f, s.row_buffer, s.row_buffer_capacity);
      s.item_stack[s.depth] = f;
      s.column_stack[s.depth] = s.item2clmn[static_cast<size_t>(f)];
      ++s.depth;
      report_bicluster(s.item_support[static_cast<size_t>(f)], s.row_buffer);
      --s.depth;
    }
    s.max_depth = s.depth + 1;
    ledger_release(kIntBytes * I);
    s.item2clmn.clear();
    ledger_release(kIntBytes * s.row_count);
    s.row_class.clear();
    release_items(transactions);
  } else {
    const int32_t F = s.frequent_item_count;
    s.subtree_count = take<int32_t>(F, kIntBytes);
    std::fill(s.subtree_count, s.subtree_count + F, 0);
    s.cooccur_count = take<int32_t>(F, kIntBytes);
    s.touched_positions = new int32_t[static_cast<size_t>(F)];
    HeaderEntry* table = allocate_header_table(F);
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
    s.header_position = take<int32_t>(I, kIntBytes);
    for (int32_t i = 0; i < I; ++i) s.header_position[i] = -1;
    for (int32_t p = 0; p < written; ++p) s.header_position[table[p].item] = p;
    init_pools();
    s.row_links = take<RowLink>(s.stored_rows, 0);
    ledger_add(kRowLinkBytes * s.row_count);
    if (s.before_initial_tree != nullptr)
      s.before_initial_tree(table, transactions);
    const double tree_started = stage_clock();
    build_initial_tree(table, transactions, s.row_count, s.header_position);
    s.stage_seconds.tree = stage_clock() - tree_started;
    s.initial_tree_bytes = static_cast<int64_t>(s.page_count) * kPageBytes + 16;
    release_items(transactions);
    const int32_t start = std::max(0, s.min_column_size - s.depth - 1);
    s.scratch_counts = take<int32_t>(F, kIntBytes);
    s.candidates = alloc_records16<Candidate>(F);
    if (s.before_search != nullptr)
      s.before_search(table, F, start);
    const double search_started = stage_clock();
    search_tree(table, F, 0, start);
    s.stage_seconds.search = stage_clock() - search_started;
    s.final_tree_bytes = static_cast<int64_t>(s.page_count) * kPageBytes + 16;
    give_back(s.scratch_counts, F, kIntBytes);
    free_records16(s.candidates, F);
    s.candidates = nullptr;
    ledger_release(kRowLinkBytes * s.row_count);
    delete[] s.row_links;
    s.row_links = nullptr;
    give_back(s.header_position, I, kIntBytes);
    release_header_table(table, F);
    release_pools();
    give_back(s.subtree_count, F, kIntBytes);
    give_back(s.cooccur_count, F, kIntBytes);
    delete[] s.touched_positions;
    s.touched_positions = nullptr;
    ledger_release(kIntBytes * I);
    s.item2clmn.clear();
    ledger_release(kIntBytes * s.row_count);
    s.row_class.clear();
  }
  release_front();
  give_back(s.row_buffer, largest_support, kIntBytes);
  s.row_buffer_capacity = 0;
  give_back(s.path_buffer, L, kIntBytes);
  release_stacks();
  close_writer();
  const TimeStamp ended = time_stamp();
  s.run_seconds = seconds_between(started, ended);
}
