#include "pruner/filter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "pruner/test_files.h"

namespace {

BiclusterRecord make_record(std::vector<int32_t> columns, std::vector<int32_t> rows) {
  BiclusterRecord record;
  record.column_count = static_cast<int32_t>(columns.size());
  record.columns = std::move(columns);
  record.row_count = static_cast<int32_t>(rows.size());
  record.rows = std::move(rows);
  return record;
}

std::set<std::string> directory_entries(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

int sign_of(int value) { return (value > 0) - (value < 0); }

TEST(CompareRecords, OrdersByColumnCountThenColumnsThenRowCount) {
  struct Case {
    const char* name;
    BiclusterRecord a;
    BiclusterRecord b;
    int expected;  // sign of compare_records(a, b)
  };
  const Case cases[] = {
      {"fewer columns first", make_record({5}, {1, 2, 3}), make_record({1, 2}, {1}), -1},
      {"smaller first differing column", make_record({1, 3}, {1}), make_record({1, 5}, {1}), -1},
      {"columns compare as signed", make_record({-4, 2}, {1}), make_record({0, 2}, {1}), -1},
      {"later column decides", make_record({1, 9}, {1}), make_record({1, 2}, {1}), 1},
      {"fewer rows first", make_record({1, 2}, {7, 8}), make_record({1, 2}, {1, 2, 3}), -1},
      {"columns outrank rows", make_record({1, 3}, {1}), make_record({1, 2}, {1, 2}), 1},
      {"same columns and row count tie", make_record({1, 2}, {3, 4}), make_record({1, 2}, {5, 6}),
       0},
      {"two empty records tie", make_record({}, {}), make_record({}, {}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_of(compare_records(c.a, c.b)), c.expected);
    EXPECT_EQ(sign_of(compare_records(c.b, c.a)), -c.expected);
  }
}

TEST(RowsContained, AnswersWhetherEveryRowOfTheFirstIsInTheSecond) {
  struct Case {
    const char* name;
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    bool expected;
  };
  const Case cases[] = {
      {"proper subset", {3, 4}, {3, 4, 5}, true},
      {"equal", {3, 4}, {3, 4}, true},
      {"empty in anything", {}, {1}, true},
      {"empty in empty", {}, {}, true},
      {"gaps in the second", {2, 6}, {1, 2, 3, 6, 9}, true},
      {"one row missing", {1, 2}, {2, 3}, false},
      {"larger than the second", {3, 4, 5}, {3, 4}, false},
      {"row beyond the end", {9}, {1, 2}, false},
      {"row before the start", {0}, {1, 2}, false},
      {"nonempty in empty", {1}, {}, false},
      {"negative rows", {-5, -1}, {-5, -3, -1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_contained(c.a, c.b), c.expected);
  }
}

TEST(CountBiclusterRecords, CountsCompleteRecordsWhateverTheLayout) {
  struct Case {
    const char* name;
    int k;
    std::string content;
    int expected;
  };
  const Case cases[] = {
      {"empty file", 0, "", 0},
      {"white space only", 0, " \n\t\r\n\v\f", 0},
      {"one miner record", 0, "2 4 0 \n2 9 2 \n\n", 1},
      {"no line ends at all", 0, "1 0 1 5 1 0 2 5 6", 2},
      {"CR LF line ends", 0, "1 0 \r\n1 5 \r\n\r\n1 0 \r\n2 6 5 \r\n\r\n", 2},
      {"zero columns and zero rows", 0, "0 \n0 \n\n", 1},
      {"class fields", 2, "2 1 2 7 8 \n1 3 \n\n1 0 5 6 \n0 \n\n", 2},
      {"miner records despite a class file", 3, "2 1 2 \n1 3 \n\n1 0 \n0 \n\n", 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("b.txt"), c.content);
    EXPECT_EQ(count_bicluster_records(dir.file("b.txt").c_str(), c.k), c.expected);
  }
}

TEST(CountBiclusterRecords, MissingFileCountsNothing) {
  TempDir dir;
  EXPECT_EQ(count_bicluster_records(dir.file("absent").c_str(), 0), 0);
}

TEST(LoadBiclusterRecords, FillsRecordsInFileOrderWithSortedColumnsAndRows) {
  TempDir dir;
  write_file(dir.file("b.txt"), "3 7 0 4 -1 9 \n3 8 2 5 \n\n1 3 6 6 \n0 \n\n");
  std::vector<BiclusterRecord> records;
  ASSERT_EQ(load_bicluster_records(dir.file("b.txt").c_str(), 2, records), 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].column_count, 3);
  EXPECT_EQ(records[0].columns, (std::vector<int32_t>{0, 4, 7}));
  EXPECT_EQ(records[0].class_fields, (std::vector<int32_t>{-1, 9}));
  EXPECT_EQ(records[0].row_count, 3);
  EXPECT_EQ(records[0].rows, (std::vector<int32_t>{2, 5, 8}));
  EXPECT_EQ(records[1].columns, (std::vector<int32_t>{3}));
  EXPECT_EQ(records[1].class_fields, (std::vector<int32_t>{6, 6}));
  EXPECT_EQ(records[1].row_count, 0);
  EXPECT_TRUE(records[1].rows.empty());
}

// The miner writes no class fields; reading its records with the class file's count would
// take row counts for class fields and shift every number after them.
TEST(LoadBiclusterRecords, MinerRecordsAreReadWithoutClassFieldsDespiteAClassFile) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"plain", "2 4 0 \n3 9 2 1 \n\n"},
      {"blank lines before the first number", "\n \t\r\n2 4 0 \n3 9 2 1 \n\n"},
      {"tabs and runs of blanks on the first line", "2\t 4  0 \t\n3 9 2 1 \n\n"},
      {"CR LF line ends", "2 4 0 \r\n3 9 2 1 \r\n\r\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("b.txt"), c.content);
    std::vector<BiclusterRecord> records;
    ASSERT_EQ(load_bicluster_records(dir.file("b.txt").c_str(), 2, records), 1);
    EXPECT_EQ(records[0].columns, (std::vector<int32_t>{0, 4}));
    EXPECT_TRUE(records[0].class_fields.empty());
    EXPECT_EQ(records[0].rows, (std::vector<int32_t>{1, 2, 9}));
  }
}

TEST(LoadBiclusterRecords, MissingFileLoadsNothing) {
  TempDir dir;
  std::vector<BiclusterRecord> records;
  EXPECT_EQ(load_bicluster_records(dir.file("absent").c_str(), 0, records), 0);
  EXPECT_TRUE(records.empty());
}

struct MalformedCase {
  const char* name;
  int k;
  std::string content;
};

const MalformedCase kMalformedFiles[] = {
    {"letters", 0, "x"},
    {"letter among the columns", 0, "2 1 x \n1 0 \n\n"},
    {"fraction", 0, "2 1 2.0 \n1 0 \n\n"},
    {"digits followed by a letter", 0, "1 0 \n1 5x \n\n"},
    {"sign without digits", 0, "1 0 \n1 - \n\n"},
    {"two signs", 0, "1 0 \n1 --5 \n\n"},
    {"trailing sign", 0, "1 0 \n1 5- \n\n"},
    {"NUL byte", 0, std::string("1 0 \n1 5 \n\n\0", 12)},
    {"above the 32-bit range", 0, "1 0 \n1 2147483648 \n\n"},
    {"below the 32-bit range", 0, "1 0 \n1 -2147483649 \n\n"},
    {"very long number", 0, "1 0 \n1 99999999999999999999999999 \n\n"},
    {"negative column count", 0, "-1 \n0 \n\n"},
    {"negative row count", 0, "1 0 \n-1 \n\n"},
    {"ends inside the columns", 0, "2 1"},
    {"ends before the row count", 0, "2 1 2 \n"},
    {"ends inside the rows", 0, "2 1 2 \n2 3 \n\n"},
    {"count without a record after a good one", 0, "1 0 \n1 5 \n\n7"},
    {"ends inside the class fields", 2, "2 1 2 7 \n1 5 \n\n"},
    {"huge column count with three numbers", 0, "2147483647 1 2 3"},
    {"huge row count with three numbers", 0, "1 0 \n2147483647 1 2 3"},
};

TEST(CountBiclusterRecords, MalformedFilesCountNothing) {
  TempDir dir;
  for (const MalformedCase& c : kMalformedFiles) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("b.txt"), c.content);
    EXPECT_EQ(count_bicluster_records(dir.file("b.txt").c_str(), c.k), 0);
  }
}

