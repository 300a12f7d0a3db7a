#pragma once
// What the miner's fuzz targets share: the ledger check and the table setup, a fixed block of
// bytes at the front of an input that turns any bytes into a schema and a set of thresholds; the
// rest of the input is the data file. The generated schema keeps the fuzzer's effort on the data
// and the search, while the schema reader has a target of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "miner/input/memory_table.h"
#include "miner/state.h"

// The setup block, kTableSetupBytes bytes, each read modulo its table:
//   0  column count, 1 + b % 12
//   1  header row count: b % 8 of 0..4 gives the data's line count - 2 .. + 2 (at least 0),
//      5 gives 0, 6 gives 2000000000 and 7 gives 2147483647
//   2  the class column, b % (columns + 1); columns means no class column
//   3  the class column's declared count, one of 2, 3, 1, 0, -1, 2147483647
//   4  bit i set: column i is continuous, else discrete (columns 0 to 7)
//   5  b % 4: 0 drops the last column line, 1 adds a surplus line, else one line per column;
//      bit 4 + i set: column 8 + i is continuous
//   6  min_row_size, 1 + b % 4, or 2147483647 for 255
//   7  min_column_size, b % (columns + 2), or -1 for 255 when export mode is allowed
//   8  delta, one of 0, -0, 0.1, 0.5, 1, 2.5, 1e-30, the largest float, infinity
//   9  bicluster_type, b % 2
//   10 max_overlap, one of 0, 0.25, 0.5, 0.75, 1
constexpr size_t kTableSetupBytes = 11;

struct TableSetup {
  std::string schema;  // the text of the ".names" file
  int32_t column_count = 0;
  int32_t row_count = 0;
  int32_t kinds[12] = {};  // the kind the schema reader must give each column
  int32_t kind_lines = 0;  // column lines within the header's count; later columns have none
  int32_t min_row_size = 1;
  int32_t min_column_size = 0;
  float delta = 0;
  int32_t bicluster_type = 0;
  double max_overlap = 0;
};

// Reads the setup block from cursor; what follows it in the cursor is the data file, whose line
// count the header's row count may follow. allow_export lets min_column_size be -1.
TableSetup read_table_setup(ByteCursor& cursor, bool allow_export);

// The number of lines the data reader sees in data: its line ends, plus a last line without one.
int64_t count_data_lines(std::string_view data);

// Stores the setup's thresholds in the search state.
void apply_thresholds(const TableSetup& setup);

// The record the fuzz targets drive the miner's steps on, and a fresh one for each input (its
// pools freed, its lines printed on standard output).
extern SearchState search_state;
void reset_search_state();

// The count line and summary line of the run just ended, as the miner takes them.
void write_summary(const std::string& stem);

// Aborts when the memory ledger is not back at 0.
void check_ledger_released(const char* road);
