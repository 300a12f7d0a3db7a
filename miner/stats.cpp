/*
 * Turns the figures a run leaves in SearchState into its count message and its summary record.
 * summary_line only builds the text and append_summary_line only writes it, so the statistics must
 * be final before the first is called, and its result is handed to the second. Messages go through
 * a MessageSink, while the record goes straight to a file descriptor.
 */
#include "miner/stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "miner/messages.h"
#include "miner/state.h"

TimeStamp time_stamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Integer division drops the rest below a millisecond, keeping the field within 0 to 999.
  return {static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000000)};
}

double seconds_between(TimeStamp start, TimeStamp end) {
  const int64_t seconds = end.seconds - start.seconds;
  // From {10, 900} to {12, 100} this gives 2 + (-800) / 1000 = 1.2, so no borrow from the seconds
  // is needed.
  return static_cast<double>(seconds) +
         static_cast<double>(end.milliseconds - start.milliseconds) / 1000.0;
}

void print_count_line(const SearchState& s) {
  // The cast matches %lld on platforms where int64_t is long.
  message(*s.messages, "#%f-nClusters: %lld\n", static_cast<double>(s.delta),
          static_cast<long long>(s.bicluster_count));
  if (s.ledger.current_bytes() != 0) {
    message(*s.messages, "Error with memory: %.2f are not released\n", s.ledger.current_bytes());
  }
}

namespace {

constexpr double kBytesPerMb = 1048576.0;

void append_double(std::string& line, const char* format, double value) {
  // The largest double has 309 digits before the point, so with a sign and two decimals it still
  // fits.
  char text[400];
  const int length = std::snprintf(text, sizeof text, format, value);
  if (length > 0)
    line.append(text, static_cast<size_t>(length));
}

void append_mb(std::string& line, double bytes) {
  append_double(line, "%.2f", bytes / kBytesPerMb);
  line += "MB";
}

}  // namespace

std::string summary_line(const SearchState& s, const std::string& data_filename) {
  std::string line = "Zarvik-freqdes ";
  // The stem is written so that the record stays one line of its fields: a control character
  // (a line end, a tab, ...) and the backslash itself as \xHH, two hexadecimal digits.
  for (const char ch : data_filename) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20,
    // escaping every non-ASCII letter.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      // Backslash, x, two digits and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += ch;
    }
  }
  line += ' ';
  line += std::to_string(s.min_row_size);
  line += ' ';
  line += std::to_string(s.min_column_size);
  line += ' ';
  line += std::to_string(s.max_depth);
  line += ' ';
  line += std::to_string(s.bicluster_count);
  line += '\t';
  append_double(line, "%.2f", s.run_seconds);
  line += ' ';
  line += std::to_string(s.search_calls);
  line += '\t';
  append_mb(line, s.ledger.peak_bytes());
  line += ' ';
  append_mb(line, static_cast<double>(s.initial_tree_bytes));
  line += ' ';
  append_mb(line, static_cast<double>(s.final_tree_bytes));
  line += '\t';
  append_double(line, "%.f", s.total_nodes);
  line += ' ';
  append_double(line, "%.f", s.total_tail_nodes);
  line += ' ';
  line += std::to_string(s.peak_live_nodes);
  line += ' ';
  line += std::to_string(s.max_path_tail_nodes);
  line += ' ';
  append_mb(line, static_cast<double>(s.peak_closure_bytes));
  line += '\t';
  line += std::to_string(s.tail_nodes_at_peak);
  line += "\t\n";
  return line;
}

bool append_summary_line(const std::string& line, const std::string& path, MessageSink& messages) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    message(messages, "Error: cannot open file %s\n", path.c_str());
    return false;
  }
  ssize_t written;
  do {
    // Only an interrupted write, which wrote nothing, is repeated. A short write is not continued,
    // because the remainder could land behind another run's line.
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // Closing comes before the length check so that the descriptor is released on failure too, and
  // an error reported only by close still counts.
  const bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(line.size()) || !closed) {
    message(messages, "Error: cannot write file %s\n", path.c_str());
    return false;
  }
  return true;
}
