#include "python/redundancy.h"

#include <algorithm>
#include <cstddef>

namespace {

// One side of the biclusters (their rows, or their columns) with an index of the kept
// biclusters by member.
struct Side {
  const int64_t* offsets;
  const int32_t* members;
  std::vector<std::vector<int32_t>> kept_of;  // per member, positions in kept holding it
  std::vector<uint8_t> in_candidate;           // per member, 1 while it is the candidate's

  int64_t size(int64_t b) const { return offsets[b + 1] - offsets[b]; }
  const int32_t* begin(int64_t b) const { return members + offsets[b]; }
  const int32_t* end(int64_t b) const { return members + offsets[b + 1]; }
  // The index entries a walk from b's members would meet.
  size_t work(int64_t b) const {
    size_t entries = 0;
    for (const int32_t* m = begin(b); m != end(b); ++m)
      entries += kept_of[static_cast<size_t>(*m)].size();
    return entries;
  }
};

}  // namespace

std::vector<int64_t> keep_distinct(const BiclusterLists& lists, const int64_t* order,
                                   int64_t order_size, double max_shared, int64_t max_count) {
  std::vector<int64_t> kept;
  const auto full = [&] {
    return max_count >= 0 && static_cast<int64_t>(kept.size()) >= max_count;
  };
  if (max_shared >= 1.0) {
    for (int64_t at = 0; at < order_size && !full(); ++at)
      kept.push_back(order[at]);
    return kept;
  }
  Side rows{lists.row_offsets, lists.rows, {}, {}};
  Side columns{lists.column_offsets, lists.columns, {}, {}};
  rows.kept_of.resize(static_cast<size_t>(lists.n_rows));
  rows.in_candidate.assign(static_cast<size_t>(lists.n_rows), 0);
  columns.kept_of.resize(static_cast<size_t>(lists.n_columns));
  columns.in_candidate.assign(static_cast<size_t>(lists.n_columns), 0);
  std::vector<int64_t> shared;    // per kept bicluster, members in common on the walked side
  std::vector<int32_t> touched;   // kept biclusters met on the walked side, each listed once
  for (int64_t at = 0; at < order_size && !full(); ++at) {
    const int64_t b = order[at];
    // Compared in doubles: an area of two 32-bit counts is exact there up to 2^53 cells.
    const double limit = max_shared * static_cast<double>(rows.size(b)) *
                         static_cast<double>(columns.size(b));
    // Walk the side whose index holds fewer entries for b's members (tall biclusters of a
    // tall table meet many kept ones by row, few by column); the other side is counted only
    // for the kept biclusters that could still share more than the limit.
    const bool by_columns = columns.work(b) <= rows.work(b);
    Side& walked = by_columns ? columns : rows;
    Side& other = by_columns ? rows : columns;
    touched.clear();
    for (const int32_t* m = walked.begin(b); m != walked.end(b); ++m) {
      for (const int32_t k : walked.kept_of[static_cast<size_t>(*m)]) {
        if (shared[static_cast<size_t>(k)]++ == 0)
          touched.push_back(k);
      }
    }
    for (const int32_t* m = other.begin(b); m != other.end(b); ++m)
      other.in_candidate[static_cast<size_t>(*m)] = 1;
    bool redundant = false;
    for (const int32_t k : touched) {
      const size_t kept_at = static_cast<size_t>(k);
      const double walked_shared = static_cast<double>(shared[kept_at]);
      shared[kept_at] = 0;
      if (redundant)
        continue;
      const int64_t candidate = kept[kept_at];
      const double at_most = static_cast<double>(std::min(other.size(b), other.size(candidate)));
      if (walked_shared * at_most <= limit)
        continue;
      int64_t other_shared = 0;
      for (const int32_t* m = other.begin(candidate); m != other.end(candidate) && !redundant;
           ++m) {
        other_shared += other.in_candidate[static_cast<size_t>(*m)];
        redundant = walked_shared * static_cast<double>(other_shared) > limit;
      }
    }
    for (const int32_t* m = other.begin(b); m != other.end(b); ++m)
      other.in_candidate[static_cast<size_t>(*m)] = 0;
    if (redundant)
      continue;
    const int32_t position = static_cast<int32_t>(kept.size());
    kept.push_back(b);
    shared.push_back(0);
    for (Side* side : {&rows, &columns}) {
      for (const int32_t* m = side->begin(b); m != side->end(b); ++m)
        side->kept_of[static_cast<size_t>(*m)].push_back(position);
    }
  }
  return kept;
}