TEST(LoadBiclusterRecords, MalformedFilesLoadNothing) {
  TempDir dir;
  for (const MalformedCase& c : kMalformedFiles) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("b.txt"), c.content);
    std::vector<BiclusterRecord> records;
    EXPECT_EQ(load_bicluster_records(dir.file("b.txt").c_str(), c.k, records), 0);
    EXPECT_TRUE(records.empty());
  }
}

TEST(PruneBiclusterFile, MalformedFilesStayByteForByte) {
  TempDir dir;
  for (const MalformedCase& c : kMalformedFiles) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("b.txt"), c.content);
    EXPECT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), c.k).status, PruneStatus::kFailed);
    EXPECT_EQ(read_file(dir.file("b.txt")), c.content);
    EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"b.txt"});
  }
}

TEST(PruneBiclusterFile, KeepsOnlyMaximalRecordsInSortedOrder) {
  struct Case {
    const char* name;
    int k;
    std::string input;
    std::string expected;
    int maximal;
  };
  const Case cases[] = {
      {"rows inside rows of the same column set", 0, "2 1 2 \n2 3 4 \n\n2 2 1 \n3 3 4 5 \n\n",
       "2 1 2 \n3 3 4 5 \n\n", 1},
      {"identical records leave one", 0, "2 1 2 \n2 3 4 \n\n2 1 2 \n2 3 4 \n\n",
       "2 1 2 \n2 3 4 \n\n", 1},
      {"more columns never drop fewer", 0, "3 1 2 3 \n3 3 4 5 \n\n2 1 2 \n2 3 4 \n\n",
       "2 1 2 \n2 3 4 \n\n3 1 2 3 \n3 3 4 5 \n\n", 2},
      {"same row count different rows keep file order", 0, "2 1 2 \n2 2 3 \n\n2 2 1 \n2 1 2 \n\n",
       "2 1 2 \n2 2 3 \n\n2 1 2 \n2 1 2 \n\n", 2},
      {"empty row set dropped by a later record", 0, "2 1 2 \n0 \n\n2 2 1 \n1 7 \n\n",
       "2 1 2 \n1 7 \n\n", 1},
      {"empty row set alone kept", 0, "2 2 1 \n0 \n\n", "2 1 2 \n0 \n\n", 1},
      {"columns and rows come out ascending", 0, "3 4 0 7 \n4 9 2 11 5 \n\n",
       "3 0 4 7 \n4 2 5 9 11 \n\n", 1},
      {"columns compare element by element", 0, "2 1 5 \n1 0 \n\n2 3 1 \n1 0 \n\n",
       "2 1 3 \n1 0 \n\n2 1 5 \n1 0 \n\n", 2},
      {"class fields travel unchanged", 2,
       "3 5 4 3 -1 9 \n2 8 2 \n\n2 2 1 5 6 \n2 4 3 \n\n2 1 2 7 8 \n3 3 4 9 \n\n",
       "2 1 2 7 8 \n3 3 4 9 \n\n3 3 4 5 -1 9 \n2 2 8 \n\n", 2},
      {"miner records with a class file", 1, "2 4 0 \n2 9 2 \n\n2 0 4 \n1 9 \n\n",
       "2 0 4 \n2 2 9 \n\n", 1},
      {"no final line end", 0, "2 1 2 \n2 3 4 \n\n2 2 1 \n3 5 4 3", "2 1 2 \n3 3 4 5 \n\n", 1},
      {"CR LF line ends", 0, "1 0\r\n1 5\r\n\r\n1 0\r\n2 6 5\r\n\r\n", "1 0 \n2 5 6 \n\n", 1},
      {"zero columns", 0, "0 \n1 3 \n\n0 \n2 3 4 \n\n", "0 \n2 3 4 \n\n", 1},
      // Regression: the row index holds a record once per distinct row, and a record whose
      // row 4 appears twice was dropped as inside a record holding row 4 once.
      {"a repeated row must be held as often", 0, "2 1 2 \n3 4 4 9 \n\n2 1 2 \n4 0 4 9 18 \n\n",
       "2 1 2 \n3 4 4 9 \n\n2 1 2 \n4 0 4 9 18 \n\n", 2},
      {"a repeated row held as often", 0, "2 1 2 \n2 4 4 \n\n2 1 2 \n3 4 9 4 \n\n",
       "2 1 2 \n3 4 4 9 \n\n", 1},
      {"negative numbers and plus signs", 0, "1 -5 \n2 -3 -7 \n\n+1 +2 \n+1 +3 \n\n",
       "1 -5 \n2 -7 -3 \n\n1 2 \n1 3 \n\n", 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("b.txt"), c.input);
    PruneResult result = prune_bicluster_file(dir.file("b.txt").c_str(), c.k);
    EXPECT_EQ(result.status, PruneStatus::kRewritten);
    EXPECT_EQ(result.maximal, c.maximal);
    EXPECT_EQ(read_file(dir.file("b.txt")), c.expected);
    EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"b.txt"});
  }
}

