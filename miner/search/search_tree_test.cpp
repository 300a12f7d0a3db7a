#include "miner/search/search_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "miner/fptree/insert.h"
#include "miner/fptree/pools.h"
#include "miner/items/export.h"
#include "miner/run.h"
#include "miner/search/driver.h"
#include "miner/state.h"
#include "miner/test_support.h"

namespace {

std::string describe(const Thresholds& t) {
  std::ostringstream text;
  text << t.min_row_size << " " << t.min_column_size << " " << t.delta << " " << t.bicluster_type
       << " " << t.max_overlap;
  return text.str();
}

// Mines t (the table "t" in the working folder) in-process, as the command line would. The tests
// run in a WorkingFolder because the export writes "item2clmn.map" and a full run its summary
// line there.
MiningRun mine(const Thresholds& t, bool with_output) {
  return mine_table("t", t, "out.txt", with_output);
}

// The item builder's items for t: for each item its column and the rows of its window.
struct Items {
  std::vector<int32_t> column;
  std::vector<std::set<int32_t>> rows;
  std::vector<std::vector<int32_t>> row_items;  // per row, ascending
};

Items exported_items(const Thresholds& t, int32_t row_count) {
  reset_search_state();
  Thresholds every_row = t;
  every_row.min_column_size = -1;  // export mode keeps every row
  set_thresholds(every_row);
  search_state.output_enabled = 1;
  std::remove("transactions.txt");
  std::remove("item2clmn.map");
  testing::internal::CaptureStdout();
  export_transactions("t", "transactions.txt");
  testing::internal::GetCapturedStdout();
  Items items;
  std::istringstream map(read_file("item2clmn.map"));
  int32_t count = 0;
  map >> count;
  items.column.assign(static_cast<size_t>(count), -1);
  items.rows.assign(static_cast<size_t>(count), {});
  for (int32_t k = 0; k < count; ++k) {
    int32_t id = 0;
    map >> id >> items.column[static_cast<size_t>(k)];
  }
  std::istringstream lines(read_file("transactions.txt"));
  std::string line;
  items.row_items.assign(static_cast<size_t>(row_count), {});
  for (int32_t r = 0; r < row_count && std::getline(lines, line); ++r) {
    std::istringstream ids(line);
    int32_t id = 0;
    while (ids >> id) {
      items.row_items[static_cast<size_t>(r)].push_back(id);
      items.rows[static_cast<size_t>(id)].insert(r);
    }
  }
  return items;
}

struct Record {
  std::vector<int32_t> columns;  // in the order written
  std::vector<int32_t> rows;
};

using Bicluster = std::pair<std::vector<int32_t>, std::vector<int32_t>>;  // sorted columns, rows

// Reads a bicluster file, checking the exact layout of every record: a column line and a row
// line whose numbers are each followed by one blank, then an empty line.
std::vector<Record> parse_records(const std::string& text, std::string& problem) {
  std::vector<Record> records;
  size_t at = 0;
  auto read_line = [&](std::vector<int32_t>& numbers) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos)
      return false;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.back() != ' ')
      return false;
    std::istringstream in(line);
    int32_t v = 0;
    while (in >> v) numbers.push_back(v);
    std::string rebuilt;
    for (int32_t n : numbers) rebuilt += std::to_string(n) + " ";
    return rebuilt == line;
  };
  while (at < text.size()) {
    std::vector<int32_t> columns;
    std::vector<int32_t> rows;
    if (!read_line(columns) || !read_line(rows) || at >= text.size() || text[at] != '\n') {
      problem = "malformed record " + std::to_string(records.size());
      return records;
    }
    ++at;
    if (columns[0] != static_cast<int32_t>(columns.size()) - 1 ||
        rows[0] != static_cast<int32_t>(rows.size()) - 1) {
      problem = "count field disagrees in record " + std::to_string(records.size());
      return records;
    }
    records.push_back({std::vector<int32_t>(columns.begin() + 1, columns.end()),
                       std::vector<int32_t>(rows.begin() + 1, rows.end())});
  }
  return records;
}

// A table of 3 to 8 rows and 2 to 6 columns, each column discrete or continuous, with a few
// missing values.
struct Table {
  int32_t rows;
  int32_t columns;
  std::string names;
  std::string data;
};

