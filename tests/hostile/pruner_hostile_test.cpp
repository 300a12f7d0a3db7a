// The pruner on hostile input: bicluster files that are not a sequence of complete records
// (non-integers, cut-off records, negative or huge counts, NUL bytes, garbage), empty and
// missing files, folders in the way, class files of a million lines or of binary bytes,
// megabyte lines, shell metacharacters and blanks in every argument, and thresholds at their
// extremes. A malformed bicluster file must be reported and left byte for byte as it was; a
// command line must reach the named program word by word, with no shell in between.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/hostile/checks.h"
#include "tests/hostile/harness.h"

namespace {

std::string first_existing(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
      std::fclose(file);
      return path;
    }
  }
  return paths.back();
}

// A mining program that does nothing, so the bicluster file is exactly what the test laid out.
std::string idle_program() { return first_existing({"/usr/bin/true", "/bin/true"}); }
// A program that turns every word it receives into a file of that name.
std::string touch_program() { return first_existing({"/usr/bin/touch", "/bin/touch"}); }

RunResult prune(const Sandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> argv{pruner_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run(argv);
}

std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
  return line + "\n";
}

std::string filtered(const std::string& name, int loaded, int non_maximal) {
  return "#Biclusters loaded from " + name + ": " + std::to_string(loaded) +
         "\n#non-maximal biclusters: " + std::to_string(non_maximal) +
         "\n#maximal biclusters: " + std::to_string(loaded - non_maximal) + "\n";
}

std::vector<std::string> idle_args(const std::string& output = "out.txt") {
  return {idle_program(), "t", "1", "1", "0", "0", "0", output};
}

// A record as the miner writes it (columns in order of choice, no class fields) and the same
// record as the pruner rewrites it.
const char kMinerRecord[] = "2 3 1 \n2 5 4 \n\n";
const char kSortedRecord[] = "2 1 3 \n2 4 5 \n\n";

}  // namespace

TEST(HostilePrunerFiles, MalformedBiclusterFileIsReportedAndLeftByteIdentical) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"word", "1 0 \n2 3 x \n\n"},
      {"fraction", "1 0 \n2 3 4.5 \n\n"},
      {"exponent", "1e3 0 \n1 0 \n\n"},
      {"hexadecimal", "0x10 "},
      {"double sign", "1 0 \n2 3 4 \n\n--5 "},
      {"record cut in its rows", "1 0 \n2 3 4 \n\n1 0 \n3 1 2 "},
      {"record cut short without a line end", "1 0 \n2 3"},
      {"record cut in its columns", "2 0"},
      {"lone column count", "1"},
      {"negative column count", "-1 \n"},
      {"negative row count", "1 0 \n-2 \n\n"},
      {"column count 2147483647", "2147483647 1 2 3 "},
      {"row count 2147483647", "1 0 \n2147483647 1 2 3 \n\n"},
      {"number above the 32-bit range", "1 0 \n2 2147483648 1 \n\n"},
      {"number below the 32-bit range", "1 0 \n2 -2147483649 1 \n\n"},
      {"twenty digits", "1 0 \n2 99999999999999999999 1 \n\n"},
      {"NUL inside a number", "1 0 \n2 3\0 4 \n\n"s},
      {"NUL alone", "\0"s},
      {"control byte", "1 0 \n2 3 4\x01 \n\n"},
      {"high bytes after a record", "1 0 \n2 3 4 \n\n\xff\xfe"},
  };
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    cases.push_back({"garbage after a record", "1 0 \n1 0 \n\n" + garbage(seed, 4096)});
    cases.push_back({"garbage", std::string("x").append(garbage(seed + 50, 65536))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write("out.txt", c.bytes);
    const auto inputs = box.snapshot();
    const std::vector<std::string> args = idle_args();
    const RunResult run = prune(box, args);
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(same_bytes("stdout", run.out,
                           command_line(args) + "Error: malformed bicluster file out.txt\n"));
    EXPECT_TRUE(unchanged(box, inputs));
    EXPECT_EQ(box.entries(), std::vector<std::string>{"out.txt"});
  }
}

