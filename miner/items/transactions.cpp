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
    table.stored = read_data(source.stem + ".data", table.kinds, columns, rows, table.cells,
                             s.row_class, *s.messages, &opened,
                             DataReadThreads{s.threads, s.tuning.read_piece_bytes_at_least});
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
  // Whether the columns are cut, and their items written, side by side.
  bool side_by_side = false;
};

// Cuts column c into its windows with the run's thresholds, as scan_windows does.
template <typename Yield>
void scan_column(const SearchState& s, const LoadedTable& table, size_t c, Yield&& yield) {
  const ColumnCells& column = table.cells[c];
  scan_windows(column.cells.data(), column.count(),
               column_kind(table.kinds, static_cast<int64_t>(c)),
               effective_width(s.delta, s.bicluster_type, column.range), s.max_overlap,
               s.min_row_size, yield);
}

// One more item for the row, and one more column if the column meets it first here.
void count_row(RowFigures& row, int32_t column) {
  ++row.items;
  if (row.last != column) {
    ++row.columns;
    row.last = column;
  }
}

void count_rows(const CellEntry* cell, int32_t start, int32_t end, int32_t column,
                RowFigures* row_figures) {
  for (int32_t k = start; k < end; ++k) {
    // As in the fill below: the rows come in value order, fetched ahead.
    if (k + kPrefetchCells < end)
      __builtin_prefetch(&row_figures[cell[k + kPrefetchCells].row], 1);
    count_row(row_figures[cell[k].row], column);
  }
}

// Adds a column's marks in words [from, to) to the figures of their rows, as one item and one
// column each: the column gave no row more than one item. Clears the marks.
void add_marks(uint64_t* in_window, size_t from, size_t to, size_t n_rows,
               RowFigures* row_figures) {
  for (size_t w = from; w < to; ++w) {
    const uint64_t word = in_window[w];
    in_window[w] = 0;
    RowFigures* figures = row_figures + w * 64;
    const size_t in_word = std::min<size_t>(64, n_rows - w * 64);
    for (size_t b = 0; b < in_word; ++b) {
      const auto mark = static_cast<int32_t>((word >> b) & 1);
      figures[b].items += mark;
      figures[b].columns += mark;
    }
  }
}

using RowMarks = std::vector<uint64_t, BlockAllocator<uint64_t>>;

void mark_rows(const CellEntry* cell, int32_t start, int32_t end, uint64_t* in_window) {
  for (int32_t k = start; k < end; ++k) {
    const auto row = static_cast<uint32_t>(cell[k].row);
    in_window[row >> 6] |= uint64_t{1} << (row & 63);
  }
}

// Cuts column c into windows, counts them in column_windows and notes whether any two overlap,
// and counts each window's rows in their figures. In row order the windows that overlap none
// before them mark their rows in in_window (all clear, and left so) instead, added to the figures
// in one pass in row order afterwards.
void cut_column(SearchState& s, const LoadedTable& table, size_t c, ItemCounts& counts,
                RowMarks& in_window) {
  const CellEntry* cell = table.cells[c].cells.data();
  const auto c32 = static_cast<int32_t>(c);
  RowFigures* row_figures = counts.row_figures.data();
  const size_t n_rows = counts.row_figures.size();
  int32_t previous_end = 0;
  bool marked = false;
  int64_t windows = 0;
  scan_column(s, table, c, [&](int32_t start, int32_t end) {
    ++windows;
    const bool overlaps = start < previous_end;
    previous_end = end;
    if (counts.in_row_order && !overlaps) {
      mark_rows(cell, start, end, in_window.data());
      marked = true;
      return;
    }
    if (overlaps)
      counts.column_overlaps[c] = 1;
    count_rows(cell, start, end, c32, row_figures);
  });
  counts.column_windows[c] = windows;
  if (marked && counts.column_overlaps[c] == 0) {
    // No row was counted in this column yet: a mark is one item and one column.
    add_marks(in_window.data(), 0, in_window.size(), n_rows, row_figures);
  } else if (marked) {
    for (size_t w = 0; w < in_window.size(); ++w) {
      for (uint64_t word = in_window[w]; word != 0; word &= word - 1)
        count_row(row_figures[w * 64 + static_cast<size_t>(std::countr_zero(word))], c32);
      in_window[w] = 0;
    }
  }
}