// Records that tie on every sort key must keep their file order, whichever order that is.
TEST(PruneBiclusterFile, TiedRecordsKeepFileOrder) {
  TempDir dir;
  std::string first = "2 2 1 10 \n2 5 6 \n\n";
  std::string second = "2 1 2 20 \n2 3 4 \n\n";
  std::string third = "2 1 2 30 \n2 8 9 \n\n";
  std::string out_first = "2 1 2 10 \n2 5 6 \n\n";
  for (int rotation = 0; rotation < 3; ++rotation) {
    SCOPED_TRACE(rotation);
    std::string parts[] = {first, second, third};
    std::string expected_parts[] = {out_first, second, third};
    std::string input;
    std::string expected;
    for (int i = 0; i < 3; ++i) {
      input += parts[(i + rotation) % 3];
      expected += expected_parts[(i + rotation) % 3];
    }
    write_file(dir.file("b.txt"), input);
    EXPECT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 1).maximal, 3);
    EXPECT_EQ(read_file(dir.file("b.txt")), expected);
  }
}

TEST(PruneBiclusterFile, SecondRunFindsNothingToDrop) {
  TempDir dir;
  write_file(
      dir.file("b.txt"),
      "2 1 2 \n2 3 4 \n\n2 2 1 \n3 3 4 5 \n\n1 7 \n1 1 \n\n1 7 \n2 1 2 \n\n2 1 2 \n1 9 \n\n");
  ASSERT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 0).maximal, 3);
  std::string once = read_file(dir.file("b.txt"));
  EXPECT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 0).maximal, 3);
  EXPECT_EQ(read_file(dir.file("b.txt")), once);
}

