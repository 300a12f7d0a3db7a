#include "miner/run.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "miner/library.h"
#include "miner/memory.h"
#include "miner/numbers.h"
#include "miner/state.h"
#include "miner/stats.h"

namespace {

constexpr int kExportColumnSize = -1;

std::string_view program_name(const char* path) {
  std::string_view name(path);
  const size_t cut = name.rfind('\\');
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Standard output for the run's lines, standard error for its warnings.
class StandardStreams final : public MessageSink {
 public:
  void print(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stdout); }
  void warn(std::string_view line) override {
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// "-t N" or "--threads N" before the positional arguments: the search's workers, 0 for one per
// core. Returns how many words it took (0 or 2), or -1 for a thread count below 0, which it has
// reported.
int read_thread_option(int argc, char** argv, int32_t& threads) {
  if (argc < 3)
    return 0;
  const std::string_view option(argv[1]);
  if (option != "-t" && option != "--threads")
    return 0;
  threads = parse_int(argv[2]);
  if (threads < 0) {
    std::printf("Please specify a number of threads of at least 0 (0: one per core)\n");
    return -1;
  }
  return 2;
}

int run_command_line(int argc, char** argv) {
  int32_t threads = 1;
  const int taken = read_thread_option(argc, argv, threads);
  if (taken < 0)
    return 0;
  if (taken > 0) {
    // The positional arguments keep their places, the program's name before them.
    argv[taken] = argv[0];
    argv += taken;
    argc -= taken;
  }
  if (argc != 7 && argc != 8) {
    const std::string name(program_name(argv[0]));
    std::printf("Usage:\n");
    std::printf(
        "  %s  data_filename min_row_size  min_column_size  delta bicluster_type max_overlap "
        "[output_filename]\n\n",
        name.c_str());
    std::printf("bicluster_type: \n  0: constant column\n  1: coherent column\n");
    return 0;
  }
  Thresholds t;
  t.threads = threads;
  t.min_row_size = parse_int(argv[2]);
  if (t.min_row_size <= 0) {
    std::printf("Please specify a positive number for the minimum row size threshold\n");
    return 0;
  }
  t.min_column_size = parse_int(argv[3]);
  if (t.min_column_size < kExportColumnSize) {
    std::printf("Please specify a native number for the minimum column size threshold\n");
    return 0;
  }
  t.delta = to_float(parse_double(argv[4]));
  if (t.delta < 0) {
    std::printf("Please specify a positive number for the delta threshold\n");
    return 0;
  }
  t.bicluster_type = parse_int(argv[5]);
  if (static_cast<uint32_t>(t.bicluster_type) > 1u) {
    std::printf("Please specify a native number between 0 and 1 for the bicluster_type paramter\n");
    return 0;
  }
  t.max_overlap = parse_double(argv[6]);
  const bool with_output = argc == 8;
  const std::string output = with_output ? argv[7] : "";
  const std::string data_filename = argv[1];
  const bool export_mode = t.min_column_size == kExportColumnSize;
  // An export keeps every row, as a least column count of 0 does.
  if (export_mode)
    t.min_column_size = 0;
  StandardStreams streams;
  MinerRun run(t, streams);
  Status status;
  if (export_mode) {
    ExportFiles files(with_output, output, "item2clmn.map");
    status = run.export_items(data_filename, files);
  } else if (with_output) {
    BiclusterFile file(output);
    status = run.mine(data_filename, file);
  } else {
    BiclusterCounter counter;
    status = run.mine(data_filename, counter);
  }
  if (status.code == StatusCode::kOutOfMemory)
    throw std::bad_alloc();
  // An output that names an input file is refused before anything is read or written.
  if (status.code == StatusCode::kInvalidArgument) {
    std::fflush(stdout);
    return 1;
  }
  if (export_mode) {
    std::fflush(stdout);
    return 0;
  }
  append_summary_line(summary_line(run.state(), data_filename), "zarvik-freqdes.sum.txt", streams);
  std::fflush(stdout);
  return static_cast<int>(run.bicluster_count() & 0xFF);
}

// The C library gives each further thread that allocates a heap of its own, which takes 64 MiB
// of address space at once (on 64-bit glibc) however little the thread allocates: the run's search
// thread and every worker would spend that much of a limit on address space before a node of
// their trees. Under such a limit the threads share the one heap; without one they keep theirs, so
// that the workers do not wait on each other's allocations.
void share_heap_under_address_limit() {
#ifdef M_ARENA_MAX
  if (address_space_limit() != 0)
    mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

int run_miner(int argc, char** argv) {
  // A file size limit must fail a write, which the writers report, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  share_heap_under_address_limit();
  try {
    return run_command_line(argc, argv);
  } catch (const std::bad_alloc&) {
    std::printf("Error: out of memory\n");
    std::fflush(stdout);
    return 1;
  }
}
