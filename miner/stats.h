#pragma once
// Run statistics: the wall-clock stamps of a mining run, the count line on standard output and
// the summary line appended to "zarvik-freqdes.sum.txt" in the working directory, one per run.

#include <cstdint>
#include <string>

struct TimeStamp {
  int64_t seconds;       // since the epoch
  int32_t milliseconds;  // 0 to 999
};

TimeStamp time_stamp();
// Whole-second difference first, then the millisecond difference, which may be negative.
double seconds_between(TimeStamp start, TimeStamp end);

// Prints "#%f-nClusters: %d\n", reports accounted memory that was not released, and appends the
// summary line; prints "Error: cannot open file zarvik-freqdes.sum.txt\n" when it cannot.
void write_summary(const std::string& data_filename);
