/*
 * Runs the library through its public calls and checks the status, the results and the messages
 * each call leaves. Most cases go through mine(), which makes a fresh handle, mines one table and
 * copies the outcome into a Mined value that outlives the handle; expect_same() then compares two
 * such values field by field. That pair shows that a table in memory equals its files and that two
 * threads do not disturb each other. The later cases use a MinerRun directly, to reuse a handle,
 * to export, or to make output fail through a full device, a size limit or a clash with an input.
 */
#include "miner/library.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "miner/state.h"
#include "miner/stats.h"
#include "miner/test_support.h"

namespace {

// The table of a schema and data file as the plain reading of their format gives it, written
// here apart from the miner's readers: a "continuous" column holds numbers, the "class" column
// classes, every other column texts; "?" is missing.
MemoryTable read_by_hand(const std::string& stem) {
  MemoryTable table;
  std::ifstream names(stem + ".names");
  int64_t rows = 0;
  int64_t columns = 0;
  names >> rows >> columns;
  table.row_count = static_cast<int32_t>(rows);
  std::string line;
  // The extractions stop before the end of the header line; this takes the rest of it, so the loop
  // starts on the first column's line.
  std::getline(names, line);
  while (std::getline(names, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const std::string name = line.substr(0, colon);
    std::string type = line.substr(colon + 1);
    // A type of blanks alone is erased whole, since the search then gives npos, and the column
    // counts as texts.
    type.erase(0, type.find_first_not_of(' '));
    // The name is tested before the type, so a column called class holds classes whatever type it
    // declares.
    if (name == "class") {
      table.add_classes(name, {});
    } else if (type == "continuous" || type == "continuous.") {
      table.add_numbers(name, {});
    } else {
      table.add_texts(name, {});
    }
  }
  std::ifstream data(stem + ".data");
  while (std::getline(data, line)) {
    std::stringstream fields(line);
    std::string field;
    // Fields are matched to columns by position: the order of the lines in the names file is the
    // order of the values on a data line.
    for (MemoryColumn& column : table.columns) {
      std::getline(fields, field, ',');
      const bool missing = field == "?";
      if (column.kind == MemoryColumn::kNumbers) {
        // A number marks its missing cell in the value itself, by NaN. Texts and classes have no
        // spare value, so they keep a flag beside an empty placeholder, and both vectors grow by
        // one per data line.
        column.numbers.push_back(missing ? std::nan("") : std::strtod(field.c_str(), nullptr));
      } else {
        column.texts.push_back(missing ? "" : field);
        column.missing.push_back(missing ? 1 : 0);
      }
    }
  }
  return table;
}

// What one run leaves behind, copied out because the handle and the collector end with mine(). The
// offsets have one entry more than there are biclusters: bicluster i has the columns from
// column_offsets[i] up to, not including, column_offsets[i + 1], and likewise its rows.
struct Mined {
  Status status;
  std::vector<int64_t> column_offsets, row_offsets;
  std::vector<int32_t> columns, rows;
  std::string messages;
  double peak_bytes = 0;
  double total_nodes = 0;
  int32_t search_calls = 0;
};

// Table is either a stem or a MemoryTable and picks the overload of MinerRun::mine, so both
// sources go through the same steps.
template <typename Table>
Mined mine(const Table& table, const Thresholds& t) {
  CollectedMessages messages;
  MinerRun run(t, messages);
  BiclusterCollector collector;
  Mined m;
  m.status = run.mine(table, collector);
  m.column_offsets = collector.column_offsets;
  m.row_offsets = collector.row_offsets;
  m.columns = collector.columns;
  m.rows = collector.rows;
  m.messages = messages.text;
  // Read after the run has released its memory: the ledger's current figure falls with each
  // release, but its peak stays.
  m.peak_bytes = run.state().ledger.peak_bytes();
  m.total_nodes = run.state().total_nodes;
  m.search_calls = run.state().search_calls;
  return m;
}

// Compares the doubles exactly, with no tolerance: two runs of the same table and thresholds must
// agree on the work done and the bytes accounted, not only on the biclusters. The order of the
// biclusters counts too, as the vectors are compared element by element.
void expect_same(const Mined& a, const Mined& b) {
  EXPECT_EQ(a.status.code, b.status.code);
  EXPECT_EQ(a.column_offsets, b.column_offsets);
  EXPECT_EQ(a.columns, b.columns);
  EXPECT_EQ(a.row_offsets, b.row_offsets);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.peak_bytes, b.peak_bytes);
  EXPECT_EQ(a.total_nodes, b.total_nodes);
  EXPECT_EQ(a.search_calls, b.search_calls);
}

struct BundledCase {
  const char* table;
  Thresholds thresholds;
  size_t at_least;  // biclusters, so that the case tests something
};

// The inner braces give the thresholds in the order of their declaration: rows, columns, delta,
// type, overlap. Threads is left out and stays 1. Wine is the case that covers coherent columns
// (type 1) and a nonzero overlap.
const BundledCase kBundled[] = {
    {"iris", {10, 2, 0.3f, 0, 0}, 10},
    {"wine", {20, 2, 0.2f, 1, 0.5}, 10},
    {"soybean", {120, 3, 0, 0, 0}, 100},
};

TEST(MemoryTable, GivesTheBiclustersAndFiguresOfItsFiles) {
  for (const BundledCase& c : kBundled) {
    SCOPED_TRACE(c.table);
    const std::string stem = bundled(c.table);
    const Mined from_files = mine(stem, c.thresholds);
    ASSERT_TRUE(from_files.status.ok()) << from_files.status.message;
    // Ten biclusters need eleven offsets, hence the 1 added.
    ASSERT_GE(from_files.column_offsets.size(), c.at_least + 1);
    const Mined from_memory = mine(read_by_hand(stem), c.thresholds);
    expect_same(from_memory, from_files);
  }
}

TEST(MemoryTable, DiscreteTextsCompareIgnoringAsciiCaseAndMissingCellsHoldNothing) {
  MemoryTable table;
  table.row_count = 4;
  table.add_texts("colour", {"Red", "red", "RED", "blue"});
  table.add_numbers("size", {1.0, 1.05, std::nan(""), 1.0});
  const Mined m = mine(table, {2, 1, 0.1f, 0, 0});
  ASSERT_TRUE(m.status.ok());
  // Items: colour red (rows 0-2, whatever their case) and size [1, 1.05] (rows 0, 1 and 3: row
  // 2 has no size). Biclusters: red, red and the size, the size.
  EXPECT_EQ(m.columns, (std::vector<int32_t>{0, 0, 1, 1}));
  // Cut at the offsets, the columns read 0 | 0 1 | 1 and the rows 0 1 2 | 0 1 | 0 1 3. Blue has
  // one row, under the minimum of 2, and gives no bicluster.
  EXPECT_EQ(m.column_offsets, (std::vector<int64_t>{0, 1, 3, 4}));
  EXPECT_EQ(m.rows, (std::vector<int32_t>{0, 1, 2, 0, 1, 0, 1, 3}));
}

TEST(MemoryTable, AColumnOfAnotherLengthIsRefused) {
  MemoryTable table;
  // Three rows are claimed but the column holds two numbers, so the table is not whole and must be
  // refused.
  table.row_count = 3;
  table.add_numbers("a", {1, 2});
  const Mined m = mine(table, {1, 1, 0, 0, 0});
  EXPECT_EQ(m.status.code, StatusCode::kInvalidArgument);
}

TEST(MinerRuns, TwoRunsOnTwoThreadsGiveWhatEachGivesAlone) {
  const std::string iris = bundled("iris");
  const std::string soybean = bundled("soybean");
  const Thresholds iris_thresholds{5, 2, 0.4f, 0, 0.5};
  const Thresholds soybean_thresholds{100, 3, 0, 0, 0};
  // The runs made alone come first and serve as the reference. The size checks below count column
  // entries over all biclusters, not biclusters, and keep the comparison from passing on nearly
  // empty results.
  const Mined iris_alone = mine(iris, iris_thresholds);
  const Mined soybean_alone = mine(soybean, soybean_thresholds);
  ASSERT_GT(iris_alone.columns.size(), 100u);
  ASSERT_GT(soybean_alone.columns.size(), 1000u);
  for (int round = 0; round < 2; ++round) {
    Mined iris_at_once;
    Mined soybean_at_once;
    // Each thread builds its own handle and sinks inside mine() and writes only its own Mined; the
    // stems and thresholds they share are only read. Both joins must come before the comparisons,
    // which read what the threads wrote.
    std::thread first([&] { iris_at_once = mine(iris, iris_thresholds); });
    std::thread second([&] { soybean_at_once = mine(soybean, soybean_thresholds); });
    first.join();
    second.join();
    expect_same(iris_at_once, iris_alone);
    expect_same(soybean_at_once, soybean_alone);
  }
}

TEST(MinerRuns, OneHandleMinesAgainWithTheSameResult) {
  CollectedMessages messages;
  MinerRun run({10, 2, 0.3f, 0, 0}, messages);
  BiclusterCollector first;
  BiclusterCollector second;
  ASSERT_TRUE(run.mine(bundled("iris"), first).ok());
  ASSERT_TRUE(run.mine(bundled("iris"), second).ok());
  EXPECT_EQ(first.columns, second.columns);
  EXPECT_EQ(first.rows, second.rows);
  // The ledger keeps exact integers, so a figure charged and not discharged in either run would
  // show here as a difference from 0.
  EXPECT_EQ(run.state().ledger.current_bytes(), 0);
}

TEST(MinerRuns, AFileThatCannotBeOpenedIsTheStatusAndTheRunGoesOn) {
  TempFolder folder;
  CollectedMessages messages;
  MinerRun run({1, 1, 0, 0, 0}, messages);
  BiclusterFile file(folder.file("out.txt"));
  const Status missing = run.mine(folder.file("none"), file);
  EXPECT_EQ(missing.code, StatusCode::kCannotOpen);
  EXPECT_EQ(missing.message, "cannot open file " + folder.file("none") + ".names for read");
  EXPECT_EQ(read_file(folder.file("out.txt")), "");
  // The folder "no" does not exist, so the output cannot be opened. The same handle is used again
  // after its failed run, and the biclusters are still counted although there is no file to take
  // them.
  BiclusterFile nowhere(folder.file("no/out.txt"));
  const Status unwritable = run.mine(bundled("iris"), nowhere);
  EXPECT_EQ(unwritable.code, StatusCode::kCannotOpen);
  EXPECT_EQ(unwritable.message, "cannot open file " + folder.file("no/out.txt") + " for write");
  EXPECT_GT(run.bicluster_count(), 0);
}

TEST(MinerRuns, ExportGoesToMemoryAsToItsFiles) {
  WorkingFolder folder;
  CollectedMessages messages;
  MinerRun run({10, 0, 0.3f, 0, 0}, messages);
  ExportCollector collected;
  ASSERT_TRUE(run.export_items(bundled("iris"), collected).ok());
  ExportFiles files(true, "tx.txt", "map.txt");
  ASSERT_TRUE(run.export_items(bundled("iris"), files).ok());
  // Rebuilds the text of both files from the collected arrays. A row with items 3 and 7 becomes "3
  // 7 " with the trailing blank, and a row without items an empty line. The map starts with its
  // number of items, then gives each item and its column.
  std::string transactions;
  for (size_t r = 0; r + 1 < collected.offsets.size(); ++r) {
    for (int64_t k = collected.offsets[r]; k < collected.offsets[r + 1]; ++k)
      transactions += std::to_string(collected.items[static_cast<size_t>(k)]) + " ";
    transactions += "\n";
  }
  EXPECT_EQ(read_file("tx.txt"), transactions);
  std::string map = std::to_string(collected.item2clmn.size()) + "\n";
  for (size_t k = 0; k < collected.item2clmn.size(); ++k)
    map += std::to_string(k) + " " + std::to_string(collected.item2clmn[k]) + "\n";
  EXPECT_EQ(read_file("map.txt"), map);
  // 150 rows and the closing offset.
  EXPECT_EQ(collected.offsets.size(), 151u);
}

// A write that failed (a full disk) used to pass in silence: the count was printed and the file
// taken for whole.
TEST(FailedWrites, AFullDiskIsReportedOnceForEveryOutputFile) {
  WorkingFolder folder;
  const std::string iris = bundled("iris");
  {
    CollectedMessages messages;
    MinerRun run({5, 2, 0.4f, 0, 0.5}, messages);
    // On Linux /dev/full opens like any file, but writes to it fail for lack of space, so the
    // failure comes after a successful open.
    BiclusterFile file("/dev/full");
    const Status status = run.mine(iris, file);
    EXPECT_EQ(status.code, StatusCode::kCannotWrite);
    // The whole text is compared: the error appears once although more than 100 biclusters go to
    // the file, and the count still follows because the run goes on.
    EXPECT_EQ(messages.text,
              "#rows: 150\t#clmns: 5\nError: cannot write file /dev/full\n"
              "#0.400000-nClusters: " +
                  std::to_string(run.bicluster_count()) + "\n");
    EXPECT_GT(run.bicluster_count(), 100);
  }
  {
    CollectedMessages messages;
    MinerRun run({5, 0, 0.4f, 0, 0}, messages);
    ExportFiles files(true, "/dev/full", "/dev/full");
    EXPECT_EQ(run.export_items(iris, files).code, StatusCode::kCannotWrite);
    // The transactions and the map are separate outputs that share a path here, so the same line
    // is expected twice.
    EXPECT_EQ(messages.text,
              "#rows: 150\t#clmns: 5\nError: cannot write file /dev/full\n"
              "Error: cannot write file /dev/full\n");
  }
  {
    CollectedMessages messages;
    EXPECT_FALSE(append_summary_line(std::string(5000, 'x') + "\n", "/dev/full", messages));
    EXPECT_EQ(messages.text, "Error: cannot write file /dev/full\n");
  }
}

// Under a file size limit a write fails with EFBIG instead of ending the process by SIGXFSZ,
// once the signal is ignored as the miner ignores it.
TEST(FailedWrites, AFileSizeLimitFailsTheWriteAndIsReported) {
  WorkingFolder folder;
  const std::string iris = bundled("iris");
  // The limit holds for the whole process, and a lowered hard limit cannot in general be raised
  // again. A child takes it, so the other tests keep theirs.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    CollectedMessages messages;
    MinerRun run({5, 2, 0.4f, 0, 0.5}, messages);
    BiclusterFile file("out.txt");
    const Status status = run.mine(iris, file);
    const bool reported =
        messages.text.find("Error: cannot write file out.txt\n") != std::string::npos;
    ExportFiles files(true, "tx.txt", "item2clmn.map");
    MinerRun exporter({1, 0, 0.0f, 0, 0}, messages);
    const bool export_failed = exporter.export_items(iris, files).code == StatusCode::kCannotWrite;
    const bool summary_failed =
        !append_summary_line(std::string(2000, 's') + "\n", "summary.txt", messages);
    // An expectation failing in the child would not reach the parent's results, so the four
    // outcomes are folded into the exit code, 0 or 3. _Exit skips the exit handlers, which the
    // child inherited from the test program.
    std::_Exit(
        status.code == StatusCode::kCannotWrite && reported && export_failed && summary_failed ? 0
                                                                                               : 3);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  // A child ended by SIGXFSZ has no exit code; this must hold before WEXITSTATUS means anything.
  ASSERT_TRUE(WIFEXITED(wait_status)) << "ended by signal " << WTERMSIG(wait_status);
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  // A file cut short by the limit is not left to pass for the result.
  bool exists = true;
  // The flag starts as true, so the check passes only if read_file finds no file and clears it.
  read_file("out.txt", &exists);
  EXPECT_FALSE(exists);
}

TEST(BiclusterFiles, ARunReplacesTheFileWholeKeepingItsModeAndLeavesNoTemporaryFile) {
  WorkingFolder folder;
  write_file("out.txt", "an earlier run's biclusters\n");
  // Under the common umask of 022 a new file gets 0644, so 0640 afterwards shows that the mode was
  // carried over.
  ASSERT_EQ(chmod("out.txt", 0640), 0);
  CollectedMessages messages;
  MinerRun run({10, 2, 0.3f, 0, 0}, messages);
  BiclusterFile file("out.txt");
  ASSERT_TRUE(run.mine(bundled("iris"), file).ok());
  struct stat written;
  ASSERT_EQ(stat("out.txt", &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0640u);
  // The earlier text begins with "an", so two characters are enough to tell the new contents from
  // the old.
  EXPECT_EQ(read_file("out.txt").substr(0, 2), "2 ");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"out.txt"});
}

