// Stage timings of the miner on the workloads of bench/workloads.txt, and micro-benchmarks of
// its hot loops, with Google Benchmark. It links the miner's core library as the miner does, so
// it times the code that ships.
//
//   stages_bench [--tables=DIR] [--data=DIR] [--workloads=FILE] [--threads=N]
//                [--benchmark_... flags]
//
// --threads=N runs the miner's stages as "miner -t N" does (1 by default).
//
// The stage split comes from the miner itself: build_items and run_search record the wall time of
// their stages in search_state.stage_seconds on every run, and stages/ reads them after each real
// run_search. Per workload (table name after read/, the run's label after every other prefix):
//   read/         read_schema + read_data alone, repeated                      MB/s of .data
//   stages/       run_search, split into reading, column sorting, the rest of build_items
//                 (window scans and transactions), the initial tree, the search and the rest
//   initial_tree/ build_initial_tree alone: the paths made and ordered, grown, their lists linked
//   closures/     compute_closures of every initial position, last to first (no search between)
//   conditional/  build_conditional_tree of every initial position with two or more nodes, each
//                 right after count_prefixes gathered its paths, as the search builds it
//   write/        the workload's bicluster file written again through BiclusterWriter   MB/s
// Micro-benchmarks (micro/): window scan, column sort, number parsing, TextWriter write_int.
// A table of the stage figures follows the benchmark report.
//
// Tables named by the workloads but not generated yet are skipped: bench/run.sh generates them
// (or run generate_table with the options of workloads.txt).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "miner/fptree/conditional.h"
#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/input/data.h"
#include "miner/input/schema.h"
#include "miner/items/transactions.h"
#include "miner/items/windows.h"
#include "miner/messages.h"
#include "miner/numbers.h"
#include "miner/search/closure.h"
#include "miner/search/driver.h"
#include "miner/search/output.h"
#include "miner/state.h"
#include "miner/text_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Workload {
  std::string label;
  std::string table;
  std::string stem;               // path without ".names" / ".data"
  std::vector<std::string> args;  // the miner's arguments after the stem
  bool with_rows = false;         // a seventh argument names a bicluster file
};

struct Config {
  std::string workloads = BENCH_SOURCE_DIR "/workloads.txt";
  std::string data = BENCH_SOURCE_DIR "/data";
  std::string tables = "tables";
  std::string scratch;
  std::string threads = "1";  // the run's threads (--threads=N), for the split of a threaded run
};

Config config;
std::vector<Workload> workloads;

// One row of the stage table: seconds per run, averaged over the benchmark's iterations.
struct StageRow {
  double data_mb = 0;
  StageSeconds stages;
  double total = 0;
  int64_t biclusters = 0;
  double out_mb = 0;
  bool with_rows = false;
};
std::map<std::string, StageRow> stage_rows;
std::vector<std::string> stage_order;

int64_t file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Sends standard output to /dev/null while miner code runs in a benchmark: the readers print
// their count lines there, between the benchmark's own report lines.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

