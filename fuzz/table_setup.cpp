/*
 * Turns the first bytes of a fuzz input into a schema text, the column kinds expected from it and
 * the search thresholds, and holds the one search state that the targets share. A target resets
 * that state, reads the setup, writes its files, applies the thresholds, runs the miner's code and
 * then checks the ledger. The reset has to come before the thresholds are applied, because it
 * replaces the whole state.
 */
#include "fuzz/table_setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "miner/fptree/pools.h"
#include "miner/messages.h"
#include "miner/search/driver.h"
#include "miner/search/output.h"
#include "miner/state.h"
#include "miner/stats.h"

// "a\nb" gives 2, "a\n" gives 1 and empty data gives 0.
int64_t count_data_lines(std::string_view data) {
  int64_t lines = 0;
  for (char ch : data) lines += ch == '\n' ? 1 : 0;
  if (!data.empty() && data.back() != '\n')
    ++lines;
  return lines;
}

TableSetup read_table_setup(ByteCursor& cursor, bool allow_export) {
  constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
  uint8_t b[kTableSetupBytes];
  // The whole block is taken even from a short input, whose missing bytes read as 0. Only after
  // this does cursor.rest() hold just the data.
  for (uint8_t& byte : b) byte = cursor.next();
  TableSetup setup;
  const int32_t C = 1 + b[0] % 12;
  setup.column_count = C;

  const int64_t lines = count_data_lines(cursor.rest());
  const int32_t row_mode = b[1] % 8;
  if (row_mode <= 4) {
    // Modes 0 to 4 shift the count by -2 to +2. One data line in mode 0 gives -1, which becomes 0
    // below.
    const int64_t rows = lines + row_mode - 2;
    setup.row_count = static_cast<int32_t>(rows < 0 ? 0 : rows);
  } else {
    setup.row_count = row_mode == 5 ? 0 : row_mode == 6 ? 2000000000 : kMaxInt;
  }

  // The value C matches no column in the loop below, which leaves the table without a class
  // column.
  const int32_t class_column = b[2] % (C + 1);
  static constexpr int32_t kClassCounts[] = {2, 3, 1, 0, -1, kMaxInt};
  const int32_t class_count = kClassCounts[b[3] % 6];
  std::vector<std::string> column_lines;
  // The shift binds tighter than the bitwise or, so b[5]'s high four bits become columns 8 to 11:
  // b[4] = 1 and b[5] = 0x20 make columns 0 and 9 continuous.
  const int continuous_mask = b[4] | (b[5] >> 4) << 8;
  for (int32_t c = 0; c < C; ++c) {
    const bool continuous = ((continuous_mask >> c) & 1) != 0;
    if (c == class_column) {
      setup.kinds[c] = class_count;
      column_lines.push_back("class: " + std::to_string(class_count) + "\n");
    } else {
      setup.kinds[c] = continuous ? 0 : 1;
      column_lines.push_back("c" + std::to_string(c) +
                             (continuous ? ": continuous.\n" : ": discrete\n"));
    }
  }
  const int32_t line_mode = b[5] % 4;
  if (line_mode == 0) {
    // With one column this leaves no lines at all, and kind_lines becomes 0. A dropped class line
    // loses its class count too.
    column_lines.pop_back();  // the last column then has no line and reads as discrete
    setup.kinds[C - 1] = 1;
  } else if (line_mode == 1) {
    column_lines.push_back("surplus: continuous\n");
  }
  // Capped at C, so the surplus line never counts as a column.
  setup.kind_lines = std::min<int32_t>(C, static_cast<int32_t>(column_lines.size()));
  std::string lines_text;
  for (const std::string& line : column_lines) lines_text += line;
  setup.schema = std::to_string(setup.row_count) + " " + std::to_string(C) + "\n" + lines_text;

  setup.min_row_size = b[6] == 255 ? kMaxInt : 1 + b[6] % 4;
  // Reaches C + 1, one more than the table has columns, so thresholds that no row can meet are
  // tried too.
  setup.min_column_size = allow_export && b[7] == 255 ? -1 : b[7] % (C + 2);
  static constexpr float kDeltas[] = {0.0f,
                                      -0.0f,
                                      0.1f,
                                      0.5f,
                                      1.0f,
                                      2.5f,
                                      1e-30f,
                                      std::numeric_limits<float>::max(),
                                      std::numeric_limits<float>::infinity()};
  setup.delta = kDeltas[b[8] % 9];
  setup.bicluster_type = b[9] % 2;
  static constexpr double kOverlaps[] = {0.0, 0.25, 0.5, 0.75, 1.0};
  setup.max_overlap = kOverlaps[b[10] % 5];
  return setup;
}

void apply_thresholds(const TableSetup& setup) {
  SearchState& s = search_state;
  s.min_row_size = setup.min_row_size;
  s.min_column_size = setup.min_column_size;
  s.delta = setup.delta;
  s.bicluster_type = setup.bicluster_type;
  s.max_overlap = setup.max_overlap;
}

SearchState search_state;

namespace {

// The lines on standard output, as the miner prints them, where the targets check them; the
// warnings on standard error.
class PrintedMessages final : public MessageSink {
 public:
  void print(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stdout); }
  void warn(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

}  // namespace

void reset_search_state() {
  static PrintedMessages printed;
  // Runs before the assignment, while the old state is still there to release from. The sink is
  // set last because the assignment overwrites it.
  release_pools_memory(search_state);
  search_state = SearchState();
  search_state.messages = &printed;
}

void write_summary(const std::string& stem) {
  print_count_line(search_state);
  // The file name is relative, so the line lands in the current working directory.
  append_summary_line(summary_line(search_state, stem), "zarvik-freqdes.sum.txt",
                      *search_state.messages);
}

void check_ledger_released(const char* road) {
  // Discharging too much aborts just as a leftover charge does.
  if (search_state.ledger.current_bytes() == 0)
    return;
  std::fprintf(stderr, "ledger holds %.2f bytes after %s\n", search_state.ledger.current_bytes(),
               road);
  std::abort();
}