TEST(PruneBiclusterFile, FileWithoutRecordsIsLeftAlone) {
  const std::string contents[] = {"", " \n\n\t "};
  TempDir dir;
  for (const std::string& content : contents) {
    write_file(dir.file("b.txt"), content);
    EXPECT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 0).status, PruneStatus::kNoRecords);
    EXPECT_EQ(read_file(dir.file("b.txt")), content);
  }
  EXPECT_EQ(prune_bicluster_file(dir.file("absent").c_str(), 0).status, PruneStatus::kMissing);
  EXPECT_FALSE(file_exists(dir.file("absent")));
}

TEST(PruneBiclusterFile, RewriteKeepsThePermissionsOfTheFile) {
  TempDir dir;
  write_file(dir.file("b.txt"), "2 2 1 \n1 3 \n\n");
  ASSERT_EQ(::chmod(dir.file("b.txt").c_str(), 0640), 0);
  ASSERT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 0).maximal, 1);
  struct stat info;
  ASSERT_EQ(::stat(dir.file("b.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The rename goes to the file that the link names; the link itself stays a link.
TEST(PruneBiclusterFile, RewriteThroughASymbolicLinkReplacesItsTarget) {
  TempDir dir;
  write_file(dir.file("real.txt"), "2 2 1 \n1 3 \n\n");
  ASSERT_EQ(::symlink("real.txt", dir.file("link.txt").c_str()), 0);
  ASSERT_EQ(prune_bicluster_file(dir.file("link.txt").c_str(), 0).maximal, 1);
  EXPECT_EQ(read_file(dir.file("real.txt")), "2 1 2 \n1 3 \n\n");
  struct stat info;
  ASSERT_EQ(::lstat(dir.file("link.txt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(directory_entries(dir.path()), (std::set<std::string>{"link.txt", "real.txt"}));
}

TEST(PruneBiclusterFile, ReadOnlyFileIsNotReplaced) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permission bits do not bind the superuser";
  TempDir dir;
  std::string content = "2 2 1 \n1 3 \n\n";
  write_file(dir.file("b.txt"), content);
  ASSERT_EQ(::chmod(dir.file("b.txt").c_str(), 0444), 0);
  EXPECT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 0).status, PruneStatus::kFailed);
  EXPECT_EQ(read_file(dir.file("b.txt")), content);
  EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"b.txt"});
}

// Regression: the temporary file was named after the file with a suffix, so a name near the
// length limit left it no room and the file could not be rewritten at all.
TEST(PruneBiclusterFile, NameAtTheLengthLimitIsRewritten) {
  TempDir dir;
  for (size_t length = 249; length <= 255; ++length) {
    SCOPED_TRACE(length);
    std::string name(length, 'b');
    write_file(dir.file(name), "2 2 1 \n1 3 \n\n");
    PruneResult result = prune_bicluster_file(dir.file(name).c_str(), 0);
    EXPECT_EQ(result.status, PruneStatus::kRewritten);
    EXPECT_EQ(read_file(dir.file(name)), "2 1 2 \n1 3 \n\n");
    EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{name});
    std::remove(dir.file(name).c_str());
  }
}

