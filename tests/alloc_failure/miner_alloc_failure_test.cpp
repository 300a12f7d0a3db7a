// The miner with every allocation of a small run failing in turn: each run must end with the
// out-of-memory message, print nothing after it (no count line, no summary line), and leave no
// output file with anything a normal run would not have written at that point.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "miner/library.h"
#include "miner/run.h"
#include "miner/state.h"
#include "tests/alloc_failure/child_run.h"
#include "tests/alloc_failure/failing_new.h"

namespace {

class StdoutLines final : public MessageSink {
 public:
  void print(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stdout); }
  void warn(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

// The miner's command line; it returns 1 only after running out of memory in these tables (a
// normal run returns its count, 13 or 44, or 0 for an export), and the child then ends as the
// program does. A run whose ledger did not come back to 0 says so in its output.
int run_miner_from_start(int argc, char** argv) {
  const int code = run_miner(argc, argv);
  if (code == 1) {
    std::fflush(stdout);
    std::_Exit(1);
  }
  return 0;
}

// The table holds a class column, continuous and discrete columns and missing values; mining it
// takes the general road (a tree, conditional trees, closures, thirteen biclusters).
constexpr char kNames[] =
    "12 5\nclass: 2\nc1: continuous\nc2: discrete\nc3: continuous.\nc4: colour\n";
constexpr char kData[] =
    "yes,1.0,a,0.5,red\nno,1.2,a,0.6,red\nyes,1.1,b,0.5,blue\nyes,2.0,a,0.7,red\n"
    "no,2.1,b,?,blue\nyes,1.3,a,0.6,red\nno,2.2,b,1.5,green\nyes,1.0,a,1.6,red\n"
    "?,2.0,b,1.5,blue\nno,1.2,a,0.5,red\nyes,?,a,1.6,green\nno,2.1,b,0.6,blue\n";

struct MinerCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> written;  // the files a normal run writes
};

TEST(MinerAllocationFailure, EveryFailingAllocationEndsWithTheMessageAndNothingAfterIt) {
  const MinerCase cases[] = {
      {"mining with a bicluster file",
       {"miner", "t", "2", "2", "0.5", "0", "0.5", "out.txt"},
       {"out.txt", "zarvik-freqdes.sum.txt"}},
      {"export mode",
       {"miner", "t", "2", "-1", "0.5", "1", "0.5", "tx.txt"},
       {"tx.txt", "item2clmn.map"}},
  };
  for (const MinerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    write_whole_file(dir.file("t.names"), kNames);
    write_whole_file(dir.file("t.data"), kData);
    auto remove_outputs = [&] {
      for (const std::string& name : c.written) std::remove(dir.file(name).c_str());
    };

    const RunResult normal = run_child(run_miner_from_start, dir, c.args, 0);
    ASSERT_TRUE(normal.exited);
    ASSERT_EQ(normal.code, kEntryReturned);
    EXPECT_EQ(normal.out.find("Error with memory"), std::string::npos) << normal.out;
    ASSERT_GT(normal.allocations, 20) << "the run no longer allocates: the test tests nothing";
    std::vector<std::string> normal_files;
    for (const std::string& name : c.written) {
      bool exists = false;
      normal_files.push_back(read_whole_file(dir.file(name), &exists));
      ASSERT_TRUE(exists) << name;
      ASSERT_FALSE(normal_files.back().empty()) << name;
    }

    for (int64_t n = 1; n <= normal.allocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(normal.allocations) +
                   " fails");
      remove_outputs();
      const RunResult run = run_child(run_miner_from_start, dir, c.args, n);
      expect_out_of_memory_ending(run, normal.out);
      // A bicluster file is whole or absent: a run that fails never leaves one that could pass
      // for its result. Export files are the start of their normal content, never garbled. The
      // summary line is the last thing written, so no run that fails holds a line of it.
      for (size_t f = 0; f < c.written.size(); ++f) {
        bool exists = false;
        const std::string written = read_whole_file(dir.file(c.written[f]), &exists);
        if (c.written[f] == "out.txt" && exists) {
          EXPECT_EQ(written, normal_files[f]);
        }
        EXPECT_TRUE(is_byte_prefix(written, normal_files[f])) << c.written[f] << ": " << written;
        if (c.written[f] == "zarvik-freqdes.sum.txt") {
          EXPECT_EQ(written.find('\n'), std::string::npos) << written;
        }
      }
      if (testing::Test::HasFailure())
        break;
    }
  }
}

// Every line of a run, kept in memory.
class KeptLines final : public MessageSink {
 public:
  void print(std::string_view line) override { text.append(line); }
  void warn(std::string_view line) override { text.append(line); }
  std::string text;
};

