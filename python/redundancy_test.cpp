#include "python/redundancy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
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
  EXPECT_EQ(keep_distinct(flat.lists, order.data(), 4, 0.7, -1), (std::vector<int64_t>{0, 1, 3}));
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
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>((i * 7) % order.size());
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
    EXPECT_EQ(
        keep_distinct(flat.lists, order.data(), static_cast<int64_t>(order.size()), max_shared, -1),
        expected);
    EXPECT_GT(expected.size(), 1u);
  }
}

// The choices of a walk that compares each candidate with every bicluster kept before it, in
// the library's arithmetic: the shared cells as a double against max_shared * rows * columns.
std::vector<int64_t> keep_distinct_all_pairs(const std::vector<Bicluster>& biclusters,
                                             const std::vector<int64_t>& order, double max_shared,
                                             int64_t max_count) {
  std::vector<int64_t> kept;
  for (const int64_t b : order) {
    if (max_count >= 0 && static_cast<int64_t>(kept.size()) >= max_count)
      break;
    const Bicluster& candidate = biclusters[static_cast<size_t>(b)];
    const double limit = max_shared * static_cast<double>(candidate.rows.size()) *
                         static_cast<double>(candidate.columns.size());
    bool redundant = false;
    std::set<int32_t> own_rows(candidate.rows.begin(), candidate.rows.end());
    std::set<int32_t> own_columns(candidate.columns.begin(), candidate.columns.end());
    for (const int64_t k : kept) {
      const Bicluster& other = biclusters[static_cast<size_t>(k)];
      int64_t rows = 0, columns = 0;
      for (int32_t r : other.rows) rows += static_cast<int64_t>(own_rows.count(r));
      for (int32_t c : other.columns) columns += static_cast<int64_t>(own_columns.count(c));
      redundant = redundant || static_cast<double>(rows) * static_cast<double>(columns) > limit;
    }
    if (!redundant)
      kept.push_back(b);
  }
  return kept;
}

// Members drawn from [0, n), each with the given chance, in a shuffled order.
std::vector<int32_t> draw_members(std::mt19937& random, int32_t n, double chance) {
  std::vector<int32_t> members;
  std::bernoulli_distribution take(chance);
  for (int32_t m = 0; m < n; ++m) {
    if (take(random))
      members.push_back(m);
  }
  std::shuffle(members.begin(), members.end(), random);
  return members;
}

// A copy of members with each dropped at the given chance and each other number of [0, n)
// added at the given chance: a near-copy, as a search reports many of.
std::vector<int32_t> vary_members(std::mt19937& random, const std::vector<int32_t>& members,
                                  int32_t n, double change) {
  std::vector<uint8_t> held(static_cast<size_t>(n), 0);
  for (const int32_t m : members) held[static_cast<size_t>(m)] = 1;
  std::bernoulli_distribution flip(change);
  std::vector<int32_t> varied;
  for (int32_t m = 0; m < n; ++m) {
    const bool keep = held[static_cast<size_t>(m)] ? !flip(random) : flip(random) && flip(random);
    if (keep)
      varied.push_back(m);
  }
  std::shuffle(varied.begin(), varied.end(), random);
  return varied;
}

struct Shape {
  const char* name;
  int32_t n_rows;
  int32_t n_columns;
  int count;          // biclusters
  double row_chance;  // of each row in a fresh bicluster
  double column_chance;
  double change;  // of each member when a bicluster is a near-copy of an earlier one
};

// The row and column indexes, the pair and triple lists, the column bits and the row bitmaps
// only narrow down which kept biclusters are compared in full: the choices are those of the
// all-pairs walk at every fraction, ties included, in tables where each of them takes part
// (wide biclusters beyond the pair lists, more than 128 columns where the column bits collide,
// rows spread too thinly for a bitmap, empty biclusters, an order that repeats one).
TEST(KeepDistinct, AgreesWithTheAllPairsWalkOnRandomBiclusters) {
  const Shape shapes[] = {
      {"small and dense", 12, 6, 200, 0.5, 0.5, 0.2},
      {"tall, few columns", 300, 5, 300, 0.4, 0.6, 0.1},
      {"near-copies of narrow ones", 90, 20, 400, 0.3, 0.15, 0.05},
      {"wide biclusters", 40, 60, 250, 0.4, 0.4, 0.1},
      {"more than 128 columns", 30, 200, 250, 0.3, 0.05, 0.1},
      {"rows over about 16 words", 1060, 6, 200, 0.05, 0.5, 0.1},
      {"rows spread over thousands", 5000, 8, 150, 0.01, 0.5, 0.2},
      {"tiny ones, many ties", 6, 4, 300, 0.4, 0.5, 0.5},
  };
  const double fractions[] = {0.0, 0.1, 1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75, 0.9, 0.99, 1.0};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937 random(20261226);
    std::vector<Bicluster> biclusters;
    std::bernoulli_distribution copy(0.6);
    for (int i = 0; i < shape.count; ++i) {
      if (!biclusters.empty() && copy(random)) {
        const Bicluster& base = biclusters[random() % biclusters.size()];
        biclusters.push_back({vary_members(random, base.rows, shape.n_rows, shape.change),
                              vary_members(random, base.columns, shape.n_columns, shape.change)});
      } else {
        biclusters.push_back({draw_members(random, shape.n_rows, shape.row_chance),
                              draw_members(random, shape.n_columns, shape.column_chance)});
      }
    }
    biclusters.push_back({{}, {0, 1}});
    biclusters.push_back({{0, 1}, {}});
    Flat flat(biclusters, shape.n_rows, shape.n_columns);
    // The largest area first, as the default order, and a shuffled order that meets one
    // bicluster twice.
    std::vector<int64_t> by_area(biclusters.size());
    for (size_t i = 0; i < by_area.size(); ++i) by_area[i] = static_cast<int64_t>(i);
    std::stable_sort(by_area.begin(), by_area.end(), [&](int64_t a, int64_t b) {
      const auto area = [&](int64_t i) {
        return biclusters[static_cast<size_t>(i)].rows.size() *
               biclusters[static_cast<size_t>(i)].columns.size();
      };
      return area(a) > area(b);
    });
    std::vector<int64_t> shuffled = by_area;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    shuffled.push_back(shuffled[shuffled.size() / 2]);
    for (const std::vector<int64_t>* order : {&by_area, &shuffled}) {
      for (const double max_shared : fractions) {
        // A limit on the count stops the walk early; once is enough to see it stop the same.
        std::vector<int64_t> max_counts = {-1};
        if (max_shared == 0.5)
          max_counts.push_back(25);
        for (const int64_t max_count : max_counts) {
          SCOPED_TRACE(std::to_string(max_shared) + (order == &by_area ? " by area" : " shuffled") +
                       " at most " + std::to_string(max_count));
          const std::vector<int64_t> expected =
              keep_distinct_all_pairs(biclusters, *order, max_shared, max_count);
          EXPECT_EQ(keep_distinct(flat.lists, order->data(), static_cast<int64_t>(order->size()),
                                  max_shared, max_count),
                    expected);
        }
      }
    }
  }
}

}  // namespace