// Runs the filter with files limited to `bytes` and ends the process with 0 when it reported
// the failed rewrite.
void prune_under_file_size_limit(const std::string& path, rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = bytes;
  limit.rlim_max = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  PruneResult result = prune_bicluster_file(path.c_str(), 0);
  std::fflush(stdout);
  std::_Exit(result.status == PruneStatus::kFailed ? 0 : 1);
}

// The file-size limit makes the write of the temporary file fail part way.
TEST(PruneBiclusterFile, FailedWriteLeavesTheOriginalAndNoTemporaryFile) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 50; ++i) content += "2 " + std::to_string(i + 1) + " 0 \n1 3 \n\n";
  write_file(dir.file("b.txt"), content);
  std::string path = dir.file("b.txt");
  EXPECT_EXIT(prune_under_file_size_limit(path, 64), testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"b.txt"});
}

#ifndef PRUNER_UNDER_ASAN
// Bounds the address space of the current process to what it uses now plus `extra` bytes, so
// that any allocation near that size fails. The sanitizer's shadow memory rules this out there.
void limit_address_space(size_t extra) {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
    std::_Exit(2);
  std::fclose(statm);
  rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  struct rlimit limit;
  limit.rlim_cur = bytes + extra;
  limit.rlim_max = bytes + extra;
  if (::setrlimit(RLIMIT_AS, &limit) != 0)
    std::_Exit(2);
}

