#pragma once
// Run statistics: the wall-clock stamps of a mining run, the count line it prints and the summary
// line that the miner appends to "zarvik-freqdes.sum.txt" in the working directory, one per run.

#include <cstdint>
#include <string>

class MessageSink;
struct SearchState;

struct TimeStamp {
  int64_t seconds;       // since the epoch
  int32_t milliseconds;  // 0 to 999
};

TimeStamp time_stamp();
// Whole-second difference first, then the millisecond difference, which may be negative.
double seconds_between(TimeStamp start, TimeStamp end);

// Prints "#%f-nClusters: %d\n" and, when the ledger still holds accounted memory, reports it.
void print_count_line(const SearchState& s);

// The summary line of a finished run of the table data_filename: "Zarvik-freqdes", the stem
// (its control characters and backslashes written \xHH),
// the thresholds, the depth and the count, then the time, the memory and the node figures, each
// group after a tab, and a final tab and line end.
std::string summary_line(const SearchState& s, const std::string& data_filename);

// Appends the line to path in one write, so that runs appending at once never interleave their
// lines. Prints "Error: cannot open file %s\n" when the file cannot be opened and
// "Error: cannot write file %s\n" when the line does not reach it whole; returns false then.
bool append_summary_line(const std::string& line, const std::string& path, MessageSink& messages);
