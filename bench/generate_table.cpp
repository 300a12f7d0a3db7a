// Writes a synthetic table for the benchmark: "<stem>.names" and "<stem>.data" in the miner's
// formats, with biclusters planted into a uniform background. The output depends on the
// arguments alone (one seeded generator, no platform distribution), so a table can be rebuilt
// byte for byte instead of being stored.
//
//   generate_table <stem> <rows> <columns> [option=value ...]
//
//   kind=continuous|discrete|mixed  column kinds; mixed alternates, column 0 continuous
//   seed=N                          generator seed (default 1)
//   biclusters=K                    planted biclusters (default 0)
//   bicluster_rows=X                rows per bicluster: a count, or a fraction of rows when < 1
//   bicluster_columns=N             columns per bicluster
//   noise=F                         share of a bicluster's cells left at background (default 0)
//   spread=F                        width of a planted continuous value's band (default 0)
//   missing=F                       share of background cells written as "?" (default 0)
//   levels=N                        values of a discrete column (default 10)
//   range=F                         continuous values lie in [0, range) (default 10)
//   decimals=N                      digits after the point of continuous values (default 3)
//   classes=N                       adds a last column "class" with N classes (default 0)
//
// A bicluster's rows and columns are drawn at random; in each of its columns its rows hold one
// planted value (a continuous one within spread of a drawn centre). Where biclusters overlap, the
// later one wins. Missing cells are drawn among the background cells (noise cells included), so
// that levels=1 with a high missing share gives a sparse, basket-like table whose biclusters
// stay whole.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every platform.
struct Random {
  uint64_t state;

  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound); the modulo bias is far below anything a benchmark sees.
  uint64_t below(uint64_t bound) { return next() % bound; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

struct Options {
  std::string stem;
  int64_t rows = 0;
  int64_t columns = 0;
  std::string kind = "continuous";
  uint64_t seed = 1;
  int64_t biclusters = 0;
  double bicluster_rows = 0;
  int64_t bicluster_columns = 0;
  double noise = 0;
  double spread = 0;
  double missing = 0;
  int64_t levels = 10;
  double range = 10;
  int64_t decimals = 3;
  int64_t classes = 0;
};

void usage() {
  std::printf(
      "Usage: generate_table <stem> <rows> <columns> [kind=continuous|discrete|mixed] [seed=N]\n"
      "  [biclusters=K] [bicluster_rows=X] [bicluster_columns=N] [noise=F] [spread=F]\n"
      "  [missing=F] [levels=N] [range=F] [decimals=N] [classes=N]\n");
}

bool read_integer(std::string_view text, int64_t& out) {
  const std::string copy(text);
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || value < 0)
    return false;
  out = value;
  return true;
}

bool read_real(std::string_view text, double& out) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || *end != '\0' || !(value >= 0))
    return false;
  out = value;
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  if (argc < 4)
    return false;
  o.stem = argv[1];
  if (!read_integer(argv[2], o.rows) || !read_integer(argv[3], o.columns))
    return false;
  for (int a = 4; a < argc; ++a) {
    const std::string_view arg(argv[a]);
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos)
      return false;
    const std::string_view key = arg.substr(0, eq);
    const std::string_view value = arg.substr(eq + 1);
    int64_t seed = 0;
    bool ok = true;
    if (key == "kind") {
      o.kind = std::string(value);
      ok = value == "continuous" || value == "discrete" || value == "mixed";
    } else if (key == "seed") {
      ok = read_integer(value, seed);
      o.seed = static_cast<uint64_t>(seed);
    } else if (key == "biclusters") {
      ok = read_integer(value, o.biclusters);
    } else if (key == "bicluster_rows") {
      ok = read_real(value, o.bicluster_rows);
    } else if (key == "bicluster_columns") {
      ok = read_integer(value, o.bicluster_columns);
    } else if (key == "noise") {
      ok = read_real(value, o.noise) && o.noise <= 1;
    } else if (key == "spread") {
      ok = read_real(value, o.spread);
    } else if (key == "missing") {
      ok = read_real(value, o.missing) && o.missing <= 1;
    } else if (key == "levels") {
      ok = read_integer(value, o.levels) && o.levels >= 1;
    } else if (key == "range") {
      ok = read_real(value, o.range) && o.range > 0;
    } else if (key == "decimals") {
      ok = read_integer(value, o.decimals) && o.decimals <= 9;
    } else if (key == "classes") {
      ok = read_integer(value, o.classes);
    } else {
      ok = false;
    }
    if (!ok) {
      std::printf("generate_table: bad option %s\n", argv[a]);
      return false;
    }
  }
  if (o.bicluster_columns > o.columns)
    o.bicluster_columns = o.columns;
  return true;
}

