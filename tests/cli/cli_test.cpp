// End-to-end runs of the built miner: each run happens in a fresh folder that holds a copy of one
// fixture table, and standard output, the exit code and every file left in the folder are
// compared byte for byte (the run time in the summary line is masked).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/files.h"

namespace {

struct RunResult {
  int exit_code = -1;  // the program's exit status; 128 + signal when a signal ended it
  std::string printed;
};

// A temporary root holding the run folder and, beside it, the captured standard output, so the
// run folder holds only what the program leaves there.
class Sandbox {
 public:
  explicit Sandbox(const char* fixture) {
    std::string pattern = testing::TempDir() + "miner_cli_XXXXXX";
    root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    run_folder_ = root_ + "/run";
    std::error_code error;
    std::filesystem::create_directory(run_folder_, error);
    if (fixture != nullptr) {
      std::filesystem::copy(std::string(CLI_FIXTURES) + "/" + fixture, run_folder_, error);
    }
    EXPECT_FALSE(error) << error.message();
  }
  ~Sandbox() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  // Runs the miner with the whole argument vector, argv[0] included (the program always comes
  // from MINER_PATH, whatever argv[0] says).
  RunResult run(const std::vector<std::string>& arguments) const {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string printed_path = root_ + "/stdout";
    RunResult result;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const int out = open(printed_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0 || chdir(run_folder_.c_str()) != 0)
        _exit(126);
      dup2(out, 1);
      dup2(in, 0);
      execv(MINER_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
      return result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.printed = read_path(printed_path);
    return result;
  }

  std::string read(const std::string& name) const { return read_path(run_folder_ + "/" + name); }

  void write(const std::string& name, const std::string& bytes) const {
    write_whole_file(run_folder_ + "/" + name, bytes);
  }

  // The names in the run folder, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(run_folder_, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // A file that cannot be opened reads as "<missing>", which no expected content equals.
  static std::string read_path(const std::string& path) {
    bool opened = false;
    std::string bytes = read_whole_file(path, &opened);
    return opened ? bytes : "<missing>";
  }

  std::string root_;
  std::string run_folder_;
};

// The run time, the first number after the first tab of every summary line, varies from run to
// run.
std::string mask_run_time(const std::string& summary) {
  std::string masked;
  size_t line_start = 0;
  while (line_start < summary.size()) {
    size_t line_end = summary.find('\n', line_start);
    if (line_end == std::string::npos)
      line_end = summary.size() - 1;
    std::string line = summary.substr(line_start, line_end - line_start + 1);
    const size_t tab = line.find('\t');
    const size_t blank = tab == std::string::npos ? std::string::npos : line.find(' ', tab);
    if (blank != std::string::npos)
      line.replace(tab + 1, blank - tab - 1, "TIME");
    masked += line;
    line_start = line_end + 1;
  }
  return masked;
}

const std::vector<std::string> kFixtureFiles = {"t.data", "t.names"};

std::string usage(const std::string& program) {
  return "Usage:\n  " + program +
         "  data_filename min_row_size  min_column_size  delta bicluster_type max_overlap "
         "[output_filename]\n\nbicluster_type: \n  0: constant column\n  1: coherent column\n";
}

TEST(MinerCommandLine, WrongArgumentCountPrintsUsageAndTouchesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* shown;  // the program name as the usage line shows it
  };
  const Case cases[] = {
      {"no arguments", {"miner"}, "miner"},
      {"five arguments", {"miner", "t", "2", "2", "1", "0"}, "miner"},
      {"eight arguments", {"miner", "t", "2", "2", "1", "0", "0", "out.txt", "more"}, "miner"},
      {"backslash path is cut", {"C:\\x\\miner.exe", "t", "2", "2", "1", "0"}, "miner.exe"},
      {"slash path is shown whole", {"a/b/miner", "t", "2", "2", "1", "0"}, "a/b/miner"},
      {"only the last backslash counts", {"a\\b/c\\d/miner", "t"}, "d/miner"},
      {"a final backslash leaves nothing", {"tools\\", "t"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox("four_rows");
    const RunResult result = sandbox.run(c.argv);
    EXPECT_EQ(result.printed, usage(c.shown));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(sandbox.listing(), kFixtureFiles);
  }
}

// The thresholds are checked in order and the first rejected one ends the run before any file is
// read or written: the table's files exist, yet no reader prints and no summary appears.
TEST(MinerCommandLine, RejectedThresholdPrintsItsMessageOnly) {
  const std::string row = "Please specify a positive number for the minimum row size threshold\n";
  const std::string column =
      "Please specify a native number for the minimum column size threshold\n";
  const std::string delta = "Please specify a positive number for the delta threshold\n";
  const std::string type =
      "Please specify a native number between 0 and 1 for the bicluster_type paramter\n";
  struct Case {
    const char* name;
    std::vector<std::string> thresholds;  // min_row_size min_column_size delta type overlap
    std::string printed;
  };
  const Case cases[] = {
      {"min_row_size 0", {"0", "2", "1", "0", "0"}, row},
      {"min_row_size -3", {"-3", "2", "1", "0", "0"}, row},
      {"min_row_size without digits", {"abc", "2", "1", "0", "0"}, row},
      {"min_column_size -2", {"2", "-2", "1", "0", "0"}, column},
      {"min_column_size saturating low", {"2", "-99999999999", "1", "0", "0"}, column},
      {"negative delta", {"2", "2", "-0.5", "0", "0"}, delta},
      {"tiny negative delta still negative in single precision",
       {"2", "2", "-1e-30", "0", "0"},
       delta},
      {"bicluster_type 2", {"2", "2", "1", "2", "0"}, type},
      {"bicluster_type -1", {"2", "2", "1", "-1", "0"}, type},
      {"bicluster_type saturating high", {"2", "2", "1", "4294967297", "0"}, type},
      {"row size is checked first", {"0", "-2", "-1", "2", "0"}, row},
      {"column size is checked before delta", {"1", "-2", "-1", "2", "0"}, column},
      {"delta is checked before the type", {"1", "0", "-1", "2", "0"}, delta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool with_output : {false, true}) {
      SCOPED_TRACE(with_output ? "with output file" : "without output file");
      Sandbox sandbox("four_rows");
      std::vector<std::string> argv = {"miner", "t"};
      argv.insert(argv.end(), c.thresholds.begin(), c.thresholds.end());
      if (with_output)
        argv.push_back("out.txt");
      const RunResult result = sandbox.run(argv);
      EXPECT_EQ(result.printed, c.printed);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(sandbox.listing(), kFixtureFiles);
    }
  }
}

// Three equal rows of two continuous columns: both items hold every row, so the only bicluster
// is the all-rows one of columns 0 and 1, reported by the driver itself (max_depth = depth + 1).
TEST(MinerCommandLine, AcceptedEdgeValuesRunTheMiner) {
  struct Case {
    const char* name;
    std::vector<std::string> thresholds;
    const char* delta_shown;
  };
  const Case cases[] = {
      {"delta 0", {"2", "2", "0", "0", "0"}, "0.000000"},
      {"delta negative zero", {"2", "2", "-0", "0", "0"}, "-0.000000"},
      {"delta rounding to negative zero in single precision",
       {"2", "2", "-1e-50", "0", "0"},
       "-0.000000"},
      {"delta without a number reads 0", {"2", "2", "abc", "0", "0"}, "0.000000"},
      {"delta stored in single precision", {"2", "2", "0.1", "0", "0"}, "0.100000"},
      {"bicluster_type 1 followed by a fraction", {"2", "2", "1", "1.5", "0"}, "1.000000"},
      {"max_overlap above 1", {"2", "2", "1", "0", "7"}, "1.000000"},
      {"max_overlap below 0", {"2", "2", "1", "0", "-3"}, "1.000000"},
      {"max_overlap without a number", {"2", "2", "1", "0", "x"}, "1.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox("equal_rows");
    std::vector<std::string> argv = {"miner", "t"};
    argv.insert(argv.end(), c.thresholds.begin(), c.thresholds.end());
    const RunResult result = sandbox.run(argv);
    EXPECT_EQ(result.printed,
              std::string("#rows: 3\t#clmns: 2\n#") + c.delta_shown + "-nClusters: 1\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(mask_run_time(sandbox.read("zarvik-freqdes.sum.txt")),
              "Zarvik-freqdes t 2 2 3 1\tTIME 0\t0.00MB 0.00MB 0.00MB\t0 0 0 0 0.00MB\t0\t\n");
  }
}

TEST(MinerCommandLine, MiningWritesTheBiclusterFileOnlyWhenNamed) {
  const char summary[] =
      "Zarvik-freqdes t 2 0 3 1\tTIME 0\t0.00MB 0.00MB 0.00MB\t0 0 0 0 0.00MB\t0\t\n";
  {
    SCOPED_TRACE("with output file");
    Sandbox sandbox("equal_rows");
    const RunResult result = sandbox.run({"miner", "t", "2", "0", "1", "0", "0", "out.txt"});
    EXPECT_EQ(result.printed, "#rows: 3\t#clmns: 2\n#1.000000-nClusters: 1\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(sandbox.read("out.txt"), "2 0 1 \n3 0 1 2 \n\n");
    EXPECT_EQ(mask_run_time(sandbox.read("zarvik-freqdes.sum.txt")), summary);
    EXPECT_EQ(sandbox.listing(),
              (std::vector<std::string>{"out.txt", "t.data", "t.names", "zarvik-freqdes.sum.txt"}));
  }
  {
    SCOPED_TRACE("without output file, run twice");
    Sandbox sandbox("equal_rows");
    for (int run = 0; run < 2; ++run) {
      const RunResult result = sandbox.run({"miner", "t", "2", "0", "1", "0", "0"});
      EXPECT_EQ(result.printed, "#rows: 3\t#clmns: 2\n#1.000000-nClusters: 1\n");
      EXPECT_EQ(result.exit_code, 1);
    }
    EXPECT_EQ(mask_run_time(sandbox.read("zarvik-freqdes.sum.txt")),
              std::string(summary) + summary);
    EXPECT_EQ(sandbox.listing(),
              (std::vector<std::string>{"t.data", "t.names", "zarvik-freqdes.sum.txt"}));
  }
}

// The eight-value column 1.0, 1.4, 2.0, 2.2, 2.9, 3.0, 5.0, 1.4 with delta 1 and min_row_size 2:
// the transaction file shows its windows, so it shows how max_overlap was clamped.
TEST(MinerCommandLine, ExportModeWritesTransactionsAndItemMap) {
  const char no_overlap[] = "0 \n0 \n0 \n1 \n1 \n1 \n\n0 \n";
  const char half_overlap[] = "0 \n0 \n0 1 \n1 \n1 \n1 \n\n0 \n";
  const char full_overlap[] = "0 \n0 1 \n0 1 2 \n1 2 \n2 \n2 \n\n0 1 \n";
  const char two_items[] = "2\n0 0\n1 0\n";
  const char three_items[] = "3\n0 0\n1 0\n2 0\n";
  struct Case {
    const char* name;
    const char* max_overlap;
    const char* transactions;
    const char* map;
  };
  const Case cases[] = {
      {"no overlap", "0", no_overlap, two_items},
      {"half overlap", "0.5", half_overlap, two_items},
      {"full overlap", "1", full_overlap, three_items},
      {"above 1 is 1", "7", full_overlap, three_items},
      {"below 0 is 0", "-3", no_overlap, two_items},
      {"no number is 0", "x", no_overlap, two_items},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox("eight_values");
    const RunResult result =
        sandbox.run({"miner", "t", "2", "-1", "1", "0", c.max_overlap, "tx.txt"});
    EXPECT_EQ(result.printed, "#rows: 8\t#clmns: 1\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(sandbox.read("tx.txt"), c.transactions);
    EXPECT_EQ(sandbox.read("item2clmn.map"), c.map);
    EXPECT_EQ(sandbox.listing(),
              (std::vector<std::string>{"item2clmn.map", "t.data", "t.names", "tx.txt"}));
  }
}

TEST(MinerCommandLine, ExportModeWithoutOutputOrItems) {
  {
    SCOPED_TRACE("no output file: only the item map");
    Sandbox sandbox("four_rows");
    const RunResult result = sandbox.run({"miner", "t", "2", "-1", "1", "0", "0"});
    EXPECT_EQ(result.printed, "#rows: 4\t#clmns: 2\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(sandbox.read("item2clmn.map"), "3\n0 0\n1 0\n2 1\n");
    EXPECT_EQ(sandbox.listing(), (std::vector<std::string>{"item2clmn.map", "t.data", "t.names"}));
  }
  {
    SCOPED_TRACE("no item: neither file");
    Sandbox sandbox("four_rows");
    const RunResult result = sandbox.run({"miner", "t", "5", "-1", "1", "0", "0", "tx.txt"});
    EXPECT_EQ(result.printed, "#rows: 4\t#clmns: 2\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(sandbox.listing(), kFixtureFiles);
  }
}

// 300 discrete columns; column c holds one value in rows 2c and 2c + 1 and misses every other
// row, so each column gives one item of two rows that no other item shares: 300 biclusters of
// one column each. The exit status keeps the low 8 bits of the count, 300 - 256 = 44.
TEST(MinerCommandLine, ExitCodeIsTheBiclusterCountModulo256) {
  constexpr int kColumns = 300;
  Sandbox sandbox(nullptr);
  std::string names = std::to_string(2 * kColumns) + " " + std::to_string(kColumns) + "\n";
  for (int c = 0; c < kColumns; ++c) {
    names += 'c';
    names += std::to_string(c);
    names += ": symbols\n";
  }
  std::string data;
  for (int r = 0; r < 2 * kColumns; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      if (c > 0) {
        data += ',';
      }
      data += c == r / 2 ? 'v' : '?';
    }
    data += '\n';
  }
  sandbox.write("t.names", names);
  sandbox.write("t.data", data);
  const RunResult result = sandbox.run({"miner", "t", "2", "1", "0", "0", "0"});
  EXPECT_EQ(result.printed, "#rows: 600\t#clmns: 300\n#0.000000-nClusters: 300\n");
  EXPECT_EQ(result.exit_code, 44);
}

// A generated table of 3000 rows and 100 continuous columns, uniform noise over [0, 10) with three
// planted blocks of 400 rows by 8 columns whose values lie within 0.05 of one value, mined with
// sliding windows (max_overlap 1) so that some window holds each block whole. Whatever the
// search finds must be real: every record meets both thresholds, names distinct columns and
// ascending rows, and in every one of its columns its rows' values lie within the window width of
// each other. The count must not depend on whether rows are written, and a second run must write
// the same bytes.
TEST(MinerCommandLine, GeneratedTableGivesRealBiclustersWithAndWithoutOutput) {
  constexpr int kRows = 3000;
  constexpr int kColumns = 100;
  std::mt19937 random(20261222);
  std::uniform_real_distribution<double> noise(0.0, 10.0);
  std::uniform_real_distribution<double> close(0.0, 0.05);
  std::vector<std::vector<double>> value(kRows, std::vector<double>(kColumns));
  for (auto& row : value) {
    for (double& v : row) v = noise(random);
  }
  for (int block = 0; block < 3; ++block) {
    for (int r = 0; r < 400; ++r) {
      for (int c = 0; c < 8; ++c) {
        value[static_cast<size_t>(block * 900 + r)][static_cast<size_t>(block * 30 + c * 3)] =
            2.0 + block + close(random);
      }
    }
  }
  std::string names = std::to_string(kRows) + " " + std::to_string(kColumns) + "\n";
  for (int c = 0; c < kColumns; ++c) {
    names += 'c';
    names += std::to_string(c);
    names += ": continuous\n";
  }
  std::string data;
  char text[32];
  for (const auto& row : value) {
    for (int c = 0; c < kColumns; ++c) {
      std::snprintf(text, sizeof text, c == 0 ? "%.4f" : ",%.4f", row[static_cast<size_t>(c)]);
      data += text;
    }
    data += '\n';
  }
  Sandbox sandbox(nullptr);
  sandbox.write("t.names", names);
  sandbox.write("t.data", data);
  const std::vector<std::string> arguments = {"miner", "t", "300", "3", "0.1", "0", "1"};
  std::vector<std::string> with_output = arguments;
  with_output.push_back("out.txt");
  const RunResult counted = sandbox.run(arguments);
  const RunResult written = sandbox.run(with_output);
  const std::string first_file = sandbox.read("out.txt");
  const RunResult again = sandbox.run(with_output);
  EXPECT_EQ(counted.printed, written.printed);
  EXPECT_EQ(again.printed, written.printed);
  EXPECT_EQ(sandbox.read("out.txt"), first_file);
  EXPECT_EQ(written.printed.find("Error"), std::string::npos) << written.printed;

  const size_t count_at = written.printed.find("nClusters: ");
  ASSERT_NE(count_at, std::string::npos);
  const long count = std::strtol(written.printed.c_str() + count_at + 11, nullptr, 10);
  EXPECT_GE(count, 3);  // at least the three planted blocks
  EXPECT_EQ(written.exit_code, static_cast<int>(count % 256));

  // Values are read back from the same text the miner read, so the width test is exact.
  std::vector<std::vector<double>> stored(kRows, std::vector<double>(kColumns));
  std::istringstream lines(data);
  std::string line;
  for (int r = 0; r < kRows && std::getline(lines, line); ++r) {
    const char* p = line.c_str();
    for (int c = 0; c < kColumns; ++c) {
      char* end = nullptr;
      stored[static_cast<size_t>(r)][static_cast<size_t>(c)] = std::strtod(p, &end);
      p = *end == ',' ? end + 1 : end;
    }
  }
  const double width = static_cast<double>(0.1f) + static_cast<double>(0.1f) * 1e-7;
  std::istringstream records(first_file);
  long records_read = 0;
  int column_count = 0;
  while (records >> column_count) {
    ++records_read;
    std::vector<int> columns(static_cast<size_t>(column_count));
    for (int& c : columns) records >> c;
    int row_count = 0;
    records >> row_count;
    std::vector<int> rows(static_cast<size_t>(row_count));
    for (int& r : rows) records >> r;
    ASSERT_TRUE(records) << "record " << records_read << " is cut short";
    EXPECT_GE(column_count, 3);
    EXPECT_GE(row_count, 300);
    std::vector<int> sorted_columns = columns;
    std::sort(sorted_columns.begin(), sorted_columns.end());
    EXPECT_EQ(std::adjacent_find(sorted_columns.begin(), sorted_columns.end()),
              sorted_columns.end());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
    for (const int c : columns) {
      double low = 1e300;
      double high = -1e300;
      for (const int r : rows) {
        const double v = stored[static_cast<size_t>(r)][static_cast<size_t>(c)];
        low = std::min(low, v);
        high = std::max(high, v);
      }
      EXPECT_LE(high - low, width) << "record " << records_read << ", column " << c;
    }
  }
  EXPECT_EQ(records_read, count);
}

}  // namespace

// A table of 60 rows over four continuous columns whose values repeat with different periods, so
// that overlapping windows give a tree of many positions and thousands of biclusters.
void write_periodic_table(const Sandbox& sandbox) {
  std::string data;
  for (int r = 0; r < 60; ++r) {
    for (int c = 0; c < 4; ++c) {
      data += std::to_string((r * (c + 2) + c) % (5 + c));
      data += c < 3 ? "," : "\n";
    }
  }
  sandbox.write("t.names",
                "60 4\nc0: continuous\nc1: continuous\nc2: continuous\nc3: continuous\n");
  sandbox.write("t.data", data);
}

TEST(MinerCommandLine, ThreadOptionBeforeTheArgumentsChangesNothing) {
  const std::vector<std::string> arguments = {"t", "3", "2", "1.5", "0", "0.7", "out.txt"};
  Sandbox plain(nullptr);
  write_periodic_table(plain);
  std::vector<std::string> plain_argv = {"miner"};
  plain_argv.insert(plain_argv.end(), arguments.begin(), arguments.end());
  const RunResult expected = plain.run(plain_argv);
  ASSERT_GT(plain.read("out.txt").size(), 1000u);
  struct Case {
    const char* name;
    std::vector<std::string> option;
  };
  const Case cases[] = {
      {"two workers", {"-t", "2"}},
      {"long form", {"--threads", "3"}},
      {"one per core", {"-t", "0"}},
      {"one thread", {"-t", "1"}},
      {"more workers than positions", {"-t", "500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox(nullptr);
    write_periodic_table(sandbox);
    std::vector<std::string> argv = {"miner"};
    argv.insert(argv.end(), c.option.begin(), c.option.end());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const RunResult result = sandbox.run(argv);
    EXPECT_EQ(result.printed, expected.printed);
    EXPECT_EQ(result.exit_code, expected.exit_code);
    EXPECT_EQ(sandbox.read("out.txt"), plain.read("out.txt"));
    EXPECT_EQ(mask_run_time(sandbox.read("zarvik-freqdes.sum.txt")),
              mask_run_time(plain.read("zarvik-freqdes.sum.txt")));
  }
}

TEST(MinerCommandLine, ThreadOptionThatCannotBeTakenTouchesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string printed;
  };
  const Case cases[] = {
      {"a negative count",
       {"miner", "-t", "-1", "t", "2", "2", "1", "0", "0", "out.txt"},
       "Please specify a number of threads of at least 0 (0: one per core)\n"},
      {"too few arguments after it", {"miner", "-t", "2", "t", "2", "2", "1", "0"}, usage("miner")},
      {"too many arguments after it",
       {"miner", "--threads", "2", "t", "2", "2", "1", "0", "0", "out.txt", "more"},
       usage("miner")},
      {"after the arguments it is one too many",
       {"miner", "t", "2", "2", "1", "0", "0", "-t", "2"},
       usage("miner")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox("equal_rows");
    const RunResult result = sandbox.run(c.argv);
    EXPECT_EQ(result.printed, c.printed);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(sandbox.listing(), kFixtureFiles);
  }
}