TEST(HostilePrunerFiles, EmptyOrBlankBiclusterFileIsLeftAloneWithoutAMessage) {
  for (const std::string& bytes :
       {std::string(), std::string("\n\n\n"), std::string(" \t\r\n \n"), repeat("\n", 100000)}) {
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    Sandbox box;
    box.write("out.txt", bytes);
    const auto inputs = box.snapshot();
    const RunResult run = prune(box, idle_args());
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(same_bytes("stdout", run.out, command_line(idle_args())));
    EXPECT_TRUE(unchanged(box, inputs));
    EXPECT_EQ(box.entries(), std::vector<std::string>{"out.txt"});
  }
}

TEST(HostilePrunerFiles, MissingBiclusterFileOrFolderIsReportedAndNothingCreated) {
  for (const std::string& target : {std::string("out.txt"), std::string("missing/out.txt")}) {
    SCOPED_TRACE(target);
    Sandbox box;
    const RunResult run = prune(box, idle_args(target));
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(same_bytes(
        "stdout", run.out,
        command_line(idle_args(target)) + "Error: cannot open file " + target + " for read\n"));
    EXPECT_TRUE(box.entries().empty());
  }
}

// Only a regular file can be rewritten: a folder is refused before anything reads it, and it
// stays an empty folder.
TEST(HostilePrunerFiles, FolderAsBiclusterFileIsLeftAsItWas) {
  Sandbox box;
  box.make_folder("folder");
  const RunResult run = prune(box, idle_args("folder"));
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(
      same_bytes("stdout", run.out,
                 command_line(idle_args("folder")) + "Error: folder is not a regular file\n"));
  EXPECT_TRUE(box.is_folder("folder"));
  EXPECT_EQ(box.entries(), std::vector<std::string>{"folder"});
}

TEST(HostilePrunerFiles, MegabyteLineOfRecordsIsFilteredInFull) {
  // One record of 170,000 rows in descending order and a second whose two rows lie inside it,
  // all on one line without a line end.
  const int rows = 170000;
  std::string line = "1 0 " + std::to_string(rows);
  std::string sorted_rows;
  for (int r = rows - 1; r >= 0; --r) line.append(" ").append(std::to_string(r));
  for (int r = 0; r < rows; ++r) sorted_rows += std::to_string(r) + " ";
  line += " 1 0 2 5 3";
  ASSERT_GT(line.size(), size_t{1} << 20);
  Sandbox box;
  box.write("out.txt", line);
  const RunResult run = prune(box, idle_args());
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(same_bytes("stdout", run.out, command_line(idle_args()) + filtered("out.txt", 2, 1)));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"),
                         "1 0 \n" + std::to_string(rows) + " " + sorted_rows + "\n\n"));
  EXPECT_EQ(box.entries(), std::vector<std::string>{"out.txt"});
}

// The class count is the number of non-empty lines of "<data_filename>.classes"; records carry
// that many class fields unless the file's first line holds exactly its count and its columns.
TEST(HostilePrunerClassFiles, MillionLineClassFileIsCountedByItsNonEmptyLines) {
  const int lines = 1000000;
  // Half a million empty lines, LF and CR LF in turn.
  const std::string empty_lines = repeat("\n\r\n", lines / 4);
  struct Case {
    const char* name;
    std::string classes;
    std::string bicluster_file;
    std::string out;  // after the command line
    std::string after;
  } cases[] = {
      // One non-empty line among a million: one class field per record.
      {"one non-empty line", empty_lines + "x\n" + repeat("\n", lines / 2 - 1),
       "2 3 1 9 \n2 5 4 \n\n", filtered("out.txt", 1, 0), "2 1 3 9 \n2 4 5 \n\n"},
      // A million class fields are asked for and the record has one: cut short.
      {"a million non-empty lines, class fields", repeat("0\n", lines), "2 3 1 9 \n2 5 4 \n\n",
       "Error: malformed bicluster file out.txt\n", "2 3 1 9 \n2 5 4 \n\n"},
      // A million line ends are no class line: no class fields, so the 9 is a row count and
      // the record is cut short.
      {"a million line ends", repeat("\r\n", lines), "2 3 1 9 \n2 5 4 \n\n",
       "Error: malformed bicluster file out.txt\n", "2 3 1 9 \n2 5 4 \n\n"},
      // The miner's own records have no class fields, whatever the class file says.
      {"a million non-empty lines, miner's records", repeat("c\n", lines), kMinerRecord,
       filtered("out.txt", 1, 0), kSortedRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write("t.classes", c.classes);
    box.write("out.txt", c.bicluster_file);
    auto inputs = box.snapshot();
    inputs.erase("out.txt");
    const RunResult run = prune(box, idle_args());
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, c.out.rfind("Error", 0) == 0 ? 1 : 0);
    EXPECT_TRUE(same_bytes("stdout", run.out, command_line(idle_args()) + c.out));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), c.after));
    EXPECT_TRUE(unchanged(box, inputs));
    EXPECT_EQ(box.entries(), (std::vector<std::string>{"out.txt", "t.classes"}));
  }
}

