#include "miner/items/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "miner/numbers.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

using CompareCells = CleanLedger;
using PrepareColumn = CleanLedger;
using EffectiveWidth = CleanLedger;
using ScanWindows = CleanLedger;

using Window = std::pair<int32_t, int32_t>;  // (start, end) over the sorted cells
using Rows = std::vector<int32_t>;

// A column whose value k belongs to row k.
ColumnCells column_of(const std::vector<double>& values) {
  ColumnCells column;
  for (size_t k = 0; k < values.size(); ++k) {
    column.cells.push_back({static_cast<int32_t>(k), values[k]});
  }
  return column;
}

std::vector<Window> windows_of(const ColumnCells& column, int32_t kind, double width,
                               double max_overlap, int32_t min_row_size) {
  std::vector<Window> windows;
  scan_windows(column.cells.data(), column.count(), kind, width, max_overlap, min_row_size,
               [&](int32_t start, int32_t end) { windows.emplace_back(start, end); });
  return windows;
}

// The rows of every window, in the sorted order of the cells.
std::vector<Rows> window_rows(const ColumnCells& column, const std::vector<Window>& windows) {
  std::vector<Rows> rows;
  for (const Window& w : windows) {
    Rows one;
    for (int32_t k = w.first; k < w.second; ++k) {
      one.push_back(column.cells[static_cast<size_t>(k)].row);
    }
    rows.push_back(one);
  }
  return rows;
}

// The plain cutting procedure written out literally, one cell at a time, with no shortcut. Its
// one addition is the miner's progress guard, which only infinite values ever need: a difference
// of two equal infinities is not a number and would otherwise stall the extension.
std::vector<Window> plain_windows(const std::vector<double>& v, int32_t kind, double width,
                                  double max_overlap, int32_t min_row_size) {
  std::vector<Window> windows;
  const size_t n = v.size();
  const size_t least = static_cast<size_t>(min_row_size);
  auto yield = [&](size_t i, size_t j) {
    windows.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(j));
  };
  if (n == 0)
    return windows;
  size_t i = 0;
  size_t j = 0;
  if (kind != 0) {
    while (true) {
      while (i < j && v[i] != v[j]) ++i;
      while (j < n && v[j] == v[i]) ++j;
      if (j - i >= least)
        yield(i, j);
      if (j == n)
        return windows;
    }
  }
  const double ov = max_overlap * width;
  bool yielded = false;
  size_t last_end = 0;
  while (true) {
    if (yielded) {
      while (i < last_end && v[last_end] - v[i] > ov) ++i;
    }
    const size_t before = j;
    while (i < j && v[j] - v[i] > width) ++i;
    while (j < n && v[j] - v[i] <= width) ++j;
    if (j == before)
      ++j;
    if (j - i >= least) {
      yield(i, j);
      yielded = true;
      last_end = j;
    }
    if (j == n)
      return windows;
  }
}

