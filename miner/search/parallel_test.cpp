#include "miner/search/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "miner/fptree/pools.h"
#include "miner/library.h"
#include "miner/search/output.h"
#include "miner/sinks.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// Rows drawn around a few levels per column, with some rows sharing the same levels on a block
// of columns and a few cells missing: windows overlap when max_overlap is above 0, so a row's
// items include neighbouring windows of one column, which is where the order of candidates and
// the abandoned positions matter most. With with_texts, a text column, and a copy of column 0
// whose items hold exactly the transactions of column 0's: a position of the initial tree then
// makes an earlier one inactive, which every later position has to see.
MemoryTable generated_table(uint32_t seed, int32_t rows, int32_t columns, bool with_texts) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> level(0, 3);
  std::uniform_real_distribution<double> noise(-0.12, 0.12);
  std::uniform_int_distribution<int> percent(0, 99);
  MemoryTable table;
  table.row_count = rows;
  std::vector<std::vector<double>> cells(static_cast<size_t>(columns),
                                         std::vector<double>(static_cast<size_t>(rows)));
  for (int32_t r = 0; r < rows; ++r) {
    const bool planted = r % 5 == 0;
    for (int32_t c = 0; c < columns; ++c) {
      const int base = planted && c < columns / 2 ? c % 4 : level(random);
      double value = base + noise(random);
      if (percent(random) < 3)
        value = std::nan("");
      cells[static_cast<size_t>(c)][static_cast<size_t>(r)] = value;
    }
  }
  for (int32_t c = 0; c < columns; ++c) {
    std::string name(1, 'c');
    name.append(std::to_string(c));
    table.add_numbers(std::move(name), cells[static_cast<size_t>(c)]);
  }
  if (with_texts) {
    std::vector<std::string> colours;
    for (int32_t r = 0; r < rows; ++r) colours.push_back(r % 3 == 0 ? "red" : "Blue");
    table.add_texts("colour", colours);
    table.add_numbers("copy", cells[0]);
  }
  return table;
}

// Everything a run gives and the figures of its summary line but the time.
struct Outcome {
  Status status;
  std::string messages;
  std::vector<int64_t> column_offsets, row_offsets;
  std::vector<int32_t> columns, items, rows;
  std::string file;
  int64_t count = 0;
  int32_t max_depth = 0;
  int32_t search_calls = 0;
  double peak_bytes = 0;
  double left_bytes = 0;
  int64_t initial_tree_bytes = 0;
  int64_t final_tree_bytes = 0;
  double total_nodes = 0;
  double total_tail_nodes = 0;
  int32_t peak_live_nodes = 0;
  int32_t max_path_tail_nodes = 0;
  int64_t peak_closure_bytes = 0;
  int32_t tail_nodes_at_peak = 0;
};

enum class Sink { kCollector, kFile, kCounter };

struct Source {
  std::string stem;  // the files, when not empty
  MemoryTable table;
};

// How a parallel run hands its output over, how many bytes of closure lists its pass may hold
// for positions not mined yet, and from how many nodes on a position's lists are made in
// stretches; 0 keeps the run's own figure.
struct Handover {
  size_t chunk_bytes = 0;
  std::optional<size_t> held_at_most;
  size_t pass_closures_at_most = 0;
  size_t split_closures_at_least = 0;
};