// A table of 3 to 8 rows and 2 to 6 columns, unless given other sizes.
Table random_table(std::mt19937& random, uint32_t continuous_in_5, int32_t rows = 0,
                   int32_t columns = 0) {
  Table t;
  t.rows = rows > 0 ? rows : 3 + static_cast<int32_t>(random() % 6);
  t.columns = columns > 0 ? columns : 2 + static_cast<int32_t>(random() % 5);
  t.names = std::to_string(t.rows) + " " + std::to_string(t.columns) + "\n";
  std::vector<bool> continuous(static_cast<size_t>(t.columns));
  for (int32_t c = 0; c < t.columns; ++c) {
    continuous[static_cast<size_t>(c)] = random() % 5 < continuous_in_5;
    t.names += "c";
    t.names += std::to_string(c);
    t.names += continuous[static_cast<size_t>(c)] ? ": continuous\n" : ": values\n";
  }
  // Few distinct values per column, so that rows agree often.
  const char* texts[] = {"a", "b", "c"};
  const char* numbers[] = {"0", "0.5", "1", "1.5", "2", "3"};
  for (int32_t r = 0; r < t.rows; ++r) {
    for (int32_t c = 0; c < t.columns; ++c) {
      if (c > 0)
        t.data += ",";
      if (random() % 12 == 0) {
        t.data += "?";
      } else if (continuous[static_cast<size_t>(c)]) {
        t.data += numbers[random() % 6];
      } else {
        const uint32_t alphabet = 2 + static_cast<uint32_t>(c % 2);
        t.data += texts[random() % alphabet];
      }
    }
    t.data += "\n";
  }
  return t;
}

Thresholds random_thresholds(std::mt19937& random, bool overlapping) {
  const float deltas[] = {0.0f, 0.5f, 1.0f, 1.5f, 0.25f};
  const double overlaps[] = {0.0, 0.5, 1.0};
  Thresholds t;
  t.min_row_size = 1 + static_cast<int32_t>(random() % 3);
  const int32_t column_sizes[] = {0, 1, 1, 2, 2, 2, 3, 3, 4, 5};
  t.min_column_size = column_sizes[random() % 10];
  t.delta = deltas[random() % 5];
  t.bicluster_type = static_cast<int32_t>(random() % 2);
  t.max_overlap = overlapping ? overlaps[1 + random() % 2] : overlaps[0];
  return t;
}

// What every record must satisfy, whatever the thresholds: it meets both thresholds, its rows
// are distinct retained rows in ascending order, no column repeats, each column has an item whose
// window holds every row, the rows are all the rows of one such choice of items, and no item of
// another column holds them all.
std::string check_record(const Record& rec, const Items& items, const Thresholds& t,
                         int32_t row_count, const std::vector<bool>& retained) {
  if (static_cast<int32_t>(rec.columns.size()) < t.min_column_size)
    return "too few columns";
  if (static_cast<int32_t>(rec.rows.size()) < t.min_row_size)
    return "too few rows";
  for (size_t k = 0; k < rec.rows.size(); ++k) {
    if (rec.rows[k] < 0 || rec.rows[k] >= row_count)
      return "row out of range";
    if (k > 0 && rec.rows[k] <= rec.rows[k - 1])
      return "rows not ascending";
    if (!retained[static_cast<size_t>(rec.rows[k])])
      return "row that was dropped";
  }
  auto holds_all = [&](size_t item) {
    return std::all_of(rec.rows.begin(), rec.rows.end(),
                       [&](int32_t r) { return items.rows[item].count(r) > 0; });
  };
  std::set<int32_t> seen;
  std::vector<std::vector<size_t>> choices;  // per column, the items holding every row
  for (int32_t c : rec.columns) {
    if (!seen.insert(c).second)
      return "column " + std::to_string(c) + " repeats";
    choices.emplace_back();
    for (size_t k = 0; k < items.column.size(); ++k) {
      if (items.column[k] == c && holds_all(k))
        choices.back().push_back(k);
    }
    if (choices.back().empty())
      return "no item of column " + std::to_string(c) + " holds the rows";
  }
  // The rows are all the retained rows of some choice of one item per column, and no item of
  // another column holds them all (it would have been absorbed or would cover the itemset).
  const std::set<int32_t> wanted(rec.rows.begin(), rec.rows.end());
  std::vector<size_t> pick(choices.size(), 0);
  bool exact = false;
  while (!exact) {
    std::set<int32_t> rows;
    for (int32_t r = 0; r < row_count; ++r) {
      if (!retained[static_cast<size_t>(r)])
        continue;
      bool in_all = true;
      for (size_t k = 0; k < choices.size() && in_all; ++k) {
        in_all = items.rows[choices[k][pick[k]]].count(r) > 0;
      }
      if (in_all)
        rows.insert(r);
    }
    exact = rows == wanted;
    size_t k = 0;
    while (k < choices.size() && ++pick[k] == choices[k].size()) pick[k++] = 0;
    if (k == choices.size())
      break;
  }
  if (!exact)
    return "the rows are not the support of any choice of its items";
  for (size_t k = 0; k < items.column.size(); ++k) {
    if (seen.count(items.column[k]) == 0 && holds_all(k)) {
      return "item " + std::to_string(k) + " of another column holds every row";
    }
  }
  return "";
}

