// Fuzzes the schema reader: the whole input is a ".names" file. A small model of the reader,
// written here from the file's rules, gives the counts, the kinds and the messages the reader
// must produce; besides, the reader must account exactly the column array.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/table_setup.h"
#include "miner/input/schema.h"
#include "miner/state.h"

namespace {

bool is_space(int ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

int32_t saturate(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// White space, an optional sign and digits from text[at]; no digits read as 0. Moves at past
// what a "%d" conversion consumes: the white space and the sign even when no digit follows.
int32_t read_int(const std::string& text, size_t& at) {
  while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-'))
    negative = text[at++] == '-';
  int64_t magnitude = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    magnitude = std::min<int64_t>(magnitude * 10 + (text[at++] - '0'), int64_t{1} << 40);
  }
  return saturate(negative ? -magnitude : magnitude);
}

struct Schema {
  int32_t rows = 0;
  int32_t columns = 0;
  std::vector<int32_t> kinds;
  std::string out;
};

Schema model(const std::string& file) {
  // Text mode: a CR directly before an LF is dropped.
  std::string text;
  for (size_t k = 0; k < file.size(); ++k) {
    if (file[k] == '\r' && k + 1 < file.size() && file[k + 1] == '\n')
      continue;
    text += file[k];
  }
  Schema schema;
  size_t at = 0;
  schema.rows = std::max(0, read_int(text, at));
  schema.columns = std::max(0, read_int(text, at));
  if (at < text.size() && text[at] == '\n')
    ++at;
  int64_t lines = 0;
  int64_t class_column = -1;
  while (at < text.size()) {
    std::string name;
    while (at < text.size() && text[at] != ':' && text[at] != '\n') name += lower(text[at++]);
    if (at == text.size())
      break;
    if (text[at++] == '\n')
      continue;
    if (name == "class")
      class_column = lines;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::string type;
    while (at < text.size() && text[at] != '\n' && text[at] != '\r') type += lower(text[at++]);
    if (at < text.size())
      ++at;
    int32_t kind = 0;
    if (lines == class_column) {
      size_t from = 0;
      kind = read_int(type, from);
      if (kind < 2)
        schema.out += "Error with number of classes\n";
    } else {
      kind = type == "continuous" || type == "continuous." ? 0 : 1;
    }
    if (lines < schema.columns)
      schema.kinds.push_back(kind);
    ++lines;
  }
  if (lines != schema.columns) {
    schema.out += "Error: inconsistent number of columns " + std::to_string(lines) + " " +
                  std::to_string(schema.columns) + "\n";
  }
  schema.out += "#rows: " + std::to_string(schema.rows) +
                "\t#clmns: " + std::to_string(schema.columns) + "\n";
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_search_state();
  const std::string file(reinterpret_cast<const char*>(data), size);
  const std::string path = write_scratch_file("t.names", file);
  int32_t rows = -1;
  ColumnKinds kinds;
  bool opened = false;
  CapturedStdout captured;
  const int32_t columns =
      read_schema(path, rows, kinds, opened, search_state.ledger, *search_state.messages);
  const std::string out = captured.finish();

  const Schema expected = model(file);
  fuzz_check(opened, "the schema was written but not opened");
  fuzz_check(columns == expected.columns && kinds.column_count == columns, "wrong column count");
  fuzz_check(rows == expected.rows, "wrong row count");
  fuzz_check(kinds.kinds == expected.kinds, "wrong column kinds");
  fuzz_check(out == expected.out, "wrong messages");
  fuzz_check(search_state.ledger.current_bytes() == static_cast<double>(kIntBytes * columns),
             "the column array is not accounted at 4 bytes per column");
  ledger_discharge(search_state.ledger, kIntBytes * columns);
  check_ledger_released("the schema reader");
  return 0;
}
