// Writes a seeded bicluster file in the miner's format for timing the pruner:
//
//   generate_biclusters <file> <records> [option=value ...]
//
//   column_sets=N   number of distinct column sets (default 1000), each of `columns` columns
//   columns=N       columns per record (default 2)
//   table_columns=N columns to choose from (default 128)
//   rows=N          rows of the table the records are drawn from (default 1000)
//   min_rows=N      least rows of a record (default 2)
//   max_rows=N      most rows of a record (default 120)
//   inside=F        fraction of records whose rows lie inside an earlier record of the same
//                   column set (default 0.3); the pruner drops these
//   seed=N          (default 1)
//
// Records of one column set are spread over the whole file, columns are written in a shuffled
// order and rows ascending, as the miner writes them.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct Options {
  long column_sets = 1000;
  long columns = 2;
  long table_columns = 128;
  long rows = 1000;
  long min_rows = 2;
  long max_rows = 120;
  double inside = 0.3;
  unsigned long seed = 1;
};

uint64_t state = 1;

uint64_t next_random() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

long below(long bound) { return static_cast<long>(next_random() % static_cast<uint64_t>(bound)); }

bool read_option(Options& options, const char* text) {
  const char* equals = std::strchr(text, '=');
  if (equals == nullptr)
    return false;
  std::string name(text, equals);
  const char* value = equals + 1;
  if (name == "column_sets") {
    options.column_sets = std::atol(value);
  } else if (name == "columns") {
    options.columns = std::atol(value);
  } else if (name == "table_columns") {
    options.table_columns = std::atol(value);
  } else if (name == "rows") {
    options.rows = std::atol(value);
  } else if (name == "min_rows") {
    options.min_rows = std::atol(value);
  } else if (name == "max_rows") {
    options.max_rows = std::atol(value);
  } else if (name == "inside") {
    options.inside = std::atof(value);
  } else if (name == "seed") {
    options.seed = std::strtoul(value, nullptr, 10);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool good = argc >= 3;
  for (int i = 3; good && i < argc; ++i) good = read_option(options, argv[i]);
  if (!good || options.column_sets < 1 || options.columns < 0 ||
      options.columns > options.table_columns || options.min_rows < 0 ||
      options.max_rows < options.min_rows || options.max_rows > options.rows) {
    std::fprintf(stderr, "usage: generate_biclusters <file> <records> [option=value ...]\n");
    return 2;
  }
  long records = std::atol(argv[2]);
  state = options.seed * 0x9e3779b97f4a7c15ull + 1;

  std::vector<std::vector<int>> column_sets(static_cast<size_t>(options.column_sets));
  for (std::vector<int>& set : column_sets) {
    std::set<int> chosen;
    while (static_cast<long>(chosen.size()) < options.columns)
      chosen.insert(static_cast<int>(below(options.table_columns)));
    set.assign(chosen.begin(), chosen.end());
  }
  // The last record drawn fresh for each column set, for records inside it.
  std::vector<std::vector<int>> last_rows(column_sets.size());

  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> buffer(size_t{1} << 20);
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  std::vector<int> rows;
  std::vector<char> taken(static_cast<size_t>(options.rows));
  for (long r = 0; r < records; ++r) {
    size_t set = static_cast<size_t>(below(options.column_sets));
    std::vector<int> columns = column_sets[set];
    for (size_t i = columns.size(); i > 1; --i)
      std::swap(columns[i - 1], columns[static_cast<size_t>(below(static_cast<long>(i)))]);
    rows.clear();
    bool inside = !last_rows[set].empty() &&
                  static_cast<double>(next_random() % 1000000) < options.inside * 1e6;
    if (inside) {
      for (int row : last_rows[set]) {
        if (below(8) != 0)
          rows.push_back(row);
      }
    } else {
      long count = options.min_rows + below(options.max_rows - options.min_rows + 1);
      std::fill(taken.begin(), taken.end(), 0);
      while (static_cast<long>(rows.size()) < count) {
        int row = static_cast<int>(below(options.rows));
        if (!taken[static_cast<size_t>(row)]) {
          taken[static_cast<size_t>(row)] = 1;
          rows.push_back(row);
        }
      }
      std::sort(rows.begin(), rows.end());
      last_rows[set] = rows;
    }
    std::fprintf(out, "%zu ", columns.size());
    for (int column : columns) std::fprintf(out, "%d ", column);
    std::fprintf(out, "\n%zu ", rows.size());
    for (int row : rows) std::fprintf(out, "%d ", row);
    std::fprintf(out, "\n\n");
  }
  bool failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || failed) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
