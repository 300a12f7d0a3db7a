#pragma once
// Export mode: instead of mining, writes every row's transaction (one line of item ids per row)
// and the item-to-column map "item2clmn.map", for use by other itemset tools.

#include <cstdint>
#include <string>
#include <vector>

#include "miner/items/transactions.h"

// Builds the items of data_filename and writes the transaction file at output_filename (skipped
// when the command line named no output file, output_enabled 0) and "item2clmn.map". Writes
// neither when no item exists.
void export_transactions(const std::string& data_filename, const std::string& output_filename);

// row_count lines, row r holding its item ids each followed by one blank.
void write_transactions(const Transactions& transactions, int32_t row_count,
                        const std::string& path);

// The item count, then one "k column" line per item.
void write_item_map(const std::vector<int32_t>& item2clmn, int32_t item_count,
                    const std::string& path);