std::vector<bool> retained_rows(const Items& items, int32_t row_count, int32_t min_column_size) {
  std::vector<bool> retained(static_cast<size_t>(row_count));
  for (int32_t r = 0; r < row_count; ++r) {
    std::set<int32_t> columns;
    for (int32_t id : items.row_items[static_cast<size_t>(r)])
      columns.insert(items.column[static_cast<size_t>(id)]);
    retained[static_cast<size_t>(r)] = static_cast<int32_t>(columns.size()) >= min_column_size;
  }
  return retained;
}

// Every closed itemset of at least min_column_size items and min_row_size rows over the retained
// rows, one item per column, as (columns, rows). Windows that do not overlap give every row at
// most one item per column, so every itemset held by a row is one item per column.
std::vector<Bicluster> closed_itemsets(const Items& items, int32_t row_count, const Thresholds& t,
                                       const std::vector<bool>& retained) {
  std::set<int32_t> all_rows;
  for (int32_t r = 0; r < row_count; ++r) {
    if (retained[static_cast<size_t>(r)])
      all_rows.insert(r);
  }
  std::vector<std::set<int32_t>> support(items.column.size());
  bool any_item = false;
  for (size_t k = 0; k < items.column.size(); ++k) {
    for (int32_t r : items.rows[k]) {
      if (retained[static_cast<size_t>(r)])
        support[k].insert(r);
    }
    any_item = any_item || !support[k].empty();
  }
  // When no retained row lies in an item there is nothing to mine, not even the empty itemset
  // that a zero column threshold would otherwise accept.
  if (!any_item)
    return {};
  std::map<int32_t, std::vector<int32_t>> by_column;
  for (size_t k = 0; k < items.column.size(); ++k)
    by_column[items.column[k]].push_back(static_cast<int32_t>(k));
  std::vector<std::vector<int32_t>> columns;
  for (const auto& entry : by_column) columns.push_back(entry.second);

  std::vector<Bicluster> found;
  std::vector<int32_t> chosen;
  auto visit = [&](auto& self, size_t column, const std::set<int32_t>& rows) -> void {
    if (static_cast<int32_t>(rows.size()) < t.min_row_size)
      return;
    if (column == columns.size()) {
      if (static_cast<int32_t>(chosen.size()) < t.min_column_size)
        return;
      for (size_t k = 0; k < items.column.size(); ++k) {
        if (std::find(chosen.begin(), chosen.end(), static_cast<int32_t>(k)) != chosen.end())
          continue;
        if (std::includes(support[k].begin(), support[k].end(), rows.begin(), rows.end()))
          return;
      }
      std::vector<int32_t> cols;
      for (int32_t id : chosen) cols.push_back(items.column[static_cast<size_t>(id)]);
      std::sort(cols.begin(), cols.end());
      found.push_back({cols, std::vector<int32_t>(rows.begin(), rows.end())});
      return;
    }
    self(self, column + 1, rows);
    for (int32_t id : columns[column]) {
      std::set<int32_t> kept;
      std::set_intersection(rows.begin(), rows.end(), support[static_cast<size_t>(id)].begin(),
                            support[static_cast<size_t>(id)].end(),
                            std::inserter(kept, kept.end()));
      chosen.push_back(id);
      self(self, column + 1, kept);
      chosen.pop_back();
    }
  };
  visit(visit, 0, all_rows);
  std::sort(found.begin(), found.end());
  return found;
}

