#include "miner/library.h"

#include <pthread.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "miner/search/driver.h"
#include "miner/search/parallel.h"
#include "miner/state.h"
#include "miner/stats.h"

namespace {

// The search recurses once per item of the longest itemset, thousands of levels on wide tables:
// every run goes on a thread of its own with a stack sized for that, whatever thread calls it.
template <typename Work>
void run_on_search_stack(Work& work) {
  auto body = [](void* argument) -> void* {
    (*static_cast<Work*>(argument))();
    return nullptr;
  };
  // Where address space is limited, a smaller stack still serves all but the deepest searches.
  for (size_t stack = search_stack_bytes(1); stack >= kSmallestSearchStack; stack /= 4) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
      break;
    pthread_attr_setstacksize(&attributes, stack);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, body, &work) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
      pthread_join(thread, nullptr);
      return;
    }
  }
  work();  // no room for a larger stack: run on the caller's
}

// Passes every line on and keeps the first that says a file could not be opened or written, which
// names the file for the run's status.
class FileErrorWatch final : public MessageSink {
 public:
  explicit FileErrorWatch(MessageSink& next) : next_(next) {}
  void print(std::string_view line) override {
    if (first_open_.empty() && line.starts_with("Error: cannot open file"))
      first_open_ = without_line_end(line);
    if (first_write_.empty() && line.starts_with("Error: cannot write file"))
      first_write_ = without_line_end(line);
    next_.print(line);
  }
  void warn(std::string_view line) override { next_.warn(line); }
  const std::string& first_open() const { return first_open_; }
  const std::string& first_write() const { return first_write_; }

 private:
  static std::string without_line_end(std::string_view line) {
    if (line.ends_with('\n'))
      line.remove_suffix(1);
    return std::string(line.substr(std::string_view("Error: ").size()));
  }
  MessageSink& next_;
  std::string first_open_;
  std::string first_write_;
};

// Whether two paths name one file.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The first output path that names one of the table's files, empty when none does.
std::string output_among_inputs(const TableSource& source,
                                const std::vector<std::string>& outputs) {
  if (source.memory != nullptr)
    return std::string();
  for (const std::string& output : outputs) {
    for (const char* suffix : {".names", ".data"}) {
      if (same_file(output, source.stem + suffix))
        return output;
    }
  }
  return std::string();
}

// A fresh record for the next run that keeps what the caller tuned.
void renew_state(SearchState& s) {
  release_run_arrays(s);
  const SearchTuning tuning = s.tuning;
  const int32_t page_limit = s.store.page_limit;
  auto* const before_initial_tree = s.before_initial_tree;
  auto* const before_search = s.before_search;
  const bool keep_item_windows = s.keep_item_windows;
  const std::atomic<bool>* const stop_requested = s.stop_requested;
  s = SearchState();
  s.tuning = tuning;
  s.keep_item_windows = keep_item_windows;
  s.stop_requested = stop_requested;
  s.store.page_limit = page_limit;
  s.before_initial_tree = before_initial_tree;
  s.before_search = before_search;
}

}  // namespace

std::string check_thresholds(const Thresholds& t) {
  if (t.min_row_size <= 0)
    return "min_row_size must be a positive number";
  if (t.min_column_size < 0)
    return "min_column_size must not be negative";
  if (!(t.delta >= 0))
    return "delta must be a number of at least 0";
  if (t.bicluster_type != 0 && t.bicluster_type != 1)
    return "bicluster_type must be 0 or 1";
  if (!(t.max_overlap == t.max_overlap))
    return "max_overlap must be a number";
  if (t.threads < 0)
    return "threads must be 0 (one per core) or more";
  return std::string();
}

MinerRun::MinerRun(const Thresholds& thresholds, MessageSink& messages)
    : state_(std::make_unique<SearchState>()), thresholds_(thresholds), messages_(messages) {}

MinerRun::~MinerRun() { release_run_arrays(*state_); }

int64_t MinerRun::bicluster_count() const { return state_->bicluster_count; }

Status MinerRun::mine(const std::string& stem, BiclusterSink& sink) {
  return run(stem, nullptr, &sink, nullptr);
}

Status MinerRun::mine(const MemoryTable& table, BiclusterSink& sink) {
  return run(std::string(), &table, &sink, nullptr);
}

Status MinerRun::export_items(const std::string& stem, ExportSink& sink) {
  return run(stem, nullptr, nullptr, &sink);
}

Status MinerRun::export_items(const MemoryTable& table, ExportSink& sink) {
  return run(std::string(), &table, nullptr, &sink);
}

Status MinerRun::run(const std::string& stem, const MemoryTable* memory, BiclusterSink* sink,
                     ExportSink* export_sink) {
  // The search's own failures are caught on its thread; this catches those of the steps around
  // it (the source's stem, the messages, the statuses), which allocate too.
  try {
    return run_guarded(
        memory != nullptr ? TableSource::in_memory(*memory) : TableSource::files(stem), sink,
        export_sink);
  } catch (const std::bad_alloc&) {
    SearchState& s = *state_;
    s.sink = nullptr;
    s.messages = nullptr;
    release_run_arrays(s);
    return {StatusCode::kOutOfMemory, "out of memory"};
  }
}

Status MinerRun::run_guarded(const TableSource& source, BiclusterSink* sink,
                             ExportSink* export_sink) {
  const std::string bad = check_thresholds(thresholds_);
  if (!bad.empty())
    return {StatusCode::kInvalidArgument, bad};
  if (source.memory != nullptr && !memory_table_is_whole(*source.memory))
    return {StatusCode::kInvalidArgument, "every column must hold one cell a row"};
  const std::string overwritten = output_among_inputs(
      source, sink != nullptr ? sink->output_paths() : export_sink->output_paths());
  if (!overwritten.empty()) {
    message(messages_, "Error: output file %s is an input file\n", overwritten.c_str());
    return {StatusCode::kInvalidArgument, "output file " + overwritten + " is an input file"};
  }
  SearchState& s = *state_;
  renew_state(s);
  s.min_row_size = thresholds_.min_row_size;
  s.min_column_size = thresholds_.min_column_size;
  s.delta = thresholds_.delta;
  s.bicluster_type = thresholds_.bicluster_type;
  s.max_overlap = std::min(1.0, std::max(0.0, thresholds_.max_overlap));
  s.threads = resolve_threads(thresholds_.threads);
  FileErrorWatch watch(messages_);
  s.messages = &watch;
  s.sink = sink;
  s.output_enabled = sink != nullptr && sink->wants_biclusters() ? 1 : 0;

  bool out_of_memory = false;
  bool cancelled = false;
  bool written = true;
  auto work = [&] {
    try {
      if (export_sink != nullptr) {
        written = ::export_items(s, source, *export_sink);
      } else {
        run_search(s, source);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const RunCancelled&) {
      cancelled = true;
    }
  };
  run_on_search_stack(work);
  if (sink != nullptr)
    written =
        sink->close(!out_of_memory && !cancelled && !s.output_lost) && written && !s.output_lost;
  s.sink = nullptr;
  if (out_of_memory || cancelled) {
    release_run_arrays(s);
    s.messages = nullptr;
    if (cancelled)
      return {StatusCode::kCancelled, "cancelled"};
    return {StatusCode::kOutOfMemory, "out of memory"};
  }
  if (sink != nullptr)
    print_count_line(s);
  s.messages = nullptr;
  if (s.unopened_input || (!written && !watch.first_open().empty()))
    return {StatusCode::kCannotOpen, watch.first_open()};
  if (!written)
    return {StatusCode::kCannotWrite, watch.first_write()};
  return {};
}