// The run whose n-th allocation fails, for every n, returns the out-of-memory status or the
// normal result (a request that may come back empty, such as a sort's scratch buffer, leaves the
// run a slower road to it), and the same handle's next run gives exactly the normal result.
void expect_every_failure_a_status(const std::string& stem, const Thresholds& thresholds) {
  KeptLines lines;
  MinerRun run(thresholds, lines);
  BiclusterCollector normal;
  arm_allocation_failure(0);
  ASSERT_TRUE(run.mine(stem, normal).ok());
  const int64_t allocations = allocations_counted();
  const std::string normal_lines = lines.text;
  ASSERT_GT(allocations, 20) << "the run no longer allocates: the test tests nothing";
  ASSERT_GT(normal.size(), 5u);
  for (int64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations) +
                 " fails");
    BiclusterCollector failed;
    arm_allocation_failure(n);
    const Status status = run.mine(stem, failed);
    arm_allocation_failure(0);
    if (status.ok()) {
      EXPECT_EQ(failed.columns, normal.columns);
      EXPECT_EQ(failed.rows, normal.rows);
    } else {
      EXPECT_EQ(status.code, StatusCode::kOutOfMemory);
    }
    lines.text.clear();
    BiclusterCollector again;
    ASSERT_TRUE(run.mine(stem, again).ok());
    EXPECT_EQ(again.columns, normal.columns);
    EXPECT_EQ(again.rows, normal.rows);
    EXPECT_EQ(again.row_offsets, normal.row_offsets);
    EXPECT_EQ(lines.text, normal_lines);
    if (testing::Test::HasFailure())
      break;
  }
}

// In one process, through the library, on one thread and on three workers (whose allocations
// fail as they come, in whatever order the threads make them). Leaks of a failed run show in the
// sanitizer build, which checks for them at the process's end.
TEST(MinerAllocationFailure, EveryFailingAllocationIsAStatusAndTheNextRunIsWhole) {
  Folder dir;
  write_whole_file(dir.file("t.names"), kNames);
  write_whole_file(dir.file("t.data"), kData);
  const std::string stem = dir.file("t");
  for (const int32_t threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Thresholds thresholds{2, 2, 0.5f, 0, 0.5};
    thresholds.threads = threads;
    expect_every_failure_a_status(stem, thresholds);
  }

  KeptLines lines;
  MinerRun run({2, 2, 0.5f, 0, 0.5}, lines);
  ExportCollector exported;
  arm_allocation_failure(0);
  ASSERT_TRUE(run.export_items(stem, exported).ok());
  const int64_t export_allocations = allocations_counted();
  for (int64_t n = 1; n <= export_allocations; ++n) {
    SCOPED_TRACE("export allocation " + std::to_string(n) + " fails");
    ExportCollector failed;
    arm_allocation_failure(n);
    const Status status = run.export_items(stem, failed);
    arm_allocation_failure(0);
    if (status.ok()) {
      EXPECT_EQ(failed.items, exported.items);
    } else {
      EXPECT_EQ(status.code, StatusCode::kOutOfMemory);
    }
    ExportCollector again;
    ASSERT_TRUE(run.export_items(stem, again).ok());
    EXPECT_EQ(again.items, exported.items);
    EXPECT_EQ(again.item2clmn, exported.item2clmn);
    if (testing::Test::HasFailure())
      break;
  }
}

// The node store holds one page here (1,024 nodes); the table's initial tree needs two (every two
// rows share a path of four nodes of their own, 1,200 nodes in all).
int run_miner_with_small_node_store(int, char** argv) {
  StdoutLines lines;
  MinerRun run({2, 2, 0, 0, 0}, lines);
  run.state().store.page_limit = 1;
  BiclusterFile file(argv[7]);
  if (run.mine(argv[1], file).code == StatusCode::kOutOfMemory) {
    std::printf("Error: out of memory\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  return 0;
}

TEST(MinerNodeStore, ATreeBeyondTheStoreEndsWithTheMessageAndNothingAfterIt) {
  Folder dir;
  write_whole_file(dir.file("t.names"),
                   "600 4\nc1: discrete\nc2: discrete\nc3: discrete\nc4: discrete\n");
  std::string data;
  for (int r = 0; r < 600; ++r) {
    const std::string value = std::to_string(r / 2);
    data += value + "," + value + "," + value + "," + value + "\n";
  }
  write_whole_file(dir.file("t.data"), data);
  const std::vector<std::string> args = {"miner", "t", "2", "2", "0", "0", "0", "out.txt"};

  const RunResult normal = run_child(run_miner_from_start, dir, args, 0);
  ASSERT_TRUE(normal.exited);
  ASSERT_EQ(normal.code, kEntryReturned);
  EXPECT_EQ(normal.out.find("Error with memory"), std::string::npos) << normal.out;
  ASSERT_NE(normal.out.find("nClusters: 300\n"), std::string::npos) << normal.out;

  std::remove(dir.file("out.txt").c_str());
  std::remove(dir.file("zarvik-freqdes.sum.txt").c_str());
  const RunResult small = run_child(run_miner_with_small_node_store, dir, args, 0);
  expect_out_of_memory_ending(small, normal.out);
  bool exists = false;
  EXPECT_EQ(read_whole_file(dir.file("zarvik-freqdes.sum.txt"), &exists), "");
}

}  // namespace
