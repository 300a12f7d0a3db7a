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

// Stable: equal keys keep their order.
void insertion_sort_cells(CellEntry* cells, size_t n) {
  for (size_t k = 1; k < n; ++k) {
    const CellEntry moving = cells[k];
    size_t at = k;
    while (at > 0 && key_of(cells[at - 1]) > key_of(moving)) {
      cells[at] = cells[at - 1];
      --at;
    }
    cells[at] = moving;
  }
}

// Most significant digit first over the key bits that vary among the cells below bit limit, each
// distribution stable, so cells that arrive in row order leave in value order with equal values
// still in row order. Digits are sized to the group (at most eleven bits, counters in the
// first-level cache), so a couple of distributions leave groups small enough for an insertion
// sort. The n cells of data, holding their keys, end sorted in other when into_other is set, else
// in data, holding their values again; the two arrays trade places at each distribution, so no
// level copies its cells back. known_differing, when the caller has them, are the bits that
// differ among the n keys.
void radix_sort_cells(CellEntry* data, CellEntry* other, size_t n, int limit, bool into_other,
                      std::optional<uint64_t> known_differing = std::nullopt) {
  // Every cell ends in one of the two leaves below, in its final place, where it becomes a value
  // again while in cache.
  auto to_values = [](CellEntry* cells, size_t count) {
    for (size_t k = 0; k < count; ++k) cells[k].value = key_value(key_of(cells[k]));
  };
  if (n <= 16) {
    CellEntry* sorted = data;
    if (into_other) {
      std::memcpy(other, data, n * sizeof *data);
      sorted = other;
    }
    insertion_sort_cells(sorted, n);
    to_values(sorted, n);
    return;
  }
  const uint64_t below = limit >= 64 ? ~uint64_t{0} : (uint64_t{1} << limit) - 1;
  uint64_t differing = known_differing.value_or(0);
  if (!known_differing) {
    const uint64_t first = key_of(data[0]);
    for (size_t k = 1; k < n; ++k) differing |= key_of(data[k]) ^ first;
  }
  differing &= below;
  if (differing == 0) {  // one value: already in row order
    if (into_other)
      std::memcpy(other, data, n * sizeof *data);
    to_values(into_other ? other : data, n);
    return;
  }
  const int high = 63 - std::countl_zero(differing);
  const int wanted = static_cast<int>(std::bit_width(n)) - 2;  // about four cells a bucket
  const int bits = std::min({11, high + 1, std::max(wanted, 4)});
  const int shift = high + 1 - bits;
  const uint32_t buckets = uint32_t{1} << bits;
  const uint64_t mask = buckets - 1;
  // Cell counts fit 32 bits: a column holds at most one cell per row.
  uint32_t ends[uint32_t{1} << 11];
  std::fill(ends, ends + buckets, 0u);
  for (size_t k = 0; k < n; ++k) ++ends[(key_of(data[k]) >> shift) & mask];
  uint32_t offset = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    const uint32_t size = ends[b];
    ends[b] = offset;
    offset += size;
  }
  // Each bucket's counter runs from its start to its end, where the next bucket starts.
  for (size_t k = 0; k < n; ++k) other[ends[(key_of(data[k]) >> shift) & mask]++] = data[k];
  uint32_t start = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    const uint32_t size = ends[b] - start;
    if (size > 0)
      radix_sort_cells(other + start, data + start, size, shift, !into_other);
    start = ends[b];
  }
}

// Turns the values of cells that stand in ascending row order into their keys, in one pass that
// also finds the key bits that differ among them; false, with every value as it was (a zero as
// +0), when the rows are out of order.
bool rows_ascending_to_keys(CellVector& cells, uint64_t& differing) {
  // Both zeros share a key and compare equal; the column holds +0 for either.
  const uint64_t first = order_key(cells[0].value);
  std::memcpy(&cells[0].value, &first, sizeof first);
  differing = 0;
  for (size_t k = 1; k < cells.size(); ++k) {
    if (cells[k - 1].row >= cells[k].row) {
      for (size_t back = 0; back < k; ++back) cells[back].value = key_value(key_of(cells[back]));
      return false;
    }
    const uint64_t key = order_key(cells[k].value);
    std::memcpy(&cells[k].value, &key, sizeof key);
    differing |= key ^ first;
  }
  return true;
}

}  // namespace

void prepare_column(ColumnCells& column, int32_t kind, CellVector& spare) {
  CellVector& cells = column.cells;
  uint64_t differing = 0;
  if (cells.size() >= 256 && rows_ascending_to_keys(cells, differing)) {
    if (spare.size() < cells.size())
      spare.resize(cells.size());
    radix_sort_cells(cells.data(), spare.data(), cells.size(), 64, false, differing);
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