void exit_three() { std::_Exit(3); }

constexpr size_t kHeadroom = size_t{256} << 20;

// Control for the test below: under the same limit, sizing an array by the claimed count does
// fail, so the limit is tight enough to catch it.
TEST(LoadBiclusterRecords, AddressLimitCatchesAnArraySizedByTheClaimedCount) {
  EXPECT_EXIT(
      {
        limit_address_space(kHeadroom);
        std::set_new_handler(exit_three);
        std::vector<int32_t> rows;
        rows.reserve(INT32_MAX);
        std::_Exit(rows.capacity() > 0 ? 0 : 1);
      },
      testing::ExitedWithCode(3), "");
}

TEST(LoadBiclusterRecords, HugeClaimedCountAllocatesNothingLarge) {
  TempDir dir;
  const std::string contents[] = {"2147483647 1 2 3", "1 0 \n2147483647 1 2 3",
                                  "1 0 \n1 5 \n\n2147483647 1 2 3"};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    write_file(dir.file("b.txt"), content);
    std::string path = dir.file("b.txt");
    EXPECT_EXIT(
        {
          limit_address_space(kHeadroom);
          std::set_new_handler(exit_three);
          std::vector<BiclusterRecord> records;
          int loaded = load_bicluster_records(path.c_str(), 0, records);
          int counted = count_bicluster_records(path.c_str(), 0);
          std::_Exit(loaded == 0 && counted == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}
#endif

}  // namespace

namespace {

// The filter as it stood before sorting outside memory: a stable sort by compare_records and,
// for each record, a scan of the later records of its column set. The bounded filter must give
// exactly its bytes.
std::string reference_prune(const std::string& path, int k) {
  std::vector<BiclusterRecord> records;
  if (load_bicluster_records(path.c_str(), k, records) == 0)
    return "";
  std::stable_sort(
      records.begin(), records.end(),
      [](const BiclusterRecord& a, const BiclusterRecord& b) { return compare_records(a, b) < 0; });
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) {
    bool contained = false;
    for (size_t j = i + 1; j < records.size() && records[j].columns == records[i].columns; ++j) {
      if (rows_contained(records[i].rows, records[j].rows)) {
        contained = true;
        break;
      }
    }
    if (contained)
      continue;
    const BiclusterRecord& r = records[i];
    out += std::to_string(r.column_count) + " ";
    for (int32_t column : r.columns) out += std::to_string(column) + " ";
    for (int32_t field : r.class_fields) out += std::to_string(field) + " ";
    out += '\n';
    out += std::to_string(r.row_count);
    out += ' ';
    for (int32_t row : r.rows) out += std::to_string(row) + " ";
    out += "\n\n";
  }
  return out;
}

// A file of `records` records over few column sets and few rows, so that subsets, duplicates
// and ties of every key abound. Columns and rows come in any order, as the miner writes them.
std::string random_bicluster_file(uint32_t seed, int records, int k, bool wide_rows,
                                  uint32_t column_values = 4) {
  uint32_t x = seed * 2654435761u + 7u;
  auto next = [&x](uint32_t bound) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % bound;
  };
  std::string out;
  for (int i = 0; i < records; ++i) {
    int columns = static_cast<int>(next(3));
    std::set<int32_t> column_set;
    while (static_cast<int>(column_set.size()) < columns)
      column_set.insert(static_cast<int32_t>(next(column_values)) - 1);
    out += std::to_string(columns) + " ";
    for (auto it = column_set.rbegin(); it != column_set.rend(); ++it)
      out += std::to_string(*it) + " ";
    for (int f = 0; f < k; ++f) out += std::to_string(static_cast<int32_t>(next(5)) - 2) + " ";
    int rows = static_cast<int>(next(7));
    std::set<int32_t> row_set;
    while (static_cast<int>(row_set.size()) < rows) {
      int32_t row = static_cast<int32_t>(next(9));
      // Rows far outside the directly indexed range and below 0 take the other index.
      if (wide_rows && next(4) == 0)
        row = row % 2 == 0 ? INT32_MAX - row : INT32_MIN + row;
      row_set.insert(row);
    }
    std::vector<int32_t> shuffled(row_set.begin(), row_set.end());
    // A repeated row now and then: containment counts rows as often as they appear.
    if (!shuffled.empty() && next(6) == 0)
      shuffled.push_back(shuffled.front());
    if (next(2) == 0)
      std::reverse(shuffled.begin(), shuffled.end());
    out += '\n';
    out += std::to_string(shuffled.size());
    out += ' ';
    for (int32_t row : shuffled) out += std::to_string(row) + " ";
    out += "\n\n";
  }
  return out;
}

}  // namespace

