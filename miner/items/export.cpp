#include "miner/items/export.h"

#include "miner/state.h"
#include "miner/text_writer.h"

void write_transactions(const Transactions& transactions, int32_t row_count,
                        const std::string& path) {
  TextWriter writer;
  if (!open_text_writer(writer, path.c_str(), "w"))
    return;
  for (int32_t r = 0; r < row_count; ++r) {
    const int32_t n = transactions.length(r);
    if (n > 0) {
      const int32_t* items = transactions.items(r);
      for (int32_t k = 0; k < n; ++k) {
        write_int(writer, items[k]);
        write_char(writer, ' ');
      }
    }
    write_char(writer, '\n');
  }
  close_text_writer(writer);
}

void write_item_map(const std::vector<int32_t>& item2clmn, int32_t item_count,
                    const std::string& path) {
  TextWriter writer;
  if (!open_text_writer(writer, path.c_str(), "w"))
    return;
  write_int(writer, item_count);
  write_char(writer, '\n');
  for (int32_t k = 0; k < item_count; ++k) {
    write_int(writer, k);
    write_char(writer, ' ');
    write_int(writer, item2clmn[static_cast<size_t>(k)]);
    write_char(writer, '\n');
  }
  close_text_writer(writer);
}

void export_transactions(const std::string& data_filename, const std::string& output_filename) {
  SearchState& s = search_state;
  Transactions transactions;
  const int64_t buffer_length = build_items(data_filename, transactions);
  if (buffer_length == 0)
    return;
  ledger_release(kIntBytes * s.item_count);  // item_support
  s.item_support.clear();
  ledger_release(kIntBytes * s.row_count);  // row_class
  s.row_class.clear();
  // Only a command line without a seventh argument skips the file; an empty name is a name
  // that cannot be opened, and says so.
  if (s.output_enabled != 0)
    write_transactions(transactions, s.row_count, output_filename);
  ledger_release(kIntBytes * s.row_count);
  ledger_release(kIntBytes * buffer_length);
  transactions = Transactions();
  write_item_map(s.item2clmn, s.item_count, "item2clmn.map");
  ledger_release(kIntBytes * s.item_count);
  s.item2clmn.clear();
}
