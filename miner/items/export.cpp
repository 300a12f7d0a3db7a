/*
 * Builds the items of a table and passes them on without mining: first the transactions, then the
 * map from items to columns. export_items drives the sequence and gives memory back to the ledger
 * as each array is finished with. The sink behind it either writes text files or copies the data
 * into vectors. A sink's false result is carried to the end and does not stop the second
 * hand-over.
 */
#include "miner/items/export.h"

#include "miner/state.h"
#include "miner/text_writer.h"

bool write_transactions(const Transactions& transactions, int32_t row_count,
                        const std::string& path, MessageSink& messages) {
  TextWriter writer;
  if (!open_text_writer(writer, path.c_str(), "w", messages))
    return false;
  for (int32_t r = 0; r < row_count; ++r) {
    const int32_t n = transactions.length(r);
    // A row without items is not asked for its item pointer, but still gets its line end, so line
    // r keeps standing for row r.
    if (n > 0) {
      const int32_t* items = transactions.items(r);
      for (int32_t k = 0; k < n; ++k) {
        write_int(writer, items[k]);
        write_char(writer, ' ');
      }
    }
    write_char(writer, '\n');
  }
  return close_text_writer(writer);
}

bool write_item_map(const std::vector<int32_t>& item2clmn, int32_t item_count,
                    const std::string& path, MessageSink& messages) {
  TextWriter writer;
  if (!open_text_writer(writer, path.c_str(), "w", messages))
    return false;
  write_int(writer, item_count);
  write_char(writer, '\n');
  for (int32_t k = 0; k < item_count; ++k) {
    write_int(writer, k);
    write_char(writer, ' ');
    write_int(writer, item2clmn[static_cast<size_t>(k)]);
    write_char(writer, '\n');
  }
  return close_text_writer(writer);
}

bool ExportFiles::transactions(const Transactions& transactions, int32_t row_count,
                               MessageSink& messages) {
  // Only a command line without an output file skips it; an empty name is a name that cannot be
  // opened, and says so.
  if (!with_transactions_)
    return true;
  return write_transactions(transactions, row_count, transactions_path_, messages);
}

bool ExportFiles::item_map(const std::vector<int32_t>& item2clmn, MessageSink& messages) {
  // The count written is the vector's size, so the caller must have cut the map to the real number
  // of items.
  return write_item_map(item2clmn, static_cast<int32_t>(item2clmn.size()), map_path_, messages);
}

bool ExportCollector::transactions(const Transactions& transactions, int32_t row_count,
                                   MessageSink&) {
  // Starting again from a single 0 lets a collector be reused. Rows of 2, 0 and 1 items give
  // offsets 0, 2, 2, 3.
  offsets.assign(1, 0);
  items.clear();
  for (int32_t r = 0; r < row_count; ++r) {
    const int32_t n = transactions.length(r);
    if (n > 0) {
      const int32_t* row_items = transactions.items(r);
      items.insert(items.end(), row_items, row_items + n);
    }
    offsets.push_back(static_cast<int64_t>(items.size()));
  }
  return true;
}

bool ExportCollector::item_map(const std::vector<int32_t>& map, MessageSink&) {
  item2clmn = map;
  return true;
}

bool export_items(SearchState& s, const TableSource& source, ExportSink& sink) {
  Transactions transactions;
  const int64_t buffer_length = build_items(s, source, transactions);
  if (buffer_length == 0)
    return true;
  // Export needs neither the supports nor the row classes, so both are released before the sink
  // runs.
  ledger_discharge(s.ledger, kIntBytes * s.item_count);  // item_support
  s.item_support.clear();
  ledger_discharge(s.ledger, kIntBytes * s.row_count);  // row_class
  s.row_class.clear();
  bool kept = sink.transactions(transactions, s.row_count, *s.messages);
  // These two figures cover the transactions, one integer per row and the buffer; they are dropped
  // before the map is handed over.
  ledger_discharge(s.ledger, kIntBytes * s.row_count);
  ledger_discharge(s.ledger, kIntBytes * buffer_length);
  transactions = Transactions();
  // Cuts the map to the items that exist, since sinks take its size as the item count.
  s.item2clmn.resize(static_cast<size_t>(s.item_count));
  // The call stands before "&& kept" so that a failed transaction file does not skip the map.
  kept = sink.item_map(s.item2clmn, *s.messages) && kept;
  ledger_discharge(s.ledger, kIntBytes * s.item_count);
  s.item2clmn.clear();
  return kept;
}