// Budgets from a few KiB (a run every few records and merges in several passes) to the default
// (everything in one batch) must all give the reference's bytes.
TEST(PruneBiclusterFile, AnyMemoryBudgetGivesTheBytesOfThePairwiseFilter) {
  struct Case {
    const char* name;
    uint32_t seed;
    int records;
    int k;
    bool wide_rows;
    uint32_t column_values;
  };
  // Few column values give column sets of hundreds of records, whose rows are indexed; many give
  // sets of a few, whose kept records are checked one by one, and sets around the size where
  // the index starts.
  const Case cases[] = {
      {"small rows", 1, 3000, 0, false, 4},
      {"rows beyond the direct index and negative", 2, 3000, 0, true, 4},
      {"class fields", 3, 2000, 2, false, 4},
      {"one record", 4, 1, 0, false, 4},
      {"small column sets", 5, 3000, 0, false, 40},
      {"column sets around the index's start", 6, 3000, 1, false, 14},
  };
  const size_t budgets[] = {size_t{12} << 10, size_t{40} << 10, size_t{256} << 10,
                            kDefaultMemoryBudgetBytes};
  TempDir dir;
  for (const Case& c : cases) {
    std::string content =
        random_bicluster_file(c.seed, c.records, c.k, c.wide_rows, c.column_values);
    write_file(dir.file("b.txt"), content);
    std::string expected = reference_prune(dir.file("b.txt"), c.k);
    ASSERT_FALSE(expected.empty());
    for (size_t budget : budgets) {
      SCOPED_TRACE(std::string(c.name) + ", budget " + std::to_string(budget));
      write_file(dir.file("b.txt"), content);
      PruneResult result = prune_bicluster_file(dir.file("b.txt").c_str(), c.k, budget);
      EXPECT_EQ(result.status, PruneStatus::kRewritten);
      EXPECT_EQ(read_file(dir.file("b.txt")), expected);
      EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"b.txt"});
    }
  }
}

