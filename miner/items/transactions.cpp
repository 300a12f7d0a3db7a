#include "miner/items/transactions.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "miner/input/data.h"
#include "miner/input/schema.h"
#include "miner/items/windows.h"
#include "miner/messages.h"
#include "miner/state.h"
#include "miner/task_pool.h"

namespace {

// How far ahead of the cell at hand its row's figures are fetched.
constexpr int32_t kPrefetchCells = 16;

// The table as the item builder holds it: the kinds, each column's cells, and the lines stored.
// The ledger counts the cells of the whole claimed table (16 x C x R bytes), the column array and
// row_class (4 x R bytes) from load_table until build_items ends.
struct LoadedTable {
  ColumnKinds kinds;
  std::vector<ColumnCells> cells;
  int32_t stored = 0;
  LedgerBytes cell_block = 0;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The cells of a table in memory, as read_data makes them of its files. Continuous values
// beyond the double range keep their sign as the largest finite double, as the number reader
// makes them.
void load_memory_columns(SearchState& s, const MemoryTable& memory, LoadedTable& table) {
  const size_t rows = static_cast<size_t>(memory.row_count);
  table.cells.resize(memory.columns.size());
  s.row_class.assign(rows, kNoClassValue);
  for (size_t c = 0; c < memory.columns.size(); ++c) {
    const MemoryColumn& column = memory.columns[c];
    CellVector& cells = table.cells[c].cells;
    auto is_missing = [&](size_t r) { return !column.missing.empty() && column.missing[r] != 0; };
    if (column.kind == MemoryColumn::kNumbers) {
      size_t held = 0;
      for (double v : column.numbers) held += std::isnan(v) ? 0 : 1;
      cells.reserve(held);
      for (size_t r = 0; r < rows; ++r) {
        const double v = column.numbers[r];
        if (!std::isnan(v))
          cells.push_back({static_cast<int32_t>(r), std::clamp(v, -DBL_MAX, DBL_MAX)});
      }
      continue;
    }
    std::unordered_map<std::string, int32_t> codes;
    std::string lowered;
    const bool is_class = column.kind == MemoryColumn::kClass;
    if (!is_class)
      cells.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
      if (is_missing(r)) {
        if (is_class)
          s.row_class[r] = kMissingClass;
        continue;
      }
      lowered.assign(column.texts[r]);
      for (char& ch : lowered) ch = ascii_lower(ch);
      const auto code =
          codes.try_emplace(lowered, static_cast<int32_t>(codes.size())).first->second;
      if (is_class) {
        s.row_class[r] = code;
      } else {
        cells.push_back({static_cast<int32_t>(r), static_cast<double>(code)});
      }
    }
  }
}

// Reads the table's schema and data, from its files or from memory, and charges the ledger for
// the kinds (4 x C), the claimed cells, the column array and row_class. Returns false, with
// nothing charged but what read_schema did not, when the schema cannot be opened.
bool load_table(SearchState& s, const TableSource& source, LoadedTable& table) {
  int32_t rows = 0;
  int32_t columns = 0;
  if (source.memory != nullptr) {
    const MemoryTable& memory = *source.memory;
    rows = memory.row_count;
    columns = static_cast<int32_t>(memory.columns.size());
    table.kinds.column_count = columns;
    for (const MemoryColumn& column : memory.columns) {
      // A class column's kind is its number of classes, at least 2 like any valid one.
      table.kinds.kinds.push_back(column.kind == MemoryColumn::kNumbers ? kContinuous
                                  : column.kind == MemoryColumn::kTexts ? kDiscrete
                                                                        : 2);
      table.kinds.names.push_back(column.name);
    }
    ledger_charge(s.ledger, kIntBytes * columns);
    message(*s.messages, "#rows: %d\t#clmns: %d\n", rows, columns);
  } else {
    bool opened = false;
    columns = read_schema(source.stem + ".names", rows, table.kinds, opened, s.ledger, *s.messages);
    if (!opened) {
      s.unopened_input = true;
      s.column_count = columns;
      s.row_count = rows;
      return false;
    }
  }
  s.column_count = columns;
  s.row_count = rows;
  const int64_t R = rows;
  const int64_t C = columns;
  table.cell_block = LedgerBytes{kRecord16Bytes} * C * R;
  ledger_charge(s.ledger, table.cell_block);
  ledger_charge(s.ledger, kRecord16Bytes * C);  // the ColumnCells array
  ledger_charge(s.ledger, kIntBytes * R);       // row_class
  s.row_class.clear();
  if (source.memory != nullptr) {
    load_memory_columns(s, *source.memory, table);
    table.stored = rows;
  } else {
    bool opened = false;
    table.stored =
        read_data(source.stem + ".data", table.kinds, columns, rows, table.cells, s.row_class,
                  *s.messages, &opened, DataReadThreads{s.threads, s.tuning.read_piece_bytes_at_least});
    if (!opened)
      s.unopened_input = true;
  }
  return true;
}

// A row's item count, column count and last column side by side, since the cells visit the
// rows in value order, not row order: one fetch per cell. The item counts move to an array of
// their own (row_item_count) once every column is cut.
struct RowFigures {
  int32_t items = 0;
  int32_t columns = 0;
  int32_t last = -1;
};

// What cutting every column found: each row's figures (accounted 3 x 4 x R bytes), whether each
// column's windows overlap, each column's window count, and the item count.
struct ItemCounts {
  std::vector<RowFigures, BlockAllocator<RowFigures>> row_figures;
  std::vector<uint8_t> column_overlaps;
  std::vector<int64_t> column_windows;
  int64_t item_count = 0;
  bool in_row_order = false;
};

// Sorts and cuts every column into windows and counts, for each row, the items and columns
// whose windows hold it; sets item_count.
void cut_columns(SearchState& s, LoadedTable& table, ItemCounts& counts) {
  const int64_t R = s.row_count;
  std::vector<ColumnCells>& cells = table.cells;
  const size_t n_rows = static_cast<size_t>(table.stored);
  ledger_charge(s.ledger, kIntBytes * R);
  ledger_charge(s.ledger, kIntBytes * R);
  ledger_charge(s.ledger, kIntBytes * R);
  auto& row_figures = counts.row_figures;
  row_figures.resize(n_rows);
  int64_t item_count = 0;
  CellVector sort_spare;
  // In a long table the figures, the slots and the buffer outgrow the caches, and every cell
  // met in value order costs a miss. There, a column whose windows do not overlap (every
  // discrete one, and a continuous one cut without overlap) gives a row at most one item: its
  // windows mark their rows in a bit a row, which stays in a near cache, and one pass in row
  // order adds the marks to the figures. Overlapping windows, and every window of a shorter
  // table, go to the figures directly in value order.
  const bool in_row_order = n_rows >= s.tuning.row_order_rows_at_least;
  counts.in_row_order = in_row_order;
  std::vector<uint64_t, BlockAllocator<uint64_t>> in_window(in_row_order ? (n_rows + 63) / 64 : 0);
  std::vector<uint8_t>& column_overlaps = counts.column_overlaps;
  std::vector<int64_t>& column_windows = counts.column_windows;
  column_overlaps.assign(cells.size(), 0);
  column_windows.assign(cells.size(), 0);
  // Columns sort independently: with threads, each takes whole columns, with room of its own.
  const bool sorted_beforehand =
      s.threads > 1 && cells.size() > 1 && n_rows >= s.tuning.sort_rows_at_least;
  if (sorted_beforehand) {
    const double sort_started = stage_clock();
    run_tasks(s.threads, cells.size(), [&](size_t c) {
      prepare_column(cells[c], column_kind(table.kinds, static_cast<int64_t>(c)));
    });
    s.stage_seconds.sort += stage_clock() - sort_started;
  }
  for (size_t c = 0; c < cells.size(); ++c) {
    ColumnCells& column = cells[c];
    const int32_t kind = column_kind(table.kinds, static_cast<int64_t>(c));
    if (!sorted_beforehand) {
      const double sort_started = stage_clock();
      prepare_column(column, kind, sort_spare);
      s.stage_seconds.sort += stage_clock() - sort_started;
    }
    const double width = effective_width(s.delta, s.bicluster_type, column.range);
    const CellEntry* cell = column.cells.data();
    const int32_t c32 = static_cast<int32_t>(c);
    auto count_row = [&](RowFigures& row) {
      ++row.items;
      if (row.last != c32) {
        ++row.columns;
        row.last = c32;
      }
    };
    int32_t previous_end = 0;
    bool marked = false;
    const int64_t items_before = item_count;
    scan_windows(cell, column.count(), kind, width, s.max_overlap, s.min_row_size,
                 [&](int32_t start, int32_t end) {
                   ++item_count;
                   const bool overlaps = start < previous_end;
                   previous_end = end;
                   if (in_row_order && !overlaps) {
                     for (int32_t k = start; k < end; ++k) {
                       const auto row = static_cast<uint32_t>(cell[k].row);
                       in_window[row >> 6] |= uint64_t{1} << (row & 63);
                     }
                     marked = true;
                     return;
                   }
                   if (overlaps)
                     column_overlaps[c] = 1;
                   for (int32_t k = start; k < end; ++k) {
                     // As in the fill below: the rows come in value order, fetched ahead.
                     if (k + kPrefetchCells < end) {
                       const size_t ahead = static_cast<size_t>(cell[k + kPrefetchCells].row);
                       __builtin_prefetch(&row_figures[ahead], 1);
                     }
                     count_row(row_figures[static_cast<size_t>(cell[k].row)]);
                   }
                 });
    column_windows[c] = item_count - items_before;
    if (marked && column_overlaps[c] == 0) {
      // No row was counted in this column yet: a mark is one item and one column.
      for (size_t w = 0; w < in_window.size(); ++w) {
        const uint64_t word = in_window[w];
        in_window[w] = 0;
        RowFigures* figures = row_figures.data() + w * 64;
        const size_t in_word = std::min<size_t>(64, n_rows - w * 64);
        for (size_t b = 0; b < in_word; ++b) {
          const auto mark = static_cast<int32_t>((word >> b) & 1);
          figures[b].items += mark;
          figures[b].columns += mark;
        }
      }
    } else if (marked) {
      for (size_t w = 0; w < in_window.size(); ++w) {
        for (uint64_t word = in_window[w]; word != 0; word &= word - 1)
          count_row(row_figures[w * 64 + static_cast<size_t>(std::countr_zero(word))]);
        in_window[w] = 0;
      }
    }
  }
  CellVector().swap(sort_spare);
  decltype(in_window)().swap(in_window);
  s.item_count = static_cast<int32_t>(item_count);
  counts.item_count = item_count;
}

// Drops the rows that touch fewer than min_column_size columns: their item count becomes 0 in
// row_item_count. Sets max_transaction_length, taken over every row before the drop, releases
// two of the three figures of the rows and returns the items of the rows kept.
int64_t keep_rows(SearchState& s, ItemCounts& counts,
                  std::vector<int32_t, BlockAllocator<int32_t>>& row_item_count) {
  const int64_t R = s.row_count;
  const size_t n_rows = counts.row_figures.size();
  s.max_transaction_length = 0;
  int64_t total = 0;
  row_item_count.assign(n_rows, 0);
  for (size_t r = 0; r < n_rows; ++r) {
    const RowFigures& row = counts.row_figures[r];
    if (row.items > s.max_transaction_length)
      s.max_transaction_length = row.items;
    const bool kept = row.columns >= s.min_column_size;
    row_item_count[r] = kept ? row.items : 0;
    total += kept ? row.items : 0;
  }
  ledger_discharge(s.ledger, kIntBytes * R);
  ledger_discharge(s.ledger, kIntBytes * R);
  decltype(counts.row_figures)().swap(counts.row_figures);
  return total;
}

// Lays out every kept row's transaction and writes its items, numbering the items column by
// column and window by window; fills item2clmn and item_support (each accounted 4 x item_count)
// and releases the kinds' figure. Returns buffer_length.
int64_t fill_transactions(SearchState& s, const LoadedTable& table, const ItemCounts& counts,
                          std::vector<int32_t, BlockAllocator<int32_t>>& row_item_count,
                          int64_t total, Transactions& transactions) {
  const int64_t R = s.row_count;
  const int64_t C = s.column_count;
  const std::vector<ColumnCells>& cells = table.cells;
  const size_t n_rows = static_cast<size_t>(table.stored);
  const bool in_row_order = counts.in_row_order;
  const std::vector<uint8_t>& column_overlaps = counts.column_overlaps;
  const std::vector<int64_t>& column_windows = counts.column_windows;
  const int64_t item_count = counts.item_count;
  const int64_t buffer_length = R + total;
  ledger_charge(s.ledger, kIntBytes * R);
  transactions.offsets.assign(n_rows, 0);
  ledger_charge(s.ledger, kIntBytes * buffer_length);
  transactions.buffer.assign(n_rows + static_cast<size_t>(total), 0);
  transactions.buffer_length = buffer_length;
  // Each row's next free slot in the buffer, -1 for a row that takes no item: one figure a row for
  // the fill to read and bump.
  std::vector<int64_t, BlockAllocator<int64_t>> next_slot(n_rows);
  int64_t offset = 0;
  for (size_t r = 0; r < n_rows; ++r) {
    transactions.offsets[r] = offset;
    const int32_t n = row_item_count[r];
    transactions.buffer[static_cast<size_t>(offset)] = n;
    next_slot[r] = n > 0 ? offset + 1 : -1;
    offset += n + 1;
  }
  // Still accounted until the end, though no longer held.
  std::remove_reference_t<decltype(row_item_count)>().swap(row_item_count);
  // In row order, up to kGroupColumns consecutive columns whose windows do not overlap note each
  // row's window in a mark of their own, the row's marks side by side, and one pass over the rows
  // then writes the items of the whole group: the slots and the buffer are streamed once a group
  // instead of once a column. A mark is the window's number within its column, or kNoWindow; a
  // row without a slot holds kRowWithoutSlot in every mark throughout, which no window overwrites.
  constexpr size_t kGroupColumns = 4;
  constexpr uint16_t kNoWindow = 0xFFFF;
  constexpr uint16_t kRowWithoutSlot = 0xFFFE;
  std::vector<uint16_t, BlockAllocator<uint16_t>> marks(in_row_order ? n_rows * kGroupColumns : 0);
  if (in_row_order) {
    for (size_t r = 0; r < n_rows; ++r) {
      const uint16_t mark = next_slot[r] >= 0 ? kNoWindow : kRowWithoutSlot;
      for (size_t g = 0; g < kGroupColumns; ++g) marks[r * kGroupColumns + g] = mark;
    }
  }
  // Rows beyond the stored ones hold the empty transaction and take one element each.
  offset += R - static_cast<int64_t>(n_rows);
  if (offset != buffer_length)
    message(*s.messages, "Error: inconsistent buffer size\n");

  ledger_charge(s.ledger, kIntBytes * item_count);
  s.item2clmn.assign(static_cast<size_t>(item_count), 0);
  ledger_charge(s.ledger, kIntBytes * item_count);
  s.item_support.assign(static_cast<size_t>(item_count), 0);
  if (s.keep_item_windows) {
    s.item_low.assign(static_cast<size_t>(item_count), 0);
    s.item_high.assign(static_cast<size_t>(item_count), 0);
  }

  int64_t numbered = 0;
  int64_t* slots = next_slot.data();
  int32_t* buffer = transactions.buffer.data();
  int32_t group_first_item[kGroupColumns];
  size_t group_size = 0;
  auto write_group = [&] {
    for (size_t r = 0; r < n_rows; ++r) {
      int64_t slot = slots[r];
      if (slot < 0)
        continue;
      uint16_t* mark = marks.data() + r * kGroupColumns;
      for (size_t g = 0; g < group_size; ++g) {
        if (mark[g] != kNoWindow) {
          buffer[slot++] = group_first_item[g] + mark[g];
          mark[g] = kNoWindow;
        }
      }
      slots[r] = slot;
    }
    group_size = 0;
  };
  for (size_t c = 0; c < cells.size(); ++c) {
    const ColumnCells& column = cells[c];
    const int32_t kind = column_kind(table.kinds, static_cast<int64_t>(c));
    const double width = effective_width(s.delta, s.bicluster_type, column.range);
    const CellEntry* cell = column.cells.data();
    // Each row takes at most one item of a column without overlapping windows: in row order its
    // windows only note it, and one pass in row order writes the items, so that the slots and
    // the buffer are met in order too. Items of the group so far go to the buffer before those
    // of a column written in value order.
    const bool by_rows =
        in_row_order && column_overlaps[c] == 0 && column_windows[c] < kRowWithoutSlot;
    if (group_size > 0 && (!by_rows || group_size == kGroupColumns))
      write_group();
    const int64_t first_item = numbered;
    const size_t in_group = group_size;
    auto mark_of = [&](int32_t row) { return static_cast<size_t>(row) * kGroupColumns + in_group; };
    // As the fill's slots, the marks are met in value order: each is fetched ahead.
    auto note_window = [&](int32_t start, int32_t end, int32_t k) {
      int32_t support = 0;
      const auto window = static_cast<uint16_t>(k - first_item);
      for (int32_t e = start; e < end; ++e) {
        if (e + kPrefetchCells < end)
          __builtin_prefetch(&marks[mark_of(cell[e + kPrefetchCells].row)], 1);
        uint16_t& mark = marks[mark_of(cell[e].row)];
        if (mark != kRowWithoutSlot) {
          mark = window;
          ++support;
        }
      }
      return support;
    };
    // The cells visit the rows in value order, so every write lands far from the last: the
    // row's slot figure is fetched kPrefetchCells cells early and the slot itself half as early,
    // which overlaps the misses.
    auto fill_window = [&](int32_t start, int32_t end, int32_t k) {
      int32_t support = 0;
      constexpr int32_t kAhead = kPrefetchCells;
      for (int32_t e = start; e < end; ++e) {
        if (e + kAhead < end)
          __builtin_prefetch(slots + cell[e + kAhead].row, 1);
        if (e + kAhead / 2 < end) {
          const int64_t near = slots[cell[e + kAhead / 2].row];
          if (near >= 0)
            __builtin_prefetch(buffer + near, 1);
        }
        int64_t& slot = slots[cell[e].row];
        if (slot >= 0) {
          buffer[slot++] = k;
          ++support;
        }
      }
      return support;
    };
    scan_windows(cell, column.count(), kind, width, s.max_overlap, s.min_row_size,
                 [&](int32_t start, int32_t end) {
                   const int64_t k = numbered++;
                   if (k >= item_count)
                     return;
                   s.item2clmn[static_cast<size_t>(k)] = static_cast<int32_t>(c);
                   if (s.keep_item_windows) {
                     s.item_low[static_cast<size_t>(k)] = cell[start].value;
                     s.item_high[static_cast<size_t>(k)] = cell[end - 1].value;
                   }
                   const auto k32 = static_cast<int32_t>(k);
                   s.item_support[static_cast<size_t>(k)] =
                       by_rows ? note_window(start, end, k32) : fill_window(start, end, k32);
                 });
    if (by_rows && numbered > first_item) {
      group_first_item[group_size++] = static_cast<int32_t>(first_item);
    }
  }
  if (group_size > 0)
    write_group();
  ledger_discharge(s.ledger, kIntBytes * C);  // the column kinds
  if (numbered != item_count)
    message(*s.messages, "Error: inconsistent number of items\n");
  for (size_t r = 0; r < n_rows; ++r) {
    const int64_t at = transactions.offsets[r];
    const int32_t n = transactions.buffer[static_cast<size_t>(at)];
    if (next_slot[r] >= 0 && next_slot[r] != at + n + 1) {
      message(*s.messages, "Error: inconsistent transaction length\n");
    }
  }
  return buffer_length;
}

}  // namespace

