#include "miner/items/windows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

int compare_cells(const CellEntry& a, const CellEntry& b) {
  if (a.value < b.value)
    return -1;
  if (a.value > b.value)
    return 1;
  return (a.row > b.row) - (a.row < b.row);
}

namespace {

// A key whose unsigned order is the value order of the double: negative values have every bit
// flipped, others only the sign bit. Both zeros get the key of +0, since they compare equal (the
// column then holds +0 for either; nothing tells them apart).
uint64_t order_key(double value) {
  if (value == 0)
    value = 0;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

double key_value(uint64_t key) {
  const uint64_t bits = (key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// While a column sorts, each cell holds the bits of its order key in place of its value, so that
// every pass reads the key directly; no arithmetic touches them until they are values again.
uint64_t key_of(const CellEntry& cell) {
  uint64_t key;
  std::memcpy(&key, &cell.value, sizeof key);
  return key;
}

// Sorts the n cells of from, holding their keys, into to by insertion, stable, and turns them
// into values again; from may be to.
void insertion_sort_cells(const CellEntry* from, CellEntry* to, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const CellEntry moving = from[k];
    size_t at = k;
    while (at > 0 && key_of(to[at - 1]) > key_of(moving)) {
      to[at] = to[at - 1];
      --at;
    }
    to[at] = moving;
  }
  for (size_t k = 0; k < n; ++k) to[k].value = key_value(key_of(to[k]));
}

// Turns the cell counts of the buckets into the place where each bucket starts.
void counts_to_starts(uint32_t* ends, uint32_t buckets) {
  uint32_t offset = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    const uint32_t size = ends[b];
    ends[b] = offset;
    offset += size;
  }
}

// The smallest and the largest key of a group of cells.
struct KeyRange {
  uint64_t low;
  uint64_t high;
};

// The largest group that an insertion sort takes whole.
constexpr size_t kInsertionCells = 16;

void radix_sort_cells(CellEntry* data, CellEntry* other, size_t n, bool into_other,
                      std::optional<KeyRange> known_range = std::nullopt);

// Finishes a distribution of data into other whose buckets end at ends, each bucket's keys below
// the next bucket's: into other when into_other is set, else back into data. A large bucket is
// distributed again; each run of small ones takes one insertion sort, which moves no cell past a
// bucket's end, so it costs a compare a cell beyond the buckets' own disorder.
void sort_buckets(CellEntry* data, CellEntry* other, const uint32_t* ends, uint32_t buckets,
                  bool into_other) {
  CellEntry* final_cells = into_other ? other : data;
  uint32_t start = 0;
  uint32_t run = 0;  // where the current run of small buckets starts
  for (uint32_t b = 0; b < buckets; ++b) {
    const uint32_t size = ends[b] - start;
    if (size > kInsertionCells) {
      insertion_sort_cells(other + run, final_cells + run, start - run);
      radix_sort_cells(other + start, data + start, size, !into_other);
      run = ends[b];
    }
    start = ends[b];
  }
  insertion_sort_cells(other + run, final_cells + run, start - run);
}

// Most significant digit first over each key's distance from the group's smallest key, each
// distribution stable, so cells in row order leave in value order with equal values still in row
// order. Digits are sized to the group (at most eleven bits, counters in the first-level cache),
// so a couple of distributions leave groups small enough for an insertion sort. The n cells of
// data, holding their keys, end sorted in other when into_other is set, else in data, holding
// their values again; the two arrays trade places at each distribution, so no level copies its
// cells back. known_range, when the caller has it, is the range of the n keys.
void radix_sort_cells(CellEntry* data, CellEntry* other, size_t n, bool into_other,
                      std::optional<KeyRange> known_range) {
  if (n <= kInsertionCells) {
    insertion_sort_cells(data, into_other ? other : data, n);
    return;
  }
  KeyRange range{key_of(data[0]), key_of(data[0])};
  if (known_range) {
    range = *known_range;
  } else {
    for (size_t k = 1; k < n; ++k) {
      const uint64_t key = key_of(data[k]);
      range.low = std::min(range.low, key);
      range.high = std::max(range.high, key);
    }
  }
  const uint64_t span = range.high - range.low;
  if (span == 0) {  // one value: already in row order
    CellEntry* final_cells = into_other ? other : data;
    for (size_t k = 0; k < n; ++k) {
      final_cells[k].row = data[k].row;
      final_cells[k].value = key_value(key_of(data[k]));
    }
    return;
  }
  const int high = 63 - std::countl_zero(span);
  const int wanted = static_cast<int>(std::bit_width(n)) - 2;  // about four cells a bucket
  const int bits = std::min({11, high + 1, std::max(wanted, 4)});
  const int shift = high + 1 - bits;
  const uint32_t buckets = uint32_t{1} << bits;
  const uint64_t low = range.low;
  // Cell counts fit 32 bits: a column holds at most one cell per row.
  uint32_t ends[uint32_t{1} << 11];
  std::fill(ends, ends + buckets, 0u);
  for (size_t k = 0; k < n; ++k) ++ends[(key_of(data[k]) - low) >> shift];
  counts_to_starts(ends, buckets);
  // Each bucket's counter runs from its start to its end, where the next bucket starts.
  for (size_t k = 0; k < n; ++k) other[ends[(key_of(data[k]) - low) >> shift]++] = data[k];
  sort_buckets(data, other, ends, buckets, into_other);
}

// The most buckets of the first distribution of a long column, whose counters stand on the stack
// in the second-level cache.
constexpr int kMostFirstBits = 14;
constexpr uint32_t kMostFirstBuckets = uint32_t{1} << kMostFirstBits;

// The first distribution of a long column, by where each value falls between the smallest and
// the largest: the keys of a column's values share their sign and most of their exponent bits,
// and a digit of keys leaves a large group for each power of two the values span. A finite,
// positive width and scale keep the bucket of a value monotone in it (each step rounds
// monotonically) and within the buckets. The cells become keys as they are distributed into
// spare, and end sorted in cells; false, with nothing done, when the width cannot be scaled.
bool distribute_by_value(CellVector& cells, CellVector& spare, double low, double width) {
  const size_t n = cells.size();
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 2, 4, kMostFirstBits);
  const uint32_t buckets = uint32_t{1} << bits;
  const uint32_t last = buckets - 1;
  const double scale = static_cast<double>(buckets) / width;
  if (!(width > 0 && std::isfinite(width) && std::isfinite(scale)))
    return false;
  auto bucket = [&](double value) {
    return std::min(static_cast<uint32_t>((value - low) * scale), last);
  };
  // Counters in the second-level cache: a first distribution into more buckets leaves fewer
  // groups to distribute again.
  uint32_t ends[kMostFirstBuckets];
  std::fill(ends, ends + buckets, 0u);
  for (size_t k = 0; k < n; ++k) ++ends[bucket(cells[k].value)];
  counts_to_starts(ends, buckets);
  for (size_t k = 0; k < n; ++k) {
    CellEntry cell = cells[k];
    const uint32_t at = ends[bucket(cell.value)]++;
    const uint64_t key = order_key(cell.value);
    std::memcpy(&cell.value, &key, sizeof key);
    spare[at] = cell;
  }
  sort_buckets(cells.data(), spare.data(), ends, buckets, false);
  return true;
}

// The most codes that distribute_codes takes: as many counters as the first distribution of
// distribute_by_value has.
constexpr double kMostCodes = kMostFirstBuckets;

// The sort of a column whose values are all whole numbers from 0 to codes - 1, as a discrete
// column's codes are: one bucket a code, so that a single distribution leaves the cells sorted.
// The count checks that every value is such a number; false, with nothing done, when one is not.
bool distribute_codes(CellVector& cells, CellVector& spare, uint32_t codes) {
  const size_t n = cells.size();
  uint32_t ends[kMostFirstBuckets];
  std::fill(ends, ends + codes, 0u);
  bool whole = true;
  for (size_t k = 0; k < n; ++k) {
    const double value = cells[k].value;
    const auto code = static_cast<uint32_t>(value);  // the caller checked 0 <= value < codes
    whole &= static_cast<double>(code) == value;
    ++ends[code];
  }
  if (!whole)
    return false;
  counts_to_starts(ends, codes);
  // A code written back from the integer holds +0 for a -0.
  for (size_t k = 0; k < n; ++k) {
    const auto code = static_cast<uint32_t>(cells[k].value);
    spare[ends[code]++] = {cells[k].row, static_cast<double>(code)};
  }
  std::memcpy(cells.data(), spare.data(), n * sizeof *cells.data());
  return true;
}

// Whether the cells stand in ascending row order, with the smallest and the largest value.
bool rows_ascending(const CellVector& cells, double& low, double& high) {
  low = cells[0].value;
  high = low;
  for (size_t k = 1; k < cells.size(); ++k) {
    if (cells[k - 1].row >= cells[k].row)
      return false;
    low = std::min(low, cells[k].value);
    high = std::max(high, cells[k].value);
  }
  return true;
}

// Turns the values into their keys and returns the keys' range.
KeyRange values_to_keys(CellVector& cells) {
  KeyRange range{~uint64_t{0}, 0};
  for (CellEntry& cell : cells) {
    const uint64_t key = order_key(cell.value);
    std::memcpy(&cell.value, &key, sizeof key);
    range.low = std::min(range.low, key);
    range.high = std::max(range.high, key);
  }
  return range;
}

}  // namespace

