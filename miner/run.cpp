#include "miner/run.h"

#include <pthread.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "miner/items/export.h"
#include "miner/numbers.h"
#include "miner/search/driver.h"
#include "miner/state.h"
#include "miner/stats.h"

namespace {

// The search recurses once per item of the longest itemset, thousands of levels on wide tables.
constexpr size_t kSearchStackBytes = size_t{1} << 30;

struct Job {
  int argc;
  char** argv;
  int exit_code;
};

std::string_view program_name(const char* path) {
  std::string_view name(path);
  const size_t cut = name.rfind('\\');
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

int run_on_this_stack(int argc, char** argv) {
  SearchState& s = search_state;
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
  s.min_row_size = parse_int(argv[2]);
  if (s.min_row_size <= 0) {
    std::printf("Please specify a positive number for the minimum row size threshold\n");
    return 0;
  }
  s.min_column_size = parse_int(argv[3]);
  if (s.min_column_size < -1) {
    std::printf("Please specify a native number for the minimum column size threshold\n");
    return 0;
  }
  s.delta = to_float(parse_double(argv[4]));
  if (s.delta < 0) {
    std::printf("Please specify a positive number for the delta threshold\n");
    return 0;
  }
  s.bicluster_type = parse_int(argv[5]);
  if (static_cast<uint32_t>(s.bicluster_type) > 1u) {
    std::printf("Please specify a native number between 0 and 1 for the bicluster_type paramter\n");
    return 0;
  }
  double overlap = parse_double(argv[6]);
  if (overlap < 0)
    overlap = 0;
  if (overlap > 1)
    overlap = 1;
  s.max_overlap = overlap;
  s.output_enabled = argc == 8 ? 1 : 0;
  s.output_filename = argc == 8 ? argv[7] : "";
  const std::string data_filename = argv[1];
  if (s.min_column_size == -1) {
    export_transactions(data_filename, s.output_filename);
  } else {
    run_search(data_filename);
    write_summary(data_filename);
  }
  return static_cast<int>(s.bicluster_count & 0xFF);
}

void* run_job(void* argument) {
  Job* job = static_cast<Job*>(argument);
  job->exit_code = run_on_this_stack(job->argc, job->argv);
  return nullptr;
}

}  // namespace

int run_miner(int argc, char** argv) {
  install_out_of_memory_handler();
  Job job{argc, argv, 0};
  // Where address space is limited, a smaller stack still serves all but the deepest searches.
  for (size_t stack = kSearchStackBytes; stack >= (size_t{1} << 24); stack /= 4) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, run_job, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
      pthread_join(thread, nullptr);
      std::fflush(stdout);
      return job.exit_code;
    }
  }
  run_job(&job);  // no room for a larger stack: run on the main one
  std::fflush(stdout);
  return job.exit_code;
}
