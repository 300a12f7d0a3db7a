#include "python/redundancy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct Bicluster {
  std::vector<int32_t> rows;
  std::vector<int32_t> columns;
};

// Flat lists over a set of biclusters, kept alive beside the views into them.
struct Flat {
  explicit Flat(const std::vector<Bicluster>& biclusters, int32_t n_rows, int32_t n_columns) {
    row_offsets.push_back(0);
    column_offsets.push_back(0);
    for (const Bicluster& b : biclusters) {
      rows.insert(rows.end(), b.rows.begin(), b.rows.end());
      columns.insert(columns.end(), b.columns.begin(), b.columns.end());
      row_offsets.push_back(static_cast<int64_t>(rows.size()));
      column_offsets.push_back(static_cast<int64_t>(columns.size()));
    }
    lists.row_offsets = row_offsets.data();
    lists.rows = rows.data();
    lists.column_offsets = column_offsets.data();
    lists.columns = columns.data();
    lists.count = static_cast<int64_t>(biclusters.size());
    lists.n_rows = n_rows;
    lists.n_columns = n_columns;
  }
  std::vector<int64_t> row_offsets, column_offsets;
  std::vector<int32_t> rows, columns;
  BiclusterLists lists;
};

// Three biclusters where the greedy order decides: B shares 4 of its 8 cells with A and 4 of
// its 8 with C, while A and C share nothing. Keeping B first drops both others at 0.4; keeping A
// first keeps A and C and drops B.
const std::vector<Bicluster> kChain = {
    {{0, 1, 2, 3}, {0, 1}},  // A: 8 cells
    {{2, 3, 4, 5}, {0, 1}},  // B: 8 cells, 4 shared with A, 4 with C
    {{4, 5, 6, 7}, {0, 1}},  // C: 8 cells
};

struct Case {
  const char* name;
  std::vector<int64_t> order;
  double max_shared;
  int64_t max_count;
  std::vector<int64_t> kept;
};

TEST(KeepDistinct, GreedyChoicesFollowTheOrder) {
  const Case cases[] = {
      {"A first keeps A and C", {0, 1, 2}, 0.4, -1, {0, 2}},
      {"B first keeps B alone", {1, 0, 2}, 0.4, -1, {1}},
      {"half shared is not more than half", {1, 0, 2}, 0.5, -1, {1, 0, 2}},
      {"nothing shared allowed", {0, 1, 2}, 0.0, -1, {0, 2}},
      {"a limit on the count", {0, 1, 2}, 0.4, 1, {0}},
      {"no redundancy, first two", {2, 1, 0}, 1.0, 2, {2, 1}},
      {"a count of zero keeps none", {0, 1, 2}, 0.0, 0, {}},
      {"an order over some", {2}, 0.0, -1, {2}},
  };
  Flat flat(kChain, 8, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_distinct(flat.lists, c.order.data(), static_cast<int64_t>(c.order.size()),
                            c.max_shared, c.max_count),
              c.kept);
  }
}

TEST(KeepDistinct, SharedCellsNeedCommonRowsAndCommonColumns) {
  // Same rows, other columns: no cell in common. Same columns and rows: every cell.
  const std::vector<Bicluster> biclusters = {
      {{0, 1, 2}, {0, 1}},
      {{0, 1, 2}, {2, 3}},
      {{0, 1, 2}, {1, 0}},
      {{1, 2}, {1, 2, 3}},  // shares rows 1,2 x column 1 with the first: 2 of 6 cells
  };
  Flat flat(biclusters, 3, 4);
  const std::vector<int64_t> order = {0, 1, 2, 3};
  // The last shares 2 cells with the first and 4 (rows 1, 2 x columns 2, 3) with the second.
  EXPECT_EQ(keep_distinct(flat.lists, order.data(), 4, 0.0, -1), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(keep_distinct(flat.lists, order.data(), 4, 0.7, -1),
            (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(keep_distinct(flat.lists, order.data(), 4, 0.6, -1), (std::vector<int64_t>{0, 1}));
}

// The choices of the row index agree with comparing every candidate to every kept bicluster.
TEST(KeepDistinct, AgreesWithComparingAllPairs) {
  std::mt19937 random(11);
  const int32_t n_rows = 40;
  const int32_t n_columns = 8;
  std::vector<Bicluster> biclusters(300);
  for (Bicluster& b : biclusters) {
    for (int32_t r = 0; r < n_rows; ++r) {
      if (random() % 3 == 0)
        b.rows.push_back(r);
    }
    for (int32_t c = 0; c < n_columns; ++c) {
      if (random() % 2 == 0)
        b.columns.push_back(c);
    }
  }
  Flat flat(biclusters, n_rows, n_columns);
  std::vector<int64_t> order(biclusters.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<int64_t>((i * 7) % order.size());
  for (const double max_shared : {0.0, 0.1, 0.25, 0.5, 0.9}) {
    SCOPED_TRACE(std::to_string(max_shared));
    std::vector<int64_t> expected;
    for (const int64_t b : order) {
      const Bicluster& candidate = biclusters[static_cast<size_t>(b)];
      const double area = static_cast<double>(candidate.rows.size() * candidate.columns.size());
      bool redundant = false;
      for (const int64_t k : expected) {
        const Bicluster& other = biclusters[static_cast<size_t>(k)];
        int64_t rows = 0, columns = 0;
        for (int32_t r : candidate.rows)
          rows += std::count(other.rows.begin(), other.rows.end(), r);
        for (int32_t c : candidate.columns)
          columns += std::count(other.columns.begin(), other.columns.end(), c);
        redundant = redundant || static_cast<double>(rows * columns) > max_shared * area;
      }
      if (!redundant)
        expected.push_back(b);
    }
    EXPECT_EQ(keep_distinct(flat.lists, order.data(), static_cast<int64_t>(order.size()),
                            max_shared, -1),
              expected);
    EXPECT_GT(expected.size(), 1u);
  }
}

}  // namespace