void set_rate(benchmark::State& state, const char* name, double units_per_iteration) {
  state.counters[name] = benchmark::Counter(
      units_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The record the benchmarks run the miner's steps on; its lines go to standard output, which the
// benchmarks quiet.
SearchState search_state;

class PrintedMessages final : public MessageSink {
 public:
  void print(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stdout); }
  void warn(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};
PrintedMessages printed_messages;

void reset_search_state() {
  release_pools_memory(search_state);
  search_state = SearchState();
  search_state.messages = &printed_messages;
}

// The thresholds as the command line stores them (miner/run.cpp), on a fresh state.
void set_thresholds(const Workload& w, const std::string& output_path) {
  reset_search_state();
  SearchState& s = search_state;
  s.min_row_size = parse_int(w.args[0]);
  s.min_column_size = parse_int(w.args[1]);
  s.delta = to_float(parse_double(w.args[2]));
  s.bicluster_type = parse_int(w.args[3]);
  s.max_overlap = std::clamp(parse_double(w.args[4]), 0.0, 1.0);
  s.output_enabled = output_path.empty() ? 0 : 1;
  s.threads = std::max(parse_int(config.threads), 1);
}

// One mining run.
void mine(const Workload& w, const std::string& output_path) {
  set_thresholds(w, output_path);
  run_search_to_file(search_state, TableSource::files(w.stem), output_path);
}

std::string rows_path(const Workload& w) {
  return config.scratch + "/" + w.label + ".biclusters.txt";
}

void bench_read(benchmark::State& state, Workload w) {
  QuietStdout quiet;
  const int64_t bytes = file_size(w.stem + ".data");
  for (auto _ : state) {
    reset_search_state();
    ColumnKinds kinds;
    int32_t rows = 0;
    bool opened = false;
    const int32_t columns =
        read_schema(w.stem + ".names", rows, kinds, opened, search_state.ledger, printed_messages);
    std::vector<ColumnCells> cells;
    std::vector<int32_t> row_class;
    read_data(w.stem + ".data", kinds, columns, rows, cells, row_class, printed_messages);
    benchmark::DoNotOptimize(cells.data());
  }
  reset_search_state();
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  set_rate(state, "MB", static_cast<double>(bytes) / 1e6);
}

void add_stages(StageSeconds& sum, const StageSeconds& run) {
  sum.read += run.read;
  sum.sort += run.sort;
  sum.items += run.items;
  sum.tree += run.tree;
  sum.search += run.search;
}

// The whole item builder (reading, sorting, windows, transactions) on the workload's thresholds,
// run after run in one process, so that its memory is no longer fresh from the system after the
// first run; the stage table shows the one-run figure.
void bench_items(benchmark::State& state, Workload w) {
  QuietStdout quiet;
  const int64_t bytes = file_size(w.stem + ".data");
  auto run = [&]() {
    set_thresholds(w, "");
    Transactions transactions;
    benchmark::DoNotOptimize(build_items(search_state, TableSource::files(w.stem), transactions));
  };
  // One run untimed first: a table whose single run outlasts the minimum time would otherwise be
  // timed on memory fresh from the system, whose first touch costs more than the work itself here.
  run();
  for (auto _ : state) run();
  reset_search_state();
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  set_rate(state, "MB", static_cast<double>(bytes) / 1e6);
}

void bench_stages(benchmark::State& state, Workload w) {
  QuietStdout quiet;
  const std::string output = w.with_rows ? rows_path(w) : "";
  StageRow row;
  double total = 0;
  for (auto _ : state) {
    const Clock::time_point started = Clock::now();
    mine(w, output);
    total += seconds_since(started);
    const SearchState& s = search_state;
    add_stages(row.stages, s.stage_seconds);
    row.biclusters = s.bicluster_count;
  }
  reset_search_state();
  const auto runs = static_cast<double>(state.iterations());
  row.data_mb = static_cast<double>(file_size(w.stem + ".data")) / 1e6;
  for (double* t : {&row.stages.read, &row.stages.sort, &row.stages.items, &row.stages.tree,
                    &row.stages.search}) {
    *t /= runs;
  }
  row.total = total / runs;
  row.with_rows = w.with_rows;
  if (w.with_rows)
    row.out_mb = static_cast<double>(file_size(output)) / 1e6;
  if (stage_rows.find(w.label) == stage_rows.end())
    stage_order.push_back(w.label);
  stage_rows[w.label] = row;
  state.counters["biclusters"] = static_cast<double>(row.biclusters);
  state.counters["search_s"] = row.stages.search;
  state.counters["items_MB/s"] = row.stages.items > 0 ? row.data_mb / row.stages.items : 0;
}

// The probes below time steps of run_search on its own set-up, through the driver's benchmark
// hooks: a probe sets the workload's thresholds and its hook, then runs the real run_search; the
// hook runs the benchmark's whole timed loop where the driver calls it, on the table, the pools
// and the working arrays the driver has just made, and leaves them as it found them, so that the
// rest of run_search runs on them as it would have and releases everything. The search itself
// would only add minutes of untimed work to every run of a probe, so the probe leaves every
// initial position inactive before it starts: the search then only hands rows up and returns.
// The benchmark a hook runs for (hooks are plain functions), and whether run_search called it.
struct Probe {
  benchmark::State* state = nullptr;
  bool called = false;
};
Probe probe;

void idle_search(HeaderEntry* header, int32_t own_count) {
  for (int32_t p = 0; p < own_count; ++p) header[p].active = 0;
}

void idle_search_hook(SearchState&, HeaderEntry* header, int32_t own_count, int32_t) {
  idle_search(header, own_count);
}

constexpr const char* kNoTree = "run_search builds no initial tree here";
constexpr const char* kUnbalanced = "the ledger is not back at 0 after the probe's run_search";

void skip_once(benchmark::State& state, const char* message) {
  if (!state.error_occurred())
    state.SkipWithError(message);
}

// One run_search of the workload (no output file) with one of the hooks set; the benchmark is
// skipped when the hook was not called or the run left the ledger off 0.
void run_probe(benchmark::State& state, const Workload& w,
               void (*before_initial_tree)(SearchState&, HeaderEntry*, const Transactions&),
               void (*before_search)(SearchState&, HeaderEntry*, int32_t, int32_t)) {
  QuietStdout quiet;
  set_thresholds(w, "");
  search_state.before_initial_tree = before_initial_tree;
  search_state.before_search = before_search;
  probe = {&state, false};
  BiclusterCounter counter;
  search_state.sink = &counter;
  run_search(search_state, TableSource::files(w.stem));
  search_state.sink = nullptr;
  const bool balanced = search_state.ledger.current_exact == 0;
  const bool called = probe.called;
  probe = {};
  reset_search_state();
  if (!called) {
    skip_once(state, kNoTree);
  } else if (!balanced) {
    skip_once(state, kUnbalanced);
  }
}

// build_initial_tree on a copy of the transactions (it writes its paths over the items), into a
// copy of the driver's empty header table; the nodes are reclaimed after each build, so that the
// driver's build that follows starts from the same pools.
void initial_tree_hook(SearchState&, HeaderEntry* header, const Transactions& transactions) {
  benchmark::State& state = *probe.state;
  probe.called = true;
  SearchState& s = search_state;
  const std::vector<HeaderEntry> empty(header, header + s.frequent_item_count);
  std::vector<HeaderEntry> table;
  Transactions copy;
  for (auto _ : state) {
    table = empty;
    copy = transactions;
    const PoolMark mark = mark_pools(search_state);
    const Clock::time_point started = Clock::now();
    benchmark::DoNotOptimize(
        build_initial_tree(search_state, table.data(), copy, s.row_count, s.header_position));
    state.SetIterationTime(seconds_since(started));
    state.counters["nodes"] = static_cast<double>(s.new_nodes);
    restore_pools(search_state, mark);
  }
  const int32_t rows = std::min(s.row_count, static_cast<int32_t>(transactions.offsets.size()));
  set_rate(state, "rows", static_cast<double>(rows));
}

void bench_initial_tree(benchmark::State& state, Workload w) {
  run_probe(state, w, initial_tree_hook, idle_search_hook);
}

// A sweep over every position of a wide tree can take minutes (the untimed candidate counting
// of the conditional sweep included); one that passes this budget is abandoned.
constexpr double kSweepBudgetSeconds = 20;
constexpr const char* kOverBudget = "sweep abandoned after 20 s";

// The nodes of every position of a header, by their node links.
template <typename Visit>
void for_each_node(const HeaderEntry* header, int32_t length, Visit&& visit) {
  for (int32_t p = 0; p < length; ++p) {
    for (NodeRef n = header[p].node_link; n != kNoNode; n = node_at(search_state, n).node_link)
      visit(p, n);
  }
}

// compute_closures of every initial position, last to first; after each sweep the lists are
// freed and the positions marked as not done, as the initial tree was before it.
void closures_hook(SearchState&, HeaderEntry* header, int32_t own_count, int32_t) {
  benchmark::State& state = *probe.state;
  probe.called = true;
  const int32_t end = own_count;  // the initial table has no tail items
  for (auto _ : state) {
    const Clock::time_point started = Clock::now();
    bool over = false;
    for (int32_t i = own_count - 1; i >= 0 && !over; --i) {
      compute_closures(search_state, header, i, own_count, end);
      over = (i & 63) == 0 && seconds_since(started) > kSweepBudgetSeconds;
    }
    state.SetIterationTime(seconds_since(started));
    state.counters["peak_closure_MB"] =
        static_cast<double>(search_state.peak_closure_bytes) / 1048576.0;
    for_each_node(header, own_count,
                  [](int32_t, NodeRef n) { free_closure(search_state, node_at(search_state, n)); });
    for (int32_t p = 0; p < own_count; ++p) header[p].closure_done = 0;
    if (over) {
      state.SkipWithError(kOverBudget);
      break;
    }
  }
  idle_search(header, own_count);
}

void bench_closures(benchmark::State& state, Workload w) {
  run_probe(state, w, nullptr, closures_hook);
}

// build_conditional_tree of every initial position with two or more nodes, each tree reclaimed
// right after it is built.
void conditional_hook(SearchState&, HeaderEntry* header, int32_t own_count, int32_t) {
  benchmark::State& state = *probe.state;
  probe.called = true;
  SearchState& s = search_state;
  const int32_t F = own_count;
  // Each position's candidates, found once: the earlier positions in enough of its
  // transactions, of another column, most frequent first, as the search takes them.
  struct Plan {
    int32_t position;
    size_t begin;
    size_t end;
  };
  std::vector<Plan> plans;
  std::vector<Candidate> candidates;
  std::vector<int32_t> counts(static_cast<size_t>(F));
  // count_prefixes leaves the ancestor positions of the list it walked in path_cache, which
  // build_conditional_tree then reads; the search finds no such list when it starts.
  auto leave = [&]() { s.path_cache_nodes = kNoNode; };
  const Clock::time_point planning = Clock::now();
  for (int32_t i = 1; i < F; ++i) {
    const HeaderEntry& entry = header[i];
    if (entry.node_link == kNoNode || node_at(search_state, entry.node_link).node_link == kNoNode)
      continue;
    if ((i & 63) == 0 && seconds_since(planning) > kSweepBudgetSeconds) {
      state.SkipWithError(kOverBudget);
      leave();
      idle_search(header, own_count);
      return;
    }
    std::fill(counts.begin(), counts.begin() + i, 0);
    count_prefixes(search_state, header, i, counts.data());
    const int32_t column = s.item2clmn[static_cast<size_t>(entry.item)];
    const size_t begin = candidates.size();
    for (int32_t p = 0; p < i; ++p) {
      const int32_t c = s.item2clmn[static_cast<size_t>(header[p].item)];
      if (counts[static_cast<size_t>(p)] >= s.min_row_size && c != column) {
        candidates.push_back({header[p].item, p, counts[static_cast<size_t>(p)], 1});
      }
    }
    if (candidates.size() == begin)
      continue;
    std::stable_sort(candidates.begin() + static_cast<std::ptrdiff_t>(begin), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
    plans.push_back({i, begin, candidates.size()});
  }
  std::vector<int32_t> map(static_cast<size_t>(F), -1);
  std::vector<HeaderEntry> table;
  double nodes = 0;
  for (auto _ : state) {
    const Clock::time_point sweep_started = Clock::now();
    double timed = 0;
    nodes = 0;
    bool over = false;
    for (size_t k = 0; k < plans.size() && !over; ++k) {
      over = (k & 63) == 0 && seconds_since(sweep_started) > kSweepBudgetSeconds;
      const Plan& plan = plans[k];
      table.clear();
      for (size_t m = plan.begin; m < plan.end; ++m) {
        const Candidate& c = candidates[m];
        map[static_cast<size_t>(c.position)] = static_cast<int32_t>(m - plan.begin);
        table.push_back({c.item, c.count, kNoNode, kNoRow, kNoRow, 0, 1, 1});
      }
      // As in the search, the list's ancestor positions are gathered right before the build,
      // which reads them instead of walking the paths (untimed: the counting has its own cost).
      std::fill(counts.begin(), counts.begin() + plan.position, 0);
      count_prefixes(search_state, header, plan.position, counts.data());
      const PoolMark mark = mark_pools(search_state);
      const int32_t live_nodes = s.live_nodes;
      const int32_t path_tail_nodes = s.path_tail_nodes;
      const Clock::time_point started = Clock::now();
      build_conditional_tree(search_state, header[plan.position].node_link, table.data(),
                             map.data(), candidates.data() + plan.begin,
                             static_cast<int32_t>(plan.end - plan.begin));
      timed += seconds_since(started);
      s.live_nodes = live_nodes;
      s.path_tail_nodes = path_tail_nodes;
      restore_pools(search_state, mark);
      nodes += static_cast<double>(s.new_nodes);
      for (size_t m = plan.begin; m < plan.end; ++m) {
        map[static_cast<size_t>(candidates[m].position)] = -1;
      }
    }
    state.SetIterationTime(timed);
    if (over) {
      state.SkipWithError(kOverBudget);
      break;
    }
  }
  leave();
  idle_search(header, own_count);
  state.counters["trees"] = static_cast<double>(plans.size());
  state.counters["nodes"] = nodes;
}

void bench_conditional(benchmark::State& state, Workload w) {
  run_probe(state, w, nullptr, conditional_hook);
}

// The file's numbers, record after record: column count, columns, row count, rows.
std::vector<int32_t> load_records(const std::string& path) {
  std::vector<int32_t> numbers;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr)
    return numbers;
  long value = 0;
  while (std::fscanf(file, "%ld", &value) == 1) numbers.push_back(static_cast<int32_t>(value));
  std::fclose(file);
  return numbers;
}

void bench_write(benchmark::State& state, Workload w) {
  QuietStdout quiet;
  const std::string source = rows_path(w);
  if (file_size(source) < 0) {
    mine(w, source);
    reset_search_state();
  }
  std::vector<int32_t> numbers = load_records(source);
  // The writer sorts each row list through a bitmap of the table's rows, as it does in a run;
  // without the table's row count every list would take the comparison sort instead.
  ColumnKinds kinds;
  int32_t table_rows = 0;
  bool opened = false;
  read_schema(w.stem + ".names", table_rows, kinds, opened, search_state.ledger, printed_messages);
  search_state.stored_rows = table_rows;
  const std::string path = config.scratch + "/" + w.label + ".replay.txt";
  int64_t records = 0;
  for (auto _ : state) {
    BiclusterFile writer(path);
    writer.open(printed_messages);
    records = 0;
    for (size_t at = 0; at < numbers.size();) {
      const int32_t columns = numbers[at];
      const int32_t* chosen = numbers.data() + at + 1;
      at += static_cast<size_t>(columns) + 1;
      const int32_t rows = numbers[at];
      int32_t* held = numbers.data() + at + 1;
      sort_rows(held, rows, search_state.stored_rows, search_state.row_bits);
      writer.add(chosen, nullptr, columns, held, rows);
      at += static_cast<size_t>(rows) + 1;
      ++records;
    }
    writer.close();
  }
  const int64_t bytes = file_size(path);
  if (bytes != file_size(source))
    state.SkipWithError("replayed file differs in size");
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  set_rate(state, "MB", static_cast<double>(bytes) / 1e6);
  state.counters["records"] = static_cast<double>(records);
  std::remove(path.c_str());
}

// Micro-benchmarks on synthetic columns of a million cells: values with three decimals in
// [0, 10), as the generated tables hold them, or codes 0 to levels - 1.
CellVector random_cells(int32_t n, int32_t levels) {
  CellVector cells(static_cast<size_t>(n));
  uint64_t x = 12345;
  const uint64_t bound = levels > 0 ? static_cast<uint64_t>(levels) : 10000u;
  for (int32_t r = 0; r < n; ++r) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const auto v = static_cast<int32_t>((x >> 33) % bound);
    cells[static_cast<size_t>(r)] = {r, levels > 0 ? v : v / 1000.0};
  }
  return cells;
}

constexpr int32_t kMicroCells = 1000000;

void bench_scan_windows(benchmark::State& state, int32_t kind, float delta, double overlap) {
  ColumnCells column;
  column.cells = random_cells(kMicroCells, kind == 0 ? 0 : 10);
  prepare_column(column, kind);
  const double width = effective_width(delta, 0, column.range);
  int64_t windows = 0;
  for (auto _ : state) {
    windows = 0;
    scan_windows(column.cells.data(), column.count(), kind, width, overlap, 1,
                 [&](int32_t start, int32_t end) { windows += end > start ? 1 : 0; });
    benchmark::DoNotOptimize(windows);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMicroCells);
  state.counters["windows"] = static_cast<double>(windows);
}

void bench_sort_column(benchmark::State& state) {
  const CellVector pristine = random_cells(kMicroCells, 0);
  for (auto _ : state) {
    ColumnCells column;
    column.cells = pristine;
    const Clock::time_point started = Clock::now();
    prepare_column(column, 0);
    state.SetIterationTime(seconds_since(started));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMicroCells);
}

void bench_parse_double(benchmark::State& state) {
  const CellVector cells = random_cells(kMicroCells, 0);
  std::string text;
  std::vector<size_t> ends;
  char buffer[32];
  for (const CellEntry& c : cells) {
    const int length = std::snprintf(buffer, sizeof buffer, "%.3f", c.value);
    text.append(buffer, static_cast<size_t>(length));
    ends.push_back(text.size());
  }
  for (auto _ : state) {
    double sum = 0;
    size_t begin = 0;
    for (size_t end : ends) {
      sum += parse_double(std::string_view(text).substr(begin, end - begin));
      begin = end;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  set_rate(state, "MB", static_cast<double>(text.size()) / 1e6);
}

// Row lines as the bicluster file holds them: ascending row numbers, one blank after each.
void bench_write_int(benchmark::State& state) {
  const std::string path = config.scratch + "/write_int.txt";
  for (auto _ : state) {
    TextWriter writer;
    open_text_writer(writer, path.c_str(), "w", printed_messages);
    for (int32_t k = 0; k < kMicroCells; ++k) {
      write_int(writer, k);
      write_char(writer, (k % 32) == 31 ? '\n' : ' ');
    }
    close_text_writer(writer);
  }
  const int64_t bytes = file_size(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  set_rate(state, "MB", static_cast<double>(bytes) / 1e6);
  std::remove(path.c_str());
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string::npos)
      break;
    const size_t end = line.find_first_of(" \t\r", at);
    out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos)
      break;
    at = end;
  }
  return out;
}

// Reads the run lines of the workload file; tables whose files are missing are left out.
std::vector<Workload> read_workloads() {
  std::vector<Workload> list;
  std::FILE* file = std::fopen(config.workloads.c_str(), "r");
  if (file == nullptr) {
    std::fprintf(stderr, "stages_bench: cannot read %s\n", config.workloads.c_str());
    return list;
  }
  std::vector<std::string> generated;
  std::string line;
  int ch = 0;
  while (ch != EOF) {
    line.clear();
    while ((ch = std::fgetc(file)) != EOF && ch != '\n') line += static_cast<char>(ch);
    const std::vector<std::string> w = words(line);
    if (w.empty() || w[0][0] == '#')
      continue;
    if (w[0] == "table" && w.size() >= 2)
      generated.push_back(w[1]);
    if (w[0] != "run" || w.size() < 9)
      continue;
    Workload load;
    load.label = w[1];
    load.table = w[3];
    const bool is_generated =
        std::find(generated.begin(), generated.end(), load.table) != generated.end();
    load.stem = is_generated ? config.tables + "/" + load.table
                             : config.data + "/" + load.table + "/" + load.table;
    load.args.assign(w.begin() + 4, w.end());
    load.with_rows = load.args.size() >= 6;
    if (file_size(load.stem + ".names") < 0 || file_size(load.stem + ".data") < 0) {
      std::fprintf(stderr, "stages_bench: %s skipped, no table at %s (bench/run.sh makes it)\n",
                   load.label.c_str(), load.stem.c_str());
      continue;
    }
    list.push_back(load);
  }
  std::fclose(file);
  return list;
}

void register_all(const std::vector<Workload>& list) {
  auto add = [](const std::string& name, auto fn, const Workload& w, bool manual) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), fn, w);
    b->Unit(benchmark::kMillisecond);
    if (manual)
      b->UseManualTime();
  };
  std::vector<std::string> tables_read;
  for (const Workload& w : list) {
    if (std::find(tables_read.begin(), tables_read.end(), w.table) == tables_read.end()) {
      tables_read.push_back(w.table);
      add("read/" + w.table, bench_read, w, false);
    }
  }
  for (const Workload& w : list) {
    if (!w.with_rows)
      add("items/" + w.label, bench_items, w, false);
  }
  for (const Workload& w : list) {
    add("stages/" + w.label, bench_stages, w, false);
    if (w.with_rows) {
      add("write/" + w.label, bench_write, w, false);
      continue;
    }
    add("initial_tree/" + w.label, bench_initial_tree, w, true);
    add("closures/" + w.label, bench_closures, w, true);
    add("conditional/" + w.label, bench_conditional, w, true);
  }
  benchmark::RegisterBenchmark("micro/scan_windows/continuous/overlap:0", bench_scan_windows, 0,
                               0.1f, 0.0);
  benchmark::RegisterBenchmark("micro/scan_windows/continuous/overlap:0.5", bench_scan_windows, 0,
                               0.1f, 0.5);
  benchmark::RegisterBenchmark("micro/scan_windows/continuous/overlap:1", bench_scan_windows, 0,
                               0.1f, 1.0);
  benchmark::RegisterBenchmark("micro/scan_windows/discrete", bench_scan_windows, 1, 0.0f, 0.0);
  benchmark::RegisterBenchmark("micro/sort_column", bench_sort_column)->UseManualTime();
  benchmark::RegisterBenchmark("micro/parse_double", bench_parse_double);
  benchmark::RegisterBenchmark("micro/write_int", bench_write_int);
}

