/*
 * Checks the export of transactions and item maps, first by calling the two writers directly and
 * then by running whole exports on a four-row table. Since files go to the working directory, each
 * test enters a WorkingFolder before it writes. The whole exports compare file contents, printed
 * text and often the folder listing, and expect the ledger to end at 0.
 */
#include "miner/items/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "miner/state.h"
#include "miner/test_support.h"

namespace {

// The names in the working directory, sorted.
std::vector<std::string> folder_listing() {
  std::vector<std::string> names;
  std::error_code error;
  // The overload with an error code does not throw; a folder that cannot be listed gives no names,
  // and the comparison in the test fails instead.
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before being compared with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// The item map is always written to the working directory, so every test that writes files runs
// in a WorkingFolder.
using WriteTransactions = CleanState;
using WriteItemMap = CleanState;
using ExportTransactions = CleanState;

TEST_F(WriteTransactions, WritesOneLineOfItemIdsPerRow) {
  WorkingFolder folder;
  Transactions transactions;
  transactions.offsets = {0, 3, 6, 9};
  // Each entry is a length followed by that many items: row 0 starts at offset 0 with length 2 and
  // items 0 and 2. Row 3 starts at offset 9, where the length is 0, and so gives an empty line.
  transactions.buffer = {2, 0, 2, 2, 0, 2, 2, 1, 2, 0};
  transactions.buffer_length = 10;
  testing::internal::CaptureStdout();
  write_transactions(transactions, 4, "four.txt", stdout_messages);
  // Rows beyond those with an entry still get their (empty) line.
  write_transactions(transactions, 6, "six.txt", stdout_messages);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file("four.txt"), "0 2 \n0 2 \n1 2 \n\n");
  EXPECT_EQ(read_file("six.txt"), "0 2 \n0 2 \n1 2 \n\n\n\n");
}

TEST_F(WriteItemMap, WritesTheCountThenOneLinePerItem) {
  WorkingFolder folder;
  write_item_map({0, 0, 1}, 3, "three.map", stdout_messages);
  write_item_map({}, 0, "none.map", stdout_messages);
  EXPECT_EQ(read_file("three.map"), "3\n0 0\n1 0\n2 1\n");
  EXPECT_EQ(read_file("none.map"), "0\n");
}

TEST_F(WriteItemMap, UnopenablePathIsReportedAndNothingWritten) {
  WorkingFolder folder;
  // A folder of that name makes opening for writing fail, and it must still be a folder
  // afterwards.
  std::filesystem::create_directory("taken");
  testing::internal::CaptureStdout();
  write_item_map({0}, 1, "taken", stdout_messages);
  Transactions transactions;
  transactions.offsets = {0};
  transactions.buffer = {0};
  write_transactions(transactions, 1, "taken", stdout_messages);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: cannot open file taken for write\nError: cannot open file taken for write\n");
  EXPECT_TRUE(std::filesystem::is_directory("taken"));
}

// As the command line leaves them for "t <min_row_size> -1 1 0 0 [output_filename]".
void set_export_thresholds(int32_t min_row_size, bool output_named) {
  // Whether an output was named is recorded apart from the name itself, so that an empty name can
  // be told from none.
  search_state.output_enabled = output_named ? 1 : 0;
  set_thresholds({min_row_size, -1, 1.0f, 0, 0});
}

// Four rows, two continuous columns: items 0 = rows {0, 1} and 1 = rows {2, 3} of column 0, and
// item 2 = rows {0, 2, 1} of column 1, which misses row 3. Export mode keeps every row.
const char kNames[] = "4 2\nc0: continuous\nc1: continuous\n";
const char kData[] = "1.0,7.0\n1.5,7.5\n5.0,7.2\n5.2,?\n";
const char kTransactionFile[] = "0 2 \n0 2 \n1 2 \n1 \n";
// The first line is the item count 3; items 0 and 1 belong to column 0 and item 2 to column 1.
const char kItemMap[] = "3\n0 0\n1 0\n2 1\n";

TEST_F(ExportTransactions, WritesTheTransactionFileAndTheItemMap) {
  WorkingFolder folder;
  write_file("t.names", kNames);
  write_file("t.data", kData);
  std::string first_transactions;
  std::string first_map;
  // The second run starts from a reset state and finds the first run's files in place, so it shows
  // both that nothing carries over and that old files are replaced and not appended to.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    reset_search_state();
    set_export_thresholds(2, true);
    testing::internal::CaptureStdout();
    export_transactions("t", "out.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#rows: 4\t#clmns: 2\n");
    EXPECT_EQ(read_file("out.txt"), kTransactionFile);
    EXPECT_EQ(read_file("item2clmn.map"), kItemMap);
    EXPECT_EQ(search_state.ledger.current_bytes(), 0);
    // Export must not mine, so the bicluster count stays at 0.
    EXPECT_EQ(search_state.bicluster_count, 0);
    if (run == 0) {
      first_transactions = read_file("out.txt");
      first_map = read_file("item2clmn.map");
    } else {
      EXPECT_EQ(read_file("out.txt"), first_transactions);
      EXPECT_EQ(read_file("item2clmn.map"), first_map);
    }
  }
  // The full listing also proves that no other file is left behind.
  EXPECT_EQ(folder_listing(),
            (std::vector<std::string>{"item2clmn.map", "out.txt", "t.data", "t.names"}));
}