struct Tally {
  int32_t tables = 0;
  int32_t with_biclusters = 0;
  int32_t records = 0;
  int32_t recursive = 0;        // runs that built a conditional tree
  int32_t with_tail_nodes = 0;  // runs whose conditional trees carried tail items
};

// Mines random tables and checks every record; with windows that cannot overlap it also
// compares the records with a brute-force enumeration of the closed itemsets.
void mine_random_tables(uint32_t seed, int32_t trials, bool overlapping, Tally& tally) {
  std::mt19937 random(seed);
  WorkingFolder folder;
  ASSERT_FALSE(folder.path().empty());
  for (int32_t trial = 0; trial < trials; ++trial) {
    // Only continuous columns can have overlapping windows.
    const Table table = random_table(random, overlapping ? 4 : 2);
    const Thresholds t = random_thresholds(random, overlapping);
    write_file("t.names", table.names);
    write_file("t.data", table.data);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", thresholds " + describe(t) + "\n" +
                 table.names + table.data);

    const Items items = exported_items(t, table.rows);
    const MiningRun run = mine(t, true);
    if (search_state.search_calls > 1)
      ++tally.recursive;
    if (search_state.total_tail_nodes > 0)
      ++tally.with_tail_nodes;
    ASSERT_EQ(run.leftover_bytes, 0);
    ASSERT_EQ(run.leftover_closure_bytes, 0);
    // Every row that supports a reportable itemset reaches the trees, and no column is taken
    // twice, so no consistency message may appear.
    ASSERT_EQ(run.printed.find("Error"), std::string::npos) << run.printed;
    // The search leaves the full items (held by every row) on the stack, and only them.
    int32_t full_items = 0;
    bool all_retained = true;
    const std::vector<bool> kept_rows = retained_rows(items, table.rows, t.min_column_size);
    for (bool kept : kept_rows) all_retained = all_retained && kept;
    for (const std::set<int32_t>& rows : items.rows) {
      if (all_retained && static_cast<int32_t>(rows.size()) == table.rows)
        ++full_items;
    }
    ASSERT_EQ(run.depth_after, full_items);

    std::string problem;
    const std::vector<Record> records = parse_records(run.file, problem);
    ASSERT_EQ(problem, "") << run.file;
    ASSERT_EQ(static_cast<int64_t>(records.size()), run.count);
    const std::vector<bool>& retained = kept_rows;
    std::set<Bicluster> distinct;
    for (size_t k = 0; k < records.size(); ++k) {
      ASSERT_EQ(check_record(records[k], items, t, table.rows, retained), "")
          << "record " << k << "\n"
          << run.file;
      std::vector<int32_t> columns = records[k].columns;
      std::sort(columns.begin(), columns.end());
      ASSERT_TRUE(distinct.insert({columns, records[k].rows}).second)
          << "record " << k << " repeats an earlier one\n"
          << run.file;
    }

    // The same input gives the same bytes, and the count does not depend on the file.
    const MiningRun again = mine(t, true);
    ASSERT_EQ(again.file, run.file);
    ASSERT_EQ(again.printed, run.printed);
    const MiningRun quiet = mine(t, false);
    ASSERT_EQ(quiet.count, run.count);
    ASSERT_EQ(quiet.leftover_bytes, 0);
    ASSERT_EQ(quiet.leftover_closure_bytes, 0);

    if (!overlapping) {
      std::vector<Bicluster> mined;
      for (const Record& rec : records) {
        std::vector<int32_t> cols = rec.columns;
        std::sort(cols.begin(), cols.end());
        mined.push_back({cols, rec.rows});
      }
      std::sort(mined.begin(), mined.end());
      const std::vector<Bicluster> expected = closed_itemsets(items, table.rows, t, retained);
      ASSERT_EQ(mined, expected) << run.file;
    }
    ++tally.tables;
    if (!records.empty())
      ++tally.with_biclusters;
    tally.records += static_cast<int32_t>(records.size());
  }
}

const Thresholds kTwoRowsOneColumn = {2, 1, 0.0f, 0, 0.0};