TEST(HostilePrunerClassFiles, NulAndBinaryBytesInTheClassFileAreOrdinaryCharacters) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string classes;
    std::string bicluster_file;
    std::string after;
  };
  std::vector<Case> cases = {
      // "a", a NUL, an empty CR LF line and "b" without a line end: three class fields.
      {"NUL line", "a\n\0\n\r\nb"s, "2 1 0 7 8 9 \n2 4 3 \n\n", "2 0 1 7 8 9 \n2 3 4 \n\n"},
      // A megabyte line without a line end counts once.
      {"megabyte line", repeat("x", size_t{1} << 20), "1 0 9 \n2 5 4 \n\n", "1 0 9 \n2 4 5 \n\n"},
  };
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    cases.push_back({"garbage", garbage(seed, 65536), kMinerRecord, kSortedRecord});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write("t.classes", c.classes);
    box.write("out.txt", c.bicluster_file);
    auto inputs = box.snapshot();
    inputs.erase("out.txt");
    const RunResult run = prune(box, idle_args());
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(
        same_bytes("stdout", run.out, command_line(idle_args()) + filtered("out.txt", 1, 0)));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), c.after));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

// With touch as the mining program every word of the command becomes a file of that name. A
// shell would instead run the commands hidden in the arguments and create mark_ files.
TEST(HostilePrunerCommand, ShellMetacharactersInEveryArgumentReachOnlyTheNamedProgram) {
  const std::vector<std::string> words = {"d;touch${IFS}mark_a",       "$(touch${IFS}mark_b)",
                                          "`touch${IFS}mark_c`",       "x|touch${IFS}mark_d",
                                          "x&&touch${IFS}mark_e",      "x>mark_f",
                                          "o;touch${IFS}mark_g'\"\\*?"};
  std::vector<std::string> args{touch_program()};
  args.insert(args.end(), words.begin(), words.end());
  Sandbox box;
  const RunResult run = prune(box, args);
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  // The filter finds the output file that touch made empty: nothing to report.
  EXPECT_TRUE(same_bytes("stdout", run.out, command_line(args)));
  std::vector<std::string> expected = words;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(box.entries(), expected);
}

TEST(HostilePrunerCommand, BlanksAndTabsSplitArgumentsIntoWordsButNothingElseDoes) {
  const std::vector<std::string> args{touch_program(), "t", "1", "1", "0", "0", "0", "o p\tq"};
  Sandbox box;
  const RunResult run = prune(box, args);
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(same_bytes("stdout", run.out,
                         command_line(args) + "Error: cannot open file o p\tq for read\n"));
  EXPECT_EQ(box.entries(), (std::vector<std::string>{"0", "1", "o", "p", "q", "t"}));
}