// How a parallel run splits the stages before the search; 0 keeps the run's own figures.
struct FrontSplit {
  int64_t read_piece_bytes = 0;
  bool sort_every_table = false;
  bool grow_every_tree = false;
};

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Outcome mine_with(const Source& source, Thresholds t, int32_t threads, Sink kind,
                  Handover handover = {}, FrontSplit front = {}) {
  t.threads = threads;
  CollectedMessages messages;
  MinerRun run(t, messages);
  if (handover.chunk_bytes > 0)
    run.state().tuning.output_chunk_bytes = handover.chunk_bytes;
  if (handover.held_at_most)
    run.state().tuning.held_output_bytes_at_most = *handover.held_at_most;
  if (front.read_piece_bytes > 0)
    run.state().tuning.read_piece_bytes_at_least = front.read_piece_bytes;
  if (front.sort_every_table)
    run.state().tuning.sort_rows_at_least = 0;
  if (handover.pass_closures_at_most > 0)
    run.state().tuning.pass_closure_bytes_at_most = handover.pass_closures_at_most;
  if (handover.split_closures_at_least > 0)
    run.state().tuning.split_closures_nodes_at_least = handover.split_closures_at_least;
  if (front.grow_every_tree)
    run.state().tuning.tree_paths_at_least = 0;
  Outcome o;
  TempFolder folder;
  BiclusterCollector collector(true);
  BiclusterFile file(folder.file("out.txt"));
  BiclusterCounter counter;
  BiclusterSink& sink = kind == Sink::kCollector ? static_cast<BiclusterSink&>(collector)
                        : kind == Sink::kFile    ? static_cast<BiclusterSink&>(file)
                                                 : static_cast<BiclusterSink&>(counter);
  o.status = source.stem.empty() ? run.mine(source.table, sink) : run.mine(source.stem, sink);
  if (kind == Sink::kFile) {
    o.file = read_file(folder.file("out.txt"));
    // Nothing but the bicluster file is left beside it.
    EXPECT_EQ(listing(folder.path()), std::vector<std::string>{"out.txt"});
  }
  o.messages = messages.text;
  o.column_offsets = collector.column_offsets;
  o.row_offsets = collector.row_offsets;
  o.columns = collector.columns;
  o.items = collector.items;
  o.rows = collector.rows;
  const SearchState& s = run.state();
  o.count = run.bicluster_count();
  o.max_depth = s.max_depth;
  o.search_calls = s.search_calls;
  o.peak_bytes = s.ledger.peak_bytes();
  o.left_bytes = s.ledger.current_bytes();
  o.initial_tree_bytes = s.initial_tree_bytes;
  o.final_tree_bytes = s.final_tree_bytes;
  o.total_nodes = s.total_nodes;
  o.total_tail_nodes = s.total_tail_nodes;
  o.peak_live_nodes = s.peak_live_nodes;
  o.max_path_tail_nodes = s.max_path_tail_nodes;
  o.peak_closure_bytes = s.peak_closure_bytes;
  o.tail_nodes_at_peak = s.tail_nodes_at_peak;
  return o;
}

void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.status.code, b.status.code);
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.column_offsets, b.column_offsets);
  EXPECT_EQ(a.columns, b.columns);
  EXPECT_EQ(a.items, b.items);
  EXPECT_EQ(a.row_offsets, b.row_offsets);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_TRUE(a.file == b.file) << "bicluster files of " << a.file.size() << " and "
                                << b.file.size() << " bytes differ";
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.max_depth, b.max_depth);
  EXPECT_EQ(a.search_calls, b.search_calls);
  EXPECT_EQ(a.peak_bytes, b.peak_bytes);
  EXPECT_EQ(a.left_bytes, 0);
  EXPECT_EQ(b.left_bytes, 0);
  EXPECT_EQ(a.initial_tree_bytes, b.initial_tree_bytes);
  EXPECT_EQ(a.final_tree_bytes, b.final_tree_bytes);
  EXPECT_EQ(a.total_nodes, b.total_nodes);
  EXPECT_EQ(a.total_tail_nodes, b.total_tail_nodes);
  EXPECT_EQ(a.peak_live_nodes, b.peak_live_nodes);
  EXPECT_EQ(a.max_path_tail_nodes, b.max_path_tail_nodes);
  EXPECT_EQ(a.peak_closure_bytes, b.peak_closure_bytes);
  EXPECT_EQ(a.tail_nodes_at_peak, b.tail_nodes_at_peak);
}

struct Case {
  const char* name;
  std::function<Source()> source;
  Thresholds thresholds;
  int64_t at_least;                 // biclusters, so that the case tests something
  int64_t tree_pages_at_least = 0;  // node pages of the initial tree, for the road it takes
};

Source files_of(const char* table) { return {bundled(table), {}}; }

const Case kCases[] = {
    {"iris, windows overlapping fully", [] { return files_of("iris"); }, {3, 2, 0.1f, 0, 1}, 300},
    {"wine, coherent, overlapping", [] { return files_of("wine"); }, {20, 2, 0.15f, 1, 0.8}, 1000},
    {"soybean, deep itemsets", [] { return files_of("soybean"); }, {300, 2, 0, 0, 0}, 10000},
    {"supermarket, sparse", [] { return files_of("supermarket"); }, {600, 2, 0, 0, 0}, 2000},
    {"generated, half overlapping",
     [] {
       return Source{"", generated_table(1, 300, 8, false)};
     },
     {6, 2, 0.3f, 0, 0.5},
     200},
    {"generated, coherent, nearly full overlap, texts",
     [] {
       return Source{"", generated_table(2, 240, 10, true)};
     },
     {8, 2, 0.25f, 1, 0.9},
     200},
    {"generated, at least four columns",
     [] {
       return Source{"", generated_table(3, 400, 9, true)};
     },
     {5, 4, 0.4f, 0, 0.7},
     50},
    // An initial tree of more than kNodesForListArrays nodes lays its node-link lists out as
    // arrays: the workers then make the prefix counts of the positions they claim before the pass
    // reaches them, and the pass takes them.
    {"generated, a tree with node-link arrays",
     [] {
       return Source{"", generated_table(5, 2000, 8, false)};
     },
     {25, 2, 0.3f, 0, 0.5},
     200,
     kNodesForListArrays / kNodesPerPage + 1},
};