// Everything that is not a regular file is refused before it is read: a FIFO without a writer
// would otherwise block the open, a device would be read as a bicluster file and replaced.
TEST(PruneBiclusterFile, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("fifo", dir.file("link-to-fifo").c_str()), 0);
  const char* names[] = {"fifo", "folder", "link-to-fifo"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(prune_bicluster_file(dir.file(name).c_str(), 0).status, PruneStatus::kFailed);
  }
  EXPECT_EQ(prune_bicluster_file("/dev/null", 0).status, PruneStatus::kFailed);
  struct stat info;
  ASSERT_EQ(::lstat(dir.file("fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(directory_entries(dir.path()),
            (std::set<std::string>{"fifo", "folder", "link-to-fifo"}));
}

// Regression: the rewritten file belonged to whoever ran the pruner, so a file of another user
// rewritten by root became root's.
TEST(PruneBiclusterFile, RewriteKeepsTheOwnerAndGroupOfTheFile) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only the superuser can give a file away";
  TempDir dir;
  write_file(dir.file("b.txt"), "2 2 1 \n1 3 \n\n");
  ASSERT_EQ(::chown(dir.file("b.txt").c_str(), 65534, 65533), 0);
  ASSERT_EQ(::chmod(dir.file("b.txt").c_str(), 0604), 0);
  ASSERT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 0).status, PruneStatus::kRewritten);
  struct stat info;
  ASSERT_EQ(::stat(dir.file("b.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65533u);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(dir.file("b.txt")), "2 1 2 \n1 3 \n\n");
}

// A user who may write another user's file but cannot give a file away must not turn it into
// his own: the rewrite is refused and the file stays as it was.
TEST(PruneBiclusterFile, FileThatCannotKeepItsOwnerIsNotReplaced) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs the superuser to stage a file of another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.file("b.txt");
  std::string content = "2 2 1 \n1 3 \n\n";
  write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
          std::_Exit(2);
        PruneResult result = prune_bicluster_file(path.c_str(), 0);
        std::_Exit(result.status == PruneStatus::kFailed ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(path), content);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(directory_entries(dir.path()), std::set<std::string>{"b.txt"});
}

// One column set of thousands of records over few rows: its rows' lists grow long and the test
// goes through bit rows, which must answer as the pairwise filter does; under a small budget
// they outgrow their bound part way and the lists take over; a row beyond the direct index
// rules them out.
TEST(PruneBiclusterFile, BitRowsGiveTheBytesOfThePairwiseFilter) {
  uint32_t x = 2024;
  auto next = [&x](uint32_t bound) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % bound;
  };
  std::string content;
  std::vector<std::vector<int32_t>> written;
  for (int i = 0; i < 10000; ++i) {
    std::vector<int32_t> rows;
    if (i % 5 == 4 && !written.empty()) {
      for (int32_t row : written[next(static_cast<uint32_t>(written.size()))]) {
        if (next(3) != 0)
          rows.push_back(row);
      }
    } else {
      std::set<int32_t> chosen;
      size_t wanted = 4 + next(12);
      while (chosen.size() < wanted) chosen.insert(static_cast<int32_t>(next(40)));
      rows.assign(chosen.begin(), chosen.end());
      // Now and then a repeated row, which the bit rows cannot see.
      if (next(50) == 0)
        rows.push_back(rows.back());
      written.push_back(rows);
    }
    content += "2 7 3 \n";
    content += std::to_string(rows.size());
    content += ' ';
    for (int32_t row : rows) content += std::to_string(row) + " ";
    content += "\n\n";
  }
  // A record of many rows, so that it comes first in its column set, with one beyond the index.
  std::string beyond = "2 3 7 \n30 ";
  for (int row = 0; row < 29; ++row) beyond += std::to_string(row) + " ";
  beyond += "70000 \n\n";
  struct Case {
    const char* name;
    std::string content;
    size_t budget;
  };
  const Case cases[] = {
      {"bit rows throughout", content, kDefaultMemoryBudgetBytes},
      {"bit rows outgrow their bound", content, size_t{96} << 10},
      {"a row beyond the direct index", beyond + content, kDefaultMemoryBudgetBytes},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("b.txt"), c.content);
    std::string expected = reference_prune(dir.file("b.txt"), 0);
    // Enough records are kept for the bit rows to be built.
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n') / 3, 4096);
    write_file(dir.file("b.txt"), c.content);
    EXPECT_EQ(prune_bicluster_file(dir.file("b.txt").c_str(), 0, c.budget).status,
              PruneStatus::kRewritten);
    EXPECT_EQ(read_file(dir.file("b.txt")), expected);
  }
}