void print_stage_table() {
  if (stage_order.empty())
    return;
  std::printf(
      "\nStages of run_search from search_state.stage_seconds, seconds per run (read = schema and "
      "data files,\nsort = column sorting, cut = the rest of build_items, rest = run_search "
      "outside build_items, the tree\nand the search; MB/s of .data; us/bic = search time per "
      "bicluster):\n");
  std::printf("%-18s %8s %8s %7s %8s %8s %8s %7s %8s %8s %8s %8s %10s %7s %7s\n", "workload",
              "data MB", "read", "MB/s", "sort", "cut", "items", "MB/s", "tree", "search", "rest",
              "total", "biclusters", "us/bic", "out MB");
  for (const std::string& label : stage_order) {
    const StageRow& r = stage_rows[label];
    const StageSeconds& t = r.stages;
    const double cut = t.items - t.read - t.sort;
    const double rest = r.total - t.items - t.tree - t.search;
    const double us = r.biclusters > 0 ? 1e6 * t.search / static_cast<double>(r.biclusters) : 0;
    std::printf(
        "%-18s %8.2f %8.4f %7.0f %8.4f %8.4f %8.4f %7.0f %8.4f %8.4f %8.4f %8.4f %10lld %7.2f",
        label.c_str(), r.data_mb, t.read, t.read > 0 ? r.data_mb / t.read : 0, t.sort, cut, t.items,
        t.items > 0 ? r.data_mb / t.items : 0, t.tree, t.search, rest, r.total,
        static_cast<long long>(r.biclusters), us);
    if (r.with_rows) {
      std::printf(" %7.1f\n", r.out_mb);
    } else {
      std::printf(" %7s\n", "-");
    }
  }
}

