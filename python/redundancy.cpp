#include "python/redundancy.h"

#include <cstddef>

std::vector<int64_t> keep_distinct(const BiclusterLists& lists, const int64_t* order,
                                   int64_t order_size, double max_shared, int64_t max_count) {
  std::vector<int64_t> kept;
  const auto full = [&] { return max_count >= 0 && static_cast<int64_t>(kept.size()) >= max_count; };
  if (max_shared >= 1.0) {
    for (int64_t at = 0; at < order_size && !full(); ++at)
      kept.push_back(order[at]);
    return kept;
  }
  // kept_of_row[r]: positions in kept of the kept biclusters that hold row r.
  std::vector<std::vector<int32_t>> kept_of_row(static_cast<size_t>(lists.n_rows));
  std::vector<int64_t> shared_rows;  // per kept bicluster, rows in common with the candidate
  std::vector<int32_t> touched;      // kept biclusters with a row in common, each listed once
  std::vector<uint8_t> in_candidate(static_cast<size_t>(lists.n_columns), 0);
  for (int64_t at = 0; at < order_size && !full(); ++at) {
    const int64_t b = order[at];
    const int32_t* rows = lists.rows + lists.row_offsets[b];
    const int64_t row_count = lists.row_offsets[b + 1] - lists.row_offsets[b];
    const int32_t* columns = lists.columns + lists.column_offsets[b];
    const int64_t column_count = lists.column_offsets[b + 1] - lists.column_offsets[b];
    // Compared in doubles: an area of two 32-bit counts is exact there up to 2^53 cells.
    const double limit = max_shared * static_cast<double>(row_count) *
                         static_cast<double>(column_count);
    touched.clear();
    for (int64_t i = 0; i < row_count; ++i) {
      for (const int32_t k : kept_of_row[static_cast<size_t>(rows[i])]) {
        if (shared_rows[static_cast<size_t>(k)]++ == 0)
          touched.push_back(k);
      }
    }
    for (int64_t j = 0; j < column_count; ++j)
      in_candidate[static_cast<size_t>(columns[j])] = 1;
    bool redundant = false;
    for (const int32_t k : touched) {
      const size_t kept_at = static_cast<size_t>(k);
      if (!redundant) {
        const int64_t other = kept[kept_at];
        int64_t shared_columns = 0;
        for (int64_t j = lists.column_offsets[other]; j < lists.column_offsets[other + 1]; ++j)
          shared_columns += in_candidate[static_cast<size_t>(lists.columns[j])];
        redundant = static_cast<double>(shared_rows[kept_at]) *
                        static_cast<double>(shared_columns) >
                    limit;
      }
      shared_rows[kept_at] = 0;
    }
    for (int64_t j = 0; j < column_count; ++j)
      in_candidate[static_cast<size_t>(columns[j])] = 0;
    if (redundant)
      continue;
    const int32_t position = static_cast<int32_t>(kept.size());
    kept.push_back(b);
    shared_rows.push_back(0);
    for (int64_t i = 0; i < row_count; ++i)
      kept_of_row[static_cast<size_t>(rows[i])].push_back(position);
  }
  return kept;
}