void prepare_column(ColumnCells& column, int32_t kind, CellVector& spare) {
  CellVector& cells = column.cells;
  double low = 0;
  double high = 0;
  if (cells.size() >= 256 && rows_ascending(cells, low, high)) {
    if (spare.size() < cells.size())
      spare.resize(cells.size());
    // Both zeros compare equal and the column holds +0 for either, as the keys do.
    const bool codes = kind != 0 && low >= 0 && high < kMostCodes &&
                       distribute_codes(cells, spare, static_cast<uint32_t>(high) + 1);
    if (!codes && !distribute_by_value(cells, spare, low, high - low))
      radix_sort_cells(cells.data(), spare.data(), cells.size(), false, values_to_keys(cells));
  } else {
    std::sort(cells.begin(), cells.end(), [](const CellEntry& a, const CellEntry& b) {
      return a.value < b.value || (a.value == b.value && a.row < b.row);
    });
  }
  column.range = 0;
  if (kind == 0 && !cells.empty()) {
    column.range = cells.back().value - cells.front().value;
  }
}

void prepare_column(ColumnCells& column, int32_t kind) {
  CellVector spare;
  prepare_column(column, kind, spare);
}

double effective_width(float delta, int32_t bicluster_type, double range) {
  double d = static_cast<double>(delta);
  if (bicluster_type == 1)
    d *= range;
  const double width = d + d * 1e-7;
  return std::isnan(width) ? 0.0 : width;
}
