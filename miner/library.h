#pragma once
// The miner as a library. A MinerRun is one mining handle: it holds the thresholds and the
// record of its runs (SearchState, with its memory ledger) and nothing else is shared, so any
// number of them can live in a process and run at the same time on different threads. Each call
// mines or exports one table, given as files or in memory, hands the results to a sink (the
// bicluster file, a collector, a counter, the export files or an export collector) and every line
// it would print to a message sink, and returns a Status. Nothing in the library exits, aborts or
// writes to a stream of its own; running out of memory is a status like any other, after which
// every byte of the run is released and the handle can run again.

#include <cstdint>
#include <memory>
#include <string>

#include "miner/input/memory_table.h"
#include "miner/items/export.h"
#include "miner/messages.h"
#include "miner/search/output.h"
#include "miner/sinks.h"

enum class StatusCode {
  kOk,
  kInvalidArgument,  // a threshold out of range or a table in memory that is not whole
  kCannotOpen,       // an input or output file could not be opened
  kCannotWrite,      // a write to an output file failed: the file is incomplete
  kOutOfMemory,
  kCancelled,  // a sink stopped the run (RunCancelled)
};

struct Status {
  StatusCode code = StatusCode::kOk;
  // Empty when ok; else what failed, as "cannot open file t.names for read" or
  // "cannot write file out.txt".
  std::string message;
  bool ok() const { return code == StatusCode::kOk; }
};

struct Thresholds {
  int32_t min_row_size = 1;     // > 0
  int32_t min_column_size = 0;  // >= 0
  float delta = 0;              // >= 0, the window width (held in single precision)
  int32_t bicluster_type = 0;   // 0 constant columns, 1 coherent columns
  double max_overlap = 0;       // clamped to [0, 1]
  // Workers of the search: 1 mines on the run's own thread, N > 1 on N workers (at most one per
  // position of the initial tree, and 256), 0 on one per core. The biclusters, their order and
  // the messages are the same for every count.
  int32_t threads = 1;
};

struct SearchState;

class MinerRun {
 public:
  explicit MinerRun(const Thresholds& thresholds, MessageSink& messages);
  ~MinerRun();
  MinerRun(const MinerRun&) = delete;
  MinerRun& operator=(const MinerRun&) = delete;

  // Mines the table and hands every bicluster to sink, in the order of the search. Prints the
  // schema's counts, the consistency messages and finally "#<delta>-nClusters: <count>". A file
  // that cannot be opened or written is reported, the run goes on with what it has, and the
  // status says so; out of memory ends the run at once with kOutOfMemory.
  Status mine(const std::string& stem, BiclusterSink& sink);
  Status mine(const MemoryTable& table, BiclusterSink& sink);
  // Builds the items of the table and hands its transactions and item map to sink.
  Status export_items(const std::string& stem, ExportSink& sink);
  Status export_items(const MemoryTable& table, ExportSink& sink);

  // The biclusters of the last mining run.
  int64_t bicluster_count() const;
  // The thresholds, the statistics of the last run and its ledger; benchmarks also set the
  // state's tuning figures and hooks through it.
  const SearchState& state() const { return *state_; }
  SearchState& state() { return *state_; }

 private:
  // The table is the stem's files, or memory when memory is given.
  Status run(const std::string& stem, const MemoryTable* memory, BiclusterSink* sink,
             ExportSink* export_sink);
  Status run_guarded(const TableSource& source, BiclusterSink* sink, ExportSink* export_sink);

  std::unique_ptr<SearchState> state_;
  Thresholds thresholds_;
  MessageSink& messages_;
};

// The message of the first threshold out of range, empty when all are valid.
std::string check_thresholds(const Thresholds& thresholds);
