/*
 * Checks the external sort by feeding one fixed set of records through it at budgets that do and
 * do not spill, and comparing what comes out with an index order computed separately. That order
 * comes from compare_for_filter, which the merge also uses, while a batch is sorted on inline
 * keys, so the two ways of comparing must agree. The comparator itself is then checked on small
 * hand-written pairs.
 */
#include "pruner/record_sort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pruner/test_files.h"

namespace {

struct Taken {
  std::vector<int32_t> record;
  uint64_t seq;
};

// Copies each record, because a merge reuses the cursor's array for the next one and the pointer
// is good only during the call.
class Collector : public RecordConsumer {
 public:
  explicit Collector(int k) : k_(k) {}
  bool take(const int32_t* record, uint64_t seq) override {
    taken.push_back({std::vector<int32_t>(record, record + record_length(record, k_)), seq});
    return true;
  }
  std::vector<Taken> taken;

 private:
  int k_;
};

// Records of one, two and four columns (the sort key holds the first three inline), equal keys
// and equal row counts, and a record larger than a chunk.
std::vector<std::vector<int32_t>> sample_records(int k) {
  std::vector<std::vector<int32_t>> records;
  uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245u + 12345u;
    int32_t columns = static_cast<int32_t>((x >> 16) % 5);
    if (columns == 3)
      columns = 4;
    std::vector<int32_t> record{columns};
    // The first columns are -1, 1, 3, so records with four differ only in the last, which is -1, 0
    // or 1. Falling from 3 makes its step wrap modulo 2^32 in a run.
    for (int32_t c = 0; c < columns; ++c)
      record.push_back(c == 3 ? static_cast<int32_t>((x >> 8) % 3) - 1 : c * 2 - 1);
    // The index makes otherwise equal records distinguishable, so a swap among ties shows in the
    // contents too.
    for (int f = 0; f < k; ++f) record.push_back(i);
    int32_t rows = static_cast<int32_t>((x >> 20) % 4);
    if (i == 1777)
      rows = 5000;
    record.push_back(rows);
    for (int32_t r = 0; r < rows; ++r) record.push_back(r * 3 - 2);
    records.push_back(record);
  }
  return records;
}

// The sorter's order, from every budget: by column set, more rows first, later records first;
// and each record arrives with its own file position and unchanged numbers.
TEST(RecordSorter, GivesTheFilterOrderFromAnyBudget) {
  const int k = 1;
  std::vector<std::vector<int32_t>> records = sample_records(k);
  std::vector<size_t> expected(records.size());
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  // std::sort is not stable, but the positions break every tie, so only one order is possible.
  std::sort(expected.begin(), expected.end(), [&records](size_t a, size_t b) {
    return compare_for_filter(records[a].data(), a, records[b].data(), b, k) < 0;
  });
  struct Case {
    size_t budget;
    bool spills;
  };
  // At 12 KiB one 4096-byte chunk fills the batch limit, so each record becomes its own run and
  // merges go two at a time over many passes; 96 KiB allows six at a time.
  const Case cases[] = {
      {size_t{12} << 10, true}, {size_t{96} << 10, true}, {size_t{1} << 30, false}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    {
      RecordSorter sorter(k, c.budget, dir_fd);
      for (const std::vector<int32_t>& record : records)
        ASSERT_EQ(sorter.add(record), SortStatus::kOk);
      // Read before finish, which may write a last run itself.
      EXPECT_EQ(sorter.run_count() > 0, c.spills);
      Collector collector(k);
      ASSERT_EQ(sorter.finish(collector), SortStatus::kOk);
      ASSERT_EQ(collector.taken.size(), records.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(collector.taken[i].seq, expected[i]) << "at " << i;
        ASSERT_EQ(collector.taken[i].record, records[expected[i]]) << "at " << i;
      }
    }
    ::close(dir_fd);
    // The runs were never named, or lost their names at once.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(CompareForFilter, OrdersByColumnSetThenMoreRowsThenLaterRecords) {
  struct Case {
    const char* name;
    std::vector<int32_t> a;
    uint64_t seq_a;
    std::vector<int32_t> b;
    uint64_t seq_b;
    int expected;
  };
  const Case cases[] = {
      {"fewer columns first", {1, 5, 0}, 0, {2, 1, 2, 0}, 1, -1},
      {"columns element by element, signed", {2, -3, 9, 0}, 0, {2, 0, 1, 0}, 1, -1},
      {"more rows first", {1, 4, 2, 1, 2}, 0, {1, 4, 1, 7}, 1, -1},
      {"later record first among ties", {1, 4, 1, 7}, 5, {1, 4, 1, 2}, 3, -1},
      {"same record", {0, 0}, 2, {0, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int forward = compare_for_filter(c.a.data(), c.seq_a, c.b.data(), c.seq_b, 0);
    // Swapping the arguments must flip the sign; only the sign is promised, so both results are
    // reduced to -1, 0 or 1.
    int backward = compare_for_filter(c.b.data(), c.seq_b, c.a.data(), c.seq_a, 0);
    EXPECT_EQ((forward > 0) - (forward < 0), c.expected);
    EXPECT_EQ((backward > 0) - (backward < 0), -c.expected);
  }
}

}  // namespace