TEST_F(CompareCells, OrdersByValueThenRow) {
  struct Case {
    const char* name;
    CellEntry a;
    CellEntry b;
    int sign;
  };
  const Case cases[] = {
      {"smaller value first", {5, 1.0}, {0, 2.0}, -1},
      {"larger value last", {0, 2.0}, {5, 1.0}, 1},
      {"equal values: smaller row first", {1, 1.4}, {7, 1.4}, -1},
      {"equal values: larger row last", {7, 1.4}, {1, 1.4}, 1},
      {"negative values", {0, -3.0}, {1, -2.5}, -1},
      {"same cell", {3, 0.5}, {3, 0.5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = compare_cells(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

TEST_F(PrepareColumn, SortsCellsAndSetsTheRangeOfContinuousColumnsOnly) {
  ColumnCells continuous = column_of({2.0, -1.0, 2.0, 0.5});
  prepare_column(continuous, 0);
  EXPECT_EQ(window_rows(continuous, {{0, 4}}), (std::vector<Rows>{{1, 3, 0, 2}}));
  EXPECT_EQ(continuous.range, 3.0);

  ColumnCells discrete = column_of({2, 0, 1, 0});
  prepare_column(discrete, 1);
  EXPECT_EQ(window_rows(discrete, {{0, 4}}), (std::vector<Rows>{{1, 3, 2, 0}}));
  EXPECT_EQ(discrete.range, 0);

  ColumnCells empty;
  prepare_column(empty, 0);
  EXPECT_EQ(empty.range, 0);

  ColumnCells extremes = column_of({1e308, -1e308});
  prepare_column(extremes, 0);
  EXPECT_EQ(extremes.range, std::numeric_limits<double>::infinity());
}

// Long columns read in row order take the radix sort; its order must be the comparison order
// (value, then row), with -0 stored as +0, whatever the value spread.
// Cells out of row order, which the reader never leaves, sort by comparison all the same, with
// their values intact however far the check for the radix sort got.
TEST_F(PrepareColumn, LongColumnsOutOfRowOrderSortByComparisonWithTheirValues) {
  for (size_t swapped_at : {size_t{1}, size_t{500}, size_t{999}}) {
    SCOPED_TRACE(swapped_at);
    ColumnCells column;
    for (size_t r = 0; r < 1000; ++r) {
      const double value = static_cast<double>((r * 7919) % 1000) / 8 - 60;
      column.cells.push_back({static_cast<int32_t>(r), value});
    }
    std::swap(column.cells[swapped_at - 1].row, column.cells[swapped_at].row);
    CellVector expected = column.cells;
    std::sort(expected.begin(), expected.end(), [](const CellEntry& a, const CellEntry& b) {
      return a.value < b.value || (a.value == b.value && a.row < b.row);
    });
    prepare_column(column, 0);
    ASSERT_EQ(column.cells.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      ASSERT_EQ(column.cells[k].row, expected[k].row) << k;
      ASSERT_EQ(column.cells[k].value, expected[k].value) << k;
    }
    EXPECT_EQ(column.range, expected.back().value - expected.front().value);
  }
}

TEST_F(PrepareColumn, LongColumnsInRowOrderSortAsByComparison) {
  std::mt19937 random(2024);
  CellVector spare;  // shared by every column, as the item builder does
  struct Spread {
    const char* name;
    std::function<double()> draw;
  };
  std::uniform_real_distribution<double> uniform(-5.0, 5.0);
  const Spread spreads[] = {
      {"three decimals", [&] { return static_cast<double>(random() % 10000) / 1000; }},
      {"few codes", [&] { return static_cast<double>(random() % 3); }},
      {"signed reals", [&] { return uniform(random); }},
      {"both zeros and neighbours",
       [&] {
         const double values[] = {0.0, -0.0, 1e-300, -1e-300, 5e-324, -5e-324};
         return values[random() % 6];
       }},
      {"extremes",
       [&] {
         const double values[] = {1e308, -1e308, 1.7976931348623157e308, 0.0, 1.0, -1.0};
         return values[random() % 6];
       }},
      {"one value", [] { return 2.5; }},
      {"a tight cluster", [&] { return 1.0 + static_cast<double>(random() % 64) * 1e-15; }},
      {"two neighbouring doubles",
       [&] { return random() % 2 == 0 ? 1.0 : std::nextafter(1.0, 2.0); }},
      {"codes with both zeros",
       [&] {
         const double values[] = {0.0, -0.0, 1.0, 2.0, 16383.0};
         return values[random() % 5];
       }},
      {"codes beyond the counters", [&] { return static_cast<double>(random() % 2) * 16384; }},
      {"codes and a half",
       [&] { return random() % 500 == 0 ? 0.5 : static_cast<double>(random() % 7); }},
      {"the smallest subnormals", [&] { return static_cast<double>(random() % 3) * 5e-324; }},
      {"wide and narrow at once",
       [&] {
         const double values[] = {-1e300, 1e300, 1.0, std::nextafter(1.0, 2.0), 0.5};
         return values[random() % 5];
       }},
  };
  // A discrete column's values are codes, which its own sort takes when they are whole numbers of
  // a bounded range; whatever else it holds sorts as a continuous column's values do.
  for (int32_t kind : {0, 1}) {
    for (const Spread& spread : spreads) {
      for (size_t n : {size_t{256}, size_t{257}, size_t{1000}, size_t{4099}, size_t{70000}}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << " " << spread.name << " " << n);
        ColumnCells column;
        for (size_t r = 0; r < n; ++r)
          column.cells.push_back({static_cast<int32_t>(r), spread.draw()});
        CellVector expected = column.cells;
        std::sort(expected.begin(), expected.end(), [](const CellEntry& a, const CellEntry& b) {
          return a.value < b.value || (a.value == b.value && a.row < b.row);
        });
        for (CellEntry& cell : expected) {
          if (cell.value == 0)
            cell.value = 0;
        }
        prepare_column(column, kind, spare);
        ASSERT_EQ(column.cells.size(), n);
        for (size_t k = 0; k < n; ++k) {
          ASSERT_EQ(column.cells[k].row, expected[k].row) << k;
          ASSERT_EQ(column.cells[k].value, expected[k].value) << k;
          ASSERT_FALSE(std::signbit(column.cells[k].value) && column.cells[k].value == 0) << k;
        }
        EXPECT_EQ(column.range, kind == 0 ? expected.back().value - expected.front().value : 0);
      }
    }
  }
}

TEST_F(EffectiveWidth, WidensTheSinglePrecisionDelta) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const char* delta;  // as given on the command line
    int32_t bicluster_type;
    double range;
    double expected;
  };
  const Case cases[] = {
      {"delta 1", "1", 0, 0, 1.0000001},
      {"delta 0.5", "0.5", 0, 0, 0.50000005},
      {"delta 0.1 is first held in single precision", "0.1", 0, 0, 0.10000001149011627},
      {"delta 0.7 is held low and widened past 0.7", "0.7", 0, 0, 0.7000000580790698},
      {"coherent columns scale by the range", "0.1", 1, 5, 0.5000000574505813},
      {"constant columns ignore the range", "0.1", 0, 5, 0.10000001149011627},
      {"delta 0", "0", 0, 0, 0},
      {"coherent column of range 0", "0.5", 1, 0, 0},
      {"a delta beyond single precision is infinite", "1e39", 0, 0, infinity},
      {"infinite delta times range 0 is not a number, so 0", "1e39", 1, 0, 0},
      {"delta 0 times an infinite range is not a number, so 0", "0", 1, infinity, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double width =
        effective_width(to_float(parse_double(c.delta)), c.bicluster_type, c.range);
    EXPECT_EQ(width, c.expected);
  }
}

// The bound search must give what a walk one cell at a time gives: the first cell at which the
// test fails, wherever that is in a range of any length, and the range's end when it never does.
TEST(FirstFailing, FindsTheFirstFailingCellOfEveryRange) {
  for (int32_t from = 0; from < 3; ++from) {
    for (int32_t length = 0; length <= 70; ++length) {
      const int32_t to = from + length;
      for (int32_t boundary = from; boundary <= to; ++boundary) {
        SCOPED_TRACE(testing::Message()
                     << "from " << from << " to " << to << " boundary " << boundary);
        int32_t probes = 0;
        const int32_t found = first_failing(from, to, [&](int32_t k) {
          ++probes;
          EXPECT_GE(k, from);
          EXPECT_LT(k, to);
          return k < boundary;
        });
        EXPECT_EQ(found, boundary);
        EXPECT_LE(probes, 2 * std::bit_width(static_cast<uint32_t>(length)) + 1);
      }
    }
  }
}

TEST_F(ScanWindows, CutsTheEightValueColumnByOverlap) {
  ColumnCells column = column_of({1.0, 1.4, 2.0, 2.2, 2.9, 3.0, 5.0, 1.4});
  prepare_column(column, 0);
  const double width = effective_width(1.0f, 0, column.range);
  struct Case {
    const char* name;
    double max_overlap;
    std::vector<Rows> rows;
  };
  const Case cases[] = {
      {"no overlap", 0, {{0, 1, 7, 2}, {3, 4, 5}}},
      {"half overlap", 0.5, {{0, 1, 7, 2}, {2, 3, 4, 5}}},
      {"full overlap slides", 1, {{0, 1, 7, 2}, {1, 7, 2, 3}, {2, 3, 4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_rows(column, windows_of(column, 0, width, c.max_overlap, 2)), c.rows);
  }
}

TEST_F(ScanWindows, CutsADiscreteColumnIntoRunsOfEqualCodes) {
  ColumnCells column = column_of({0, 1, 0, 2, 1, 0});
  prepare_column(column, 1);
  EXPECT_EQ(window_rows(column, windows_of(column, 1, 0.5, 0.5, 2)),
            (std::vector<Rows>{{0, 2, 5}, {1, 4}}));
  // Kinds other than 0 use the same rule whatever the width.
  EXPECT_EQ(window_rows(column, windows_of(column, 3, 10, 1, 1)),
            (std::vector<Rows>{{0, 2, 5}, {1, 4}, {3}}));
}

TEST_F(ScanWindows, ValuesExactlyDeltaApartShareAWindow) {
  ColumnCells column = column_of({0.7, 0.0});
  prepare_column(column, 0);
  const double width = effective_width(to_float(0.7), 0, column.range);
  EXPECT_EQ(window_rows(column, windows_of(column, 0, width, 0, 2)), (std::vector<Rows>{{1, 0}}));
}

TEST_F(ScanWindows, SingleValueColumnIsOneWindowUnderEitherRule) {
  for (int32_t kind : {0, 1}) {
    SCOPED_TRACE(kind);
    ColumnCells column = column_of({4, 4, 4});
    prepare_column(column, kind);
    EXPECT_EQ(windows_of(column, kind, 0, 0.5, 3), (std::vector<Window>{{0, 3}}));
    EXPECT_TRUE(windows_of(column, kind, 0, 0.5, 4).empty());
  }
  ColumnCells empty;
  EXPECT_TRUE(windows_of(empty, 0, 1, 1, 1).empty());
  EXPECT_TRUE(windows_of(empty, 1, 1, 1, 1).empty());
}

// A zero width, however it arises, cuts a continuous column exactly as the equal-value rule does.
TEST_F(ScanWindows, ZeroWidthCutsRunsOfEqualValues) {
  struct Case {
    const char* name;
    std::vector<double> values;
    const char* delta;
    int32_t bicluster_type;
  };
  const Case cases[] = {
      {"delta 0", {2, 1, 2, 3, 1, 2, 5, 5, 3.5}, "0", 0},
      {"negative zero delta", {2, 1, 2, 3, 1, 2, 5, 5, 3.5}, "-0", 0},
      {"coherent column of range 0", {4, 4, 4, 4}, "0.5", 1},
      {"infinite delta on a column of range 0", {4, 4, 4}, "1e39", 1},
      {"delta 0 on an infinite range", {1e308, -1e308, 0, 1e308, -1e308, 0, 0}, "0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnCells continuous = column_of(c.values);
    prepare_column(continuous, 0);
    const double width =
        effective_width(to_float(parse_double(c.delta)), c.bicluster_type, continuous.range);
    ColumnCells discrete = column_of(c.values);
    prepare_column(discrete, 1);
    for (double max_overlap : {0.0, 0.5, 1.0}) {
      for (int32_t min_row_size : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message()
                     << "max_overlap " << max_overlap << " min_row_size " << min_row_size);
        const std::vector<Window> expected = windows_of(discrete, 1, 0, 0, min_row_size);
        EXPECT_EQ(windows_of(continuous, 0, width, max_overlap, min_row_size), expected);
      }
    }
  }
}

// The third candidate below is too small; the overlap limit of the next one still refers to
// the end of the first window, so the window after it starts at 5.9 and not at 6.7.
TEST_F(ScanWindows, TooSmallCandidateKeepsTheLastYieldedEnd) {
  const std::vector<double> values = {0, 0.1, 0.2, 5.0, 5.9, 6.7, 6.8, 7.5, 9.0};
  ColumnCells column = column_of(values);
  prepare_column(column, 0);
  const double width = effective_width(1.0f, 0, column.range);
  const std::vector<Window> windows = windows_of(column, 0, width, 0.5, 3);
  EXPECT_EQ(windows, (std::vector<Window>{{0, 3}, {4, 7}}));
  EXPECT_EQ(windows, plain_windows(values, 0, width, 0.5, 3));
}

TEST_F(ScanWindows, MatchesThePlainProcedureOnRandomColumns) {
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> uniform(0.0, 3.0);
  for (int trial = 0; trial < 4000; ++trial) {
    const int32_t n = static_cast<int32_t>(random() % 40);
    std::vector<double> values;
    const bool on_grid = random() % 3 != 0;  // quarter steps: exact differences and many ties
    for (int32_t k = 0; k < n; ++k) {
      values.push_back(on_grid ? static_cast<double>(random() % 41) / 4 : uniform(random) * 4);
    }
    const double widths[] = {0, 0.25, 0.5, 1, 1.0000001, uniform(random)};
    const double width = widths[random() % 6];
    const double overlaps[] = {0, 0.5, 1, uniform(random) / 3};
    const double max_overlap = overlaps[random() % 4];
    const int32_t min_row_size = 1 + static_cast<int32_t>(random() % 5);
    const int32_t kind = random() % 4 == 0 ? 1 : 0;

    std::vector<int32_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    ColumnCells column;
    for (int32_t row : order) column.cells.push_back({row, values[static_cast<size_t>(row)]});
    prepare_column(column, kind);
    std::vector<double> sorted;
    for (const CellEntry& cell : column.cells) sorted.push_back(cell.value);
    ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));

    SCOPED_TRACE(testing::Message()
                 << "trial " << trial << " kind " << kind << " width " << width << " max_overlap "
                 << max_overlap << " min_row_size " << min_row_size);
    EXPECT_EQ(windows_of(column, kind, width, max_overlap, min_row_size),
              plain_windows(sorted, kind, width, max_overlap, min_row_size));
  }
}

// Infinite values (a number too large for a double reads as one) make differences that are
// infinite or not a number. The bounds are searched, not walked, so the windows must still be
// the ones the plain procedure finds one cell at a time.
TEST_F(ScanWindows, InfinitiesGiveTheWindowsOfTheCellByCellProcedure) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double pool[] = {-infinity, -1e308, -1, 0, 0.5, 1, 1e308, infinity};
  std::mt19937 random(99);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<double> values(random() % 30);
    for (double& value : values) value = pool[random() % 8];
    std::sort(values.begin(), values.end());
    const double widths[] = {0, 0.5, 1, 1.5e308, infinity};
    const double width = widths[random() % 5];
    const double max_overlap = static_cast<double>(random() % 3) / 2;
    const int32_t min_row_size = 1 + static_cast<int32_t>(random() % 3);
    const int32_t kind = random() % 4 == 0 ? 1 : 0;
    SCOPED_TRACE(testing::Message() << "trial " << trial << " kind " << kind << " width " << width
                                    << " max_overlap " << max_overlap);
    EXPECT_EQ(windows_of(column_of(values), kind, width, max_overlap, min_row_size),
              plain_windows(values, kind, width, max_overlap, min_row_size));
  }
}

// Values whose differences are not numbers (infinities, NaN) must not stall a scan: each pass
// through the steps takes at least one cell, so the ends strictly increase up to the last cell.
TEST_F(ScanWindows, EveryPassTakesACellWhateverTheValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> values;
    int32_t kind;
    double width;
  };
  const Case cases[] = {
      {"equal infinities under the width rule", {infinity, infinity, infinity}, 0, 1},
      {"NaN under the width rule", {nan, 1, nan, 2}, 0, 1},
      {"NaN width", {1, 2, 3}, 0, nan},
      {"NaN under the equal-value rule", {nan, nan, nan}, 1, 0},
      {"infinities under the equal-value rule", {-infinity, infinity, infinity}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnCells column = column_of(c.values);  // unsorted on purpose: NaN has no order
    std::vector<Window> windows = windows_of(column, c.kind, c.width, 1, 1);
    ASSERT_FALSE(windows.empty());
    int32_t previous_end = 0;
    for (const Window& w : windows) {
      EXPECT_LT(w.first, w.second);
      EXPECT_GT(w.second, previous_end);
      previous_end = w.second;
    }
    EXPECT_EQ(previous_end, column.count());
  }
}

}  // namespace