TEST_F(ExportTransactions, WithoutAnOutputNameWritesOnlyTheItemMap) {
  WorkingFolder folder;
  write_file("t.names", kNames);
  write_file("t.data", kData);
  set_export_thresholds(2, false);
  testing::internal::CaptureStdout();
  export_transactions("t", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "#rows: 4\t#clmns: 2\n");
  EXPECT_EQ(read_file("item2clmn.map"), kItemMap);
  EXPECT_EQ(folder_listing(), (std::vector<std::string>{"item2clmn.map", "t.data", "t.names"}));
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(ExportTransactions, NoItemsWritesNeitherFile) {
  WorkingFolder folder;
  write_file("t.names", kNames);
  write_file("t.data", kData);
  // An item would need 5 rows and the table has 4, so no item exists and the sink is never called.
  set_export_thresholds(5, true);
  testing::internal::CaptureStdout();
  export_transactions("t", "out.txt");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "#rows: 4\t#clmns: 2\n");
  EXPECT_EQ(folder_listing(), (std::vector<std::string>{"t.data", "t.names"}));
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(ExportTransactions, EveryRowOfTheHeaderGetsALine) {
  WorkingFolder folder;
  // The header promises 6 rows but the data holds 4. The mismatch is reported, and rows 4 and 5
  // still get empty lines, so the file has as many lines as the header has rows.
  write_file("t.names", "6 3\nc0: continuous\nclass: 2\nc2: continuous\n");
  write_file("t.data", "1.0,a,7.0\n1.5,b,7.5\n5.0,a,7.2\n5.2,b,?\n");
  set_export_thresholds(2, true);
  testing::internal::CaptureStdout();
  export_transactions("t", "out.txt");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#rows: 6\t#clmns: 3\nError: inconsistent number of rows\n");
  EXPECT_EQ(read_file("out.txt"), "0 2 \n0 2 \n1 2 \n1 \n\n\n");
  // The class column (index 1) yields no item; the map names schema columns.
  EXPECT_EQ(read_file("item2clmn.map"), "3\n0 0\n1 0\n2 2\n");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
}

TEST_F(ExportTransactions, AnUnwritableFileDoesNotStopTheOther) {
  // A null pointer in taken means that no folder stands in the way; in the two expected texts it
  // means that the file is not compared.
  struct Case {
    const char* name;
    const char* output;  // the seventh argument
    const char* taken;   // a folder in the way of this file, or none
    const char* printed;
    const char* transactions;  // the expected transaction file at "out.txt", or none
    const char* map;           // the expected item map, or none
  };
  // The first two cases lose the transaction file and still expect the map. The third loses the
  // map after the transaction file was written, so that file must be complete.
  const Case cases[] = {
      {"transaction file", "out.txt", "out.txt",
       "#rows: 4\t#clmns: 2\nError: cannot open file out.txt for write\n", nullptr, kItemMap},
      {"an empty name is named, not absent", "", nullptr,
       "#rows: 4\t#clmns: 2\nError: cannot open file  for write\n", nullptr, kItemMap},
      {"item map", "out.txt", "item2clmn.map",
       "#rows: 4\t#clmns: 2\nError: cannot open file item2clmn.map for write\n", kTransactionFile,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so that each case gets its own folder and the blocking folder of
    // one case does not reach the next.
    WorkingFolder folder;
    write_file("t.names", kNames);
    write_file("t.data", kData);
    if (c.taken != nullptr)
      std::filesystem::create_directory(c.taken);
    reset_search_state();
    set_export_thresholds(2, true);
    testing::internal::CaptureStdout();
    export_transactions("t", c.output);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    if (c.transactions != nullptr) {
      EXPECT_EQ(read_file("out.txt"), c.transactions);
    }
    if (c.map != nullptr) {
      EXPECT_EQ(read_file("item2clmn.map"), c.map);
    }
    // A failed file must not change the accounting: the ledger returns to 0 whichever of the two
    // was lost.
    EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  }
}

}  // namespace
