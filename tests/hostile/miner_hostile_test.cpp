// The miner on hostile input: long texts, wide and long lines, NUL bytes and binary garbage,
// empty files, header counts that lie, numbers outside every range, thresholds at their
// extremes and output paths that cannot be written. Every run must end by itself within the
// guards of the harness, print exactly the messages that its input calls for and leave its input
// files as they were. The expected results are worked out by hand from the rules of the miner
// (windows, items, transactions, the search's trivial roads and the ledger's figures).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/hostile/checks.h"
#include "tests/hostile/harness.h"

namespace {

const char kSummaryFile[] = "zarvik-freqdes.sum.txt";
const char kItemMap[] = "item2clmn.map";

struct Table {
  std::string names;
  std::string data;
};

// Lays out t.names and t.data and returns the snapshot that must survive the run.
std::map<std::string, std::string> lay_out(const Sandbox& box, const Table& table) {
  box.write("t.names", table.names);
  box.write("t.data", table.data);
  return box.snapshot();
}

RunResult mine(const Sandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> argv{miner_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run(argv);
}

std::string mb(double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2fMB", bytes / 1048576.0);
  return text;
}

// The summary line of a run in which no retained row lay in any item: nothing was searched and
// no time was taken, so every statistic is 0 but the peak of what the item builder held.
std::string no_items_summary(const std::string& stem, const std::string& min_row_size,
                             const std::string& min_column_size, double peak_bytes = 0) {
  return "Zarvik-freqdes " + stem + " " + min_row_size + " " + min_column_size + " 0 0\t0.00 0\t" +
         mb(peak_bytes) + " 0.00MB 0.00MB\t0 0 0 0 0.00MB\t0\t\n";
}

// The summary line (run time masked) of a run that had at most one frequent item, so no tree.
std::string treeless_summary(const std::string& stem, const std::string& min_row_size,
                             const std::string& min_column_size, int max_depth, int count,
                             double peak_bytes = 0) {
  return "Zarvik-freqdes " + stem + " " + min_row_size + " " + min_column_size + " " +
         std::to_string(max_depth) + " " + std::to_string(count) + "\tT 0\t" + mb(peak_bytes) +
         " 0.00MB 0.00MB\t0 0 0 0 0.00MB\t0\t\n";
}

// The item builder's accounted peak when some retained row lies in an item: its storage while
// the columns are counted (kinds, cells, column records and four per-row arrays) less the two
// per-row arrays freed after the row filter, plus the transactions, their buffer and the two
// per-item arrays. C and R are the header's counts, T the items of all retained rows, I the items.
double builder_peak(double C, double R, double T, double I) {
  return 4 * C + 16 * C * R + 16 * C + 4 * R + 4 * R + 4 * R + 4 * (R + T) + 8 * I;
}

int count_records(const std::string& bicluster_file) {
  int records = 0;
  for (size_t at = bicluster_file.find("\n\n"); at != std::string::npos;
       at = bicluster_file.find("\n\n", at + 2)) {
    ++records;
  }
  return records;
}

// The eight-value column: 1.0, 1.4, 2.0, 2.2, 2.9, 3.0, 5.0 and 1.4 in rows 0 to 7. With delta 1
// and max_overlap 0 its windows are rows {0, 1, 7, 2} and {3, 4, 5}; with max_overlap 1 also
// {1, 7, 2, 3}, and {2, 3, 4, 5} takes the place of {3, 4, 5}.
const Table kEightValues{"8 1\nx: continuous\n", "1.0\n1.4\n2.0\n2.2\n2.9\n3.0\n5.0\n1.4\n"};

struct Export {
  std::string transactions;
  std::string item_map;
};
const Export kTwoWindows{"0 \n0 \n0 \n1 \n1 \n1 \n\n0 \n", "2\n0 0\n1 0\n"};
const Export kSlidingWindows{"0 \n0 1 \n0 1 2 \n1 2 \n2 \n2 \n\n0 1 \n", "3\n0 0\n1 0\n2 0\n"};
const Export kOneWindow{"0 \n0 \n0 \n0 \n0 \n0 \n0 \n0 \n", "1\n0 0\n"};
const Export kSingleRowsToo{"0 \n0 \n0 \n1 \n1 \n1 \n2 \n0 \n", "3\n0 0\n1 0\n2 0\n"};
const Export kCoherentTenth{"0 \n0 \n1 \n1 \n2 \n2 \n\n0 \n", "3\n0 0\n1 0\n2 0\n"};
// Mining the two windows with min_column_size 1: each row lies in one item, so each item is
// reported from its own rows, the less frequent first.
const char kTwoWindowBiclusters[] = "1 0 \n3 3 4 5 \n\n1 0 \n4 0 1 2 7 \n\n";

}  // namespace

TEST(HostileTexts, TenThousandCharacterNamesTypeTextsAndValuesAreHeldInFull) {
  const size_t n = 10000;
  // Column 0 is continuous under a long name; column 1 is discrete, its type text being
  // "continuous" followed by more; column 2 is the class column, its class count a long number
  // that saturates. The values differ from each other only at their far end, so any cut would
  // merge them: row 1's long zero run ends in a 5, and the discrete values of rows 0 and 1
  // (equal but for case) differ from row 2's in the last character only.
  Table table;
  table.names = "3 3\n" + repeat("n", n) + ":continuous\nb:continuous" + repeat("x", n - 10) +
                "\nclass: 2" + repeat("0", n - 1) + "\n";
  table.data = "1." + repeat("0", n - 2) + "," + repeat("v", n) + "," + repeat("c", n) + "\n" +
               repeat("0", n - 1) + "5," + repeat("V", n) + "," + repeat("C", n) + "\n" + "5." +
               repeat("0", n - 2) + "," + repeat("v", n - 1) + "w," + repeat("c", n) + "\n";
  Sandbox box;
  const auto inputs = lay_out(box, table);
  const RunResult run = mine(box, {"t", "2", "-1", "1", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(same_bytes("stdout", run.out, "#rows: 3\t#clmns: 3\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), "1 \n0 1 \n0 \n"));
  EXPECT_TRUE(same_bytes(kItemMap, box.read(kItemMap), "2\n0 0\n1 1\n"));
  EXPECT_TRUE(unchanged(box, inputs));
}

TEST(HostileTexts, TenThousandCharacterStemIsNamedInFullAndEndsAsAnEmptyTable) {
  const std::string stem = repeat("s", 10000);
  Sandbox box;
  const RunResult run = mine(box, {stem, "1", "1", "0", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(
      same_bytes("stdout", run.out,
                 "Error: cannot open file " + stem + ".names for read\n#0.000000-nClusters: 0\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), ""));
  EXPECT_TRUE(same_bytes("summary", box.read(kSummaryFile), no_items_summary(stem, "1", "1")));
}

TEST(HostileLines, DataLineOfHundredThousandValuesIsCountedAndItsSurplusNotStored) {
  Table table{"2 3\na: continuous\nb: continuous\nc: continuous\n",
              repeat("7,", 99999) + "7\n7,7,7\n"};
  Sandbox box;
  const auto inputs = lay_out(box, table);
  const RunResult run = mine(box, {"t", "1", "1", "0", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  // All three columns hold 7 in both rows: three full items, one all-rows bicluster.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(same_bytes("stdout", run.out,
                         "#rows: 2\t#clmns: 3\nError: inconsistent number of columns 100000 3\n"
                         "#0.000000-nClusters: 1\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), "3 0 1 2 \n2 0 1 \n\n"));
  EXPECT_TRUE(same_bytes("summary", mask_run_time(box.read(kSummaryFile)),
                         treeless_summary("t", "1", "1", 4, 1)));
  EXPECT_TRUE(unchanged(box, inputs));
}

TEST(HostileLines, HundredThousandColumnTableGivesOneAllRowsBiclusterOfEveryColumn) {
  const int columns = 100000;
  Table table;
  table.names = "2 " + std::to_string(columns) + "\n";
  std::string all_columns;
  for (int c = 0; c < columns; ++c) {
    table.names.append("c").append(std::to_string(c)).append(": continuous\n");
    all_columns += std::to_string(c) + " ";
  }
  table.data = repeat("1,", columns - 1) + "1\n" + repeat("1,", columns - 1) + "1\n";
  Sandbox box;
  const auto inputs = lay_out(box, table);
  const RunResult run = mine(box, {"t", "1", "1", "0", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(same_bytes("stdout", run.out, "#rows: 2\t#clmns: 100000\n#0.000000-nClusters: 1\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"),
                         std::to_string(columns) + " " + all_columns + "\n2 0 1 \n\n"));
  EXPECT_TRUE(same_bytes("summary", mask_run_time(box.read(kSummaryFile)),
                         treeless_summary("t", "1", "1", columns + 1, 1,
                                          builder_peak(columns, 2, 2.0 * columns, columns))));
  EXPECT_TRUE(unchanged(box, inputs));
}

TEST(HostileLines, OneMegabyteLinesAreReadToTheirEnd) {
  const size_t mega = size_t{1} << 20;
  const std::string long_value = repeat("ab", mega / 2);
  std::string other_value = long_value;
  other_value.back() = 'c';
  struct Case {
    const char* name;
    Table table;
    std::string min_row_size;
    std::string out;
    std::string biclusters;
    int max_depth;
  } cases[] = {
      // A number of a million digits without a line end: beyond the double range, so the
      // largest double; the one row holds the one full item.
      {"million-digit value",
       {"1 1\nx: continuous\n", repeat("1", mega)},
       "1",
       "#rows: 1\t#clmns: 1\n#0.000000-nClusters: 1\n",
       "1 0 \n1 0 \n\n",
       2},
      // A schema whose only line after the header is a megabyte without colon or line end: no
      // column line, so the one column is discrete.
      {"megabyte schema fragment",
       {"1 1 " + repeat("x", mega), "a\n"},
       "1",
       "Error: inconsistent number of columns 0 1\n#rows: 1\t#clmns: 1\n#0.000000-nClusters: 1\n",
       "1 0 \n1 0 \n\n",
       2},
      // Megabyte discrete values that differ in their last byte only.
      {"megabyte values",
       {"3 1\nx: discrete\n", long_value + "\n" + long_value + "\n" + other_value + "\n"},
       "2",
       "#rows: 3\t#clmns: 1\n#0.000000-nClusters: 1\n",
       "1 0 \n2 0 1 \n\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const auto inputs = lay_out(box, c.table);
    const RunResult run = mine(box, {"t", c.min_row_size, "1", "0", "0", "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(same_bytes("stdout", run.out, c.out));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), c.biclusters));
    EXPECT_TRUE(same_bytes("summary", mask_run_time(box.read(kSummaryFile)),
                           treeless_summary("t", c.min_row_size, "1", c.max_depth, 1)));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

TEST(HostileBytes, NulBytesAreOrdinaryCharactersInNamesTypeTextsAndValues) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    Table table;
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::string> files;
    std::vector<std::string> absent;
  } cases[] = {
      // "class\0" is not "class": the column is an ordinary discrete one and joins the
      // all-rows bicluster.
      {"name",
       {"2 2\na\0b: continuous\nclass\0: 2\n"s, "1,x\n1,x\n"},
       {"t", "1", "1", "0", "0", "0", "out.txt"},
       "#rows: 2\t#clmns: 2\n#0.000000-nClusters: 1\n",
       {{"out.txt", "2 0 1 \n2 0 1 \n\n"}},
       {}},
      // "continuous\0" is not "continuous": the column is discrete, "1.0" and "1" get codes of
      // their own and no window reaches two rows.
      {"type text",
       {"2 1\nx: continuous\0\n"s, "1.0\n1\n"},
       {"t", "2", "1", "0", "0", "0", "out.txt"},
       "#rows: 2\t#clmns: 1\n#0.000000-nClusters: 0\n",
       {{"out.txt", ""}},
       {}},
      // A NUL ends a number ("5\0junk" is 5) but not a discrete value ("a\0b" is not "a\0c").
      {"values",
       {"2 2\nx: continuous\ny: discrete\n", "5\0junk,a\0b\n5,a\0c\n"s},
       {"t", "2", "-1", "0", "0", "0", "out.txt"},
       "#rows: 2\t#clmns: 2\n",
       {{"out.txt", "0 \n0 \n"}, {kItemMap, "1\n0 0\n"}},
       {}},
      // A NUL after the row count ends it and stops the column count, which reads as 0; the
      // NUL then starts a line without a colon.
      {"header",
       {"2\0 1\nx: continuous\n"s, "1\n1\n"},
       {"t", "1", "1", "0", "0", "0", "out.txt"},
       "Error: inconsistent number of columns 1 0\n#rows: 2\t#clmns: 0\n"
       "Error: inconsistent number of columns 1 0\nError: inconsistent number of columns 1 0\n"
       "#0.000000-nClusters: 0\n",
       {{"out.txt", ""}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const auto inputs = lay_out(box, c.table);
    const RunResult run = mine(box, c.args);
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_TRUE(same_bytes("stdout", run.out, c.out));
    for (const auto& [name, bytes] : c.files) EXPECT_TRUE(same_bytes(name, box.read(name), bytes));
    for (const std::string& name : c.absent) EXPECT_FALSE(box.exists(name)) << name;
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

// Byte soup, and soup made of the characters that the readers act on, in the schema, the data or
// both. The exact output of such input is whatever the rules make of it; what must hold is a
// normal end, the count line last, one record per counted bicluster, and untouched inputs.
TEST(HostileBytes, BinaryGarbageInSchemaAndDataEndsNormallyWithConsistentCounts) {
  auto soup = [](uint32_t seed, size_t n) {
    const std::string alphabet =
        std::string("0123456789,,,,\n\n\r\r:.e-+ \t?aZ\xff\x80") + std::string(1, '\0');
    const std::string bytes = garbage(seed, n);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b = static_cast<unsigned char>(bytes[i]);
      out += (b & 1) ? static_cast<char>(b) : alphabet[(b >> 1) % alphabet.size()];
    }
    return out;
  };
  const std::string good_names = "6 3\na: continuous\nb: discrete\nclass: 2\n";
  const std::string good_data = "1,x,p\n1.5,x,n\n2,y,p\n1,x,?\n9,y,n\n1.2,x,p\n";
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const Table tables[] = {
        {garbage(seed, 4096), good_data},
        {"6 3\n" + soup(seed, 4096), good_data},
        {good_names, garbage(seed + 100, 8192)},
        {good_names, soup(seed + 100, 8192)},
        {"40 12\n" + soup(seed + 200, 2048), soup(seed + 300, 8192)},
    };
    int variant = 0;
    for (const Table& table : tables) {
      for (const bool export_mode : {false, true}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", variant " + std::to_string(variant) +
                     (export_mode ? ", export" : ", mining"));
        Sandbox box;
        const auto inputs = lay_out(box, table);
        const RunResult run =
            mine(box, {"t", "1", export_mode ? "-1" : "1", "0.5", "0", "0.5", "out.txt"});
        ASSERT_TRUE(ended_cleanly(run));
        EXPECT_TRUE(unchanged(box, inputs));
        if (export_mode) {
          EXPECT_EQ(run.exit_code, 0);
          EXPECT_EQ(box.exists("out.txt"), box.exists(kItemMap));
          continue;
        }
        const std::string tail = "-nClusters: ";
        const size_t at = run.out.rfind(tail);
        ASSERT_NE(at, std::string::npos) << run.out;
        const std::string count_text = run.out.substr(at + tail.size());
        ASSERT_FALSE(count_text.empty());
        EXPECT_EQ(count_text.back(), '\n');
        const long count = std::strtol(count_text.c_str(), nullptr, 10);
        EXPECT_EQ(run.exit_code, count & 0xFF);
        if (box.exists("out.txt")) {
          EXPECT_EQ(count_records(box.read("out.txt")), count);
        }
      }
      ++variant;
    }
  }
}

TEST(HostileFiles, EmptyFilesAndFilesOfOnlyLineEndsGiveExactlyTheirMessages) {
  const std::string one_column = "2 1\nx: continuous\n";
  const std::string column_message = "Error: inconsistent number of columns ";
  const std::string rows_message = "Error: inconsistent number of rows\n";
  struct Case {
    const char* name;
    Table table;
    std::string out;
    int count;  // biclusters; 0 means no item and no bicluster file
  } cases[] = {
      {"both empty", {"", ""}, "#rows: 0\t#clmns: 0\n", 0},
      {"line ends only", {"\n\n\n\n", "\n\n"}, "#rows: 0\t#clmns: 0\n" + rows_message, 0},
      {"CR LF only", {"\r\n\r\n", "\r\n"}, "#rows: 0\t#clmns: 0\n" + rows_message, 0},
      // A lone CR is an ordinary character: the data file is one line holding one value.
      {"lone CRs",
       {"\r\r\r", "\r\r"},
       "#rows: 0\t#clmns: 0\n" + column_message + "1 0\n" + rows_message,
       0},
      {"empty data", {one_column, ""}, "#rows: 2\t#clmns: 1\n" + rows_message, 0},
      {"data of line ends",
       {one_column, "\n\n\n"},
       "#rows: 2\t#clmns: 1\n" + repeat(column_message + "0 1\n", 3) + rows_message,
       0},
      {"data of CR LF line ends",
       {one_column, "\r\n\r\n"},
       "#rows: 2\t#clmns: 1\n" + repeat(column_message + "0 1\n", 2),
       0},
      // "\r\r\r" is one value that holds no number: a cell of value 0 in row 0, an item of one
      // row out of two, reported alone.
      {"data of lone CRs", {one_column, "\r\r\r"}, "#rows: 2\t#clmns: 1\n" + rows_message, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const auto inputs = lay_out(box, c.table);
    const RunResult run = mine(box, {"t", "1", "1", "0", "0", "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, c.count);
    EXPECT_TRUE(same_bytes("stdout", run.out,
                           c.out + "#0.000000-nClusters: " + std::to_string(c.count) + "\n"));
    if (c.count == 0) {
      EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), ""));
      EXPECT_TRUE(same_bytes("summary", box.read(kSummaryFile), no_items_summary("t", "1", "1")));
    } else {
      EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), "1 0 \n1 0 \n\n"));
      EXPECT_TRUE(same_bytes("summary", mask_run_time(box.read(kSummaryFile)),
                             treeless_summary("t", "1", "1", 1, 1)));
    }
    EXPECT_TRUE(unchanged(box, inputs));

    SCOPED_TRACE("export");
    Sandbox export_box;
    const auto export_inputs = lay_out(export_box, c.table);
    const RunResult exported = mine(export_box, {"t", "1", "-1", "0", "0", "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(exported));
    EXPECT_EQ(exported.exit_code, 0);
    EXPECT_TRUE(same_bytes("stdout", exported.out, c.out));
    EXPECT_EQ(export_box.exists("out.txt"), c.count > 0);
    EXPECT_EQ(export_box.exists(kItemMap), c.count > 0);
    EXPECT_TRUE(unchanged(export_box, export_inputs));
  }
}

// A folder where a table file should be opens on some systems and then reads as nothing: it is
// reported as unopenable or read as an empty file, and the run goes on to its count line.
TEST(HostileFiles, FolderInPlaceOfSchemaOrDataIsUnopenableOrEmpty) {
  struct Case {
    const char* folder;
    std::string names;
    std::string data;
    std::string unopenable;
    std::string empty;
  } cases[] = {
      {"t.names", "", "1\n", "Error: cannot open file t.names for read\n",
       "#rows: 0\t#clmns: 0\nError: inconsistent number of columns 1 0\n"
       "Error: inconsistent number of rows\n"},
      {"t.data", "2 1\nx: continuous\n", "",
       "#rows: 2\t#clmns: 1\nError: cannot open file t.data for read\n",
       "#rows: 2\t#clmns: 1\nError: inconsistent number of rows\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Sandbox box;
    box.make_folder(c.folder);
    if (!c.names.empty())
      box.write("t.names", c.names);
    if (!c.data.empty())
      box.write("t.data", c.data);
    const auto inputs = box.snapshot();
    const RunResult run = mine(box, {"t", "1", "1", "0", "0", "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    const std::string count = "#0.000000-nClusters: 0\n";
    if (run.out != c.unopenable + count) {
      EXPECT_TRUE(same_bytes("stdout", run.out, c.empty + count));
    }
    EXPECT_TRUE(box.is_folder(c.folder));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), ""));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

TEST(HostileHeaders, NegativeHeaderCountsReadAsZero) {
  const std::string columns_1_0 = "Error: inconsistent number of columns 1 0\n";
  struct Case {
    const char* name;
    Table table;
    std::string out;
  } cases[] = {
      {"both negative",
       {"-5 -3\na: continuous\n", "1\n"},
       columns_1_0 + "#rows: 0\t#clmns: 0\n" + columns_1_0 +
           "Error: inconsistent number of rows\n"},
      {"beyond the 32-bit range",
       {"-99999999999 -2147483648\na: continuous\n", "1\n"},
       columns_1_0 + "#rows: 0\t#clmns: 0\n" + columns_1_0 +
           "Error: inconsistent number of rows\n"},
      {"negative columns",
       {"3 -2\na: continuous\n", "1\n1\n1\n"},
       columns_1_0 + "#rows: 3\t#clmns: 0\n" + repeat(columns_1_0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const auto inputs = lay_out(box, c.table);
    const RunResult run = mine(box, {"t", "1", "1", "0", "0", "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(same_bytes("stdout", run.out, c.out + "#0.000000-nClusters: 0\n"));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), ""));
    EXPECT_TRUE(same_bytes("summary", box.read(kSummaryFile), no_items_summary("t", "1", "1")));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

// The header claims two billion rows; the data file has three. The run must mine the three rows
// within the harness's memory bound (storage follows the rows read, not the claim) while the
// ledger still accounts the claimed rows, in 64 bits.
TEST(HostileHeaders, TwoBillionClaimedRowsOverThreeLinesAreMinedWithinMemory) {
  Table table{"2000000000 3\na: continuous\nb: continuous\nc: continuous\n",
              "1,5,9\n1,5,9\n2,6,9\n"};
  Sandbox box;
  const auto inputs = lay_out(box, table);
  const RunResult run = mine(box, {"t", "2", "2", "0", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  // Row 2 touches column 2 only and is dropped; rows 0 and 1 share one window in every column,
  // so the one bicluster is all three columns on those rows, found from the least frequent item.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(same_bytes("stdout", run.out,
                         "#rows: 2000000000\t#clmns: 3\nError: inconsistent number of rows\n"
                         "#0.000000-nClusters: 1\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), "3 0 1 2 \n2 0 1 \n\n"));
  EXPECT_TRUE(same_bytes("summary", mask_run_time(box.read(kSummaryFile)),
                         "Zarvik-freqdes t 2 2 3 1\tT 1\t" + mb(builder_peak(3, 2e9, 6, 3)) +
                             " 0.04MB 0.04MB\t3 0 3 0 0.00MB\t0\t\n"));
  EXPECT_TRUE(unchanged(box, inputs));
}

// An export over a header that claims a hundred million rows writes one line per claimed row,
// the rows beyond the three of the data file empty, streamed without storage per claimed row.
// (Ninety-nine million empty lines in a row once overran the writer's buffer.)
TEST(HostileHeaders, HundredMillionClaimedRowsExportOneLinePerRowWithinMemory) {
  const size_t claimed = 100000000;
  Table table{std::to_string(claimed) + " 2\na: continuous\nb: continuous\n", "1,2\n1,2\n5,2\n"};
  Sandbox box;
  const auto inputs = lay_out(box, table);
  const RunResult run = mine(box, {"t", "2", "-1", "0", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(same_bytes("stdout", run.out,
                         "#rows: 100000000\t#clmns: 2\nError: inconsistent number of rows\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"),
                         "0 1 \n0 1 \n1 \n" + std::string(claimed - 3, '\n')));
  EXPECT_TRUE(same_bytes(kItemMap, box.read(kItemMap), "2\n0 0\n1 1\n"));
  EXPECT_TRUE(unchanged(box, inputs));
}

// Header counts whose product passes 32 bits (and, times the 16 bytes of a cell, 64 bits): the
// table holds two columns of two rows, which give one bicluster, and the ledger's peak is the
// claimed figure, not a wrapped one.
TEST(HostileHeaders, ClaimedCountsWhoseProductOverflowsAreMinedAndAccountedWithoutWrapping) {
  struct Case {
    int64_t rows;
    int64_t columns;
    double tolerance_mb;  // the ledger's doubles cannot hold a figure near 2^66 exactly
  } cases[] = {{65536, 65537, 0.005}, {2147483647, 2147483647, 1.0}};
  for (const Case& c : cases) {
    const std::string rows = std::to_string(c.rows);
    const std::string columns = std::to_string(c.columns);
    SCOPED_TRACE(rows + " x " + columns);
    Sandbox box;
    const auto inputs =
        lay_out(box, {rows + " " + columns + "\na: continuous\nb: continuous\n", "1,1\n1,1\n"});
    const RunResult run = mine(box, {"t", "2", "1", "0", "0", "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(run));
    const std::string short_line = "Error: inconsistent number of columns 2 " + columns + "\n";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(same_bytes("stdout", run.out,
                           short_line + "#rows: " + rows + "\t#clmns: " + columns + "\n" +
                               short_line + short_line +
                               "Error: inconsistent number of rows\n#0.000000-nClusters: 1\n"));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), "2 0 1 \n2 0 1 \n\n"));
    const std::string summary = mask_run_time(box.read(kSummaryFile));
    const std::string head = "Zarvik-freqdes t 2 1 2 1\tT 1\t";
    ASSERT_EQ(summary.substr(0, head.size()), head) << summary;
    const double peak_mb = std::strtod(summary.c_str() + head.size(), nullptr);
    const double expected_mb =
        builder_peak(static_cast<double>(c.columns), static_cast<double>(c.rows), 4, 2) / 1048576.0;
    EXPECT_NEAR(peak_mb, expected_mb, c.tolerance_mb) << summary;
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

// Overflowing, infinite, not-a-number and hexadecimal texts in a continuous column. "1e999"
// becomes the largest double and "-1e999" its negative; "nan", "inf" and "0x10" hold no number
// (or only the leading 0) and read as 0. Sorted: -max (row 2), six zeros (rows 3 to 8), three
// times max (rows 0, 1, 9).
TEST(HostileNumbers, OverflowInfinityNanAndHexTextsBecomeFiniteCells) {
  const Table table{"10 1\nx: continuous\n",
                    "1e999\n1E999\n-1e999\nnan\ninf\n0x10\n-inf\nINF\nNaN\n1e999\n"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Export expected;
  } cases[] = {
      // Differences between the three groups are the largest double or beyond: three windows
      // of which two reach min_row_size 2.
      {"constant width",
       {"t", "2", "-1", "1", "0", "0", "out.txt"},
       {"1 \n1 \n\n0 \n0 \n0 \n0 \n0 \n0 \n1 \n", "2\n0 0\n1 0\n"}},
      // The range is infinite; times a delta of 0 that is no number, taken as width 0: the runs
      // of equal values.
      {"coherent, delta 0",
       {"t", "1", "-1", "0", "1", "0", "out.txt"},
       {"2 \n2 \n0 \n1 \n1 \n1 \n1 \n1 \n1 \n2 \n", "3\n0 0\n1 0\n2 0\n"}},
      // An infinite width holds every cell, the infinite difference of the extremes included.
      {"coherent, delta 1",
       {"t", "2", "-1", "1", "1", "0", "out.txt"},
       {repeat("0 \n", 10), "1\n0 0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const auto inputs = lay_out(box, table);
    const RunResult run = mine(box, c.args);
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(same_bytes("stdout", run.out, "#rows: 10\t#clmns: 1\n"));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), c.expected.transactions));
    EXPECT_TRUE(same_bytes(kItemMap, box.read(kItemMap), c.expected.item_map));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

// Every numeric argument at its extremes, read by the one number grammar: integers saturate at
// the 32-bit limits and stop at the first non-digit ("1e30" is 1); floating-point numbers beyond
// the double range are the largest double, which is infinite in single precision. The base run
// exports the eight-value column with min_row_size 2, delta 1, bicluster_type 0, max_overlap 0.
TEST(HostileThresholds, ExtremeThresholdsAreReadByTheNumberGrammar) {
  const std::string rows_line = "#rows: 8\t#clmns: 1\n";
  const std::string row_message =
      "Please specify a positive number for the minimum row size threshold\n";
  const std::string column_message =
      "Please specify a native number for the minimum column size threshold\n";
  const std::string delta_message = "Please specify a positive number for the delta threshold\n";
  const std::string type_message =
      "Please specify a native number between 0 and 1 for the bicluster_type paramter\n";
  enum Outcome { kRejected, kExported, kNothingExported, kMined };
  struct Case {
    int position;  // 2 min_row_size, 3 min_column_size, 4 delta, 5 bicluster_type, 6 max_overlap
    const char* value;
    Outcome outcome;
    std::string out;     // the whole of standard output
    Export exported;     // for kExported
    std::string mined;   // for kMined: the bicluster file
    std::string parsed;  // for kMined: min_column_size as the summary shows it
  };
  const Case cases[] = {
      {2, "2147483647", kNothingExported, rows_line, {}, "", ""},
      {2, "99999999999", kNothingExported, rows_line, {}, "", ""},
      {2, "1e30", kExported, rows_line, kSingleRowsToo, "", ""},
      {2, "1e999", kExported, rows_line, kSingleRowsToo, "", ""},
      {2, "-2147483648", kRejected, row_message, {}, "", ""},
      {2, "-99999999999", kRejected, row_message, {}, "", ""},
      {2, "-1e999", kRejected, row_message, {}, "", ""},
      {3, "2147483647", kMined, rows_line + "#1.000000-nClusters: 0\n", {}, "", "2147483647"},
      {3, "99999999999", kMined, rows_line + "#1.000000-nClusters: 0\n", {}, "", "2147483647"},
      {3, "1e30", kMined, rows_line + "#1.000000-nClusters: 2\n", {}, kTwoWindowBiclusters, "1"},
      {3, "1e999", kMined, rows_line + "#1.000000-nClusters: 2\n", {}, kTwoWindowBiclusters, "1"},
      {3, "-1e999", kExported, rows_line, kTwoWindows, "", ""},
      {3, "-2147483648", kRejected, column_message, {}, "", ""},
      {3, "-99999999999", kRejected, column_message, {}, "", ""},
      {4, "2147483647", kExported, rows_line, kOneWindow, "", ""},
      {4, "99999999999", kExported, rows_line, kOneWindow, "", ""},
      {4, "1e30", kExported, rows_line, kOneWindow, "", ""},
      {4, "1e999", kExported, rows_line, kOneWindow, "", ""},
      {4, "-1e999", kRejected, delta_message, {}, "", ""},
      {4, "-2147483648", kRejected, delta_message, {}, "", ""},
      {5, "2147483647", kRejected, type_message, {}, "", ""},
      {5, "99999999999", kRejected, type_message, {}, "", ""},
      {5, "-2147483648", kRejected, type_message, {}, "", ""},
      {5, "-1e999", kRejected, type_message, {}, "", ""},
      {6, "2147483647", kExported, rows_line, kSlidingWindows, "", ""},
      {6, "99999999999", kExported, rows_line, kSlidingWindows, "", ""},
      {6, "1e30", kExported, rows_line, kSlidingWindows, "", ""},
      {6, "1e999", kExported, rows_line, kSlidingWindows, "", ""},
      {6, "-1e999", kExported, rows_line, kTwoWindows, "", ""},
      {6, "-2147483648", kExported, rows_line, kTwoWindows, "", ""},
      {6, "nan", kExported, rows_line, kTwoWindows, "", ""},
      {6, "inf", kExported, rows_line, kTwoWindows, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("argument " + std::to_string(c.position) + " = " + c.value);
    std::vector<std::string> args{"t", "2", "-1", "1", "0", "0", "out.txt"};
    args[static_cast<size_t>(c.position - 1)] = c.value;
    Sandbox box;
    const auto inputs = lay_out(box, kEightValues);
    const RunResult run = mine(box, args);
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_TRUE(same_bytes("stdout", run.out, c.out));
    EXPECT_TRUE(unchanged(box, inputs));
    switch (c.outcome) {
      case kRejected:
      case kNothingExported:
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(box.entries(), (std::vector<std::string>{"t.data", "t.names"}));
        break;
      case kExported:
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), c.exported.transactions));
        EXPECT_TRUE(same_bytes(kItemMap, box.read(kItemMap), c.exported.item_map));
        EXPECT_FALSE(box.exists(kSummaryFile));
        break;
      case kMined: {
        const int count = c.mined.empty() ? 0 : 2;
        EXPECT_EQ(run.exit_code, count);
        // Every mining run leaves its own bicluster file, an empty one when it finds nothing.
        EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), count > 0 ? c.mined : ""));
        const std::string summary = box.read(kSummaryFile);
        const std::string head =
            "Zarvik-freqdes t 2 " + c.parsed + " " + (count > 0 ? "1 2\t" : "0 0\t");
        EXPECT_EQ(summary.substr(0, head.size()), head) << summary;
        break;
      }
    }
  }
}

// delta at its extremes in a mining run, where the count line shows it as the single-precision
// value: finite, infinite, and the negative zero of an underflow.
TEST(HostileThresholds, ExtremeDeltaIsPrintedAsItsSinglePrecisionValue) {
  const std::string all_rows = "1 0 \n8 0 1 2 3 4 5 6 7 \n\n";
  struct Case {
    const char* delta;
    const char* shown;
    int count;
    std::string biclusters;
  } cases[] = {
      {"2147483647", "2147483648.000000", 1, all_rows},
      {"99999999999", "99999997952.000000", 1, all_rows},
      {"1e30", "1000000015047466219876688855040.000000", 1, all_rows},
      {"1e999", "inf", 1, all_rows},
      // -0: only equal values share a window; the two cells of 1.4 are the one item.
      {"-1e-999", "-0.000000", 1, "1 0 \n2 1 7 \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    Sandbox box;
    const auto inputs = lay_out(box, kEightValues);
    const RunResult run = mine(box, {"t", "2", "1", c.delta, "0", "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, c.count);
    EXPECT_TRUE(same_bytes("stdout", run.out,
                           "#rows: 8\t#clmns: 1\n#" + std::string(c.shown) +
                               "-nClusters: " + std::to_string(c.count) + "\n"));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), c.biclusters));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

TEST(HostileThresholds, BiclusterTypeWithAFractionOrExponentIsOne) {
  for (const char* type : {"1e30", "1e999", "1.9"}) {
    SCOPED_TRACE(type);
    Sandbox box;
    const auto inputs = lay_out(box, kEightValues);
    // Coherent windows of delta 0.1 over the range 4 are 0.4 wide.
    const RunResult run = mine(box, {"t", "2", "-1", "0.1", type, "0", "out.txt"});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(same_bytes("stdout", run.out, "#rows: 8\t#clmns: 1\n"));
    EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), kCoherentTenth.transactions));
    EXPECT_TRUE(same_bytes(kItemMap, box.read(kItemMap), kCoherentTenth.item_map));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

TEST(HostileOutputPaths, UncreatableBiclusterFileIsReportedOnceAndBiclustersStillCounted) {
  const std::string long_name = repeat("o", 10000);
  for (const std::string& target :
       {std::string("folder"), std::string("missing/out.txt"), long_name, std::string()}) {
    SCOPED_TRACE(target.substr(0, 40));
    Sandbox box;
    box.make_folder("folder");
    const auto inputs = lay_out(box, kEightValues);
    const RunResult run = mine(box, {"t", "2", "1", "1", "0", "0", target});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(same_bytes("stdout", run.out,
                           "#rows: 8\t#clmns: 1\nError: cannot open file " + target +
                               " for write\n#1.000000-nClusters: 2\n"));
    EXPECT_EQ(box.entries(),
              (std::vector<std::string>{"folder", "t.data", "t.names", kSummaryFile}));
    EXPECT_TRUE(box.is_folder("folder"));
    EXPECT_TRUE(same_bytes("summary", mask_run_time(box.read(kSummaryFile)),
                           "Zarvik-freqdes t 2 1 1 2\tT 1\t0.04MB 0.04MB 0.04MB\t0 0 0 0 "
                           "0.00MB\t0\t\n"));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

TEST(HostileOutputPaths, UncreatableTransactionFileIsReportedAndTheItemMapStillWritten) {
  for (const std::string& target :
       {std::string("folder"), std::string("missing/out.txt"), std::string()}) {
    SCOPED_TRACE(target);
    Sandbox box;
    box.make_folder("folder");
    const auto inputs = lay_out(box, kEightValues);
    const RunResult run = mine(box, {"t", "2", "-1", "1", "0", "0", target});
    ASSERT_TRUE(ended_cleanly(run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(
        same_bytes("stdout", run.out,
                   "#rows: 8\t#clmns: 1\nError: cannot open file " + target + " for write\n"));
    EXPECT_EQ(box.entries(), (std::vector<std::string>{"folder", kItemMap, "t.data", "t.names"}));
    EXPECT_TRUE(same_bytes(kItemMap, box.read(kItemMap), kTwoWindows.item_map));
    EXPECT_TRUE(unchanged(box, inputs));
  }
}

TEST(HostileOutputPaths, ItemMapNameTakenByAFolderIsReportedAndTransactionsStillWritten) {
  Sandbox box;
  box.make_folder(kItemMap);
  const auto inputs = lay_out(box, kEightValues);
  const RunResult run = mine(box, {"t", "2", "-1", "1", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(same_bytes("stdout", run.out,
                         "#rows: 8\t#clmns: 1\nError: cannot open file item2clmn.map for write\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), kTwoWindows.transactions));
  EXPECT_TRUE(box.is_folder(kItemMap));
  EXPECT_TRUE(unchanged(box, inputs));
}

TEST(HostileOutputPaths, SummaryNameTakenByAFolderIsReportedAfterTheCountLine) {
  Sandbox box;
  box.make_folder(kSummaryFile);
  const auto inputs = lay_out(box, kEightValues);
  const RunResult run = mine(box, {"t", "2", "1", "1", "0", "0", "out.txt"});
  ASSERT_TRUE(ended_cleanly(run));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(same_bytes("stdout", run.out,
                         "#rows: 8\t#clmns: 1\n#1.000000-nClusters: 2\n"
                         "Error: cannot open file zarvik-freqdes.sum.txt\n"));
  EXPECT_TRUE(same_bytes("out.txt", box.read("out.txt"), kTwoWindowBiclusters));
  EXPECT_TRUE(box.is_folder(kSummaryFile));
  EXPECT_TRUE(unchanged(box, inputs));
}
