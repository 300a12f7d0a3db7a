#pragma once
// A table held in memory: the same table a schema and a data file describe, given column by
// column. It yields exactly the items, biclusters and figures of its files: continuous cells are
// numbers, discrete cells texts compared ignoring ASCII case (coded 0, 1, ... in order of first
// appearance, as the data reader codes them), and the class column's texts are the rows' classes,
// never mined.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct MemoryColumn {
  enum Kind { kNumbers, kTexts, kClass };
  std::string name;
  Kind kind = kNumbers;
  std::vector<double> numbers;     // kNumbers: one a row, NaN where the cell is missing
  std::vector<std::string> texts;  // kTexts and kClass: one a row
  std::vector<uint8_t> missing;    // kTexts and kClass: 1 where missing; empty when none is
};

struct MemoryTable {
  int32_t row_count = 0;
  std::vector<MemoryColumn> columns;

  // Appends a column; values must hold row_count cells.
  MemoryColumn& add_numbers(std::string name, std::vector<double> values) {
    columns.push_back({std::move(name), MemoryColumn::kNumbers, std::move(values), {}, {}});
    return columns.back();
  }
  MemoryColumn& add_texts(std::string name, std::vector<std::string> values,
                          std::vector<uint8_t> missing = {}) {
    columns.push_back(
        {std::move(name), MemoryColumn::kTexts, {}, std::move(values), std::move(missing)});
    return columns.back();
  }
  MemoryColumn& add_classes(std::string name, std::vector<std::string> values,
                            std::vector<uint8_t> missing = {}) {
    columns.push_back(
        {std::move(name), MemoryColumn::kClass, {}, std::move(values), std::move(missing)});
    return columns.back();
  }
};

// Whether every column holds row_count cells (and missing marks, when it has them); the run
// refuses a table that does not.
bool memory_table_is_whole(const MemoryTable& table);

// Where a run's table comes from: the files "<stem>.names" and "<stem>.data", or memory (which
// the caller keeps alive through the run).
struct TableSource {
  std::string stem;
  const MemoryTable* memory = nullptr;

  static TableSource files(std::string stem) { return {std::move(stem), nullptr}; }
  static TableSource in_memory(const MemoryTable& table) { return {std::string(), &table}; }
};
