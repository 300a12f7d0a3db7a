#pragma once
// Export mode: instead of mining, hands every row's transaction and the item-to-column map to an
// export sink, for use by other itemset tools: the export files (a transaction file of one line
// of item ids per row, and "item2clmn.map") or a collector in memory.

#include <cstdint>
#include <string>
#include <vector>

#include "miner/items/transactions.h"
#include "miner/sinks.h"

// Builds the items of the table of source and hands the transactions and then the item map to
// sink; hands neither when no item exists. Returns false when the sink lost something.
bool export_items(SearchState& s, const TableSource& source, ExportSink& sink);

// The export files: the transaction file at transactions_path (none without with_transactions)
// and the item map at map_path.
class ExportFiles final : public ExportSink {
 public:
  ExportFiles(bool with_transactions, std::string transactions_path, std::string map_path)
      : with_transactions_(with_transactions),
        transactions_path_(std::move(transactions_path)),
        map_path_(std::move(map_path)) {}
  bool transactions(const Transactions& transactions, int32_t row_count,
                    MessageSink& messages) override;
  bool item_map(const std::vector<int32_t>& item2clmn, MessageSink& messages) override;
  std::vector<std::string> output_paths() const override {
    if (with_transactions_)
      return {transactions_path_, map_path_};
    return {map_path_};
  }

 private:
  bool with_transactions_;
  std::string transactions_path_;
  std::string map_path_;
};

// The export in memory: row r's items are items[offsets[r] .. offsets[r + 1]), ascending, for
// every row of the table; item2clmn maps each item to its column.
class ExportCollector final : public ExportSink {
 public:
  bool transactions(const Transactions& transactions, int32_t row_count,
                    MessageSink& messages) override;
  bool item_map(const std::vector<int32_t>& item2clmn, MessageSink& messages) override;

  std::vector<int64_t> offsets{0};
  std::vector<int32_t> items;
  std::vector<int32_t> item2clmn;
};

// row_count lines, row r holding its item ids each followed by one blank. Returns false when the
// file cannot be opened or written (it says so).
bool write_transactions(const Transactions& transactions, int32_t row_count,
                        const std::string& path, MessageSink& messages);

// The item count, then one "k column" line per item. Returns as write_transactions does.
bool write_item_map(const std::vector<int32_t>& item2clmn, int32_t item_count,
                    const std::string& path, MessageSink& messages);