bool take_flag(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.substr(0, name.size()) != name)
    return false;
  value = std::string(arg.substr(name.size()));
  return true;
}

struct Main {
  int argc;
  char** argv;
  int result;
};

void* run_main(void* argument) {
  Main& m = *static_cast<Main*>(argument);
  int kept = 1;
  for (int a = 1; a < m.argc; ++a) {
    const std::string_view arg(m.argv[a]);
    if (take_flag(arg, "--tables=", config.tables) || take_flag(arg, "--data=", config.data) ||
        take_flag(arg, "--workloads=", config.workloads) ||
        take_flag(arg, "--threads=", config.threads)) {
      continue;
    }
    m.argv[kept++] = m.argv[a];
  }
  m.argc = kept;
  const char* temporary = std::getenv("TMPDIR");
  std::string scratch =
      std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
      "/stages_bench.XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) {
    std::fprintf(stderr, "stages_bench: cannot make a scratch folder\n");
    m.result = 1;
    return nullptr;
  }
  config.scratch = scratch;
  benchmark::Initialize(&m.argc, m.argv);
  if (benchmark::ReportUnrecognizedArguments(m.argc, m.argv)) {
    m.result = 1;
  } else {
    workloads = read_workloads();
    register_all(workloads);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_stage_table();
  }
  for (const Workload& w : workloads) std::remove(rows_path(w).c_str());
  rmdir(scratch.c_str());
  return nullptr;
}

}  // namespace

// The search recurses once per item of an itemset; like the miner, run on a large stack.
int main(int argc, char** argv) {
  Main m{argc, argv, 0};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size_t{1} << 30);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, run_main, &m) == 0) {
    pthread_join(thread, nullptr);
  } else {
    run_main(&m);
  }
  pthread_attr_destroy(&attributes);
  return m.result;
}