bool memory_table_is_whole(const MemoryTable& table) {
  if (table.row_count < 0)
    return false;
  const auto rows = static_cast<size_t>(table.row_count);
  for (const MemoryColumn& column : table.columns) {
    const size_t held =
        column.kind == MemoryColumn::kNumbers ? column.numbers.size() : column.texts.size();
    if (held != rows || (!column.missing.empty() && column.missing.size() != rows))
      return false;
  }
  return true;
}

int64_t build_items(SearchState& s, const TableSource& source, Transactions& transactions) {
  const double started = stage_clock();
  s.stage_seconds = StageSeconds();
  LoadedTable table;
  if (!load_table(s, source, table))
    return 0;
  s.stored_rows = table.stored;
  s.stage_seconds.read = stage_clock() - started;
  s.stored_columns = static_cast<int32_t>(table.cells.size());
  const int64_t R = s.row_count;
  const int64_t C = s.column_count;

  ItemCounts counts;
  cut_columns(s, table, counts);
  std::vector<int32_t, BlockAllocator<int32_t>> row_item_count;
  const int64_t total = keep_rows(s, counts, row_item_count);
  if (total == 0) {
    ledger_discharge(s.ledger, kIntBytes * C);
    ledger_discharge(s.ledger, kIntBytes * R);
    ledger_discharge(s.ledger, table.cell_block);
    ledger_discharge(s.ledger, kRecord16Bytes * C);
    ledger_discharge(s.ledger, kIntBytes * R);
    s.row_class.clear();
    s.row_class.shrink_to_fit();
    s.stage_seconds.items = stage_clock() - started;
    return 0;
  }
  const int64_t buffer_length =
      fill_transactions(s, table, counts, row_item_count, total, transactions);
  ledger_discharge(s.ledger, kIntBytes * R);  // row_item_count
  ledger_discharge(s.ledger, table.cell_block);
  ledger_discharge(s.ledger, kRecord16Bytes * C);
  s.stage_seconds.items = stage_clock() - started;
  return buffer_length;
}
