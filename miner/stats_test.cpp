/*
 * Pins the exact text of the count message and the summary record. The WriteSummary tests set
 * fields of the shared search_state, capture standard output around write_summary, then compare
 * both the output and the file in the working folder. The SummaryLine tests call summary_line and
 * append_summary_line directly, one for escaping and one for concurrent appends. A change to any
 * field's order, separator or rounding must be matched in the expected strings here.
 */
#include "miner/stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "miner/search/driver.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// Always appended to in the working directory, so every test that writes it runs in a
// WorkingFolder.
constexpr char kSummary[] = "zarvik-freqdes.sum.txt";

using SecondsBetween = CleanState;
using WriteSummary = CleanState;

// Each case checks the raw difference and its two-decimal form. Across a second, 1 + (0 - 999) /
// 1000 gives 0.001, which prints as 0.00.
TEST_F(SecondsBetween, SubtractsSecondsThenMilliseconds) {
  struct Case {
    const char* name;
    TimeStamp start;
    TimeStamp end;
    double expected;
    const char* printed;
  };
  const Case cases[] = {
      {"negative millisecond difference", {10, 900}, {12, 100}, 1.2, "1.20"},
      {"same stamp", {5, 250}, {5, 250}, 0, "0.00"},
      {"across a second", {1, 999}, {2, 0}, 0.001, "0.00"},
      {"large epoch seconds", {1700000000, 0}, {1700000100, 500}, 100.5, "100.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double seconds = seconds_between(c.start, c.end);
    EXPECT_DOUBLE_EQ(seconds, c.expected);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    EXPECT_STREQ(text, c.printed);
  }
}

TEST_F(WriteSummary, PrintsTheCountAndAppendsOneLinePerRun) {
  WorkingFolder folder;
  SearchState& s = search_state;
  s.delta = 1.0f;
  s.min_row_size = 3;
  s.min_column_size = 2;
  s.max_depth = 2;
  s.bicluster_count = 4;
  s.run_seconds = seconds_between({10, 900}, {12, 100});
  s.search_calls = 7;
  // Exactly one mebibyte, hence 1.00MB in the record.
  search_state.ledger.peak_exact = 1048576;
  // 40980 / 1048576 is about 0.039 and 81944 / 1048576 about 0.078, printed as 0.04MB and 0.08MB.
  s.initial_tree_bytes = 40980;  // one page
  s.final_tree_bytes = 81944;    // two pages
  s.total_nodes = 12345;
  s.total_tail_nodes = 678;
  s.peak_live_nodes = 90;
  s.max_path_tail_nodes = 12;
  s.peak_closure_bytes = 10485760;
  s.tail_nodes_at_peak = 5;
  testing::internal::CaptureStdout();
  write_summary("data/t");
  // No memory message may follow the count, as nothing is charged to the ledger at this point.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "#1.000000-nClusters: 4\n");
  const std::string first =
      "Zarvik-freqdes data/t 3 2 2 4\t1.20 7\t1.00MB 0.04MB 0.08MB\t12345 678 90 12 10.00MB\t5\t\n";
  EXPECT_EQ(read_file(kSummary), first);

  reset_search_state();
  search_state.delta = 0.5f;
  search_state.min_row_size = 1;
  search_state.min_column_size = 0;
  testing::internal::CaptureStdout();
  write_summary("t");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "#0.500000-nClusters: 0\n");
  // The second record must stand behind the first, which shows that the file is appended to and
  // not truncated. Fields left at their defaults print as zeros.
  EXPECT_EQ(
      read_file(kSummary),
      first + "Zarvik-freqdes t 1 0 0 0\t0.00 0\t0.00MB 0.00MB 0.00MB\t0 0 0 0 0.00MB\t0\t\n");
}

TEST_F(WriteSummary, ReportsMemoryThatWasNotReleased) {
  WorkingFolder folder;
  search_state.delta = -0.0f;  // accepted on the command line, printed with its sign
  // An outstanding charge makes the current figure nonzero, which triggers the second message.
  // That message prints plain bytes, 12.00, not megabytes.
  ledger_charge(search_state.ledger, 12);
  testing::internal::CaptureStdout();
  write_summary("t");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#-0.000000-nClusters: 0\nError with memory: 12.00 are not released\n");
  // Twelve bytes round to 0.00MB, so the record itself does not reveal the leftover.
  EXPECT_EQ(read_file(kSummary),
            "Zarvik-freqdes t 0 0 0 0\t0.00 0\t0.00MB 0.00MB 0.00MB\t0 0 0 0 0.00MB\t0\t\n");
  // Takes back the charge made above so that the ledger balances again.
  ledger_discharge(search_state.ledger, 12);
}

