// Mines a table held in memory through the library and prints the size of each bicluster.

#include <cstdio>

#include "miner/library.h"

class Quiet final : public MessageSink {
 public:
  void print(std::string_view) override {}
  void warn(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

int main() {
  MemoryTable table;
  table.row_count = 4;
  table.add_numbers("height", {1.0, 1.1, 3.0, 1.05});
  table.add_texts("colour", {"red", "Red", "blue", "RED"});
  Quiet messages;
  MinerRun run({/*min_row_size*/ 2, /*min_column_size*/ 2, /*delta*/ 0.2f}, messages);
  BiclusterCollector found;
  const Status status = run.mine(table, found);
  if (!status.ok())
    return 1;
  for (size_t b = 0; b < found.size(); ++b)
    std::printf("bicluster %zu: %lld columns, %lld rows\n", b,
                static_cast<long long>(found.column_offsets[b + 1] - found.column_offsets[b]),
                static_cast<long long>(found.row_offsets[b + 1] - found.row_offsets[b]));
}
