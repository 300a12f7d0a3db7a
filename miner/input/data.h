#pragma once
// The data file ("<stem>.data"): one comma-separated line per row, "?" for a missing value. Each
// non-missing value of a continuous or discrete column becomes a CellEntry of its column (a
// discrete value through its column's dictionary code, 0, 1, ... in order of first appearance);
// the class column's codes go to row_class.

#include <cstdint>
#include <string>
#include <vector>

#include "miner/input/schema.h"
#include "miner/memory.h"

class MessageSink;

// A row's class code when its line holds no class field, and when its class field is "?".
constexpr int32_t kNoClassValue = -2;
constexpr int32_t kMissingClass = -1;

struct CellEntry {
  int32_t row;
  double value;  // the number of a continuous column, the code of a discrete one
};

using CellVector = std::vector<CellEntry, BlockAllocator<CellEntry>>;

// One column's cells in the order of the data lines (sorted later by the item builder). Storage
// grows with the cells read, never beyond one cell per row.
struct ColumnCells {
  CellVector cells;
  double range = 0;
  int32_t count() const { return static_cast<int32_t>(cells.size()); }
};

// Reads the data file at path (opened, when given, tells whether it could be opened) for a table of
// column_count columns and row_count rows. Values beyond the column_count-th of a line and lines
// beyond the row_count-th are counted for the checks but not stored. Fills columns (one entry per
// column that received or could receive a value, at most column_count) and row_class (one entry per
// stored line; lines without a class value keep kNoClassValue, which nothing reads). Returns the
// number of lines stored, at most row_count. Prints "Error: cannot open file %s for read\n",
// "Error: inconsistent number of columns %d %d\n" per line with another count of values, and
// "Error: inconsistent number of rows\n" once. Warns, once per continuous column, of its texts that
// are not whole numbers (how many, the first and its line), and once of the lines with a wrong
// number of values (how many, the first few).
//
// With more than one thread, a regular file of at least two pieces' bytes is cut at line starts
// into as many pieces as threads (each of at least piece_bytes_at_least bytes) that are read side
// by side and joined in file order: the cells, codes, classes, messages and warnings are those of
// the one read, the messages printed once every piece is read. A table with more than one class
// column is read in one piece.
struct DataReadThreads {
  int32_t threads = 1;
  int64_t piece_bytes_at_least = int64_t{1} << 20;
};
int32_t read_data(const std::string& path, const ColumnKinds& kinds, int32_t column_count,
                  int32_t row_count, std::vector<ColumnCells>& columns,
                  std::vector<int32_t>& row_class, MessageSink& messages, bool* opened = nullptr,
                  const DataReadThreads& split = DataReadThreads());
