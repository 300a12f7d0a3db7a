#pragma once
// Where a run's results go. A mining run hands each bicluster to a BiclusterSink; an export run
// hands the item map and the rows' transactions to an ExportSink. The sinks the library offers
// (the bicluster file, a collector in memory, the export files and an export collector) are in
// search/output.h and items/export.h; a caller may bring its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class MessageSink;
struct Transactions;

// Thrown by a sink (or the caller's progress check) to stop a run at once; the run then returns
// the cancelled status, having released what it held.
struct RunCancelled {};

class BiclusterSink {
 public:
  virtual ~BiclusterSink() = default;
  // Whether add wants the biclusters. A run whose sink wants none keeps no row lists and only
  // counts, which is faster.
  virtual bool wants_biclusters() const = 0;
  // Called once a run, after the table is read and before the first bicluster, also when the
  // table yields none. Prints to messages what it cannot do.
  virtual void open(MessageSink& messages) = 0;
  // One bicluster: its columns in the order the search chose them, the item (window) of each,
  // and its rows ascending; rows null means rows 0 .. row_count - 1. A sink may stop the run by
  // throwing RunCancelled.
  virtual void add(const int32_t* columns, const int32_t* items, int32_t column_count,
                   const int32_t* rows, int32_t row_count) = 0;
  // Called once at the end of a run that opened the sink; complete is false when the run ended
  // early (out of memory, cancelled), and the sink then leaves no result that could pass for a
  // whole one. Returns false when the sink lost some of what it was given (a write failed); it
  // has printed why.
  virtual bool close(bool complete = true) = 0;
  // The files the sink writes, which the run refuses to be one of its input files.
  virtual std::vector<std::string> output_paths() const { return {}; }
  // Whether the sink also takes biclusters as text, written by put_bicluster_text, so that
  // the workers of a parallel search write their records and the sink only passes them on.
  virtual bool takes_text() const { return false; }
  // Whole records of put_bicluster_text, in the order of the search; only called when
  // takes_text() holds.
  virtual void add_text(std::string_view) {}
  // The next n bytes of such records, from the file fd at offset, copied straight into the sink's
  // file where it can; returns how many it took (0 where it cannot): add_text gets the rest.
  virtual size_t add_text_from_file(int, int64_t, size_t) { return 0; }
  // The file the sink writes, empty when none: a parallel search keeps the output it cannot hold
  // yet in temporary files beside it.
  virtual std::string file_path() const { return std::string(); }
};

// A sink that only lets the run count.
class BiclusterCounter final : public BiclusterSink {
 public:
  bool wants_biclusters() const override { return false; }
  void open(MessageSink&) override {}
  void add(const int32_t*, const int32_t*, int32_t, const int32_t*, int32_t) override {}
  bool close(bool) override { return true; }
};

class ExportSink {
 public:
  virtual ~ExportSink() = default;
  // The transactions of rows 0 .. row_count - 1 (rows beyond the stored ones are empty), then the
  // item map (item -> schema column); each is called once. Return false when something was lost,
  // having printed why.
  virtual bool transactions(const Transactions& transactions, int32_t row_count,
                            MessageSink& messages) = 0;
  virtual bool item_map(const std::vector<int32_t>& item2clmn, MessageSink& messages) = 0;
  // The files the sink writes, which the run refuses to be one of its input files.
  virtual std::vector<std::string> output_paths() const { return {}; }
};
