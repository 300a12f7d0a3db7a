#include "miner/input/data.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "miner/numbers.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

using ReadData = CleanState;

using Cells = std::vector<std::pair<int32_t, double>>;  // (row, value) in file order

struct DataCase {
  const char* name;
  std::vector<int32_t> kinds;
  int32_t rows;  // the schema header's row count
  std::string file;
  std::vector<Cells> cells;        // per column
  std::vector<int32_t> row_class;  // per stored line; -2 where no class value was read
  std::string printed;
};

// The ways a file is read: in one piece, and cut into pieces as small as a line read side by
// side, which must give the same cells, codes, classes and messages.
struct Split {
  const char* name;
  DataReadThreads split;
};
const Split kSplits[] = {
    {"one thread", {}},
    {"2 pieces", {2, 1}},
    {"3 pieces", {3, 1}},
    {"8 pieces", {8, 1}},
};

void check(const TempFolder& folder, const DataCase& c) {
  SCOPED_TRACE(c.name);
  const std::string path = folder.write("t.data", c.file);
  for (const Split& split : kSplits) {
    SCOPED_TRACE(split.name);
    reset_search_state();
    ColumnKinds kinds;
    kinds.kinds = c.kinds;
    kinds.column_count = static_cast<int32_t>(c.kinds.size());
    std::vector<ColumnCells> columns;
    std::vector<int32_t> row_class;
    testing::internal::CaptureStdout();
    const int32_t stored = read_data(path, kinds, kinds.column_count, c.rows, columns, row_class,
                                     stdout_messages, nullptr, split.split);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_LE(columns.size(), c.kinds.size());
    for (size_t k = 0; k < c.kinds.size(); ++k) {
      SCOPED_TRACE("column " + std::to_string(k));
      Cells got;
      if (k < columns.size()) {
        for (const CellEntry& cell : columns[k].cells) got.emplace_back(cell.row, cell.value);
      }
      EXPECT_EQ(got, c.cells[k]);
    }
    EXPECT_EQ(row_class, c.row_class);
    EXPECT_EQ(stored, static_cast<int32_t>(c.row_class.size()));
    EXPECT_EQ(search_state.ledger.current_bytes(), 0);  // the dictionaries are not accounted
  }
}

