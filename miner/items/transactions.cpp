#include "miner/items/transactions.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "miner/input/data.h"
#include "miner/input/schema.h"
#include "miner/items/windows.h"
#include "miner/state.h"

namespace {

// How far ahead of the cell at hand its row's figures are fetched.
constexpr int32_t kPrefetchCells = 16;

}  // namespace

int64_t build_items(const std::string& data_filename, Transactions& transactions) {
  SearchState& s = search_state;
  const double started = stage_clock();
  s.stage_seconds = StageSeconds();
  ColumnKinds kinds;
  int32_t rows = 0;
  bool opened = false;
  const int32_t columns = read_schema(data_filename + ".names", rows, kinds, opened);
  s.column_count = columns;
  s.row_count = rows;
  if (!opened)
    return 0;
  const int64_t R = rows;
  const int64_t C = columns;

  const LedgerBytes cell_block = LedgerBytes{kRecord16Bytes} * C * R;
  ledger_add(cell_block);
  ledger_add(kRecord16Bytes * C);  // the ColumnCells array
  ledger_add(kIntBytes * R);       // row_class
  std::vector<ColumnCells> cells;
  s.row_class.clear();
  const int32_t stored =
      read_data(data_filename + ".data", kinds, columns, rows, cells, s.row_class);
  s.stored_rows = stored;
  s.stage_seconds.read = stage_clock() - started;
  s.stored_columns = static_cast<int32_t>(cells.size());
  const size_t n_rows = static_cast<size_t>(stored);

  // A row's item count, column count and last column side by side, since the cells visit the
  // rows in value order, not row order: one fetch per cell. The item counts move to an array of
  // their own (row_item_count, accounted first) once every column is cut.
  struct RowFigures {
    int32_t items = 0;
    int32_t columns = 0;
    int32_t last = -1;
  };
  ledger_add(kIntBytes * R);
  ledger_add(kIntBytes * R);
  ledger_add(kIntBytes * R);
  std::vector<RowFigures, BlockAllocator<RowFigures>> row_figures(n_rows);

  int64_t item_count = 0;
  CellVector sort_spare;
  // In a long table the figures, the slots and the buffer outgrow the caches, and every cell
  // met in value order costs a miss. There, a column whose windows do not overlap (every
  // discrete one, and a continuous one cut without overlap) gives a row at most one item: its
  // windows mark their rows in a bit a row, which stays in a near cache, and one pass in row
  // order adds the marks to the figures. Overlapping windows, and every window of a shorter
  // table, go to the figures directly in value order.
  const bool in_row_order = n_rows >= s.row_order_rows_at_least;
  std::vector<uint64_t, BlockAllocator<uint64_t>> in_window(in_row_order ? (n_rows + 63) / 64 : 0);
  std::vector<uint8_t> column_overlaps(cells.size());
  std::vector<int64_t> column_windows(cells.size());
  for (size_t c = 0; c < cells.size(); ++c) {
    ColumnCells& column = cells[c];
    const int32_t kind = column_kind(kinds, static_cast<int64_t>(c));
    const double sort_started = stage_clock();
    prepare_column(column, kind, sort_spare);
    s.stage_seconds.sort += stage_clock() - sort_started;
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

  // The longest transaction is taken over every row, dropped rows included, before the drop.
  s.max_transaction_length = 0;
  int64_t total = 0;
  std::vector<int32_t, BlockAllocator<int32_t>> row_item_count(n_rows);
  for (size_t r = 0; r < n_rows; ++r) {
    const RowFigures& row = row_figures[r];
    if (row.items > s.max_transaction_length)
      s.max_transaction_length = row.items;
    const bool kept = row.columns >= s.min_column_size;
    row_item_count[r] = kept ? row.items : 0;
    total += kept ? row.items : 0;
  }
  ledger_release(kIntBytes * R);
  ledger_release(kIntBytes * R);
  decltype(row_figures)().swap(row_figures);

  if (total == 0) {
    ledger_release(kIntBytes * C);
    ledger_release(kIntBytes * R);
    ledger_release(cell_block);
    ledger_release(kRecord16Bytes * C);
    ledger_release(kIntBytes * R);
    s.row_class.clear();
    s.row_class.shrink_to_fit();
    s.stage_seconds.items = stage_clock() - started;
    return 0;
  }

  const int64_t buffer_length = R + total;
  ledger_add(kIntBytes * R);
  transactions.offsets.assign(n_rows, 0);
  ledger_add(kIntBytes * buffer_length);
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
  // Still accounted until the end, as before, though no longer held.
  decltype(row_item_count)().swap(row_item_count);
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
    std::printf("Error: inconsistent buffer size\n");

  ledger_add(kIntBytes * item_count);
  s.item2clmn.assign(static_cast<size_t>(item_count), 0);
  ledger_add(kIntBytes * item_count);
  s.item_support.assign(static_cast<size_t>(item_count), 0);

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
    const int32_t kind = column_kind(kinds, static_cast<int64_t>(c));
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
  ledger_release(kIntBytes * C);
  if (numbered != item_count)
    std::printf("Error: inconsistent number of items\n");
  for (size_t r = 0; r < n_rows; ++r) {
    const int64_t at = transactions.offsets[r];
    const int32_t n = transactions.buffer[static_cast<size_t>(at)];
    if (next_slot[r] >= 0 && next_slot[r] != at + n + 1) {
      std::printf("Error: inconsistent transaction length\n");
    }
  }
  ledger_release(kIntBytes * R);
  ledger_release(cell_block);
  ledger_release(kRecord16Bytes * C);
  s.stage_seconds.items = stage_clock() - started;
  return buffer_length;
}