// A run given its own data file as output used to overwrite it, and the next run read garbage.
TEST(BiclusterFiles, AnOutputThatIsAnInputFileIsRefusedBeforeAnythingIsWritten) {
  TempFolder folder;
  const std::string stem = folder.table("2 1\na: continuous\n", "1\n2\n");
  for (const std::string& output : {stem + ".data", stem + ".names"}) {
    SCOPED_TRACE(output);
    const std::string before = read_file(output);
    CollectedMessages messages;
    MinerRun run({1, 1, 0, 0, 0}, messages);
    BiclusterFile file(output);
    EXPECT_EQ(run.mine(stem, file).code, StatusCode::kInvalidArgument);
    // Nothing else may be printed, not even the schema's counts: the refusal comes before them.
    EXPECT_EQ(messages.text, "Error: output file " + output + " is an input file\n");
    EXPECT_EQ(read_file(output), before);
    // Only the transactions file clashes here; the map has a path of its own, and one clash is
    // enough to refuse the export.
    ExportFiles files(true, output, folder.file("map.txt"));
    EXPECT_EQ(run.export_items(stem, files).code, StatusCode::kInvalidArgument);
    EXPECT_EQ(read_file(output), before);
  }
}

TEST(Warnings, TextsInContinuousColumnsAndLinesOfAWrongLengthAreNamed) {
  TempFolder folder;
  const std::string stem = folder.table("4 2\nname: continuous\nsize: continuous\n",
                                        "name,size\n1000_at,1\nNA,2\n3,4,5\n");
  CollectedMessages messages;
  MinerRun run({1, 1, 0, 0, 0}, messages);
  BiclusterCounter counter;
  run.mine(stem, counter);
  EXPECT_NE(messages.text.find("warning: Warning: continuous column name holds 3 values that are "
                               "not numbers, read as their leading number or as 0; the first is "
                               "\"name\" on line 1\n"),
            std::string::npos)
      << messages.text;
  EXPECT_NE(messages.text.find("warning: Warning: continuous column size holds 1 values that are "
                               "not numbers"),
            std::string::npos)
      << messages.text;
  EXPECT_NE(messages.text.find("have a wrong number of values: line 4\n"), std::string::npos)
      << messages.text;
  // The standard-output message keeps its form.
  EXPECT_NE(messages.text.find("Error: inconsistent number of columns 3 2\n"), std::string::npos);
}

}  // namespace