// Every case, mined by each kind of sink on one thread and on each of thread_counts.
void expect_every_case_alike(std::initializer_list<int32_t> thread_counts, Handover handover) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Source source = c.source();
    for (Sink kind : {Sink::kCollector, Sink::kFile, Sink::kCounter}) {
      SCOPED_TRACE(kind == Sink::kCollector ? "collector" : kind == Sink::kFile ? "file" : "count");
      const Outcome alone = mine_with(source, c.thresholds, 1, kind);
      ASSERT_TRUE(alone.status.ok()) << alone.status.message;
      ASSERT_GE(alone.count, c.at_least);
      ASSERT_GE(alone.initial_tree_bytes, c.tree_pages_at_least * kPageBytes);
      for (int32_t threads : thread_counts) {
        SCOPED_TRACE(threads);
        expect_same(mine_with(source, c.thresholds, threads, kind, handover), alone);
      }
    }
  }
}

TEST(ParallelSearch, EveryThreadCountGivesTheOneThreadRunToEveryKindOfSink) {
  expect_every_case_alike({2, 3, 8}, {});
}

// A table of rows lines written as files: continuous columns with missing values (one with texts
// that are not numbers), discrete columns with missing values and codes first met late, and a
// class column; with_faults adds lines of a wrong length and CR LF line ends.
std::string written_table(const TempFolder& folder, uint32_t seed, int32_t rows, bool with_faults) {
  std::mt19937 random(seed);
  std::string names = std::to_string(rows) + " 7\n";
  for (int c = 0; c < 4; ++c) names += "c" + std::to_string(c) + ": continuous\n";
  names += "d0: a,b,c,d\nd1: x,y,z,w\nclass: 3\n";
  std::string data;
  const char* const values[] = {"a", "b", "C", "d", "x", "Y", "z", "w"};
  for (int32_t r = 0; r < rows; ++r) {
    const bool planted = r % 5 == 0;
    for (int c = 0; c < 4; ++c) {
      if (random() % 50 == 0) {
        data += "?,";
      } else if (c == 3 && with_faults && random() % 40 == 0) {
        data += "7x,";
      } else {
        const double v = planted && c < 2 ? 0.5 : static_cast<double>(random() % 1000) / 100;
        data += std::to_string(v) + ",";
      }
    }
    // The codes of the later values first appear in the table's second half.
    const uint32_t levels = r < rows / 2 ? 2 : 4;
    for (int d = 0; d < 2; ++d) {
      data += random() % 30 == 0 ? std::string("?")
                                 : values[static_cast<size_t>(d) * 4 + random() % levels];
      data += ",";
    }
    data += random() % 40 == 0 ? std::string("?") : "k" + std::to_string(random() % (levels + 1));
    if (with_faults && random() % 300 == 0)
      data += ",9";
    data += with_faults && random() % 7 == 0 ? "\r\n" : "\n";
  }
  return folder.table(names, data);
}

TEST(ParallelSearch, FrontEndInPiecesGivesTheOneThreadRun) {
  TempFolder folder;
  struct FrontCase {
    const char* name;
    int32_t rows;
    bool with_faults;
    Thresholds thresholds;
  };
  const FrontCase cases[] = {
      {"overlapping windows", 3000, false, {40, 2, 1.5f, 0, 0.5}},
      {"coherent, wrong lines and texts", 2500, true, {30, 3, 0.2f, 1, 0.8}},
  };
  for (const FrontCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Source source{written_table(folder, 11, c.rows, c.with_faults), {}};
    for (Sink kind : {Sink::kFile, Sink::kCounter}) {
      const Outcome alone = mine_with(source, c.thresholds, 1, kind);
      ASSERT_TRUE(alone.status.ok()) << alone.status.message;
      ASSERT_GE(alone.count, 20);
      if (c.with_faults) {
        ASSERT_NE(alone.messages.find("inconsistent number of columns"), std::string::npos);
      }
      for (int32_t threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        expect_same(mine_with(source, c.thresholds, threads, kind, {}, {64, true, true}), alone);
      }
    }
  }
}

