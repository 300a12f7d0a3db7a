#include "miner/items/windows.h"

#include <algorithm>
#include <cstring>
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

// Least significant digit first, each pass stable, so cells that arrive in row order leave in
// value order with equal values still in row order. The cells carry their keys in place of their
// values while they move. Passes whose digit is the same in every key are skipped, which leaves
// few passes for columns of small codes or narrow value ranges.
void radix_sort_cells(std::vector<CellEntry>& cells) {
  struct KeyedCell {
    uint64_t key;
    int32_t row;
  };
  static_assert(sizeof(KeyedCell) == sizeof(CellEntry));
  const size_t n = cells.size();
  std::vector<KeyedCell> keyed(n);
  std::vector<KeyedCell> spare(n);
  for (size_t k = 0; k < n; ++k) keyed[k] = {order_key(cells[k].value), cells[k].row};
  KeyedCell* from = keyed.data();
  KeyedCell* to = spare.data();
  // Eleven-bit digits: six passes at most, with counters that stay in the first-level cache.
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  std::vector<size_t> counts(kBuckets);
  for (int shift = 0; shift < 64; shift += kDigitBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t k = 0; k < n; ++k) ++counts[(from[k].key >> shift) & (kBuckets - 1)];
    if (counts[(from[0].key >> shift) & (kBuckets - 1)] == n)
      continue;
    size_t offset = 0;
    for (size_t& count : counts) {
      const size_t here = count;
      count = offset;
      offset += here;
    }
    for (size_t k = 0; k < n; ++k) to[counts[(from[k].key >> shift) & (kBuckets - 1)]++] = from[k];
    std::swap(from, to);
  }
  for (size_t k = 0; k < n; ++k) cells[k] = {from[k].row, key_value(from[k].key)};
}

bool rows_ascending(const std::vector<CellEntry>& cells) {
  for (size_t k = 1; k < cells.size(); ++k) {
    if (cells[k - 1].row >= cells[k].row)
      return false;
  }
  return true;
}

}  // namespace

void prepare_column(ColumnCells& column, int32_t kind) {
  if (column.cells.size() >= 256 && rows_ascending(column.cells)) {
    radix_sort_cells(column.cells);
  } else {
    std::sort(column.cells.begin(), column.cells.end(), [](const CellEntry& a, const CellEntry& b) {
      return a.value < b.value || (a.value == b.value && a.row < b.row);
    });
  }
  column.range = 0;
  if (kind == 0 && !column.cells.empty()) {
    column.range = column.cells.back().value - column.cells.front().value;
  }
}

double effective_width(float delta, int32_t bicluster_type, double range) {
  double d = static_cast<double>(delta);
  if (bicluster_type == 1)
    d *= range;
  const double width = d + d * 1e-7;
  return std::isnan(width) ? 0.0 : width;
}
