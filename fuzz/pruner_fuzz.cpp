// Fuzzes the pruner's loader and filter: the first byte gives the class count k (b % 4) and the
// rest is the bicluster file. A small model of the filter, written here from the file format
// alone, says what must happen: a file that is not a sequence of complete records of whole
// 32-bit integers with non-negative counts stays byte for byte as it was; a well-formed one is
// rewritten with exactly its maximal records, sorted, in the pruner's form. No temporary file
// may remain either way.

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pruner/filter.h"

namespace {

bool is_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

struct Token {
  int64_t value;
  bool first_line;  // on the line of the file's first token
};

// The file's tokens as numbers; false when one is not an optional sign and decimal digits
// within the signed 32-bit range.
bool tokenize(const std::string& text, std::vector<Token>& tokens) {
  size_t at = 0;
  bool first_line = true;
  while (true) {
    while (at < text.size() && is_space(text[at])) {
      if (text[at] == '\n' && !tokens.empty())
        first_line = false;
      ++at;
    }
    if (at == text.size())
      return true;
    size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    size_t digit = at + (text[at] == '+' || text[at] == '-' ? 1 : 0);
    if (digit == end)
      return false;
    int64_t magnitude = 0;
    for (size_t k = digit; k < end; ++k) {
      if (text[k] < '0' || text[k] > '9')
        return false;
      magnitude = std::min<int64_t>(magnitude * 10 + (text[k] - '0'), int64_t{1} << 40);
    }
    const int64_t value = text[at] == '-' ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
      return false;
    tokens.push_back({value, first_line});
    at = end;
  }
}

struct Record {
  std::vector<int64_t> columns;
  std::vector<int64_t> fields;
  std::vector<int64_t> rows;
};

bool read_records(const std::vector<Token>& tokens, int k, std::vector<Record>& records) {
  size_t at = 0;
  auto take = [&](int64_t count, std::vector<int64_t>& out) {
    if (count < 0 || static_cast<uint64_t>(count) > tokens.size() - at)
      return false;
    for (int64_t i = 0; i < count; ++i) out.push_back(tokens[at++].value);
    return true;
  };
  while (at < tokens.size()) {
    Record record;
    const int64_t columns = tokens[at++].value;
    if (!take(columns, record.columns) || !take(k, record.fields))
      return false;
    if (at == tokens.size())
      return false;
    const int64_t rows = tokens[at++].value;
    if (!take(rows, record.rows))
      return false;
    std::sort(record.columns.begin(), record.columns.end());
    std::sort(record.rows.begin(), record.rows.end());
    records.push_back(std::move(record));
  }
  return true;
}

bool contained(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// The rewritten file, or false when the file must stay as it is.
bool expected_rewrite(const std::string& text, int k, std::string& out) {
  std::vector<Token> tokens;
  if (!tokenize(text, tokens) || tokens.empty())
    return false;
  // A first line of exactly C + 1 numbers is a record without class fields.
  if (k > 0) {
    int64_t on_first_line = 0;
    for (const Token& token : tokens) on_first_line += token.first_line ? 1 : 0;
    if (tokens[0].value >= 0 && on_first_line == tokens[0].value + 1)
      k = 0;
  }
  std::vector<Record> records;
  if (!read_records(tokens, k, records))
    return false;
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.columns.size() != b.columns.size())
      return a.columns.size() < b.columns.size();
    if (a.columns != b.columns)
      return a.columns < b.columns;
    return a.rows.size() < b.rows.size();
  });
  out.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    bool dropped = false;
    for (size_t j = i + 1; j < records.size() && records[j].columns == records[i].columns; ++j) {
      if (contained(records[i].rows, records[j].rows))
        dropped = true;
    }
    if (dropped)
      continue;
    out += std::to_string(records[i].columns.size()) + " ";
    for (int64_t c : records[i].columns) out += std::to_string(c) + " ";
    for (int64_t f : records[i].fields) out += std::to_string(f) + " ";
    out += "\n" + std::to_string(records[i].rows.size()) + " ";
    for (int64_t r : records[i].rows) out += std::to_string(r) + " ";
    out += "\n\n";
  }
  return true;
}

int count_scratch_files() {
  DIR* listing = opendir(scratch_dir().c_str());
  int files = 0;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      ++files;
  }
  closedir(listing);
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteCursor cursor(data, size);
  // The first byte's low bits give k; its third bit a budget of a few KiB, under which the
  // records go through sorted runs and merges of several passes.
  const unsigned first = static_cast<unsigned>(cursor.next());
  const int k = static_cast<int>(first % 4);
  const size_t budget = (first & 4) != 0 ? size_t{12} << 10 : kDefaultMemoryBudgetBytes;
  const std::string original(cursor.rest());
  clear_scratch_dir();
  const std::string path = write_scratch_file("out.txt", original);

  std::string expected;
  const bool rewritten = expected_rewrite(original, k, expected);
  const PruneResult result = prune_bicluster_file(path.c_str(), k, budget);
  bool exists = false;
  const std::string after = read_whole_file(path, exists);
  fuzz_check(exists, "the bicluster file is gone");
  fuzz_check(count_scratch_files() == 1, "a temporary file remains");
  if (!rewritten) {
    fuzz_check(result.status != PruneStatus::kRewritten, "a file that must stay was rewritten");
    fuzz_check(after == original, "a file that must stay was changed");
    return 0;
  }
  fuzz_check(after == expected, "the rewrite differs from the maximal records");
  fuzz_check(
      result.maximal == static_cast<int>(std::count(expected.begin(), expected.end(), '\n') / 3),
      "the returned count differs from the records written");
  return 0;
}