// With threads, in row order: the columns of a batch are cut side by side, each marking its rows
// in a bit array of its own, and stretches of rows then add the marks of the batch's columns
// to their figures side by side. A column whose windows overlap is cut again on its own, on the
// calling thread, as cut_column cuts it: its rows' figures come in value order.
void cut_columns_side_by_side(SearchState& s, const LoadedTable& table, ItemCounts& counts) {
  constexpr size_t kWordsAStretch = 1024;
  const size_t columns = table.cells.size();
  const size_t n_rows = counts.row_figures.size();
  const size_t words = (n_rows + 63) / 64;
  const size_t batch = std::min(columns, static_cast<size_t>(s.threads));
  std::vector<RowMarks> marks(batch, RowMarks(words, 0));
  for (size_t first = 0; first < columns; first += batch) {
    const size_t count = std::min(batch, columns - first);
    run_tasks(s.threads, count, [&](size_t j) {
      const size_t c = first + j;
      const CellEntry* cell = table.cells[c].cells.data();
      uint64_t* in_window = marks[j].data();
      int32_t previous_end = 0;
      int64_t windows = 0;
      bool overlaps = false;
      scan_column(s, table, c, [&](int32_t start, int32_t end) {
        ++windows;
        overlaps = overlaps || start < previous_end;
        previous_end = end;
        if (!overlaps)
          mark_rows(cell, start, end, in_window);
      });
      counts.column_windows[c] = windows;
      counts.column_overlaps[c] = overlaps ? 1 : 0;
    });
    run_tasks(s.threads, (words + kWordsAStretch - 1) / kWordsAStretch, [&](size_t k) {
      const size_t from = k * kWordsAStretch;
      const size_t to = std::min(words, from + kWordsAStretch);
      for (size_t j = 0; j < count; ++j) {
        if (counts.column_overlaps[first + j] == 0)
          add_marks(marks[j].data(), from, to, n_rows, counts.row_figures.data());
      }
    });
    for (size_t j = 0; j < count; ++j) {
      if (counts.column_overlaps[first + j] != 0) {
        std::fill(marks[j].begin(), marks[j].end(), 0);
        cut_column(s, table, first + j, counts, marks[j]);
      }
    }
  }
}

// Sorts and cuts every column into windows and counts, for each row, the items and columns
// whose windows hold it; sets item_count.
void cut_columns(SearchState& s, LoadedTable& table, ItemCounts& counts) {
  const int64_t R = s.row_count;
  std::vector<ColumnCells>& cells = table.cells;
  const size_t n_rows = static_cast<size_t>(table.stored);
  ledger_charge(s.ledger, kIntBytes * R);
  ledger_charge(s.ledger, kIntBytes * R);
  ledger_charge(s.ledger, kIntBytes * R);
  counts.row_figures.resize(n_rows);
  // In a long table the figures, the slots and the buffer outgrow the caches, and every cell
  // met in value order costs a miss. There, a column whose windows do not overlap (every
  // discrete one, and a continuous one cut without overlap) gives a row at most one item: its
  // windows mark their rows in a bit a row, which stays in a near cache, and one pass in row
  // order adds the marks to the figures. Overlapping windows, and every window of a shorter
  // table, go to the figures directly in value order.
  const bool in_row_order = n_rows >= s.tuning.row_order_rows_at_least;
  counts.in_row_order = in_row_order;
  counts.column_overlaps.assign(cells.size(), 0);
  counts.column_windows.assign(cells.size(), 0);
  // Columns sort independently: with threads, each takes whole columns, with room of its own.
  const double sort_started = stage_clock();
  if (s.threads > 1 && cells.size() > 1 && n_rows >= s.tuning.sort_rows_at_least) {
    run_tasks(s.threads, cells.size(), [&](size_t c) {
      prepare_column(cells[c], column_kind(table.kinds, static_cast<int64_t>(c)));
    });
  } else {
    CellVector sort_spare;
    for (size_t c = 0; c < cells.size(); ++c)
      prepare_column(cells[c], column_kind(table.kinds, static_cast<int64_t>(c)), sort_spare);
  }
  s.stage_seconds.sort += stage_clock() - sort_started;
  counts.side_by_side = in_row_order && s.threads > 1 && cells.size() > 1;
  if (counts.side_by_side) {
    cut_columns_side_by_side(s, table, counts);
  } else {
    RowMarks in_window(in_row_order ? (n_rows + 63) / 64 : 0);
    for (size_t c = 0; c < cells.size(); ++c) cut_column(s, table, c, counts, in_window);
  }
  int64_t item_count = 0;
  for (const int64_t windows : counts.column_windows) item_count += windows;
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

// In row order a mark is a window's number within its column, or kNoWindow; in the one-thread
// fill a row without a slot holds kRowWithoutSlot in every mark throughout, which no window
// overwrites.
constexpr uint16_t kNoWindow = 0xFFFF;
constexpr uint16_t kRowWithoutSlot = 0xFFFE;

// Whether the fill writes column c in row order: at most one item a row, numbered in a mark.
bool fills_by_rows(const ItemCounts& counts, size_t c) {
  return counts.in_row_order && counts.column_overlaps[c] == 0 &&
         counts.column_windows[c] < kRowWithoutSlot;
}

// Notes item k: its column and, when kept, its window's lowest and highest values.
void note_item(SearchState& s, int64_t k, size_t c, const CellEntry* cell, int32_t start,
               int32_t end) {
  const auto at = static_cast<size_t>(k);
  s.item2clmn[at] = static_cast<int32_t>(c);
  if (s.keep_item_windows) {
    s.item_low[at] = cell[start].value;
    s.item_high[at] = cell[end - 1].value;
  }
}

// Writes the items of column c, numbered from first_item on (below item_count), in value order:
// each of a window's rows takes the item at its next slot. Returns the number of windows.
int64_t fill_in_value_order(SearchState& s, const LoadedTable& table, size_t c, int64_t first_item,
                            int64_t item_count, int64_t* slots, int32_t* buffer) {
  const CellEntry* cell = table.cells[c].cells.data();
  int64_t numbered = first_item;
  // The cells visit the rows in value order, so every write lands far from the last: the row's
  // slot figure is fetched kPrefetchCells cells early and the slot itself half as early, which
  // overlaps the misses.
  scan_column(s, table, c, [&](int32_t start, int32_t end) {
    const int64_t k = numbered++;
    if (k >= item_count)
      return;
    note_item(s, k, c, cell, start, end);
    const auto k32 = static_cast<int32_t>(k);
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
        buffer[slot++] = k32;
        ++support;
      }
    }
    s.item_support[static_cast<size_t>(k)] = support;
  });
  return numbered - first_item;
}