// A buffered writer with hand-made number formatting: the big tables hold 10^7 values.
struct Output {
  std::FILE* file = nullptr;
  std::vector<char> buffer;
  size_t used = 0;
  bool failed = false;

  void flush() {
    if (used > 0 && std::fwrite(buffer.data(), 1, used, file) != used)
      failed = true;
    used = 0;
  }
  void reserve(size_t n) {
    if (used + n > buffer.size())
      flush();
  }
  void put(char ch) {
    reserve(1);
    buffer[used++] = ch;
  }
  void put(std::string_view text) {
    reserve(text.size());
    std::memcpy(buffer.data() + used, text.data(), text.size());
    used += text.size();
  }
  void put_uint(uint64_t value, int64_t min_digits) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < min_digits);
    reserve(static_cast<size_t>(n));
    while (n > 0) buffer[used++] = digits[--n];
  }
};

bool open_output(Output& out, const std::string& path) {
  out.file = std::fopen(path.c_str(), "w");
  if (out.file == nullptr) {
    std::printf("generate_table: cannot open %s for write\n", path.c_str());
    return false;
  }
  out.buffer.resize(size_t{1} << 20);
  return true;
}

bool close_output(Output& out, const std::string& path) {
  out.flush();
  const bool ok = !out.failed && std::fclose(out.file) == 0;
  if (!ok)
    std::printf("generate_table: cannot write %s\n", path.c_str());
  return ok;
}

bool is_continuous(const Options& o, int64_t column) {
  if (o.kind == "continuous")
    return true;
  if (o.kind == "discrete")
    return false;
  return column % 2 == 0;
}

