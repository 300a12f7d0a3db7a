#include "miner/stats.h"

#include <cstdio>
#include <ctime>

#include "miner/state.h"
#include "miner/text_writer.h"

TimeStamp time_stamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000000)};
}

double seconds_between(TimeStamp start, TimeStamp end) {
  const int64_t seconds = end.seconds - start.seconds;
  return static_cast<double>(seconds) +
         static_cast<double>(end.milliseconds - start.milliseconds) / 1000.0;
}

namespace {

constexpr double kBytesPerMb = 1048576.0;

void write_mb(TextWriter& writer, double bytes) {
  write_double(writer, "%.2f", bytes / kBytesPerMb);
  write_text(writer, "MB");
}

}  // namespace

void write_summary(const std::string& data_filename) {
  const SearchState& s = search_state;
  std::printf("#%f-nClusters: %lld\n", static_cast<double>(s.delta),
              static_cast<long long>(s.bicluster_count));
  if (ledger.current_bytes() != 0) {
    std::printf("Error with memory: %.2f are not released\n", ledger.current_bytes());
  }
  std::FILE* probe = std::fopen("zarvik-freqdes.sum.txt", "a+");
  if (probe == nullptr) {
    std::printf("Error: cannot open file zarvik-freqdes.sum.txt\n");
    return;
  }
  std::fclose(probe);
  TextWriter writer;
  if (!open_text_writer(writer, "zarvik-freqdes.sum.txt", "a+"))
    return;
  write_text(writer, "Zarvik-freqdes ");
  write_text(writer, data_filename);
  write_char(writer, ' ');
  write_int(writer, s.min_row_size);
  write_char(writer, ' ');
  write_int(writer, s.min_column_size);
  write_char(writer, ' ');
  write_int(writer, s.max_depth);
  write_char(writer, ' ');
  write_int(writer, s.bicluster_count);
  write_char(writer, '\t');
  write_double(writer, "%.2f", s.run_seconds);
  write_char(writer, ' ');
  write_int(writer, s.search_calls);
  write_char(writer, '\t');
  write_mb(writer, ledger.peak_bytes());
  write_char(writer, ' ');
  write_mb(writer, static_cast<double>(s.initial_tree_bytes));
  write_char(writer, ' ');
  write_mb(writer, static_cast<double>(s.final_tree_bytes));
  write_char(writer, '\t');
  write_double(writer, "%.f", s.total_nodes);
  write_char(writer, ' ');
  write_double(writer, "%.f", s.total_tail_nodes);
  write_char(writer, ' ');
  write_int(writer, s.peak_live_nodes);
  write_char(writer, ' ');
  write_int(writer, s.max_path_tail_nodes);
  write_char(writer, ' ');
  write_mb(writer, static_cast<double>(s.peak_closure_bytes));
  write_char(writer, '\t');
  write_int(writer, s.tail_nodes_at_peak);
  write_text(writer, "\t\n");
  close_text_writer(writer);
}