TEST(ParallelSearch, APassHoldingNextToNoListsMinesAsItGoesAndGivesTheOneThreadRun) {
  // With room for one byte of closure lists, the pass's thread mines a passed position after
  // nearly every position it passes, and the lists of each position mined go back while the pass
  // goes on: those it still uses move, those it freed leave their nodes.
  expect_every_case_alike({2, 3}, {0, {}, 1});
}

TEST(ParallelSearch, ListsMadeInStretchesByThePassAndTheWaitingWorkersGiveTheOneThreadRun) {
  // Every position with a node-link array is split when a worker waits for the pass: the lists,
  // the kept lists and the arenas of the stretches come together, and the ledger's and the
  // closure memory's peaks are those of the stretches one after the other. With next to no
  // room for the pass's lists, the arenas made that way are taken back while the pass goes on.
  expect_every_case_alike({2, 3, 8}, {0, {}, 0, 1});
  expect_every_case_alike({2, 3}, {0, {}, 1, 1});
}

// Points TMPDIR at a fresh folder while it lives.
class TemporaryFolderVariable {
 public:
  TemporaryFolderVariable() {
    const char* before = std::getenv("TMPDIR");
    had_ = before != nullptr;
    if (had_)
      before_ = before;
    setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~TemporaryFolderVariable() {
    if (had_) {
      setenv("TMPDIR", before_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  bool had_ = false;
  std::string before_;
};

TEST(ParallelSearch, OutputHandedOverInSmallChunksOrPutAsideOnDiskKeepsItsOrder) {
  // Chunks of one record each: the earliest position's biclusters go to the sink while it is
  // mined, and every later position's wait behind it, in memory or, with no room held for them,
  // in temporary files (beside the bicluster file, else in TMPDIR) that are gone afterwards.
  const Source source{"", generated_table(4, 300, 8, false)};
  const Thresholds t{6, 2, 0.3f, 0, 0.6};
  const Handover handovers[] = {{1, {}}, {1, 0}, {4096, 0}};
  for (Sink kind : {Sink::kCollector, Sink::kFile}) {
    const Outcome alone = mine_with(source, t, 1, kind);
    ASSERT_GE(alone.count, 100);
    for (const Handover& handover : handovers) {
      SCOPED_TRACE(handover.chunk_bytes);
      SCOPED_TRACE(handover.held_at_most ? "nothing held in memory" : "held in memory");
      for (int32_t threads : {2, 5}) {
        SCOPED_TRACE(threads);
        TemporaryFolderVariable temporary;
        expect_same(mine_with(source, t, threads, kind, handover), alone);
        EXPECT_TRUE(listing(temporary.path()).empty());
      }
    }
  }
}

TEST(ParallelSearch, ThreadCountsBeyondThePositionsAndZeroForEveryCoreGiveTheSame) {
  // Iris at these thresholds has few frequent items: most of 64 workers find nothing to claim.
  const Source source = files_of("iris");
  const Thresholds t{20, 2, 0.5f, 0, 0};
  const Outcome alone = mine_with(source, t, 1, Sink::kFile);
  ASSERT_GE(alone.count, 5);
  for (int32_t threads : {0, 64}) {
    SCOPED_TRACE(threads);
    expect_same(mine_with(source, t, threads, Sink::kFile), alone);
  }
}

TEST(ParallelSearch, NegativeThreadCountIsRefused) {
  Thresholds t{2, 2, 0.1f, 0, 0};
  t.threads = -1;
  EXPECT_EQ(check_thresholds(t), "threads must be 0 (one per core) or more");
  CollectedMessages messages;
  MinerRun run(t, messages);
  BiclusterCounter counter;
  EXPECT_EQ(run.mine(bundled("iris"), counter).code, StatusCode::kInvalidArgument);
}

TEST(ParallelSearch, ResolvesZeroToTheCoresAndKeepsOtherCounts) {
  EXPECT_GE(resolve_threads(0), 1);
  EXPECT_EQ(resolve_threads(1), 1);
  EXPECT_EQ(resolve_threads(7), 7);
}

// Stops the run by throwing from add once it has taken `limit` biclusters.
class StoppingSink final : public BiclusterSink {
 public:
  explicit StoppingSink(int64_t limit) : limit_(limit) {}
  bool wants_biclusters() const override { return true; }
  void open(MessageSink&) override {}
  void add(const int32_t*, const int32_t*, int32_t, const int32_t*, int32_t) override {
    if (++taken_ > limit_)
      throw RunCancelled();
  }
  bool close(bool) override { return true; }

 private:
  int64_t limit_;
  int64_t taken_ = 0;
};

TEST(ParallelSearch, ASinkThatStopsTheRunEndsEveryWorkerAndTheHandleMinesAgain) {
  const Thresholds base{3, 2, 0.1f, 0, 1};
  for (int64_t limit : {0, 10, 200}) {
    SCOPED_TRACE(limit);
    Thresholds t = base;
    t.threads = 4;
    CollectedMessages messages;
    MinerRun run(t, messages);
    StoppingSink stopping(limit);
    EXPECT_EQ(run.mine(bundled("iris"), stopping).code, StatusCode::kCancelled);
    EXPECT_EQ(run.state().ledger.current_bytes(), 0);
    BiclusterCollector again;
    ASSERT_TRUE(run.mine(bundled("iris"), again).ok());
    const Outcome alone = mine_with(files_of("iris"), base, 1, Sink::kCollector);
    EXPECT_EQ(again.rows, alone.rows);
    EXPECT_EQ(again.columns, alone.columns);
  }
}

// Sets the stop flag once it has taken `limit` biclusters, as a caller on another thread would.
class FlagSettingSink final : public BiclusterSink {
 public:
  FlagSettingSink(std::atomic<bool>& stop, int64_t limit) : stop_(stop), limit_(limit) {}
  bool wants_biclusters() const override { return true; }
  void open(MessageSink&) override {}
  void add(const int32_t*, const int32_t*, int32_t, const int32_t*, int32_t) override {
    if (++taken_ >= limit_)
      stop_.store(true);
  }
  bool close(bool) override { return true; }

 private:
  std::atomic<bool>& stop_;
  int64_t limit_;
  int64_t taken_ = 0;
};

TEST(ParallelSearch, TheStopFlagEndsAParallelRun) {
  // Set before the run, and set while biclusters are being passed on without a pause.
  for (int64_t limit : {0, 5}) {
    SCOPED_TRACE(limit);
    Thresholds t{20, 2, 0.15f, 1, 0.8};
    t.threads = 3;
    CollectedMessages messages;
    MinerRun run(t, messages);
    std::atomic<bool> stop{limit == 0};
    run.state().stop_requested = &stop;
    FlagSettingSink sink(stop, limit);
    EXPECT_EQ(run.mine(bundled("wine"), sink).code, StatusCode::kCancelled);
    EXPECT_EQ(run.state().ledger.current_bytes(), 0);
  }
}

TEST(ParallelSearch, RecordTextIsTheBiclusterFilesOwn) {
  struct Record {
    const char* name;
    std::vector<int32_t> columns;
    std::vector<int32_t> rows;
  };
  const Record records[] = {
      {"one column, one row", {0}, {7}},
      {"numbers of every length", {9, 10, 99, 100, 9999, 10000, 123456}, {0, 1, 2147483647}},
      {"no row", {3, 1}, {}},
      {"many rows", {4, 2}, std::vector<int32_t>(5000, 65535)},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.name);
    TempFolder folder;
    CollectedMessages messages;
    BiclusterFile file(folder.file("out.txt"));
    file.open(messages);
    file.add(r.columns.data(), nullptr, static_cast<int32_t>(r.columns.size()), r.rows.data(),
             static_cast<int32_t>(r.rows.size()));
    ASSERT_TRUE(file.close());
    const auto columns = static_cast<int32_t>(r.columns.size());
    const auto rows = static_cast<int32_t>(r.rows.size());
    // Guard bytes after the bound show a write past it.
    const size_t bound = bicluster_text_bound(columns, rows);
    std::string text(bound + 8, '#');
    char* end = put_bicluster_text(text.data(), r.columns.data(), columns, r.rows.data(), rows);
    const auto length = static_cast<size_t>(end - text.data());
    ASSERT_LE(length, bound);
    EXPECT_EQ(text.substr(bound), std::string(8, '#'));
    EXPECT_EQ(text.substr(0, length), read_file(folder.file("out.txt")));
  }
}

}  // namespace
