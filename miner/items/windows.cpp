#include "miner/items/windows.h"

#include <algorithm>

int compare_cells(const CellEntry& a, const CellEntry& b) {
  if (a.value < b.value) return -1;
  if (a.value > b.value) return 1;
  return (a.row > b.row) - (a.row < b.row);
}

void prepare_column(ColumnCells& column, int32_t kind) {
  std::sort(column.cells.begin(), column.cells.end(), [](const CellEntry& a, const CellEntry& b) {
    return a.value < b.value || (a.value == b.value && a.row < b.row);
  });
  column.range = 0;
  if (kind == 0 && !column.cells.empty()) {
    column.range = column.cells.back().value - column.cells.front().value;
  }
}

double effective_width(float delta, int32_t bicluster_type, double range) {
  double d = static_cast<double>(delta);
  if (bicluster_type == 1) d *= range;
  const double width = d + d * 1e-7;
  return std::isnan(width) ? 0.0 : width;
}
