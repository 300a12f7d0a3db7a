// Fuzzes a complete mining run with a bicluster file: the input starts with the setup block of
// fuzz_support.h (a generated schema and the thresholds) and the rest is the ".data" file of a
// tiny table. After the search and the summary, the bicluster file must be a sequence of
// complete records, one per counted bicluster, each meeting both thresholds, its rows ascending
// and within one window of every chosen column; the summary file must have gained one line and
// the ledger must be back at 0. The same run without a bicluster file must find the same
// biclusters by the same search: only the gathering of rows differs.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz/table_setup.h"
#include "miner/input/data.h"
#include "miner/items/windows.h"
#include "miner/search/driver.h"
#include "miner/state.h"
#include "miner/stats.h"

namespace {

// The cells of the table as the reader gives them, by column and then by row.
struct Table {
  std::vector<std::map<int32_t, double>> values;
  std::vector<double> widths;
};

Table read_table(const TableSetup& setup) {
  ColumnKinds kinds;
  kinds.column_count = setup.column_count;
  kinds.kinds.assign(setup.kinds, setup.kinds + setup.kind_lines);
  std::vector<ColumnCells> columns;
  std::vector<int32_t> row_class;
  read_data("t.data", kinds, setup.column_count, setup.row_count, columns, row_class,
            *search_state.messages);
  Table table;
  table.values.resize(static_cast<size_t>(setup.column_count));
  table.widths.resize(static_cast<size_t>(setup.column_count));
  for (size_t c = 0; c < columns.size(); ++c) {
    const int32_t kind = column_kind(kinds, static_cast<int64_t>(c));
    prepare_column(columns[c], kind);
    table.widths[c] =
        kind == 0 ? effective_width(setup.delta, setup.bicluster_type, columns[c].range) : 0.0;
    for (const CellEntry& cell : columns[c].cells) table.values[c][cell.row] = cell.value;
  }
  return table;
}

// Reads one line of "n v1 ... vn " with every number followed by one blank.
bool read_number_line(const std::string& text, size_t& at, std::vector<int64_t>& numbers) {
  numbers.clear();
  auto read_number = [&](int64_t& value) {
    const bool negative = at < text.size() && text[at] == '-';
    if (negative)
      ++at;
    const size_t digits = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < (int64_t{1} << 40)) {
      value = value * 10 + (text[at++] - '0');
    }
    if (negative)
      value = -value;
    if (at == digits || at >= text.size() || text[at] != ' ')
      return false;
    ++at;
    return true;
  };
  if (at >= text.size())
    return false;
  int64_t count = 0;
  if (!read_number(count) || count < 0)
    return false;
  for (int64_t k = 0; k < count; ++k) {
    int64_t value = 0;
    if (!read_number(value))
      return false;
    numbers.push_back(value);
  }
  if (at >= text.size() || text[at] != '\n')
    return false;
  ++at;
  return true;
}

void check_bicluster_file(const std::string& text, const TableSetup& setup, const Table& table) {
  const SearchState& s = search_state;
  size_t at = 0;
  int64_t records = 0;
  std::vector<int64_t> columns;
  std::vector<int64_t> rows;
  while (at < text.size()) {
    fuzz_check(read_number_line(text, at, columns), "a malformed column line");
    fuzz_check(read_number_line(text, at, rows), "a malformed row line");
    fuzz_check(at < text.size() && text[at] == '\n', "a record without its empty line");
    ++at;
    ++records;
    fuzz_check(static_cast<int64_t>(columns.size()) >= setup.min_column_size, "too few columns");
    fuzz_check(static_cast<int64_t>(rows.size()) >= setup.min_row_size, "too few rows");
    std::vector<bool> seen(static_cast<size_t>(setup.column_count), false);
    for (int64_t c : columns) {
      fuzz_check(c >= 0 && c < setup.column_count, "a column out of range");
      fuzz_check(!seen[static_cast<size_t>(c)], "a column chosen twice");
      seen[static_cast<size_t>(c)] = true;
    }
    for (size_t k = 0; k < rows.size(); ++k) {
      // Rows beyond the data lines are rows without values; only a record without columns can
      // hold them, which the window check below enforces.
      fuzz_check(rows[k] >= 0 && rows[k] < s.row_count, "a row out of range");
      fuzz_check(k == 0 || rows[k - 1] < rows[k], "rows not strictly ascending");
    }
    for (int64_t c : columns) {
      const std::map<int32_t, double>& values = table.values[static_cast<size_t>(c)];
      double low = 0;
      double high = 0;
      for (size_t k = 0; k < rows.size(); ++k) {
        auto found = values.find(static_cast<int32_t>(rows[k]));
        fuzz_check(found != values.end(), "a row without a value in a chosen column");
        if (k == 0 || found->second < low)
          low = found->second;
        if (k == 0 || found->second > high)
          high = found->second;
      }
      fuzz_check(high - low <= table.widths[static_cast<size_t>(c)], "rows outside one window");
    }
  }
  fuzz_check(records == s.bicluster_count, "the file and the count disagree");
}

// What a search did, apart from its output.
struct SearchFigures {
  int64_t bicluster_count;
  int32_t max_depth;
  int32_t search_calls;
  double total_nodes;
  double peak_bytes;
  bool operator==(const SearchFigures&) const = default;
};

SearchFigures search_figures() {
  const SearchState& s = search_state;
  return {s.bicluster_count, s.max_depth, s.search_calls, s.total_nodes,
          search_state.ledger.peak_bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_search_state();
  ByteCursor cursor(data, size);
  TableSetup setup = read_table_setup(cursor, false);
  // Known and open: with min_column_size 0 the bicluster of all rows lists every row the header
  // claims, so a header of 2147483647 rows over three data lines writes 2^31 row numbers (about
  // 20 GB). Until that is settled, such claims are mined from one column up.
  if (setup.min_column_size == 0 && setup.row_count - count_data_lines(cursor.rest()) > 1000) {
    setup.min_column_size = 1;
  }
  clear_scratch_dir();
  write_scratch_file("t.names", setup.schema);
  write_scratch_file("t.data", cursor.rest());
  apply_thresholds(setup);
  SearchState& s = search_state;
  InScratchDir in_scratch;
  run_search_to_file(search_state, TableSource::files("t"), "out.txt");
  write_summary("t");
  check_ledger_released("a mining run");
  const SearchFigures with_output = search_figures();

  bool exists = false;
  const std::string summary = read_whole_file("zarvik-freqdes.sum.txt", exists);
  fuzz_check(exists && summary.size() >= 2 && summary.find('\n') == summary.size() - 1 &&
                 summary.compare(summary.size() - 2, 2, "\t\n") == 0,
             "the summary file did not gain exactly one line");
  const std::string biclusters = read_whole_file("out.txt", exists);
  fuzz_check(exists || s.bicluster_count == 0, "biclusters counted without a bicluster file");
  check_bicluster_file(biclusters, setup, read_table(setup));

  std::remove("out.txt");
  reset_search_state();
  apply_thresholds(setup);
  run_search_to_file(search_state, TableSource::files("t"), "");
  check_ledger_released("a mining run without a bicluster file");
  read_whole_file("out.txt", exists);
  fuzz_check(!exists, "a bicluster file written without output");
  fuzz_check(search_figures() == with_output,
             "the run without a bicluster file searched differently");
  return 0;
}
