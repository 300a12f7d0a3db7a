/*
 * Gives tests scratch folders, small input tables and in-process runs of the miner, all working on
 * one global search_state. A run starts by resetting that state, then stores thresholds, captures
 * what is printed and reads back the file and the counters left behind. The tree fixture instead
 * builds pools by hand, lends its own vectors to the state and compares the ledger at teardown
 * with the figure taken at setup. Because state, standard output and working directory belong to
 * the whole process, these helpers cannot serve two tests at once in it.
 */
#include "miner/test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <system_error>

#include "miner/fptree/pools.h"
#include "miner/items/export.h"
#include "miner/search/driver.h"
#include "miner/stats.h"
#include "tests/files.h"

TempFolder::TempFolder() {
  // mkdtemp replaces the X's in place, so the pattern is a mutable string and holds the real name
  // afterwards.
  std::string pattern = testing::TempDir() + "miner_test_XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  } else {
    ADD_FAILURE() << "cannot make a folder from " << pattern;
  }
}

TempFolder::~TempFolder() {
  if (path_.empty())
    return;
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::write(const std::string& name, const std::string& bytes) const {
  const std::string path = file(name);
  write_file(path, bytes);
  return path;
}

std::string TempFolder::table(const std::string& names, const std::string& data) const {
  write("t.names", names);
  write("t.data", data);
  return file("t");
}

WorkingFolder::WorkingFolder() {
  if (folder_.path().empty())
    return;
  std::error_code error;
  previous_ = std::filesystem::current_path(error);
  EXPECT_FALSE(error) << "cannot read the working directory";
  std::filesystem::current_path(folder_.path(), error);
  EXPECT_FALSE(error) << "cannot enter " << folder_.path();
}

WorkingFolder::~WorkingFolder() {
  if (folder_.path().empty())
    return;
  std::error_code error;
  // This body runs before the member folder_ is destroyed, so the process has left the folder by
  // the time it is removed.
  std::filesystem::current_path(previous_, error);
  EXPECT_FALSE(error) << "cannot return to " << previous_;
}

void write_file(const std::string& path, const std::string& bytes) {
  write_whole_file(path, bytes);
}

std::string read_file(const std::string& path, bool* exists) {
  bool opened = false;
  std::string bytes = read_whole_file(path, &opened);
  if (exists != nullptr)
    *exists = opened;
  return opened ? bytes : "<missing>";
}

std::string with_nuls(std::string text) {
  for (char& ch : text) {
    if (ch == '@')
      ch = '\0';
  }
  return text;
}

void write_discrete_table(const std::string& stem,
                          const std::vector<std::vector<std::string>>& rows) {
  // The first row alone sets the column count: two rows of three cells give the heading "2 3".
  // Rows should have equal lengths, as the data loop writes each row's own cells.
  const size_t columns = rows.empty() ? 0 : rows[0].size();
  std::string names = std::to_string(rows.size()) + " " + std::to_string(columns) + "\n";
  for (size_t c = 0; c < columns; ++c) {
    names += 'c';
    names += std::to_string(c);
    names += ": values\n";
  }
  std::string data;
  for (const std::vector<std::string>& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0)
        data += ',';
      data += row[c];
    }
    data += '\n';
  }
  write_file(stem + ".names", names);
  write_file(stem + ".data", data);
}

Transactions make_transactions(const std::vector<std::vector<int32_t>>& rows) {
  Transactions t;
  for (const std::vector<int32_t>& items : rows) {
    // An offset points at the row's length, not at its first item. Rows {5, 7} and {9} give the
    // buffer 2 5 7 1 9 with offsets 0 and 3; an empty row adds a single 0.
    t.offsets.push_back(static_cast<int64_t>(t.buffer.size()));
    t.buffer.push_back(static_cast<int32_t>(items.size()));
    t.buffer.insert(t.buffer.end(), items.begin(), items.end());
  }
  t.buffer_length = static_cast<int64_t>(t.buffer.size());
  return t;
}

SearchState search_state;
StdoutMessages stdout_messages;