// One planted bicluster: its columns (as a per-column flag) and, per column, the planted value
// in units of the last decimal (continuous) or the planted level (discrete).
struct Bicluster {
  std::vector<uint8_t> has_column;
  std::vector<int64_t> centre;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    usage();
    return 2;
  }
  Random random{o.seed};
  const int64_t R = o.rows;
  const int64_t C = o.columns;
  int64_t scale = 1;
  for (int64_t d = 0; d < o.decimals; ++d) scale *= 10;
  const auto units = static_cast<uint64_t>(o.range * static_cast<double>(scale));
  const auto spread_units = static_cast<int64_t>(o.spread * static_cast<double>(scale));
  if (units == 0) {
    std::printf("generate_table: range and decimals leave no distinct value\n");
    return 2;
  }

  // Rows of each bicluster by a partial Fisher-Yates shuffle, stored as row -> biclusters.
  int64_t per_bicluster = o.bicluster_rows < 1
                              ? static_cast<int64_t>(o.bicluster_rows * static_cast<double>(R))
                              : static_cast<int64_t>(o.bicluster_rows);
  if (per_bicluster > R)
    per_bicluster = R;
  std::vector<Bicluster> planted(static_cast<size_t>(o.biclusters));
  std::vector<int32_t> row_start(static_cast<size_t>(R) + 1, 0);
  std::vector<std::pair<int32_t, int32_t>> memberships;  // (row, bicluster)
  std::vector<int32_t> order(static_cast<size_t>(R));
  std::vector<int32_t> column_order(static_cast<size_t>(C));
  for (int64_t b = 0; b < o.biclusters; ++b) {
    for (int64_t r = 0; r < R; ++r) order[static_cast<size_t>(r)] = static_cast<int32_t>(r);
    for (int64_t k = 0; k < per_bicluster; ++k) {
      const auto pick = k + static_cast<int64_t>(random.below(static_cast<uint64_t>(R - k)));
      std::swap(order[static_cast<size_t>(k)], order[static_cast<size_t>(pick)]);
      memberships.push_back({order[static_cast<size_t>(k)], static_cast<int32_t>(b)});
    }
    Bicluster& bc = planted[static_cast<size_t>(b)];
    bc.has_column.assign(static_cast<size_t>(C), 0);
    bc.centre.assign(static_cast<size_t>(C), 0);
    for (int64_t c = 0; c < C; ++c) column_order[static_cast<size_t>(c)] = static_cast<int32_t>(c);
    for (int64_t k = 0; k < o.bicluster_columns; ++k) {
      const auto pick = k + static_cast<int64_t>(random.below(static_cast<uint64_t>(C - k)));
      std::swap(column_order[static_cast<size_t>(k)], column_order[static_cast<size_t>(pick)]);
      const auto c = static_cast<size_t>(column_order[static_cast<size_t>(k)]);
      bc.has_column[c] = 1;
      bc.centre[c] = is_continuous(o, static_cast<int64_t>(c))
                         ? static_cast<int64_t>(random.below(units))
                         : static_cast<int64_t>(random.below(static_cast<uint64_t>(o.levels)));
    }
  }
  // Counting sort of the memberships by row; within a row they stay in bicluster order.
  for (const auto& m : memberships) ++row_start[static_cast<size_t>(m.first) + 1];
  for (int64_t r = 0; r < R; ++r) {
    row_start[static_cast<size_t>(r) + 1] += row_start[static_cast<size_t>(r)];
  }
  std::vector<int32_t> row_biclusters(memberships.size());
  {
    std::vector<int32_t> fill(row_start.begin(), row_start.end() - 1);
    for (const auto& m : memberships) {
      row_biclusters[static_cast<size_t>(fill[static_cast<size_t>(m.first)]++)] = m.second;
    }
  }

  const bool with_class = o.classes > 0;
  const std::string names_path = o.stem + ".names";
  Output names;
  if (!open_output(names, names_path))
    return 1;
  names.put_uint(static_cast<uint64_t>(R), 1);
  names.put(' ');
  names.put_uint(static_cast<uint64_t>(C + (with_class ? 1 : 0)), 1);
  names.put('\n');
  for (int64_t c = 0; c < C; ++c) {
    names.put("column");
    names.put_uint(static_cast<uint64_t>(c), 1);
    if (is_continuous(o, c)) {
      names.put(": continuous\n");
    } else {
      names.put(": ");
      for (int64_t v = 0; v < o.levels; ++v) {
        if (v > 0)
          names.put(',');
        names.put('v');
        names.put_uint(static_cast<uint64_t>(v), 1);
      }
      names.put('\n');
    }
  }
  if (with_class) {
    names.put("class: ");
    names.put_uint(static_cast<uint64_t>(o.classes), 1);
    names.put('\n');
  }
  if (!close_output(names, names_path))
    return 1;

  const std::string data_path = o.stem + ".data";
  Output data;
  if (!open_output(data, data_path))
    return 1;
  std::vector<int64_t> value(static_cast<size_t>(C));
  std::vector<uint8_t> planted_cell(static_cast<size_t>(C));
  for (int64_t r = 0; r < R; ++r) {
    for (int64_t c = 0; c < C; ++c) {
      value[static_cast<size_t>(c)] =
          is_continuous(o, c) ? static_cast<int64_t>(random.below(units))
                              : static_cast<int64_t>(random.below(static_cast<uint64_t>(o.levels)));
      planted_cell[static_cast<size_t>(c)] = 0;
    }
    for (int32_t m = row_start[static_cast<size_t>(r)]; m < row_start[static_cast<size_t>(r) + 1];
         ++m) {
      const Bicluster& bc = planted[static_cast<size_t>(row_biclusters[static_cast<size_t>(m)])];
      for (int64_t c = 0; c < C; ++c) {
        if (bc.has_column[static_cast<size_t>(c)] == 0)
          continue;
        if (o.noise > 0 && random.unit() < o.noise)
          continue;
        int64_t v = bc.centre[static_cast<size_t>(c)];
        if (is_continuous(o, c) && spread_units > 0) {
          v += static_cast<int64_t>(random.below(static_cast<uint64_t>(spread_units) + 1)) -
               spread_units / 2;
          if (v < 0)
            v = 0;
          if (v >= static_cast<int64_t>(units))
            v = static_cast<int64_t>(units) - 1;
        }
        value[static_cast<size_t>(c)] = v;
        planted_cell[static_cast<size_t>(c)] = 1;
      }
    }
    for (int64_t c = 0; c < C; ++c) {
      if (c > 0)
        data.put(',');
      if (planted_cell[static_cast<size_t>(c)] == 0 && o.missing > 0 && random.unit() < o.missing) {
        data.put('?');
        continue;
      }
      const auto v = static_cast<uint64_t>(value[static_cast<size_t>(c)]);
      if (is_continuous(o, c)) {
        data.put_uint(v / static_cast<uint64_t>(scale), 1);
        if (o.decimals > 0) {
          data.put('.');
          data.put_uint(v % static_cast<uint64_t>(scale), o.decimals);
        }
      } else {
        data.put('v');
        data.put_uint(v, 1);
      }
    }
    if (with_class) {
      data.put(",c");
      data.put_uint(random.below(static_cast<uint64_t>(o.classes)), 1);
    }
    data.put('\n');
  }
  if (!close_output(data, data_path))
    return 1;
  return 0;
}
