// The pruner with every allocation of a small run failing in turn: each run must end with the
// out-of-memory message, and the bicluster file must be byte for byte as it was, with no
// temporary file of the rewrite left beside it. The mining command is "true", so the filter
// works on the bicluster file the test put in place and nothing else writes to it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pruner/driver.h"
#include "tests/alloc_failure/child_run.h"

namespace {

// Records with subsets, a duplicate and columns in order of choice, as the miner writes them;
// three of the seven are not maximal.
constexpr char kMinerFile[] =
    "2 4 3 \n2 6 10 \n\n3 3 1 2 \n2 6 8 \n\n2 1 2 \n4 4 6 8 11 \n\n2 2 1 \n3 4 8 11 \n\n"
    "2 1 2 \n4 4 6 8 11 \n\n3 1 4 2 \n5 0 1 5 7 9 \n\n3 4 2 1 \n3 0 5 9 \n\n";
// The same with two class fields after each record's columns.
constexpr char kClassFieldFile[] =
    "2 4 3 0 1 \n2 6 10 \n\n3 3 1 2 1 1 \n2 6 8 \n\n2 1 2 0 0 \n4 4 6 8 11 \n\n"
    "2 2 1 1 0 \n3 4 8 11 \n\n2 1 2 0 0 \n4 4 6 8 11 \n\n3 1 4 2 0 1 \n5 0 1 5 7 9 \n\n"
    "3 4 2 1 1 1 \n3 0 5 9 \n\n";

struct PrunerCase {
  const char* name;
  const char* bicluster_file;
  const char* class_file;  // null: none
};

TEST(PrunerAllocationFailure, EveryFailingAllocationEndsWithTheMessageAndTheFileUntouched) {
  const PrunerCase cases[] = {
      {"records without class fields and no class file", kMinerFile, nullptr},
      {"records without class fields beside a class file", kMinerFile, "a\nb\n"},
      {"records with two class fields", kClassFieldFile, "a\nb\n"},
  };
  const std::vector<std::string> args = {"pruner", "true", "t",   "2",      "2",
                                         "0.5",    "0",    "0.5", "out.txt"};
  for (const PrunerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    if (c.class_file != nullptr)
      write_whole_file(dir.file("t.classes"), c.class_file);
    write_whole_file(dir.file("out.txt"), c.bicluster_file);
    const std::vector<std::string> names = dir.names();

    const RunResult normal = run_child(run_pruner, dir, args, 0);
    ASSERT_TRUE(normal.exited);
    ASSERT_EQ(normal.code, kEntryReturned);
    ASSERT_GT(normal.allocations, 10) << "the run no longer allocates: the test tests nothing";
    bool exists = false;
    const std::string pruned = read_whole_file(dir.file("out.txt"), &exists);
    ASSERT_NE(pruned, c.bicluster_file) << "the normal run must rewrite the file";
    ASSERT_NE(normal.out.find("#non-maximal biclusters: 3\n"), std::string::npos) << normal.out;

    for (int64_t n = 1; n <= normal.allocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(normal.allocations) +
                   " fails");
      write_whole_file(dir.file("out.txt"), c.bicluster_file);
      const RunResult run = run_child(run_pruner, dir, args, n);
      expect_out_of_memory_ending(run, normal.out);
      EXPECT_EQ(read_whole_file(dir.file("out.txt"), &exists), c.bicluster_file);
      EXPECT_EQ(dir.names(), names) << "a temporary file remains";
      if (testing::Test::HasFailure())
        break;
    }
  }
}

}  // namespace