TEST_F(ReadData, StoresCellsCodesAndClasses) {
  TempFolder folder;
  const DataCase cases[] = {
      {"continuous, discrete and class columns",
       {0, 1, 2},
       3,
       "1.5,red,yes\n2.0,?,no\n?,red,?\n",
       {{{0, 1.5}, {1, 2.0}}, {{0, 0}, {2, 0}}, {}},
       {0, 1, -1},
       ""},
      {"case does not matter, a trailing blank does",
       {1},
       4,
       "Red\nRED\nred \nblue\n",
       {{{0, 0}, {1, 0}, {2, 1}, {3, 2}}},
       {-2, -2, -2, -2},
       ""},
      {"? is missing before a comma, an LF, a CR LF and the end of the file",
       {0, 2},
       3,
       "?,a\r\n1,?\r\n?,?",
       {{{1, 1}}, {}},
       {0, -1, -1},
       ""},
      {"? followed by a blank is a value",
       {0, 1},
       2,
       "? ,? \n?,?\n",
       {{{0, 0}}, {{0, 0}}},
       {-2, -2},
       ""},
      {"blanks inside a value belong to it, leading blanks and tabs do not",
       {1, 0},
       3,
       " \t a b,\t 2.5\nab, 1 2\na b ,3\n",
       {{{0, 0}, {1, 1}, {2, 2}}, {{0, 2.5}, {1, 1}, {2, 3}}},
       {-2, -2, -2},
       ""},
      {"class codes follow first appearance; a line without the class value keeps none",
       {0, 3},
       4,
       "1,yes\n2,no\n3,YES\n4\n",
       {{{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {}},
       {0, 1, 0, -2},
       "Error: inconsistent number of columns 1 2\n"},
      {"continuous texts follow the number grammar",
       {0},
       6,
       "abc\n1e\ninf\n1e999\n-.5\n0x10\n",
       {{{0, 0}, {1, 1}, {2, 0}, {3, DBL_MAX}, {4, -0.5}, {5, 0}}},
       {-2, -2, -2, -2, -2, -2},
       ""},
      {"long values are held in full",
       {1},
       3,
       std::string(300, 'v') + "a\n" + std::string(300, 'v') + "b\n" + std::string(300, 'v') +
           "a\n",
       {{{0, 0}, {1, 1}, {2, 0}}},
       {-2, -2, -2},
       ""},
  };
  for (const DataCase& c : cases) check(folder, c);
}

TEST_F(ReadData, SplitsLinesAtCommasAndReportsCounts) {
  TempFolder folder;
  const DataCase cases[] = {
      {"an empty field moves later values one column to the left",
       {0, 0, 0},
       1,
       "1,,3\n",
       {{{0, 1}}, {{0, 3}}, {}},
       {-2},
       "Error: inconsistent number of columns 2 3\n"},
      {"a leading comma adds no value", {0, 0}, 1, ",1,2\n", {{{0, 1}}, {{0, 2}}}, {-2}, ""},
      {"a trailing comma, also before blanks, adds no value",
       {0, 0},
       2,
       "1,2,\n3,4, \t\n",
       {{{0, 1}, {1, 3}}, {{0, 2}, {1, 4}}},
       {-2, -2},
       ""},
      {"a blank line is a row of 0 values",
       {0, 0},
       3,
       "1,2\n\n3,4\n",
       {{{0, 1}, {2, 3}}, {{0, 2}, {2, 4}}},
       {-2, -2, -2},
       "Error: inconsistent number of columns 0 2\n"},
      {"a line of blanks is a row of 0 values",
       {0},
       2,
       "1\n \t \n",
       {{{0, 1}}},
       {-2, -2},
       "Error: inconsistent number of columns 0 1\n"},
      {"a blank last line is one row too many",
       {0, 0},
       2,
       "1,2\n3,4\n\n",
       {{{0, 1}, {1, 3}}, {{0, 2}, {1, 4}}},
       {-2, -2},
       "Error: inconsistent number of columns 0 2\nError: inconsistent number of rows\n"},
      {"the last line may lack its line end",
       {0, 0},
       2,
       "1,2\n3,4",
       {{{0, 1}, {1, 3}}, {{0, 2}, {1, 4}}},
       {-2, -2},
       ""},
      {"the last line may end at a comma",
       {0, 0},
       2,
       "1,2\n3,4,",
       {{{0, 1}, {1, 3}}, {{0, 2}, {1, 4}}},
       {-2, -2},
       ""},
      {"values beyond the column count are counted, not stored",
       {0, 0},
       1,
       "1,2,3\n",
       {{{0, 1}}, {{0, 2}}},
       {-2},
       "Error: inconsistent number of columns 3 2\n"},
      {"lines beyond the row count are counted, not stored",
       {0},
       1,
       "1\n2,3\n",
       {{{0, 1}}},
       {-2},
       "Error: inconsistent number of columns 2 1\nError: inconsistent number of rows\n"},
      {"fewer lines than the row count",
       {0},
       3,
       "1\n2\n",
       {{{0, 1}, {1, 2}}},
       {-2, -2},
       "Error: inconsistent number of rows\n"},
      {"a claimed row count far beyond the file",
       {0},
       2000000000,
       "1\n2\n3\n",
       {{{0, 1}, {1, 2}, {2, 3}}},
       {-2, -2, -2},
       "Error: inconsistent number of rows\n"},
  };
  for (const DataCase& c : cases) check(folder, c);
}

// Only CR LF turns into LF; a lone CR and a NUL byte are ordinary characters of a value, and a NUL
// ends a number.
TEST_F(ReadData, TreatsCrAndNulLiterally) {
  TempFolder folder;
  const DataCase cases[] = {
      {"CR LF line ends read as LF",
       {0, 1},
       2,
       "1.5,red\r\n2,blue\r\n",
       {{{0, 1.5}, {1, 2}}, {{0, 0}, {1, 1}}},
       {-2, -2},
       ""},
      {"a lone CR is part of a value",
       {0, 1},
       1,
       "1.5,red\r2,red\n",
       {{{0, 1.5}}, {{0, 0}}},
       {-2},
       "Error: inconsistent number of columns 3 2\n"},
      {"a file with CR-only line ends is one line", {0}, 1, "1\r2\r3\r", {{{0, 1}}}, {-2}, ""},
      // Files are read in large blocks; a pair that straddles two of them is still one line end.
      {"CR LF pairs at 64 KiB offsets",
       {1},
       3,
       std::string(65535, 'a') + "\r\n" + std::string(65534, 'a') + "\r\n" +
           std::string(65535, 'a'),
       {{{0, 0}, {1, 1}, {2, 0}}},
       {-2, -2, -2},
       ""},
      {"a number straddling two blocks",
       {1, 0},
       2,
       std::string(65532, 'a') + ",1.25\nb,2.5\n",
       {{{0, 0}, {1, 1}}, {{0, 1.25}, {1, 2.5}}},
       {-2, -2},
       ""},
      {"a number ending with the CR of a CR LF pair split between blocks",
       {1, 0},
       2,
       std::string(65531, 'a') + ",1.5\r\nb,2.5\r\n",
       {{{0, 0}, {1, 1}}, {{0, 1.5}, {1, 2.5}}},
       {-2, -2},
       ""},
      // The CR is the block's last byte and what follows is no LF: the number starts with it.
      {"a lone CR opening a number at the end of a block",
       {1, 0},
       2,
       std::string(65534, 'a') + ",\r7.5,\nb,2.5\n",
       {{{0, 0}, {1, 1}}, {{0, 7.5}, {1, 2.5}}},
       {-2, -2},
       ""},
      {"a NUL is part of a discrete value and ends a number",
       {1, 0},
       3,
       with_nuls("a@b,1@5\na@c,2\na@b,3@\n"),
       {{{0, 0}, {1, 1}, {2, 0}}, {{0, 1}, {1, 2}, {2, 3}}},
       {-2, -2, -2},
       ""},
  };
  for (const DataCase& c : cases) check(folder, c);
}

// Long files, so that most fields lie well inside the reader's blocks, where runs of plain numbers,
// short discrete values and missing values are read a word at a time: every form of field, in every
// column, next to every other, must read as the field alone reads. Each field is drawn from forms
// whose value is known; the second and the last column are discrete (letters, then fields of every
// length around the one-word limit, of either case, with a trailing blank or a NUL, also before a
// CR LF line end) and the third is the class (a run stops at every class value), all with missing
// values; every line has the same number of fields, so no field moves.
TEST_F(ReadData, ReadsEveryFieldFormInsideAndAcrossBlocks) {
  TempFolder folder;
  struct Form {
    const char* text;
    bool missing;
  };
  const Form forms[] = {
      {"7.368", false},        {"-2.5", false},    {"12345678", false}, {"0.1234567", false},
      {".5", false},           {"5.", false},      {"-0", false},       {"3.14159265358979", false},
      {"123456789.25", false}, {"1e2", false},     {" 4.25", false},    {"\t-1.75", false},
      {"6.5 ", false},         {"?", true},        {" ?", true},        {"+3", false},
      {"1.2.3", false},        {"0012.50", false}, {"9", false}};
  const std::vector<int32_t> kinds_of = {0, 1, 2, 0, 0, 0, 0, 1};
  const std::string words[] = {"t",  "T",        "t ",       "ab",
                               "AB", "abcdefgh", "ABCDEFGH", "abcdefghi",
                               "?",  "x y",      "Tt",       std::string("a\0", 2),
                               "a",  "abcdefg",  "abcdefgH"};
  std::mt19937 random(11);
  std::string file;
  std::vector<Cells> cells(kinds_of.size());
  // Each discrete column's lower-cased values in order of first appearance.
  std::vector<std::vector<std::string>> codes(kinds_of.size());
  std::vector<int32_t> classes;
  std::string class_order;     // the class values met so far, lower-cased
  const int32_t rows = 12000;  // about 150 KB: three blocks and more
  for (int32_t row = 0; row < rows; ++row) {
    for (size_t column = 0; column < kinds_of.size(); ++column) {
      if (column > 0)
        file += ',';
      if (kinds_of[column] == 2) {
        // Codes by first appearance, case aside.
        const char* const values[] = {"x", "Y", "y", "?"};
        const size_t drawn = random() % 4;
        file += values[drawn];
        if (drawn == 3) {
          classes.push_back(-1);
        } else {
          const char lower = drawn == 0 ? 'x' : 'y';
          const size_t at = class_order.find(lower);
          if (at == std::string::npos)
            class_order.push_back(lower);
          classes.push_back(static_cast<int32_t>(class_order.find(lower)));
        }
        continue;
      }
      if (kinds_of[column] == 1) {
        if (random() % 3 == 0) {
          file += '?';
          continue;
        }
        std::string word = column == 1 ? std::string(1, static_cast<char>('a' + random() % 7))
                                       : words[random() % std::size(words)];
        file += word;
        if (word == "?")
          continue;
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::string>& known = codes[column];
        size_t code = 0;
        while (code < known.size() && known[code] != word) ++code;
        if (code == known.size())
          known.push_back(word);
        cells[column].emplace_back(row, static_cast<double>(code));
        continue;
      }
      const Form& form = forms[random() % std::size(forms)];
      file += form.text;
      if (!form.missing)
        cells[column].emplace_back(row, parse_double(form.text));
    }
    file += random() % 5 == 0 ? "\r\n" : "\n";
  }
  DataCase c{"mixed forms", kinds_of, rows, file, cells, classes, ""};
  check(folder, c);
}

// A sparse table, mostly missing values, read inside and across the reader's blocks: runs of
// missing fields of every length, beside values, a class column, missing fields with a blank
// before them, a discrete "??" and both line ends, must read as each field alone reads.
TEST_F(ReadData, ReadsRunsOfMissingValuesAsEachFieldAlone) {
  TempFolder folder;
  const std::vector<int32_t> kinds_of = {1, 0, 1, 1, 1, 1, 3, 1, 0, 0, 1, 1, 1};
  std::mt19937 random(23);
  std::string file;
  std::vector<Cells> cells(kinds_of.size());
  // Codes by first appearance: each column's texts, and the class values.
  std::vector<std::vector<std::string>> codes(kinds_of.size());
  std::vector<int32_t> classes;
  const int32_t rows = 12000;
  for (int32_t row = 0; row < rows; ++row) {
    int32_t row_class = -1;
    for (size_t column = 0; column < kinds_of.size(); ++column) {
      if (column > 0)
        file += ',';
      const auto drawn = static_cast<uint32_t>(random() % 20);
      if (drawn < 17) {
        file += drawn < 16 ? "?" : " ?";
        continue;
      }
      const bool first_form = drawn % 2 == 0;
      if (kinds_of[column] == 0) {
        file += first_form ? "1.5" : "-2";
        cells[column].emplace_back(row, first_form ? 1.5 : -2.0);
        continue;
      }
      const std::string text =
          kinds_of[column] == 3 ? (first_form ? "x" : "y") : (first_form ? "t" : "??");
      file += text;
      std::vector<std::string>& known = codes[column];
      size_t code = 0;
      while (code < known.size() && known[code] != text) ++code;
      if (code == known.size())
        known.push_back(text);
      if (kinds_of[column] == 3) {
        row_class = static_cast<int32_t>(code);
      } else {
        cells[column].emplace_back(row, static_cast<double>(code));
      }
    }
    classes.push_back(row_class);
    file += random() % 4 == 0 ? "\r\n" : "\n";
  }
  DataCase c{"sparse", kinds_of, rows, file, cells, classes, ""};
  check(folder, c);
}

// Codes go by lower-cased text in order of first appearance, whether a field repeats the one
// before it (remembered as read), differs only in case, or comes after a long run of changes.
TEST_F(ReadData, CodesDiscreteValuesByTextWhateverTheirOrder) {
  TempFolder folder;
  std::string file;
  Cells codes;
  auto add = [&](const std::string& text, int32_t code) {
    codes.emplace_back(static_cast<int32_t>(codes.size()), code);
    file += text + "\n";
  };
  for (int k = 0; k < 3; ++k) add("T", 0);
  add("t", 0);
  add("T", 0);
  add("u", 1);
  add("u", 1);
  add("B", 2);
  add("B", 2);
  for (int k = 0; k < 40; ++k) add(k % 2 == 0 ? "u" : "B", k % 2 == 0 ? 1 : 2);
  for (int k = 0; k < 5; ++k) add("b", 2);
  add("U", 1);
  add("t", 0);
  add("new", 3);
  add("New", 3);
  const int32_t rows = static_cast<int32_t>(codes.size());
  check(folder, {"codes", {1}, rows, file, {codes}, std::vector<int32_t>(codes.size(), -2), ""});
}

// A discrete field that ends in a CR is its own value before a comma, while at a CR LF line end
// the CR belongs to the line end: the same bytes read two ways, inside the reader's blocks too.
TEST_F(ReadData, CrBeforeLfIsNoPartOfADiscreteField) {
  TempFolder folder;
  std::string file;
  Cells first;
  Cells second;
  int32_t row = 0;
  std::string printed;
  auto lines = [&](int count) {
    for (int k = 0; k < count; ++k, ++row) {
      file += "t\r,1\n";
      first.emplace_back(row, 0);
      second.emplace_back(row, 1);
    }
  };
  lines(50);
  file += "t\r\n";  // one field: "t"
  first.emplace_back(row++, 1);
  printed += "Error: inconsistent number of columns 1 2\n";
  lines(50);
  check(folder, {"CR before LF",
                 {1, 0},
                 row,
                 file,
                 {first, second},
                 std::vector<int32_t>(static_cast<size_t>(row), -2),
                 printed});
}

// Column storage is sized from the first lines for the whole file. However those lines mislead,
// every cell is read, storage never passes one cell per claimed row, and a guess never takes more
// cells than the file could hold.
TEST_F(ReadData, SizesColumnsFromTheFirstLinesWithinTheFileAndTheRowCount) {
  TempFolder folder;
  auto lines = [](int count, const std::string& line) {
    std::string text;
    for (int k = 0; k < count; ++k) text += line;
    return text;
  };
  struct Case {
    const char* name;
    std::string file;
    int32_t rows;      // claimed
    int32_t expected;  // lines in the file
    bool snug;         // the first lines are typical: storage is sized without doubling
    bool within_file;  // no growth after the guess: all storage within the file's bound
  };
  const Case cases[] = {
      {"even lines", lines(20000, "1.5,22.25\n"), 20000, 20000, true, true},
      {"even lines under a huge claim", lines(20000, "1.5,22.25\n"), 2000000000, 20000, true, true},
      {"short lines first", lines(2000, "1,2\n") + lines(20000, "1.000001,2.000002\n"), 22000,
       22000, false, false},
      {"long lines first", lines(2000, "1.000001,2.000002\n") + lines(20000, "1,2\n"), 2000000000,
       22000, false, true},
      {"more lines than claimed", lines(30000, "1,2\n"), 25000, 25000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_search_state();
    const std::string path = folder.write("sized.data", c.file);
    ColumnKinds kinds;
    kinds.kinds = {0, 0};
    kinds.column_count = 2;
    std::vector<ColumnCells> columns;
    std::vector<int32_t> row_class;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_data(path, kinds, 2, c.rows, columns, row_class, stdout_messages), c.expected);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(columns.size(), 2u);
    const size_t file_cells = c.file.size() / 2 + 1;
    size_t capacity = 0;
    for (const ColumnCells& column : columns) {
      ASSERT_EQ(column.count(), c.expected);
      EXPECT_EQ(column.cells.back().row, c.expected - 1);
      EXPECT_LE(column.cells.capacity(), static_cast<size_t>(c.rows));
      if (c.snug) {
        EXPECT_LT(column.cells.capacity(), static_cast<size_t>(c.expected) * 11 / 10);
      }
      capacity += column.cells.capacity();
    }
    // Doubling after a low guess may pass the file's bound, but never the claim.
    if (c.within_file) {
      EXPECT_LE(capacity, file_cells);
    }
  }
}

// Random tables of every column kind with missing values, texts that are not numbers, CR LF line
// ends, lines of a wrong length and more or fewer lines than claimed, read in one piece and in
// pieces: the pieces give the same cells, classes, messages and warnings, in the same order.
TEST_F(ReadData, PiecesReadAsTheWholeFile) {
  TempFolder folder;
  std::mt19937 random(7);
  const char* const texts[] = {"a", "B", "b", "lo", "Hi", "?", "x y", "t"};
  const char* const numbers[] = {"1", "-2.5", "3e2", "0.125", "7x", "?", "", "  4"};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int32_t column_count = 1 + static_cast<int32_t>(random() % 6);
    std::vector<int32_t> kind_list;
    const int32_t class_at =
        random() % 2 == 0 ? static_cast<int32_t>(random() % static_cast<uint32_t>(column_count))
                          : -1;
    for (int32_t c = 0; c < column_count; ++c)
      kind_list.push_back(c == class_at ? 3 : static_cast<int32_t>(random() % 2));
    const int32_t lines = static_cast<int32_t>(random() % 300);
    std::string file;
    for (int32_t r = 0; r < lines; ++r) {
      int32_t fields = column_count;
      if (random() % 20 == 0)
        fields += static_cast<int32_t>(random() % 3) - 1;
      for (int32_t c = 0; c < fields; ++c) {
        if (c > 0)
          file += ',';
        const bool continuous = c < column_count && kind_list[static_cast<size_t>(c)] == 0;
        file += continuous ? numbers[random() % 8] : texts[random() % 8];
      }
      file += random() % 10 == 0 ? "\r\n" : "\n";
    }
    if (random() % 4 == 0 && !file.empty())
      file.pop_back();
    const int32_t claimed = lines + static_cast<int32_t>(random() % 5) - 2;
    const std::string path = folder.write("t.data", file);
    std::string first_messages;
    std::vector<ColumnCells> first_columns;
    std::vector<int32_t> first_classes;
    int32_t first_stored = 0;
    for (const Split& split : kSplits) {
      SCOPED_TRACE(split.name);
      reset_search_state();
      ColumnKinds kinds;
      kinds.kinds = kind_list;
      kinds.column_count = column_count;
      kinds.names.assign(kind_list.size(), "c");
      std::vector<ColumnCells> columns;
      std::vector<int32_t> row_class;
      CollectedMessages messages;
      const int32_t stored = read_data(path, kinds, column_count, claimed, columns, row_class,
                                       messages, nullptr, split.split);
      if (split.split.threads == 1) {
        first_messages = messages.text;
        first_columns = std::move(columns);
        first_classes = row_class;
        first_stored = stored;
        continue;
      }
      EXPECT_EQ(messages.text, first_messages);
      EXPECT_EQ(stored, first_stored);
      EXPECT_EQ(row_class, first_classes);
      ASSERT_EQ(columns.size(), first_columns.size());
      for (size_t c = 0; c < columns.size(); ++c) {
        SCOPED_TRACE("column " + std::to_string(c));
        ASSERT_EQ(columns[c].cells.size(), first_columns[c].cells.size());
        for (size_t k = 0; k < columns[c].cells.size(); ++k) {
          EXPECT_EQ(columns[c].cells[k].row, first_columns[c].cells[k].row);
          EXPECT_EQ(columns[c].cells[k].value, first_columns[c].cells[k].value);
        }
      }
    }
  }
}

TEST_F(ReadData, MissingFileStoresNothing) {
  TempFolder folder;
  const std::string path = folder.path() + "/absent.data";
  ColumnKinds kinds;
  kinds.kinds = {0, 1};
  kinds.column_count = 2;
  std::vector<ColumnCells> columns;
  std::vector<int32_t> row_class;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_data(path, kinds, 2, 4, columns, row_class, stdout_messages), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: cannot open file " + path + " for read\n");
  for (const ColumnCells& column : columns) EXPECT_TRUE(column.cells.empty());
  EXPECT_TRUE(row_class.empty());
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

}  // namespace
