#pragma once

// Helpers shared by the miner's tests: temporary folders, whole-file reads and writes, the
// thresholds and in-process run that the search tests drive, the fixture that resets the global
// state, and a fixture holding a small tree over pools and a header table. Test-only: linked into
// miner_tests, never into miner_core.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "miner/fptree/records.h"
#include "miner/items/transactions.h"
#include "miner/library.h"
#include "miner/messages.h"
#include "miner/state.h"

// The record that the unit tests drive the core's steps on, one test at a time. The core keeps no
// state of its own; this one belongs to the tests.
extern SearchState search_state;

// Lines to standard output, where the tests capture them, and warnings to standard error.
class StdoutMessages final : public MessageSink {
 public:
  void print(std::string_view line) override;
  void warn(std::string_view line) override;
};
extern StdoutMessages stdout_messages;

// Every line of a run kept in order, warnings marked "warning: ".
class CollectedMessages final : public MessageSink {
 public:
  void print(std::string_view line) override { text.append(line); }
  void warn(std::string_view line) override { text.append("warning: ").append(line); }
  std::string text;
};

// The stem of a table bundled with the sources (bench/data/<table>/<table>).
std::string bundled(const std::string& table);

// Frees the pools the test's record holds and gives it a fresh state whose messages go to
// stdout_messages. Arrays that tests lend to the record are theirs and are not freed.
void reset_search_state();

// A fresh folder under the test's temporary directory, removed with everything in it when the
// object goes. Fails the test when the folder cannot be made; path() is then empty.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to `name` inside the folder (see write_file) and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const;
  // Writes the table files t.names and t.data and returns their stem, the folder's "t".
  std::string table(const std::string& names, const std::string& data) const;

 private:
  std::string path_;
};

// A TempFolder that is the working directory while the object lives, for the writers that always
// write there (the item map, the summary). Fails the test when it cannot enter or leave it.
class WorkingFolder {
 public:
  WorkingFolder();
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::filesystem::path previous_;
};

// Writes the bytes as they are (binary), so CR and NUL reach the readers unchanged. Fails the
// test when the file cannot be created.
void write_file(const std::string& path, const std::string& bytes);

// The whole file, byte for byte. A file that cannot be opened reads as "<missing>", which no
// expected content equals, not even an empty one; `exists`, when given, tells which it was.
std::string read_file(const std::string& path, bool* exists = nullptr);

// The text with every '@' turned into a NUL byte, so tables can spell NULs in literals.
std::string with_nuls(std::string text);

// Writes a table of discrete columns c0, c1, ... (one text per cell, rows as given) to
// <stem>.names and <stem>.data.
void write_discrete_table(const std::string& stem,
                          const std::vector<std::vector<std::string>>& rows);

// Transactions in the item builder's layout (per row its length, then its items) from per-row
// item lists, with buffer_length set to the whole buffer.
Transactions make_transactions(const std::vector<std::vector<int32_t>>& rows);

// The miner's steps on search_state as the command line takes them: an export to the files
// (output written only when search_state.output_enabled is set, item2clmn.map always), a mining
// run into the bicluster file at output (no file when output is empty: the run only counts), and
// the count line and summary line of the run just ended.
void export_transactions(const std::string& stem, const std::string& output);
void run_search_to_file(const std::string& stem, const std::string& output);
void write_summary(const std::string& stem);

// Releases the node and header pools and returns what release_pools printed.
std::string release_pools_printed();

// Copies the thresholds into search_state; nothing else is touched.
void set_thresholds(const Thresholds& t);

// What an in-process mining run printed and wrote, and what it left behind.
struct MiningRun {
  std::string printed;
  std::string file;  // the bicluster file's bytes; empty when there is none
  bool file_exists = false;
  int64_t count = 0;  // bicluster_count
  double leftover_bytes = 0;
  int64_t leftover_closure_bytes = 0;
  int32_t leftover_header_entries = 0;  // header_pool_used
  int32_t depth_after = 0;
};

// Mines the table at <stem> as the command line would: resets the global state, stores the
// thresholds, writes the bicluster file to `output` when with_output (any earlier file there is
// removed first, so an absent one shows), and captures standard output. The state is left as the
// run leaves it. indexed_paths_at_least, when given, replaces the state's own.
MiningRun mine_table(const std::string& stem, const Thresholds& t, const std::string& output,
                     bool with_output, std::optional<size_t> indexed_paths_at_least = {});

// Resets the global search state before each test.
struct CleanState : testing::Test {
  void SetUp() override { reset_search_state(); }
};

// As CleanState, and fails the test when the ledger still holds bytes after it.
struct CleanLedger : CleanState {
  void TearDown() override { EXPECT_EQ(search_state.ledger.current_bytes(), 0); }
};

// Node fields by reference, wherever the pool keeps them.
NodeRef parent_of(NodeRef ref);
int32_t position_of(NodeRef ref);

// The node of element `element` of a path already inserted into `tree`, found by walking down
// from the top along the path's positions.
NodeRef node_on_path(NodeRef tree, const std::vector<int32_t>& positions, size_t element);

// A position's node-link list along its links, and as laid out in list_nodes (empty without an
// array).
std::vector<NodeRef> linked_list(const HeaderEntry& entry);
std::vector<NodeRef> list_array(const HeaderEntry& entry);

// One tree (`tree`, empty at first) over pools and a header table, with the row links it threads
// its row lists through.
class TreeFixture : public testing::Test {
 protected:
  // Resets the state and sets up pools for `positions` frequent items, a header table of as many
  // empty entries whose items are their positions, `rows` unset row links and, when path_length
  // is positive, a path buffer of that many entries; links and buffer go into the search state.
  // pool_bytes records the ledger right after.
  void set_up_tree(int32_t positions, int32_t rows, int32_t path_length);
  // When the pools are set up: expects, if expect_only_pools_held, that no closure list is held
  // and the ledger holds pool_bytes; then releases them, expecting no message and an empty
  // ledger. Always resets the state, so a test may call it between cases.
  void TearDown() override;

  // The rows of a list from head to tail, in list order; empty for kNoRow.
  std::vector<int32_t> rows_of(RowRef head, RowRef tail) const;
  std::vector<int32_t> node_rows(NodeRef ref) const;
  std::vector<int32_t> entry_rows(const HeaderEntry& entry) const;
  // Gives a node an accounted closure list of the positions, as the closure computation would.
  static void give_closure(NodeRef ref, const std::vector<int32_t>& positions);

  std::vector<HeaderEntry> header;
  std::vector<RowLink> links;
  std::vector<int32_t> path;
  NodeRef tree = kNoNode;
  double pool_bytes = 0;
  bool expect_only_pools_held = true;
};
