/*
 * Feeds small schema texts to read_schema and compares what it hands back: the two header counts,
 * the kind of each column, the printed messages and the bytes charged to the ledger. Four of the
 * tests are tables of SchemaCase rows, which check runs one after another through the same file
 * name in a temporary folder. Each case starts from a reset search state, because ledger and
 * output are compared exactly. The tables cover the type text of a column line, the counting of
 * lines, the header and unusual bytes; the last test covers a file that does not exist.
 */
#include "miner/input/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "miner/state.h"
#include "miner/test_support.h"

namespace {

using ReadSchema = CleanState;

// One schema text with the results expected of it. The two counts are those returned, after
// negative header values became 0 and large ones saturated, so they can differ from the digits in
// the file.
struct SchemaCase {
  const char* name;
  std::string file;
  int32_t rows;
  int32_t columns;
  std::vector<int32_t> kinds;  // the kind of every column 0 .. columns - 1
  // The whole output in printing order: a complaint about the class number comes while the lines
  // are read, a column mismatch after the last line, and the #rows line at the very end.
  std::string printed;
};

// Reads the case's file and checks the counts, every column's kind, the exact standard output
// and that the ledger holds exactly the kind array until it is released.
void check(const TempFolder& folder, const SchemaCase& c) {
  SCOPED_TRACE(c.name);
  // The ledger is compared with an absolute figure below, so bytes left over from an earlier case
  // would make this one fail.
  reset_search_state();
  const std::string path = folder.write("t.names", c.file);
  // No case expects -7, so a row count that read_schema did not set would show up.
  int32_t rows = -7;
  ColumnKinds kinds;
  bool opened = false;
  testing::internal::CaptureStdout();
  const int32_t columns =
      read_schema(path, rows, kinds, opened, search_state.ledger, stdout_messages);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(opened);
  EXPECT_EQ(rows, c.rows);
  EXPECT_EQ(columns, c.columns);
  EXPECT_EQ(kinds.column_count, c.columns);
  // Asking through column_kind rather than reading the vector also covers columns without a line:
  // they lie past the end of the stored kinds and come back as discrete (1).
  std::vector<int32_t> got;
  for (int32_t k = 0; k < columns; ++k) got.push_back(column_kind(kinds, k));
  EXPECT_EQ(got, c.kinds);
  EXPECT_EQ(printed, c.printed);
  // The charge follows the header's count and not the stored kinds: a header of "5 3" without
  // column lines still charges 12 bytes.
  EXPECT_EQ(search_state.ledger.current_bytes(), 4.0 * columns);
  // The release is the caller's duty, so the same figure is given back here and has to bring the
  // ledger to exactly 0.
  ledger_discharge(search_state.ledger, kIntBytes * columns);
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

// The lowered type text is compared whole with "continuous" and "continuous.", so one trailing
// blank makes a column discrete. Names are lowered but not trimmed, so " class" and "class " are
// ordinary columns whose type "2" is discrete. A class number shares its range with the kind
// constants: "class: 1" equals kDiscrete, and "class: many", read as 0, equals kContinuous.
TEST_F(ReadSchema, DecidesEachColumnKindFromItsLine) {
  TempFolder folder;
  const SchemaCase cases[] = {
      {"continuous, listed values and a class of 2",
       "5 3\nage: continuous\ncolour: red, green\nclass: 2\n",
       5,
       3,
       {0, 1, 2},
       "#rows: 5\t#clmns: 3\n"},
      {"type text right after the colon",
       "2 1\na:continuous\n",
       2,
       1,
       {0},
       "#rows: 2\t#clmns: 1\n"},
      {"blanks and tabs before the type text",
       "2 1\na: \t continuous\n",
       2,
       1,
       {0},
       "#rows: 2\t#clmns: 1\n"},
      {"continuous with a final point",
       "2 1\na: continuous.\n",
       2,
       1,
       {0},
       "#rows: 2\t#clmns: 1\n"},
      {"capitals do not matter",
       "2 2\nA: CONTINUOUS\nB: Continuous.\n",
       2,
       2,
       {0, 0},
       "#rows: 2\t#clmns: 2\n"},
      {"a blank after continuous is discrete",
       "2 1\na: continuous \n",
       2,
       1,
       {1},
       "#rows: 2\t#clmns: 1\n"},
      {"a comma and more text is discrete",
       "2 1\na: continuous, x\n",
       2,
       1,
       {1},
       "#rows: 2\t#clmns: 1\n"},
      {"an empty type text is discrete", "2 1\na:\n", 2, 1, {1}, "#rows: 2\t#clmns: 1\n"},
      {"class in capitals", "2 1\nCLASS: 4\n", 2, 1, {4}, "#rows: 2\t#clmns: 1\n"},
      {"a blank before class makes an ordinary column",
       "2 1\n class: 2\n",
       2,
       1,
       {1},
       "#rows: 2\t#clmns: 1\n"},
      {"a blank after class makes an ordinary column",
       "2 1\nclass : 2\n",
       2,
       1,
       {1},
       "#rows: 2\t#clmns: 1\n"},
      {"the class number stops at its first non-digit",
       "2 1\nclass: 3 classes\n",
       2,
       1,
       {3},
       "#rows: 2\t#clmns: 1\n"},
      {"one class is reported and kept, so the column is discrete",
       "2 2\na: continuous\nclass: 1\n",
       2,
       2,
       {0, 1},
       "Error with number of classes\n#rows: 2\t#clmns: 2\n"},
      {"a class without a number reads 0, a continuous column",
       "2 1\nclass: many\n",
       2,
       1,
       {0},
       "Error with number of classes\n#rows: 2\t#clmns: 1\n"},
      {"the class number is read in full",
       "2 1\nclass: " + std::string(300, '0') + "3\n",
       2,
       1,
       {3},
       "#rows: 2\t#clmns: 1\n"},
      {"a long name is held in full",
       "2 2\n" + std::string(300, 'n') + ": continuous\nb: x\n",
       2,
       2,
       {0, 1},
       "#rows: 2\t#clmns: 2\n"},
  };
  // The cases share one folder and one file name, so each must replace the text of the case before
  // it.
  for (const SchemaCase& c : cases) check(folder, c);
}

// The line counter moves only after a colon was seen, so blank and colon-free lines take no column
// number. With a header of 4 and three column lines, the stored kinds are {0, 1, 0}, column 3
// falls back to discrete, and the message names 3 and 4.
TEST_F(ReadSchema, CountsOnlyLinesWithAColon) {
  TempFolder folder;
  // The end of the file drops a fragment that is still a name, but once the colon is read the line
  // counts, even with an empty type. A class number is tested before the line is held against the
  // header's count, so the surplus "class: 1" is reported first and its kind is then dropped.
  const SchemaCase cases[] = {
      {"empty, blank and colon-free lines are skipped",
       "3 2\n\na: continuous\nno colon here\n   \n\t\nb: x\n",
       3,
       2,
       {0, 1},
       "#rows: 3\t#clmns: 2\n"},
      {"CR LF line ends read as LF",
       "3 2\r\na: continuous\r\n\r\nclass: 2\r\n",
       3,
       2,
       {0, 2},
       "#rows: 3\t#clmns: 2\n"},
      {"a last fragment without colon or line end is ignored",
       "5 2\na: continuous\nb: continuous\nfragment",
       5,
       2,
       {0, 0},
       "#rows: 5\t#clmns: 2\n"},
      {"a last column line without line end counts",
       "5 2\na: continuous\nb: continuous",
       5,
       2,
       {0, 0},
       "#rows: 5\t#clmns: 2\n"},
      {"a last line ending at its colon is discrete",
       "5 2\na: continuous\nb:",
       5,
       2,
       {0, 1},
       "#rows: 5\t#clmns: 2\n"},
      {"fewer column lines: the missing columns are discrete",
       "5 4\na: continuous\nb: x\nc: continuous\n",
       5,
       4,
       {0, 1, 0, 1},
       "Error: inconsistent number of columns 3 4\n#rows: 5\t#clmns: 4\n"},
      {"more column lines: the surplus is counted, not kept",
       "5 2\na: continuous\nb: continuous\nc: continuous\n",
       5,
       2,
       {0, 0},
       "Error: inconsistent number of columns 3 2\n#rows: 5\t#clmns: 2\n"},
      {"a surplus class line below 2 is still reported",
       "5 1\na: continuous\nclass: 1\n",
       5,
       1,
       {0},
       "Error with number of classes\nError: inconsistent number of columns 2 1\n#rows: 5\t#clmns: "
       "1\n"},
      {"header only",
       "5 3",
       5,
       3,
       {1, 1, 1},
       "Error: inconsistent number of columns 0 3\n#rows: 5\t#clmns: 3\n"},
      {"empty file", "", 0, 0, {}, "#rows: 0\t#clmns: 0\n"},
  };
  for (const SchemaCase& c : cases) check(folder, c);
}

// The header is two "%d" reads: white space (line ends included) may precede each number, a
// number that cannot be read is 0 and leaves the reader where it stopped, and afterwards exactly
// one character is passed over, and only when it is a line end.
TEST_F(ReadSchema, ReadsTheHeaderAsTwoIntegerConversions) {
  // A failed number does not consume the character that stopped it. For "x 3" both reads stop at
  // the x, giving 0 and 0; the rest of that line has no colon, and "a: continuous" then counts as
  // 1 column against 0.
  TempFolder folder;
  // In "5 -class: 1" the sign is consumed, so the first name is "class" and its number 1 is
  // reported. In "5 1 class: 2" the blank is no line end and stays in the name, which makes "
  // class" an ordinary column.
  const SchemaCase cases[] = {
      {"numbers on separate lines", "5\n\n1\nclass: 2\n", 5, 1, {2}, "#rows: 5\t#clmns: 1\n"},
      {"an empty line after the header is skipped",
       "5 1\n\nclass: 2\n",
       5,
       1,
       {2},
       "#rows: 5\t#clmns: 1\n"},
      {"a blank after the header starts a line without colon",
       "5 3 \na: continuous\nb: x\nclass: 2\n",
       5,
       3,
       {0, 1, 2},
       "#rows: 5\t#clmns: 3\n"},
      {"a blank after the header belongs to the first name",
       "5 1 class: 2\n",
       5,
       1,
       {1},
       "#rows: 5\t#clmns: 1\n"},
      {"a tab after the header belongs to the first name",
       "5 1\tclass: 2\n",
       5,
       1,
       {1},
       "#rows: 5\t#clmns: 1\n"},
      {"negative counts read as 0", "-5 -3\n", 0, 0, {}, "#rows: 0\t#clmns: 0\n"},
      {"a negative row count alone", "-5 1\na: continuous\n", 0, 1, {0}, "#rows: 0\t#clmns: 1\n"},
      {"counts saturate",
       "99999999999 1\na: x\n",
       2147483647,
       1,
       {1},
       "#rows: 2147483647\t#clmns: 1\n"},
      // Regression: a count of more than 32 digits read as 9 once its leading zeros had filled the
      // digits kept before saturation.
      {"leading zeros do not count toward saturation",
       std::string(40, '0') + "5 " + std::string(45, '0') + "2\na: x\nb: x\n",
       5,
       2,
       {1, 1},
       "#rows: 5\t#clmns: 2\n"},
      {"a long run of zeros is 0",
       "-" + std::string(40, '0') + " 1\na: x\n",
       0,
       1,
       {1},
       "#rows: 0\t#clmns: 1\n"},
      {"an unreadable row count stops both reads",
       "x 3\na: continuous\n",
       0,
       0,
       {},
       "Error: inconsistent number of columns 1 0\n#rows: 0\t#clmns: 0\n"},
      {"an unreadable column count leaves its text to the first line",
       "5 x: continuous\n",
       5,
       0,
       {},
       "Error: inconsistent number of columns 1 0\n#rows: 5\t#clmns: 0\n"},
      {"a lone sign is consumed",
       "5 -class: 1\n",
       5,
       0,
       {},
       "Error with number of classes\nError: inconsistent number of columns 1 0\n#rows: 5\t#clmns: "
       "0\n"},
      {"a sign before a blank gives 0 and the next number is read",
       "+ 3\na: x\nb: x\nc: x\n",
       0,
       3,
       {1, 1, 1},
       "#rows: 0\t#clmns: 3\n"},
  };
  for (const SchemaCase& c : cases) check(folder, c);
}

// A lone CR is an ordinary character, except that it ends a type text; a NUL byte is an ordinary
// character of a name or type text and ends a number.
TEST_F(ReadSchema, TreatsLoneCrAndNulLiterally) {
  // In "a: continuous\rb: continuous" the CR stops the type text and is passed over as a line end
  // would be, so b becomes column 1. Inside a name it is kept: "cla\rss" differs from "class", and
  // its type "2" gives a discrete column.
  TempFolder folder;
  const SchemaCase cases[] = {
      {"a lone CR ends the type text and starts a line of its own",
       "5 2\na: continuous\rb: continuous\n",
       5,
       2,
       {0, 0},
       "#rows: 5\t#clmns: 2\n"},
      {"text after a lone CR without a colon is skipped",
       "5 1\na: continuous\rjunk\n",
       5,
       1,
       {0},
       "#rows: 5\t#clmns: 1\n"},
      {"a lone CR at the end of the file ends the class number",
       "5 1\nclass: 3\r",
       5,
       1,
       {3},
       "#rows: 5\t#clmns: 1\n"},
      {"a lone CR is part of a name", "5 1\ncla\rss: 2\n", 5, 1, {1}, "#rows: 5\t#clmns: 1\n"},
      {"a NUL is part of a name",
       with_nuls("5 1\ncl@ass: 2\n"),
       5,
       1,
       {1},
       "#rows: 5\t#clmns: 1\n"},
      {"a NUL after class is part of the name",
       with_nuls("5 1\nclass@: 2\n"),
       5,
       1,
       {1},
       "#rows: 5\t#clmns: 1\n"},
      {"a NUL is part of a type text",
       with_nuls("5 1\na: continuous@\n"),
       5,
       1,
       {1},
       "#rows: 5\t#clmns: 1\n"},
      {"a NUL ends the class number",
       with_nuls("5 1\nclass: 2@9\n"),
       5,
       1,
       {2},
       "#rows: 5\t#clmns: 1\n"},
  };
  for (const SchemaCase& c : cases) check(folder, c);
}

// Both out-parameters start with values that differ from the expected ones (true and -7), so the
// test proves that read_schema sets them on the failing path too.
TEST_F(ReadSchema, MissingFileGivesAnEmptyUnaccountedTable) {
  TempFolder folder;
  const std::string path = folder.path() + "/absent.names";
  int32_t rows = -7;
  ColumnKinds kinds;
  bool opened = true;
  testing::internal::CaptureStdout();
  const int32_t columns =
      read_schema(path, rows, kinds, opened, search_state.ledger, stdout_messages);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: cannot open file " + path + " for read\n");
  EXPECT_FALSE(opened);
  EXPECT_EQ(columns, 0);
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(kinds.kinds.empty());
  // A current figure of 0 could also follow a charge that was released again; the peak of 0 shows
  // that nothing was charged at all.
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  EXPECT_EQ(search_state.ledger.peak_bytes(), 0);
}

}  // namespace
