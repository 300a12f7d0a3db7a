#pragma once
// The schema file ("<stem>.names"): a header of two integers, the row count and the column count,
// then one "name: type" line per column. It decides each column's kind: continuous, discrete, or
// for the column named "class" the declared number of classes.

#include <cstdint>
#include <string>
#include <vector>

#include "miner/memory.h"

class MessageSink;

// A column's kind. The class column's kind is its declared number of classes, which makes it
// neither continuous nor discrete as long as it is at least 2.
constexpr int32_t kContinuous = 0;
constexpr int32_t kDiscrete = 1;

// The column kinds read from a schema. Kinds are kept only for the column lines the file holds
// (at most the header's count); a column without a line is discrete. The ledger counts
// 4 x column_count bytes for the array, whatever is really stored.
struct ColumnKinds {
  std::vector<int32_t> kinds;
  std::vector<std::string> names;  // as written, beside kinds
  int32_t column_count = 0;
};

inline int32_t column_kind(const ColumnKinds& kinds, int64_t column) {
  return column < static_cast<int64_t>(kinds.kinds.size())
             ? kinds.kinds[static_cast<size_t>(column)]
             : kDiscrete;
}

// Reads the schema at path. Returns the header's column count C and sets row_count to the
// header's row count (negative counts read as 0) and kinds, accounted 4 x C bytes in the ledger;
// the caller releases that figure. Prints "#rows: %d\t#clmns: %d\n" on success, and
// "Error with number of classes\n" or "Error: inconsistent number of columns %d %d\n" for
// inconsistencies. A file that cannot be opened prints "Error: cannot open file %s for read\n",
// returns 0 with row_count 0 and leaves kinds empty and unaccounted (opened is then false).
int32_t read_schema(const std::string& path, int32_t& row_count, ColumnKinds& kinds, bool& opened,
                    MemoryLedger& ledger, MessageSink& messages);
