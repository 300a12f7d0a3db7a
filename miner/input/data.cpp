#include "miner/input/data.h"

#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "miner/input/text_reader.h"
#include "miner/numbers.h"

namespace {

struct Dictionary {
  std::unordered_map<std::string, int32_t> codes;

  int32_t code(const std::string& text) {
    auto [it, inserted] = codes.try_emplace(text, static_cast<int32_t>(codes.size()));
    return it->second;
  }
};

// Appends with capacity capped at one cell per row, so a column never holds more real storage
// than the accounted row_count cells.
void append_cell(std::vector<CellEntry>& cells, CellEntry cell, int32_t row_count) {
  if (cells.size() == cells.capacity()) {
    size_t grown = cells.capacity() < 8 ? 8 : cells.capacity() * 2;
    if (grown > static_cast<size_t>(row_count))
      grown = static_cast<size_t>(row_count);
    cells.reserve(grown);
  }
  cells.push_back(cell);
}

}  // namespace

int32_t read_data(const std::string& path, const ColumnKinds& kinds, int32_t column_count,
                  int32_t row_count, std::vector<ColumnCells>& columns,
                  std::vector<int32_t>& row_class) {
  TextReader reader;
  if (!open_text_reader(reader, path.c_str())) {
    std::printf("Error: cannot open file %s for read\n", path.c_str());
    return 0;
  }
  std::vector<Dictionary> dictionaries;
  std::string text;       // a field that the reader's buffer does not hold whole
  std::string code_text;  // a discrete or class field, lower-cased
  int64_t lines = 0;
  int ch = read_char(reader);
  while (ch != kEndOfFile) {
    const bool stored_line = lines < row_count;
    if (stored_line)
      row_class.push_back(-2);
    int64_t values = 0;
    while (ch != '\n') {
      while (ch == ' ' || ch == '\t') ch = read_char(reader);
      std::string_view field;
      if (ch != ',' && ch != '\n' && ch != kEndOfFile) {
        if (ch != '\r') {
          ch = read_field_view(reader, text, field);
        } else {
          text.assign(1, '\r');
          ch = read_field(reader, text);
          field = text;
        }
      }
      if (!field.empty()) {
        if (stored_line && values < column_count) {
          const size_t column = static_cast<size_t>(values);
          if (columns.size() <= column)
            columns.resize(column + 1);
          const int32_t kind = column_kind(kinds, values);
          const int32_t row = static_cast<int32_t>(lines);
          if (field == "?") {
            if (kind != 0 && kind != 1)
              row_class.back() = -1;  // a missing class
          } else if (kind == 0) {
            append_cell(columns[column].cells, {row, parse_double(field)}, row_count);
          } else {
            // Case matters only for texts that become codes: a number reads the same either way.
            code_text.assign(field.data(), field.size());
            for (char& c : code_text) {
              if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (dictionaries.size() <= column)
              dictionaries.resize(column + 1);
            const int32_t code = dictionaries[column].code(code_text);
            if (kind == 1) {
              append_cell(columns[column].cells, {row, static_cast<double>(code)}, row_count);
            } else {
              row_class.back() = code;
            }
          }
        }
        ++values;
      }
      if (ch != ',')
        break;
      ch = read_char(reader);
      if (ch == kEndOfFile)
        break;
    }
    if (values != column_count) {
      std::printf("Error: inconsistent number of columns %lld %d\n", static_cast<long long>(values),
                  column_count);
    }
    ++lines;
    ch = read_char(reader);
  }
  close_text_reader(reader);
  if (lines != row_count)
    std::printf("Error: inconsistent number of rows\n");
  return static_cast<int32_t>(lines < row_count ? lines : row_count);
}