TEST(SearchTree, OneCandidateIsExtendedWithoutAConditionalTree) {
  reset_search_state();
  WorkingFolder folder;
  // Items: 0 = x (rows 0-2), 1 = y (rows 0, 1), 2 = z (rows 1-3). Header: z, x, y. Mining x finds
  // the single candidate z among its prefixes and reports {x, z} directly.
  write_discrete_table("t",
                       {{"x", "y", "f0"}, {"x", "y", "z"}, {"x", "g2", "z"}, {"h3", "g3", "z"}});
  const MiningRun run = mine(kTwoRowsOneColumn, true);
  EXPECT_EQ(run.file,
            "2 1 0 \n2 0 1 \n\n"
            "1 0 \n3 0 1 2 \n\n"
            "2 0 2 \n2 1 2 \n\n"
            "1 2 \n3 1 2 3 \n\n");
  EXPECT_EQ(search_state.search_calls, 1);
  EXPECT_EQ(run.leftover_bytes, 0);
  EXPECT_EQ(run.leftover_closure_bytes, 0);
}

TEST(SearchTree, SeveralCandidatesRecurseInCollectionOrderAtEqualCounts) {
  reset_search_state();
  WorkingFolder folder;
  // Items: 0 = A (rows 0, 1, 3-5), 1 = B (rows 1-5), 2 = E (rows 0-2). Header: B, A, E. E has
  // three nodes and two candidates of count 2, which keep their order (B, then A) in the
  // conditional table, so A is mined first there.
  write_discrete_table("t", {{"a", "n0", "e"},
                             {"a", "b", "e"},
                             {"m2", "b", "e"},
                             {"a", "b", "k3"},
                             {"a", "b", "k4"},
                             {"a", "b", "k5"}});
  const MiningRun run = mine(kTwoRowsOneColumn, true);
  EXPECT_EQ(run.file,
            "1 2 \n3 0 1 2 \n\n"
            "2 2 0 \n2 0 1 \n\n"
            "2 2 1 \n2 1 2 \n\n"
            "1 0 \n5 0 1 3 4 5 \n\n"
            "2 0 1 \n4 1 3 4 5 \n\n"
            "1 1 \n5 1 2 3 4 5 \n\n");
  EXPECT_EQ(search_state.search_calls, 2);
  EXPECT_EQ(search_state.total_nodes, 8);
  EXPECT_EQ(search_state.peak_live_nodes, 8);
  EXPECT_EQ(run.leftover_bytes, 0);
  EXPECT_EQ(run.leftover_closure_bytes, 0);
}

TEST(SearchTree, AnInactivePositionStillHandsItsRowsUp) {
  reset_search_state();
  WorkingFolder folder;
  // Items: 0 = q and 1 = p (both rows 0, 1), 2 = r (rows 0-3 of 5). Header: r, p, q. Mining q
  // absorbs p and r and makes p inactive; p is skipped, but r's node must still receive rows 0 and
  // 1 for r's own report.
  write_discrete_table(
      "t",
      {{"q", "p", "r"}, {"q", "p", "r"}, {"x2", "y2", "r"}, {"x3", "y3", "r"}, {"x4", "y4", "s4"}});
  const MiningRun run = mine(kTwoRowsOneColumn, true);
  EXPECT_EQ(run.file, "3 0 1 2 \n2 0 1 \n\n1 2 \n4 0 1 2 3 \n\n");
  EXPECT_EQ(run.printed.find("Error"), std::string::npos) << run.printed;
  EXPECT_EQ(run.leftover_bytes, 0);
}

TEST(SearchTree, AnAbandonedPositionReportsNothingAndCoversNothing) {
  reset_search_state();
  WorkingFolder folder;
  // Column 0 is continuous with overlapping windows: item 0 = A (rows 0-2) and item 1 = B (rows
  // 1-3, but row 3 touches one column only and is dropped, so B holds rows 1, 2). Item 2 = K
  // (rows 0-2) and item 3 = E (rows 1, 2). Header: K, A, E, B. A lies in all of B's rows with a
  // larger support, so B is abandoned; when E is mined, B is in all of its rows but, abandoned,
  // does not cover E's bicluster (nor can it join: A already holds column 0).
  write_file("t.names", "4 3\nc0: continuous\nc1: values\nc2: values\n");
  write_file("t.data", "0,k,x0\n0.5,k,e\n1,k,e\n1.5,z,x3\n");
  const MiningRun run = mine({2, 2, 1.0f, 0, 1.0}, true);
  EXPECT_EQ(run.file, "3 2 0 1 \n2 1 2 \n\n2 0 1 \n3 0 1 2 \n\n");
  EXPECT_EQ(run.printed.find("Error"), std::string::npos) << run.printed;
  EXPECT_EQ(run.leftover_bytes, 0);
  EXPECT_EQ(run.leftover_closure_bytes, 0);
}

