// Fuzzes the data reader on a generated schema: the input starts with the setup block of
// table_setup.h (only its table part is used) and the rest is the ".data" file. A small model of
// the reader, written here from the file's rules, gives the cells of every column, the class
// codes, the number of stored lines and the messages; the number grammar itself is the miner's
// (it has tests of its own). Besides, every value must be finite and storage must follow the
// lines read, whatever row count the header claims.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/table_setup.h"
#include "miner/input/data.h"
#include "miner/input/schema.h"
#include "miner/numbers.h"
#include "miner/state.h"

namespace {

struct Table {
  std::vector<CellVector> cells;  // per column
  std::vector<int32_t> row_class;
  int32_t stored = 0;
  std::string out;
};

Table model(const std::string& file, const TableSetup& setup) {
  std::string text;
  for (size_t k = 0; k < file.size(); ++k) {
    if (file[k] == '\r' && k + 1 < file.size() && file[k + 1] == '\n')
      continue;
    text += file[k];
  }
  const int32_t C = setup.column_count;
  const int32_t R = setup.row_count;
  Table table;
  table.cells.resize(static_cast<size_t>(C));
  std::vector<std::map<std::string, int32_t>> codes(static_cast<size_t>(C));
  auto code = [&](int64_t column, const std::string& value) {
    auto& dictionary = codes[static_cast<size_t>(column)];
    auto found = dictionary.find(value);
    if (found != dictionary.end())
      return found->second;
    const int32_t next = static_cast<int32_t>(dictionary.size());
    dictionary[value] = next;
    return next;
  };
  size_t at = 0;
  int64_t r = 0;
  while (at < text.size()) {
    const bool stored = r < R;
    if (stored)
      table.row_class.push_back(-2);
    int64_t j = 0;
    if (text[at] == '\n') {
      ++at;
    } else {
      while (true) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::string value;
        while (at < text.size() && text[at] != ',' && text[at] != '\n') {
          const char ch = text[at++];
          value += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        }
        if (!value.empty()) {
          if (stored && j < C) {
            const int32_t kind = j < setup.kind_lines ? setup.kinds[j] : 1;
            const bool missing = value == "?";
            const int32_t row = static_cast<int32_t>(r);
            auto& cells = table.cells[static_cast<size_t>(j)];
            if (kind == 0 && !missing)
              cells.push_back({row, parse_double(value)});
            if (kind == 1 && !missing)
              cells.push_back({row, static_cast<double>(code(j, value))});
            if (kind != 0 && kind != 1)
              table.row_class.back() = missing ? -1 : code(j, value);
          }
          ++j;
        }
        if (at == text.size())
          break;
        if (text[at++] == '\n')
          break;  // the value ended the line
        if (at == text.size())
          break;                 // a comma at the end of the file
        if (text[at] == '\n') {  // a comma at the end of the line
          ++at;
          break;
        }
      }
    }
    if (j != C) {
      table.out += "Error: inconsistent number of columns " + std::to_string(j) + " " +
                   std::to_string(C) + "\n";
    }
    ++r;
  }
  if (r != R)
    table.out += "Error: inconsistent number of rows\n";
  table.stored = static_cast<int32_t>(std::min<int64_t>(r, R));
  return table;
}

bool same_cells(const CellVector& a, const CellVector& b) {
  if (a.size() != b.size())
    return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].row != b[k].row || std::memcmp(&a[k].value, &b[k].value, sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_search_state();
  ByteCursor cursor(data, size);
  const TableSetup setup = read_table_setup(cursor, false);
  const std::string file(cursor.rest());
  const std::string path = write_scratch_file("t.data", file);

  ColumnKinds kinds;
  kinds.column_count = setup.column_count;
  kinds.kinds.assign(setup.kinds, setup.kinds + setup.kind_lines);
  std::vector<ColumnCells> columns;
  std::vector<int32_t> row_class;
  CapturedStdout captured;
  const int32_t stored = read_data(path, kinds, setup.column_count, setup.row_count, columns,
                                   row_class, *search_state.messages);
  const std::string out = captured.finish();

  const Table expected = model(file, setup);
  fuzz_check(stored == expected.stored, "wrong number of stored lines");
  fuzz_check(row_class == expected.row_class, "wrong class codes");
  fuzz_check(out == expected.out, "wrong messages");
  fuzz_check(columns.size() <= static_cast<size_t>(setup.column_count), "too many columns");
  for (size_t c = 0; c < static_cast<size_t>(setup.column_count); ++c) {
    static const CellVector kNone;
    const CellVector& cells = c < columns.size() ? columns[c].cells : kNone;
    fuzz_check(same_cells(cells, expected.cells[c]), "wrong cells");
    // Storage is sized once from the first lines, within what the whole file could hold, and
    // then only doubles; never past one cell per claimed row.
    const size_t file_cells = file.size() / 2 + 1;
    fuzz_check(cells.capacity() <= std::max<size_t>({8, 2 * cells.size(), file_cells}),
               "cell storage grown beyond the cells read");
    fuzz_check(cells.capacity() <= static_cast<size_t>(std::max(setup.row_count, 1)),
               "cell storage beyond one cell per row");
    for (const CellEntry& cell : cells) {
      fuzz_check(std::isfinite(cell.value), "a cell value that is not finite");
    }
  }
  // Cut into pieces as small as a line, read side by side, the file reads the same.
  std::vector<ColumnCells> piece_columns;
  std::vector<int32_t> piece_classes;
  CapturedStdout piece_captured;
  const int32_t piece_stored =
      read_data(path, kinds, setup.column_count, setup.row_count, piece_columns, piece_classes,
                *search_state.messages, nullptr, DataReadThreads{3, 1});
  fuzz_check(piece_captured.finish() == out, "wrong messages from pieces");
  fuzz_check(piece_stored == stored, "wrong number of stored lines from pieces");
  fuzz_check(piece_classes == row_class, "wrong class codes from pieces");
  fuzz_check(piece_columns.size() == columns.size(), "wrong columns from pieces");
  for (size_t c = 0; c < columns.size() && c < piece_columns.size(); ++c)
    fuzz_check(same_cells(piece_columns[c].cells, columns[c].cells), "wrong cells from pieces");
  check_ledger_released("the data reader");
  return 0;
}