TEST(HostilePrunerCommand, ShellMetacharactersInTheProgramNameRunNothing) {
  for (const std::string& program :
       {std::string("touch;touch${IFS}mark_p"), std::string("$(touch${IFS}mark_q)"),
        std::string("`touch${IFS}mark_r`"), std::string("touch|touch")}) {
    SCOPED_TRACE(program);
    const std::vector<std::string> args{program, "t", "1", "1", "0", "0", "0", "out.txt"};
    Sandbox box;
    const RunResult run = prune(box, args);
    ASSERT_TRUE(ended_cleanly_allowing_stderr(run));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(same_bytes(
        "stdout", run.out,
        command_line(args) + "Error: cannot run " + program + ": No such file or directory\n"));
    EXPECT_TRUE(box.entries().empty());
  }
}

TEST(HostilePrunerCommand, TenThousandCharacterArgumentsArePrintedAndPassedInFull) {
  const std::string stem = repeat("s", 10000);
  const std::vector<std::string> args{miner_path(), stem, "1", "1", "0", "0", "0", "out.txt"};
  Sandbox box;
  const RunResult run = prune(box, args);
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  // The miner gets the whole stem, finds no schema and writes an empty bicluster file.
  EXPECT_TRUE(same_bytes("stdout", run.out,
                         command_line(args) + "Error: cannot open file " + stem +
                             ".names for read\n#0.000000-nClusters: 0\n"));
  EXPECT_EQ(box.entries(), (std::vector<std::string>{"out.txt", "zarvik-freqdes.sum.txt"}));

  const std::string long_output = repeat("o", 10000);
  Sandbox second;
  const RunResult named = prune(second, idle_args(long_output));
  ASSERT_TRUE(ended_cleanly(named));
  EXPECT_TRUE(same_bytes("stdout", named.out,
                         command_line(idle_args(long_output)) + "Error: cannot open file " +
                             long_output + " for read\n"));
  EXPECT_TRUE(second.entries().empty());
}

// Only min_column_size is read by the pruner: when it reads as -1 by the number grammar the
// command exported transactions and the output file is left alone; any other value filters.
TEST(HostilePrunerThresholds, MinColumnSizeReadingMinusOneAloneSkipsTheFilter) {
  struct Case {
    const char* value;
    bool filters;
  } cases[] = {
      {"-1", false},         {"-1e999", false},     {"-1.5", false},      {"-1x", false},
      {"-1e30", false},      {"99999999999", true}, {"2147483647", true}, {"-99999999999", true},
      {"-2147483648", true}, {"1e30", true},        {"1e999", true},      {"-2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::string> args{idle_program(), "t",    "1e30",  c.value,
                                        "1e999",        "1e30", "1e999", "out.txt"};
    Sandbox box;
    box.write("out.txt", kMinerRecord);
    const RunResult run = prune(box, args);
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(same_bytes("stdout", run.out,
                           command_line(args) + (c.filters ? filtered("out.txt", 1, 0) : "")));
    EXPECT_TRUE(
        same_bytes("out.txt", box.read("out.txt"), c.filters ? kSortedRecord : kMinerRecord));
  }
}

// Extreme thresholds pass through the pruner to the miner unchanged: min_row_size and
// min_column_size 1, an infinite delta and max_overlap 1 put all eight rows into one full item.
TEST(HostilePrunerThresholds, ExtremeThresholdsPassThroughToTheMiner) {
  const std::vector<std::string> args{miner_path(), "t",    "1e30",  "1e30",
                                      "1e999",      "1e30", "1e999", "out.txt"};
  Sandbox box;
  box.write("t.names", "8 1\nx: continuous\n");
  box.write("t.data", "1.0\n1.4\n2.0\n2.2\n2.9\n3.0\n5.0\n1.4\n");
  const auto inputs = box.snapshot();
  const RunResult run = prune(box, args);
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(same_bytes(
      "stdout", run.out,
      command_line(args) + "#rows: 8\t#clmns: 1\n#inf-nClusters: 1\n" + filtered("out.txt", 1, 0)));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), "1 0 \n8 0 1 2 3 4 5 6 7 \n\n"));
  const std::string summary = box.read("zarvik-freqdes.sum.txt");
  EXPECT_EQ(summary.substr(0, 25), "Zarvik-freqdes t 1 1 2 1\t") << summary;
  EXPECT_TRUE(unchanged(box, inputs));
}