TEST(SearchTree, AStartAboveTheOwnPositionsMinesNothingButFreesChildLists) {
  reset_search_state();
  SearchState& s = search_state;
  s.frequent_item_count = 2;
  s.min_row_size = 1;
  s.min_column_size = 5;
  init_pools(search_state);
  const double pool_bytes = search_state.ledger.current_bytes();
  std::vector<HeaderEntry> header = {{0, 1, kNoNode, kNoRow, kNoRow, 0, 1, 1},
                                     {1, 1, kNoNode, kNoRow, kNoRow, 0, 1, 1}};
  std::vector<RowLink> links = {{0, kNoRow}};
  s.row_links = links.data();
  s.item2clmn = {0, 1};
  std::vector<uint8_t> used(2, 0);
  s.column_used = used.data();
  int32_t stack[4] = {};
  int32_t items[4] = {};
  s.column_stack = stack;
  s.item_stack = items;
  NodeRef tree = kNoNode;
  const int32_t path[] = {0, 1};
  insert_path(search_state, tree, header.data(), path, 2, 1, 1, 0, 0);
  // A list left on the child of position 0, whose position is never mined.
  const NodeRef child = header[1].node_link;
  int32_t* list = allocate_closure(search_state, 1);
  list[1] = 1;
  node_at(search_state, child).closure = list;
  ASSERT_EQ(s.closure_bytes, 8);
  testing::internal::CaptureStdout();
  search_tree(search_state, header.data(), 2, 0, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(s.search_calls, 1);
  EXPECT_EQ(s.bicluster_count, 0);
  EXPECT_EQ(s.max_depth, 0);
  EXPECT_EQ(s.depth, 0);
  EXPECT_EQ(node_at(search_state, child).closure, nullptr);
  EXPECT_EQ(s.closure_bytes, 0);
  EXPECT_EQ(search_state.ledger.current_bytes(), pool_bytes);
  EXPECT_EQ(release_pools_printed(), "");
  EXPECT_EQ(search_state.ledger.current_bytes(), 0);
  s.column_used = nullptr;
  reset_search_state();
}

// A hundred thousand items in the same two rows: the longest itemset has that many columns, and
// the closure computation of the item above them walks the whole chain of their positions, whose
// own lists were never made (they became inactive), one level per position. That is far deeper
// than an ordinary 8 MB stack allows; the program runs it as the command line starts it, on the
// stack it sets aside for the search.
TEST(SearchTree, AWideTableSumsAChainOfAHundredThousandPositions) {
  reset_search_state();
  WorkingFolder folder;
  ASSERT_FALSE(folder.path().empty());
  constexpr int32_t kWide = 100000;
  // Column 0: z in rows 0-3; column 1: a in rows 0, 1, 4, 5; column 2: b in rows 2, 3, 6, 7;
  // columns 3 onwards: p in rows 0 and 1. Every other cell is a value of its own.
  std::vector<std::vector<std::string>> rows(8);
  for (int32_t r = 0; r < 8; ++r) {
    const std::string own = std::to_string(r);
    std::vector<std::string>& row = rows[static_cast<size_t>(r)];
    row.push_back(r < 4 ? "z" : "u" + own);
    row.push_back(r == 0 || r == 1 || r == 4 || r == 5 ? "a" : "v" + own);
    row.push_back(r == 2 || r == 3 || r == 6 || r == 7 ? "b" : "w" + own);
    for (int32_t c = 0; c < kWide; ++c) row.push_back(r < 2 ? "p" : "q" + own);
  }
  write_discrete_table("t", rows);

  std::vector<std::string> words = {"miner", "t", "2", "1", "0", "0", "0", "out.txt"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  reset_search_state();
  testing::internal::CaptureStdout();
  const int code = run_miner(static_cast<int>(words.size()), argv.data());
  const std::string printed = testing::internal::GetCapturedStdout();

  // The p items take the last positions, item 3 the very last; mining it absorbs every other p
  // item and then z and a, its ancestors from the bottom of the chain up.
  std::string deep = std::to_string(kWide + 2) + " ";
  for (int32_t c = 3; c < kWide + 3; ++c) deep += std::to_string(c) + " ";
  deep += "0 1 \n2 0 1 \n\n";
  EXPECT_EQ(read_file("out.txt"), deep +
                                      "1 0 \n4 0 1 2 3 \n\n"
                                      "2 0 2 \n2 2 3 \n\n"
                                      "1 1 \n4 0 1 4 5 \n\n"
                                      "1 2 \n4 2 3 6 7 \n\n");
  EXPECT_EQ(printed,
            "#rows: 8\t#clmns: " + std::to_string(kWide + 3) + "\n#0.000000-nClusters: 5\n");
  EXPECT_EQ(code, 5);
  SilentMessages quiet;
  MinerRun again({2, 1, 0, 0, 0}, quiet);
  BiclusterCounter counter;
  ASSERT_TRUE(again.mine("t", counter).ok());
  const SearchState& s = again.state();
  EXPECT_EQ(s.max_depth, kWide + 2);
  EXPECT_EQ(s.search_calls, 2);
  EXPECT_EQ(s.ledger.current_bytes(), 0);
  EXPECT_EQ(s.closure_bytes, 0);
  // The list of z's node below a names every p item; one more, of one entry, joins it in the
  // conditional tree of z.
  EXPECT_EQ(s.peak_closure_bytes, 4 * (kWide + 1) + 8);
  reset_search_state();
}

// With windows that cannot overlap, every row has at most one item per column, so the column
// rule never bites and the miner's covering and absorption rules amount to closedness: its
// biclusters are exactly the closed itemsets.
TEST(SearchProperties, WithSeparateWindowsTheBiclustersAreExactlyTheClosedItemsets) {
  reset_search_state();
  Tally tally;
  mine_random_tables(1234567u, 400, false, tally);
  // The generator must exercise the search, not only empty results.
  EXPECT_EQ(tally.tables, 400);
  EXPECT_GT(tally.with_biclusters, tally.tables / 2);
  EXPECT_GT(tally.records, tally.tables * 3);
  EXPECT_GT(tally.recursive, tally.tables / 10);
  EXPECT_GT(tally.with_tail_nodes, tally.tables / 20);
}

// With overlapping windows a row can lie in two items of one column; the column rule then keeps
// the earlier item and a window of the same column can cover an itemset, so the result is no
// longer a plain set of closed itemsets, but every record must still be a real bicluster.
TEST(SearchProperties, WithOverlappingWindowsEveryRecordIsARealBicluster) {
  reset_search_state();
  Tally tally;
  mine_random_tables(7654321u, 400, true, tally);
  EXPECT_EQ(tally.tables, 400);
  EXPECT_GT(tally.with_biclusters, tally.tables / 2);
  EXPECT_GT(tally.recursive, tally.tables / 10);
  EXPECT_GT(tally.with_tail_nodes, tally.tables / 20);
}

// Conditional trees that grow many paths find their second and third nodes through an index of
// those levels. Indexing every tree or none must mine the same: the same file, count and report.
// The small tables index trees of a few paths each; the large ones trees of hundreds.
TEST(SearchProperties, IndexingTheTreesFirstLevelsChangesNoBicluster) {
  std::mt19937 random(24681357u);
  WorkingFolder folder;
  ASSERT_FALSE(folder.path().empty());
  auto without_time = [](const std::string& printed) {
    return std::regex_replace(printed, std::regex("#[0-9.]+-"), "#-");
  };
  int32_t recursive = 0;
  for (int32_t trial = 0; trial < 240; ++trial) {
    const bool large = trial % 12 == 0;
    const bool overlapping = trial % 2 == 1;
    const Table table =
        large ? random_table(random, 2, 1500, 8) : random_table(random, overlapping ? 4 : 2);
    Thresholds t = random_thresholds(random, overlapping);
    if (large)
      t.min_row_size = 4 + static_cast<int32_t>(random() % 20);
    write_file("t.names", table.names);
    write_file("t.data", table.data);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", thresholds " + describe(t));
    const MiningRun every = mine_table("t", t, "out.txt", true, 0);
    const int32_t calls = search_state.search_calls;
    const MiningRun none = mine_table("t", t, "out.txt", true, SIZE_MAX);
    if (calls > 1)
      ++recursive;
    EXPECT_EQ(every.file, none.file);
    EXPECT_EQ(every.count, none.count);
    EXPECT_EQ(without_time(every.printed), without_time(none.printed));
    EXPECT_EQ(every.leftover_bytes, 0);
  }
  EXPECT_GT(recursive, 40);
}

}  // namespace