// In row order, up to kGroupColumns consecutive columns whose windows do not overlap note each
// row's window in a mark of their own, the row's marks side by side, and one pass over the rows
// then writes the items of the whole group: the slots and the buffer are streamed once a group
// instead of once a column. Items of the group so far go to the buffer before those of a column
// written in value order. Returns the number of windows.
int64_t fill_columns(SearchState& s, const LoadedTable& table, const ItemCounts& counts,
                     int64_t* slots, int32_t* buffer) {
  constexpr size_t kGroupColumns = 4;
  const auto n_rows = static_cast<size_t>(table.stored);
  const int64_t item_count = counts.item_count;
  std::vector<uint16_t, BlockAllocator<uint16_t>> marks(counts.in_row_order ? n_rows * kGroupColumns
                                                                            : 0);
  if (counts.in_row_order) {
    for (size_t r = 0; r < n_rows; ++r) {
      const uint16_t mark = slots[r] >= 0 ? kNoWindow : kRowWithoutSlot;
      for (size_t g = 0; g < kGroupColumns; ++g) marks[r * kGroupColumns + g] = mark;
    }
  }
  int64_t numbered = 0;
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
  for (size_t c = 0; c < table.cells.size(); ++c) {
    const bool by_rows = fills_by_rows(counts, c);
    if (group_size > 0 && (!by_rows || group_size == kGroupColumns))
      write_group();
    if (!by_rows) {
      numbered += fill_in_value_order(s, table, c, numbered, item_count, slots, buffer);
      continue;
    }
    const CellEntry* cell = table.cells[c].cells.data();
    const int64_t first_item = numbered;
    uint16_t* group_marks = marks.data() + group_size;
    scan_column(s, table, c, [&](int32_t start, int32_t end) {
      const int64_t k = numbered++;
      if (k >= item_count)
        return;
      note_item(s, k, c, cell, start, end);
      int32_t support = 0;
      const auto window = static_cast<uint16_t>(k - first_item);
      // As the slots of the value-order fill, the marks are met in value order:
      // each is fetched ahead.
      for (int32_t e = start; e < end; ++e) {
        if (e + kPrefetchCells < end)
          __builtin_prefetch(
              &group_marks[static_cast<size_t>(cell[e + kPrefetchCells].row) * kGroupColumns], 1);
        uint16_t& mark = group_marks[static_cast<size_t>(cell[e].row) * kGroupColumns];
        if (mark != kRowWithoutSlot) {
          mark = window;
          ++support;
        }
      }
      s.item_support[static_cast<size_t>(k)] = support;
    });
    if (numbered > first_item)
      group_first_item[group_size++] = static_cast<int32_t>(first_item);
  }
  if (group_size > 0)
    write_group();
  return numbered;
}