TEST_F(WriteSummary, UnopenableSummaryFileIsReported) {
  WorkingFolder folder;
  // A directory under the summary's name cannot be opened for writing, so the open fails whatever
  // the user's permissions. The count line must still come out before the error.
  std::filesystem::create_directory(kSummary);
  search_state.delta = 1.0f;
  search_state.bicluster_count = 3;
  testing::internal::CaptureStdout();
  write_summary("t");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#1.000000-nClusters: 3\nError: cannot open file zarvik-freqdes.sum.txt\n");
  EXPECT_TRUE(std::filesystem::is_directory(kSummary));
}

// With no item the line holds only the peak of the item builder: C = 2 and a claimed R = 32768
// give 4C + 16CR + 16C + 16R = 1572904 bytes, 1.50MB; no time is taken.
TEST_F(WriteSummary, RunWithoutItemsReportsOnlyThePeak) {
  WorkingFolder folder;
  // The header claims 32768 rows while the data holds three, which brings the row-count message.
  // The accounting follows the claim.
  write_file("t.names", "32768 2\na: continuous\nb: continuous\n");
  write_file("t.data", "1,1\n1,1\n1,1\n");
  SearchState& s = search_state;
  // More than the three rows present, so no item can qualify.
  s.min_row_size = 5;
  s.min_column_size = 2;
  s.delta = 1.0f;
  testing::internal::CaptureStdout();
  run_search_to_file("t", "");
  write_summary("t");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#rows: 32768\t#clmns: 2\nError: inconsistent number of rows\n"
            "#1.000000-nClusters: 0\n");
  EXPECT_EQ(read_file(kSummary),
            "Zarvik-freqdes t 5 2 0 0\t0.00 0\t1.50MB 0.00MB 0.00MB\t0 0 0 0 0.00MB\t0\t\n");
  // The terms are 8 + 1048576 + 32 + 524288. Nothing may remain charged after the run.
  EXPECT_EQ(search_state.ledger.peak_bytes(), 1572904);
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

}  // namespace

namespace {

TEST(SummaryLine, ControlCharactersAndBackslashesInTheStemKeepTheRecordOneLine) {
  SearchState s;
  const std::string line = summary_line(s, "a\tb\nc\\d\x7f");
  // Tab, line feed, backslash and delete each become four characters, so the name and its
  // surrounding fields take 15 + 20 + 1 = 36.
  EXPECT_EQ(line.substr(0, 36), "Zarvik-freqdes a\\x09b\\x0Ac\\x5Cd\\x7F ");
  // The first line feed found must be the final character, so none from the name got through.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// A summary line longer than the stream's buffer used to go out in two writes, and runs
// appending at once interleaved their lines.
TEST(SummaryLine, RunsAppendingAtOnceNeverInterleaveLongLines) {
  WorkingFolder folder;
  SilentMessages quiet;
  constexpr int kWriters = 8;
  constexpr int kLines = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &quiet] {
      // Each writer repeats a letter of its own, so a mixed line would contain a foreign letter
      // before its tab.
      const std::string line = std::string(20000, static_cast<char>('a' + w)) + "\t\n";
      for (int k = 0; k < kLines; ++k) append_summary_line(line, "sum.txt", quiet);
    });
  }
  for (std::thread& t : writers) t.join();
  std::istringstream lines(read_file("sum.txt"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // 20000 letters and the tab, as getline drops the line end. Stopping here on a mismatch also
    // keeps line[0] below from reading an empty line.
    ASSERT_EQ(line.size(), 20001u);
    // The first character that differs from the line's own letter must be the closing tab.
    EXPECT_EQ(line.find_first_not_of(line[0]), 20000u);
  }
  // All 8 x 40 = 320 lines must arrive, so a lost append fails as well.
  EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace
