#include "miner/search/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>

#include "miner/fptree/pools.h"
#include "miner/messages.h"
#include "miner/state.h"

namespace {

// A name for a temporary file in path's folder, short enough for any name length limit.
std::string temporary_name(const std::string& path, unsigned serial) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return folder + ".mn" + std::to_string(::getpid()) + "-" + std::to_string(serial);
}

}  // namespace

void BiclusterFile::open(MessageSink& messages) {
  struct stat existing;
  const bool exists = ::lstat(path_.c_str(), &existing) == 0;
  // A path that cannot name a new file (empty, too long, in a folder that cannot be read) is
  // opened as it stands, which says why it cannot be.
  const bool unusable = !exists && (errno != ENOENT || path_.empty() || path_.back() == '/');
  if ((exists && !S_ISREG(existing.st_mode)) || unusable) {
    opened_ = open_text_writer(writer_, path_.c_str(), "w", messages);
    return;
  }
  // The temporary file takes the mode a new file would get, or that of the file it replaces.
  static std::atomic<unsigned> serial{0};
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary_ = temporary_name(path_, serial++);
    fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                exists ? (existing.st_mode & 07777) : 0666);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0) {
    temporary_.clear();
    message(messages, "Error: cannot open file %s for write\n", path_.c_str());
    return;
  }
  if (exists) {
    // Only a privileged run can give a file away; any other keeps its own owner, as a file
    // written anew would have.
    if (::fchown(fd, existing.st_uid, existing.st_gid) == 0)
      ::fchmod(fd, existing.st_mode & 07777);
  }
  writer_messages_ = &messages;
  opened_ = open_text_writer_on(writer_, fd, path_.c_str(), messages);
  if (!opened_) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

bool BiclusterFile::close(bool complete) {
  const bool written = close_text_writer(writer_) && opened_;
  if (temporary_.empty())
    return written;
  if (written && complete) {
    if (::rename(temporary_.c_str(), path_.c_str()) == 0) {
      temporary_.clear();
      return true;
    }
    message(*writer_messages_, "Error: cannot write file %s\n", path_.c_str());
  }
  ::unlink(temporary_.c_str());
  temporary_.clear();
  // The earlier file at the path would have been replaced by this run's; it must not stand in
  // for the result that was lost.
  ::unlink(path_.c_str());
  return false;
}

BiclusterFile::~BiclusterFile() {
  if (!temporary_.empty())
    ::unlink(temporary_.c_str());
}

void BiclusterFile::add(const int32_t* columns, const int32_t*, int32_t column_count,
                        const int32_t* rows, int32_t row_count) {
  write_count(writer_, static_cast<uint32_t>(column_count));
  write_counts(writer_, columns, static_cast<size_t>(column_count));
  write_char(writer_, '\n');
  write_count(writer_, static_cast<uint32_t>(row_count));
  if (rows != nullptr) {
    write_counts(writer_, rows, static_cast<size_t>(row_count));
  } else {
    for (int32_t k = 0; k < row_count; ++k) write_count(writer_, static_cast<uint32_t>(k));
  }
  write_text(writer_, "\n\n");
}

void BiclusterFile::add_text(std::string_view records) { write_text(writer_, records); }

size_t BiclusterFile::add_text_from_file(int fd, int64_t offset, size_t n) {
  return copy_into_text_writer(writer_, fd, offset, n);
}

size_t bicluster_text_bound(int32_t column_count, int32_t row_count) {
  // Each number takes at most kCountRoom bytes with its blank; the line ends take three.
  return (static_cast<size_t>(column_count) + static_cast<size_t>(row_count) + 2) * kCountRoom + 3;
}

char* put_bicluster_text(char* p, const int32_t* columns, int32_t column_count, const int32_t* rows,
                         int32_t row_count) {
  p = put_count(p, static_cast<uint32_t>(column_count));
  for (int32_t k = 0; k < column_count; ++k) p = put_count(p, static_cast<uint32_t>(columns[k]));
  *p++ = '\n';
  p = put_count(p, static_cast<uint32_t>(row_count));
  for (int32_t k = 0; k < row_count; ++k) p = put_count(p, static_cast<uint32_t>(rows[k]));
  *p++ = '\n';
  *p++ = '\n';
  return p;
}

void BiclusterCollector::open(MessageSink&) {
  column_offsets.assign(1, 0);
  columns.clear();
  items.clear();
  row_offsets.assign(1, 0);
  rows.clear();
}

void BiclusterCollector::add(const int32_t* chosen, const int32_t* chosen_items,
                             int32_t column_count, const int32_t* held, int32_t row_count) {
  columns.insert(columns.end(), chosen, chosen + column_count);
  if (with_items_)
    items.insert(items.end(), chosen_items, chosen_items + column_count);
  column_offsets.push_back(static_cast<int64_t>(columns.size()));
  if (held != nullptr) {
    rows.insert(rows.end(), held, held + row_count);
  } else {
    for (int32_t k = 0; k < row_count; ++k) rows.push_back(k);
  }
  row_offsets.push_back(static_cast<int64_t>(rows.size()));
}

void sort_rows(int32_t* rows, int32_t n, int32_t row_limit, std::vector<uint64_t>& bits) {
  const size_t words = (static_cast<size_t>(row_limit) + 63) / 64;
  if (n < 2)
    return;
  if (words > 4 * static_cast<size_t>(n)) {
    std::sort(rows, rows + n);
    return;
  }
  if (bits.size() < words)
    bits.assign(words, 0);
  int32_t distinct = 0;
  for (int32_t k = 0; k < n; ++k) {
    const auto r = static_cast<uint32_t>(rows[k]);
    if (r >= static_cast<uint32_t>(row_limit)) {
      distinct = -1;  // a row out of range cannot go through the bitmap
      break;
    }
    const uint64_t bit = uint64_t{1} << (r & 63);
    if ((bits[r >> 6] & bit) == 0)
      ++distinct;
    bits[r >> 6] |= bit;
  }
  if (distinct != n) {
    // Repeated or out-of-range rows keep every entry: clear the bits and compare instead.
    for (int32_t k = 0; k < n; ++k) {
      const auto r = static_cast<uint32_t>(rows[k]);
      if (r < static_cast<uint32_t>(row_limit))
        bits[r >> 6] = 0;
    }
    std::sort(rows, rows + n);
    return;
  }
  int32_t at = 0;
  for (size_t w = 0; w < words && at < n; ++w) {
    uint64_t word = bits[w];
    bits[w] = 0;
    while (word != 0) {
      rows[at++] = static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word)));
      word &= word - 1;
    }
  }
}

int compare_ints(int32_t a, int32_t b) { return (a > b) - (a < b); }

void report_bicluster(SearchState& s, int32_t row_count, int32_t* rows) {
  if (s.depth > s.max_depth)
    s.max_depth = s.depth;
  if (s.depth < s.min_column_size || row_count < s.min_row_size)
    return;
  ++s.bicluster_count;
  if (s.output_enabled != 0) {
    if (rows != nullptr)
      sort_rows(rows, row_count, s.stored_rows, s.row_bits);
    s.sink->add(s.column_stack, s.item_stack, s.depth, rows, row_count);
  }
}

namespace {

// Gathers rows into out without passing its capacity; a list that would overflow it is an
// inconsistency, reported by the caller through the returned flag.
struct Gatherer {
  const SearchState& s;
  int32_t* out;
  int32_t capacity;
  int32_t gathered = 0;
  bool overflow = false;

  void add_list(RowRef head, RowRef tail) {
    if (head == kNoRow)
      return;
    const RowLink* links = s.row_links;
    for (RowRef r = head;; r = links[r].next) {
      if (gathered == capacity) {
        overflow = true;
        return;
      }
      out[gathered++] = links[r].row;
      if (r == tail)
        return;
    }
  }

  // The row lists of the nodes from first along the node links, kLanes lists at a time: a list
  // is a chain of links, a trip to memory a row in a large tree, so walking several side by side
  // overlaps their waits. The rows come out interleaved, which is all the same to the writer, as
  // it sorts them. Returns false, with gathered as it was, when they would not fit; the caller
  // then gathers them one list after another, which stops where it always has.
  bool add_lists_side_by_side(NodeRef first) {
    constexpr int kLanes = 4;
    const RowLink* links = s.row_links;
    const int32_t before = gathered;
    RowRef at[kLanes];
    RowRef last[kLanes];
    NodeRef next = first;
    // Gives lane k the next list that holds rows; false when none is left.
    auto take_list = [&](int k) {
      for (; next != kNoNode; next = node_at(s, next).node_link) {
        const NodeRows& rows = rows_at(s, next);
        if (rows.rows_head != kNoRow) {
          at[k] = rows.rows_head;
          last[k] = rows.rows_tail;
          next = node_at(s, next).node_link;
          return true;
        }
      }
      return false;
    };
    int lanes = 0;
    while (lanes < kLanes && take_list(lanes)) ++lanes;
    while (lanes > 0) {
      for (int k = 0; k < lanes; ++k) {
        if (gathered == capacity) {
          gathered = before;
          return false;
        }
        const RowRef r = at[k];
        out[gathered++] = links[r].row;
        if (r != last[k]) {
          at[k] = links[r].next;
        } else if (!take_list(k)) {
          // The last lane takes this one's place.
          --lanes;
          at[k] = at[lanes];
          last[k] = last[lanes];
          --k;
        }
      }
    }
    return true;
  }

  // The row lists of the nodes from first along the node links, for a bicluster of n rows. They
  // are walked side by side only for many rows of a table whose row links lie beyond the
  // second-level cache; otherwise their links are soon in and one list after another takes fewer
  // instructions.
  void add_node_lists(NodeRef first, int32_t n) {
    constexpr int32_t kRowsForLanes = 64;
    constexpr int32_t kStoredRowsForLanes = int32_t{1} << 15;
    if (overflow)
      return;
    if (n >= kRowsForLanes && s.stored_rows >= kStoredRowsForLanes && add_lists_side_by_side(first))
      return;
    for (NodeRef x = first; x != kNoNode && !overflow; x = node_at(s, x).node_link) {
      add_list(rows_at(s, x).rows_head, rows_at(s, x).rows_tail);
    }
  }
};

bool below_threshold(const SearchState& s, int32_t n) {
  return s.depth < s.min_column_size || n < s.min_row_size;
}

int32_t finish(SearchState& s, const Gatherer& g, int32_t n) {
  if (g.gathered != n || g.overflow)
    message(*s.messages, "Error: inconsistent support\n");
  return g.gathered;
}

}  // namespace

int32_t collect_node_rows(SearchState& s, int32_t n, NodeRef first, int32_t* out) {
  if (below_threshold(s, n))
    return 0;
  if (s.output_enabled == 0)
    return n;
  Gatherer g{s, out, s.row_buffer_capacity};
  g.add_node_lists(first, n);
  return finish(s, g, n);
}

int32_t collect_rows_under(SearchState& s, int32_t position, int32_t n, NodeRef first,
                           int32_t* out) {
  if (below_threshold(s, n))
    return 0;
  if (s.output_enabled == 0)
    return n;
  Gatherer g{s, out, s.row_buffer_capacity};
  for (NodeRef x = first; x != kNoNode && !g.overflow; x = node_at(s, x).node_link) {
    NodeRef a = node_up(s, x).parent;
    while (a != kNoNode && node_up(s, a).position > position) a = node_up(s, a).parent;
    if (a != kNoNode && node_up(s, a).position == position) {
      g.add_list(rows_at(s, x).rows_head, rows_at(s, x).rows_tail);
    }
  }
  return finish(s, g, n);
}

int32_t collect_entry_rows(SearchState& s, int32_t n, const HeaderEntry& entry, int32_t* out) {
  if (below_threshold(s, n))
    return 0;
  if (s.output_enabled == 0)
    return n;
  Gatherer g{s, out, s.row_buffer_capacity};
  g.add_list(entry.rows_head, entry.rows_tail);
  g.add_node_lists(entry.node_link, n);
  return finish(s, g, n);
}

BiclusterCollector keep_maximal(const BiclusterCollector& all) {
  const bool with_items = all.items.size() == all.columns.size() && !all.columns.empty();
  const size_t n = all.size();
  // Each bicluster's columns ascending, with its items beside them.
  std::vector<int32_t> columns(all.columns.size());
  std::vector<int32_t> items(with_items ? all.items.size() : 0);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (size_t b = 0; b < n; ++b) {
    const auto from = static_cast<size_t>(all.column_offsets[b]);
    const auto to = static_cast<size_t>(all.column_offsets[b + 1]);
    pairs.clear();
    for (size_t k = from; k < to; ++k)
      pairs.emplace_back(all.columns[k], with_items ? all.items[k] : 0);
    std::sort(pairs.begin(), pairs.end());
    for (size_t k = from; k < to; ++k) {
      columns[k] = pairs[k - from].first;
      if (with_items)
        items[k] = pairs[k - from].second;
    }
  }
  auto column_span = [&](size_t b) {
    return std::span<const int32_t>(
        columns.data() + all.column_offsets[b],
        static_cast<size_t>(all.column_offsets[b + 1] - all.column_offsets[b]));
  };
  auto row_span = [&](size_t b) {
    return std::span<const int32_t>(
        all.rows.data() + all.row_offsets[b],
        static_cast<size_t>(all.row_offsets[b + 1] - all.row_offsets[b]));
  };
  auto same_columns = [&](size_t a, size_t b) {
    const auto x = column_span(a);
    const auto y = column_span(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  std::vector<size_t> order(n);
  for (size_t b = 0; b < n; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto x = column_span(a);
    const auto y = column_span(b);
    if (x.size() != y.size())
      return x.size() < y.size();
    if (!std::equal(x.begin(), x.end(), y.begin()))
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    return row_span(a).size() < row_span(b).size();
  });
  auto contained = [](std::span<const int32_t> a, std::span<const int32_t> b) {
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
  };
  // Kept biclusters of the current column set by row; a group is walked from its end, the
  // largest first, and every one that could hold a bicluster sorts after it.
  std::vector<std::vector<size_t>> kept_by_row;
  std::vector<int32_t> touched_rows;
  std::vector<uint8_t> keep(n, 0);
  for (size_t group_end = n; group_end > 0;) {
    size_t group_start = group_end - 1;
    while (group_start > 0 && same_columns(order[group_start - 1], order[group_end - 1]))
      --group_start;
    for (size_t at = group_end; at-- > group_start;) {
      const size_t b = order[at];
      const auto rows = row_span(b);
      bool inside = false;
      if (!rows.empty() && static_cast<size_t>(rows[0]) < kept_by_row.size()) {
        for (size_t holder : kept_by_row[static_cast<size_t>(rows[0])]) {
          if (contained(rows, row_span(holder))) {
            inside = true;
            break;
          }
        }
      } else if (rows.empty()) {
        // No row: contained in any later bicluster of the set.
        inside = at + 1 < group_end;
      }
      if (inside)
        continue;
      keep[b] = 1;
      for (int32_t r : rows) {
        const auto row = static_cast<size_t>(r);
        if (row >= kept_by_row.size())
          kept_by_row.resize(row + 1);
        if (kept_by_row[row].empty())
          touched_rows.push_back(r);
        kept_by_row[row].push_back(b);
      }
    }
    for (int32_t r : touched_rows) kept_by_row[static_cast<size_t>(r)].clear();
    touched_rows.clear();
    group_end = group_start;
  }
  BiclusterCollector maximal(with_items);
  for (size_t b : order) {
    if (keep[b] == 0)
      continue;
    const auto chosen = column_span(b);
    const auto held = row_span(b);
    maximal.columns.insert(maximal.columns.end(), chosen.begin(), chosen.end());
    if (with_items)
      maximal.items.insert(maximal.items.end(), items.begin() + all.column_offsets[b],
                           items.begin() + all.column_offsets[b + 1]);
    maximal.column_offsets.push_back(static_cast<int64_t>(maximal.columns.size()));
    maximal.rows.insert(maximal.rows.end(), held.begin(), held.end());
    maximal.row_offsets.push_back(static_cast<int64_t>(maximal.rows.size()));
  }
  return maximal;
}