// With threads, in row order: runs of columns written in row order, as many as there are threads,
// note their windows side by side, each in marks of its own (a row without a slot is told by a
// bit array of the rows), and stretches of rows then write the run's items side by side. A column
// written in value order is written on the calling thread, between the runs. Returns the number
// of windows.
int64_t fill_columns_side_by_side(SearchState& s, const LoadedTable& table,
                                  const ItemCounts& counts, int64_t* slots, int32_t* buffer) {
  constexpr size_t kRowsAStretch = size_t{1} << 16;
  const size_t columns = table.cells.size();
  const auto n_rows = static_cast<size_t>(table.stored);
  RowMarks with_slot((n_rows + 63) / 64, 0);
  for (size_t r = 0; r < n_rows; ++r) {
    if (slots[r] >= 0)
      with_slot[r >> 6] |= uint64_t{1} << (r & 63);
  }
  std::vector<int64_t> first_item(columns + 1, 0);
  for (size_t c = 0; c < columns; ++c) first_item[c + 1] = first_item[c] + counts.column_windows[c];
  std::vector<int64_t> scanned(columns, 0);
  const size_t batch = std::min(columns, static_cast<size_t>(s.threads));
  std::vector<std::vector<uint16_t, BlockAllocator<uint16_t>>> marks(batch);
  for (size_t c = 0; c < columns;) {
    if (!fills_by_rows(counts, c)) {
      scanned[c] =
          fill_in_value_order(s, table, c, first_item[c], counts.item_count, slots, buffer);
      ++c;
      continue;
    }
    size_t end = c + 1;
    while (end < columns && end - c < batch && fills_by_rows(counts, end)) ++end;
    const size_t run = end - c;
    run_tasks(s.threads, run, [&, c](size_t j) {
      const size_t column_at = c + j;
      const CellEntry* cell = table.cells[column_at].cells.data();
      std::vector<uint16_t, BlockAllocator<uint16_t>>& mark = marks[j];
      mark.assign(n_rows, kNoWindow);
      const int64_t windows = counts.column_windows[column_at];
      int64_t w = 0;
      scan_column(s, table, column_at, [&](int32_t start, int32_t end_cell) {
        const int64_t window = w++;
        if (window >= windows)
          return;
        const int64_t k = first_item[column_at] + window;
        note_item(s, k, column_at, cell, start, end_cell);
        int32_t support = 0;
        for (int32_t e = start; e < end_cell; ++e) {
          if (e + kPrefetchCells < end_cell)
            __builtin_prefetch(&mark[static_cast<size_t>(cell[e + kPrefetchCells].row)], 1);
          const auto row = static_cast<size_t>(cell[e].row);
          if ((with_slot[row >> 6] >> (row & 63)) & 1) {
            mark[row] = static_cast<uint16_t>(window);
            ++support;
          }
        }
        s.item_support[static_cast<size_t>(k)] = support;
      });
      scanned[column_at] = w;
    });
    run_tasks(s.threads, (n_rows + kRowsAStretch - 1) / kRowsAStretch, [&, c](size_t k) {
      const size_t to = std::min(n_rows, (k + 1) * kRowsAStretch);
      for (size_t r = k * kRowsAStretch; r < to; ++r) {
        int64_t slot = slots[r];
        if (slot < 0)
          continue;
        for (size_t j = 0; j < run; ++j) {
          const uint16_t mark = marks[j][r];
          if (mark != kNoWindow)
            buffer[slot++] = static_cast<int32_t>(first_item[c + j]) + mark;
        }
        slots[r] = slot;
      }
    });
    c = end;
  }
  int64_t numbered = 0;
  for (const int64_t windows : scanned) numbered += windows;
  return numbered;
}

// Lays out every kept row's transaction and writes its items, numbering the items column by
// column and window by window; fills item2clmn and item_support (each accounted 4 x item_count)
// and releases the kinds' figure. Returns buffer_length.
int64_t fill_transactions(SearchState& s, const LoadedTable& table, const ItemCounts& counts,
                          std::vector<int32_t, BlockAllocator<int32_t>>& row_item_count,
                          int64_t total, Transactions& transactions) {
  const int64_t R = s.row_count;
  const int64_t C = s.column_count;
  const size_t n_rows = static_cast<size_t>(table.stored);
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
  const int64_t numbered =
      counts.side_by_side
          ? fill_columns_side_by_side(s, table, counts, next_slot.data(),
                                      transactions.buffer.data())
          : fill_columns(s, table, counts, next_slot.data(), transactions.buffer.data());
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
