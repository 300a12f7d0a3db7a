#pragma once
// Column windows: a column's cells sorted by value (then row) are cut into windows, runs of
// cells that lie within the column's effective width of the run's first value (continuous
// columns) or runs of equal codes (every other kind). A window with at least min_row_size cells
// becomes an item.

#include <cmath>
#include <cstdint>
#include <vector>

#include "miner/input/data.h"

// Value order, then row order; total because rows are unique within a column.
int compare_cells(const CellEntry& a, const CellEntry& b);

// Sorts the cells and stores the column's range (last minus first value for a continuous column
// with cells, 0 otherwise).
void prepare_column(ColumnCells& column, int32_t kind);
// The same with room for a long column's sort in spare, which grows to the column's length and
// can serve every column of a table in turn.
void prepare_column(ColumnCells& column, int32_t kind, CellVector& spare);

// delta as stored (single precision widened to double), times range for bicluster_type 1, plus
// 1e-7 of that. A result that is not a number (infinity times a zero range, or a zero delta times
// an infinite range) is taken as 0, which cuts the column into runs of equal values.
double effective_width(float delta, int32_t bicluster_type, double range);

// The first k in [from, to) at which holds(k) fails, to when it holds throughout, for a holds
// that is true on a leading part of the range and false after it: probes 1, 2, 4, ... cells on,
// then halves the last step, so a short stretch costs a few compares and a long one the
// logarithm of its length. Whatever holds does, the result lies in [from, to].
template <typename Holds>
int32_t first_failing(int32_t from, int32_t to, Holds&& holds) {
  if (from >= to || !holds(from))
    return from;
  int32_t good = from;  // holds(good)
  int32_t bad = to;     // holds(bad) fails, or bad is to
  for (int64_t step = 1;; step *= 2) {
    if (good + step >= to)
      break;
    const auto probe = static_cast<int32_t>(good + step);
    if (!holds(probe)) {
      bad = probe;
      break;
    }
    good = probe;
  }
  while (bad - good > 1) {
    const int32_t middle = good + (bad - good) / 2;
    if (holds(middle)) {
      good = middle;
    } else {
      bad = middle;
    }
  }
  return bad;
}

// Calls yield(start, end) for every window of the sorted cells that holds at least min_row_size
// cells, in order. Windows of a continuous column may overlap: each later window starts at a
// cell at most max_overlap x width below the first cell after the last yielded window.
//
// Every bound is found by first_failing: in sorted cells each test below is true up to some cell
// and false from it on (a difference of two values only grows as either moves apart, and one
// that is not a number, from equal infinities, only stands where the test is false anyway).
template <typename Yield>
void scan_windows(const CellEntry* cells, int32_t n, int32_t kind, double width, double max_overlap,
                  int32_t min_row_size, Yield&& yield) {
  if (n <= 0)
    return;
  int32_t i = 0;
  int32_t j = 0;
  if (kind != 0) {
    while (true) {
      i = j;  // the previous run ended where the next one begins
      const double first = cells[i].value;
      // The run's first cell is taken unconditionally: a value unequal to itself (NaN) must
      // still end its run of one rather than stall the scan.
      j = first_failing(j + 1, n, [&](int32_t k) { return cells[k].value == first; });
      if (j - i >= min_row_size)
        yield(i, j);
      if (j == n)
        return;
    }
  }
  const double overlap = max_overlap * width;
  int32_t last_end = -1;
  while (true) {
    const int32_t before = j;
    if (last_end >= 0) {
      const double limit = cells[last_end].value;
      i = first_failing(i, last_end, [&](int32_t k) { return limit - cells[k].value > overlap; });
    }
    const double high = cells[j].value;
    i = first_failing(i, j, [&](int32_t k) { return high - cells[k].value > width; });
    const double low = cells[i].value;
    j = first_failing(j, n, [&](int32_t k) { return cells[k].value - low <= width; });
    // Finite values always let the extension take a cell; the guard keeps the scan moving
    // whatever the values are.
    if (j == before)
      ++j;
    if (j - i >= min_row_size) {
      yield(i, j);
      last_end = j;
    }
    if (j == n)
      return;
  }
}