void StdoutMessages::print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
}
void StdoutMessages::warn(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string bundled(const std::string& table) {
  return std::string(MINER_SOURCE_DIR) + "/bench/data/" + table + "/" + table;
}

void reset_search_state() {
  // The pools are released while the record still refers to them, since the assignment below
  // replaces the whole record, its message sink included.
  release_pools_memory(search_state);
  search_state = SearchState();
  search_state.messages = &stdout_messages;
}

void export_transactions(const std::string& stem, const std::string& output) {
  ExportFiles sink(search_state.output_enabled != 0, output, "item2clmn.map");
  search_state.messages = &stdout_messages;
  export_items(search_state, TableSource::files(stem), sink);
}

void run_search_to_file(const std::string& stem, const std::string& output) {
  search_state.messages = &stdout_messages;
  // The extra state argument selects the core's overload, so this is not a recursive call.
  run_search_to_file(search_state, TableSource::files(stem), output);
}

void write_summary(const std::string& stem) {
  print_count_line(search_state);
  append_summary_line(summary_line(search_state, stem), "zarvik-freqdes.sum.txt", stdout_messages);
}

std::string release_pools_printed() {
  // GoogleTest allows one capture of standard output at a time, so this must not be called while
  // another is active.
  testing::internal::CaptureStdout();
  release_pools(search_state);
  return testing::internal::GetCapturedStdout();
}

void set_thresholds(const Thresholds& t) {
  SearchState& s = search_state;
  s.min_row_size = t.min_row_size;
  s.min_column_size = t.min_column_size;
  s.delta = t.delta;
  s.bicluster_type = t.bicluster_type;
  s.max_overlap = t.max_overlap;
}

MiningRun mine_table(const std::string& stem, const Thresholds& t, const std::string& output,
                     bool with_output, std::optional<size_t> indexed_paths_at_least) {
  // The reset comes first because it would wipe the thresholds and the tuning set after it.
  reset_search_state();
  set_thresholds(t);
  SearchState& s = search_state;
  if (indexed_paths_at_least)
    s.tuning.indexed_paths_at_least = *indexed_paths_at_least;
  std::remove(output.c_str());
  MiningRun run;
  testing::internal::CaptureStdout();
  run_search_to_file(stem, with_output ? output : "");
  run.printed = testing::internal::GetCapturedStdout();
  // The file is looked for even when with_output is false, so one written by mistake shows up in
  // file_exists.
  run.file = read_file(output, &run.file_exists);
  if (!run.file_exists)
    run.file.clear();
  run.count = s.bicluster_count;
  run.leftover_bytes = search_state.ledger.current_bytes();
  run.leftover_closure_bytes = s.closure_bytes;
  run.leftover_header_entries = s.header_pool_used;
  run.depth_after = s.depth;
  return run;
}

NodeRef parent_of(NodeRef ref) { return node_up(search_state, ref).parent; }
int32_t position_of(NodeRef ref) { return node_up(search_state, ref).position; }

NodeRef node_on_path(NodeRef tree, const std::vector<int32_t>& positions, size_t element) {
  NodeRef n = tree;
  // Each round moves along the siblings to the wanted position, then goes down one level. For
  // positions {0, 2, 3} and element 1 it finds 0 at the top, enters its children and returns the
  // one at 2. The path must be in the tree and element below positions.size(), as nothing here
  // stops at a missing node.
  for (size_t k = 0;; ++k) {
    while (position_of(n) != positions[k]) n = node_at(search_state, n).next_sibling;
    if (k == element)
      return n;
    n = node_at(search_state, n).first_child;
  }
}

void TreeFixture::set_up_tree(int32_t positions, int32_t rows, int32_t path_length) {
  reset_search_state();
  search_state.frequent_item_count = positions;
  search_state.output_enabled = 1;  // the trees keep their row lists
  init_pools(search_state);
  header.assign(static_cast<size_t>(positions),
                HeaderEntry{0, 0, kNoNode, kNoRow, kNoRow, 0, 1, 1});
  for (int32_t p = 0; p < positions; ++p) header[static_cast<size_t>(p)].item = p;
  links.assign(static_cast<size_t>(rows), RowLink{-1, kNoRow});
  // The state holds a bare pointer into the vector, so a test must not resize links, nor path
  // below, while the tree is in use.
  search_state.row_links = links.data();
  path.assign(static_cast<size_t>(path_length > 0 ? path_length : 0), -1);
  if (path_length > 0)
    search_state.path_buffer = path.data();
  tree = kNoNode;
  // The baseline for TearDown: whatever a test allocates through the ledger beyond this has to be
  // given back, unless it clears expect_only_pools_held.
  pool_bytes = search_state.ledger.current_bytes();
}

void TreeFixture::TearDown() {
  search_state.row_links = nullptr;
  search_state.path_buffer = nullptr;
  if (search_state.header_pool != nullptr) {
    // These checks precede the release, as they compare against the ledger with the pools still in
    // it.
    if (expect_only_pools_held) {
      EXPECT_EQ(search_state.closure_bytes, 0);
      EXPECT_EQ(search_state.ledger.current_bytes(), pool_bytes);
    }
    EXPECT_EQ(release_pools_printed(), "");
    EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  }
  reset_search_state();
}

std::vector<int32_t> TreeFixture::rows_of(RowRef head, RowRef tail) const {
  std::vector<int32_t> rows;
  if (head == kNoRow)
    return rows;
  // The walk ends at tail, whose row is included, and not at an end mark, so a list may be a
  // stretch of a longer chain: with links 4, 1, 3 chained, head 4 and tail 1 give the rows of 4
  // and 1. The tail must be reachable from the head.
  for (RowRef r = head;; r = links[static_cast<size_t>(r)].next) {
    rows.push_back(links[static_cast<size_t>(r)].row);
    if (r == tail)
      break;
  }
  return rows;
}

std::vector<int32_t> TreeFixture::node_rows(NodeRef ref) const {
  return rows_of(rows_at(search_state, ref).rows_head, rows_at(search_state, ref).rows_tail);
}

std::vector<int32_t> TreeFixture::entry_rows(const HeaderEntry& entry) const {
  return rows_of(entry.rows_head, entry.rows_tail);
}

void TreeFixture::give_closure(NodeRef ref, const std::vector<int32_t>& positions) {
  int32_t* list = allocate_closure(search_state, static_cast<int32_t>(positions.size()));
  // Positions start at index 1, and entry 0 is left as allocate_closure returned it: {2, 5} goes
  // to list[1] and list[2].
  for (size_t k = 0; k < positions.size(); ++k) list[k + 1] = positions[k];
  node_at(search_state, ref).closure = list;
}

std::vector<NodeRef> linked_list(const HeaderEntry& entry) {
  std::vector<NodeRef> nodes;
  for (NodeRef n = entry.node_link; n != kNoNode; n = node_at(search_state, n).node_link)
    nodes.push_back(n);
  return nodes;
}

std::vector<NodeRef> list_array(const HeaderEntry& entry) {
  // Returning here keeps list_nodes out of use for an entry without an array. Otherwise list_begin
  // is an index into it: begin 3 and size 2 give elements 3 and 4.
  if (entry.list_size == 0)
    return {};
  const NodeRef* first = search_state.list_nodes + entry.list_begin;
  return std::vector<NodeRef>(first, first + entry.list_size);
}
