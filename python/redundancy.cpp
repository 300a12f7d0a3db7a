#include "python/redundancy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace {

// A kept bicluster of at most this many columns is indexed by each pair and each triple of its
// columns (680 entries at most); a wider one by each of its columns alone.
constexpr int64_t kIndexedColumns = 16;

// One side of the biclusters (their rows, or their columns) as flat lists, with a mark per
// member of the candidate's own.
struct Side {
  const int64_t* offsets;
  const int32_t* members;
  std::vector<uint8_t> in_candidate;  // per member, 1 while it is the candidate's

  int64_t size(int64_t b) const { return offsets[b + 1] - offsets[b]; }
  const int32_t* begin(int64_t b) const { return members + offsets[b]; }
  const int32_t* end(int64_t b) const { return members + offsets[b + 1]; }
  void mark(int64_t b, uint8_t value) {
    for (const int32_t* m = begin(b); m != end(b); ++m)
      in_candidate[static_cast<size_t>(*m)] = value;
  }
};

// Column j of a bicluster sets bit j mod 32 of its column bits.
uint32_t column_bits(const Side& columns, int64_t b) {
  uint32_t bits = 0;
  for (const int32_t* m = columns.begin(b); m != columns.end(b); ++m)
    bits |= uint32_t{1} << (*m % 32);
  return bits;
}

// An entry of a column index: a kept bicluster's position in kept, with its column bits and its
// row count beside it, so that most kept biclusters a walk meets are ruled out without reading
// anything else.
struct Entry {
  int32_t position;
  uint32_t column_bits;
  int32_t n_rows;  // a count of a table's rows, which n_rows holds as an int32
};

// Two or three columns, ascending; a pair leaves the last one -1.
using ColumnSet = std::array<int32_t, 3>;

// The lists of the kept biclusters by pair or triple of columns, found by open addressing in a
// table of at most half full slots.
class SetLists {
 public:
  // The list of set, or null when no kept bicluster holds it.
  const std::vector<Entry>* find(const ColumnSet& set) const {
    if (slots_.empty())
      return nullptr;
    for (size_t at = hash(set) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].list == kEmpty)
        return nullptr;
      if (slots_[at].set == set)
        return &lists_[slots_[at].list];
    }
  }

  std::vector<Entry>& list(const ColumnSet& set) {
    if (2 * (lists_.size() + 1) > slots_.size())
      grow();
    size_t at = hash(set) & (slots_.size() - 1);
    while (slots_[at].list != kEmpty && slots_[at].set != set) at = (at + 1) & (slots_.size() - 1);
    if (slots_[at].list == kEmpty) {
      slots_[at] = {set, lists_.size()};
      lists_.emplace_back();
    }
    return lists_[slots_[at].list];
  }

 private:
  static constexpr size_t kEmpty = ~size_t{0};
  struct Slot {
    ColumnSet set;
    size_t list;  // index in lists_, kEmpty for a free slot
  };

  static size_t hash(const ColumnSet& set) {
    uint64_t h = 0x9e3779b97f4a7c15u;
    for (const int32_t column : set) {
      h ^= static_cast<uint32_t>(column);
      h *= 0xbf58476d1ce4e5b9u;
      h ^= h >> 31;
    }
    return static_cast<size_t>(h);
  }

  void grow() {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()), Slot{{}, kEmpty});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.list == kEmpty)
        continue;
      size_t at = hash(slot.set) & (slots_.size() - 1);
      while (slots_[at].list != kEmpty) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::vector<Entry>> lists_;
};

// Calls visit(set) for each pair (size 2) or each triple (size 3) of the columns [begin, end).
template <typename Visit>
void for_each_column_set(const int32_t* begin, const int32_t* end, int size, Visit visit) {
  for (const int32_t* x = begin; x != end; ++x) {
    for (const int32_t* y = x + 1; y != end; ++y) {
      if (size == 2) {
        visit(*x < *y ? ColumnSet{*x, *y, -1} : ColumnSet{*y, *x, -1});
        continue;
      }
      for (const int32_t* z = y + 1; z != end; ++z) {
        ColumnSet set{*x, *y, *z};
        std::sort(set.begin(), set.end());
        visit(set);
      }
    }
  }
}

// The kept biclusters indexed by member. Besides each row and each column, the narrow ones are
// indexed by each pair and each triple of their columns and the wide ones by each column once
// more: when the fraction is high a kept bicluster over the limit must hold most of the
// candidate's columns, and three of them together meet far fewer kept biclusters than one does.
struct Index {
  // The rows' lists are built the first time a candidate would walk them (from every kept
  // bicluster so far) and kept up from then on: they hold every row of every kept bicluster,
  // the most room of all, and where biclusters hold far more rows than columns they are
  // seldom the shortest.
  bool rows_indexed = false;
  std::vector<int64_t> kept_per_row;         // per row, kept biclusters holding it
  std::vector<std::vector<int32_t>> of_row;  // per row, positions in kept, once rows_indexed
  std::vector<std::vector<Entry>> of_column;
  SetLists of_set;
  std::vector<std::vector<Entry>> of_wide_column;  // per column, the wide kept ones
};

// The kept biclusters as a candidate's tests read them: one slot of words per kept bicluster,
// at a fixed stride in chunks of kChunkSlots (taken as the kept ones grow, never copied) so that
// its position finds it, holding its number, the mark of the last candidate that tested it, its
// columns hashed into 128 bits (column j sets bit j mod 128: the very set in a table of up to
// 128 columns) and its rows as a bitmap over the words they span when that fits the slot, so
// that a test mostly reads one slot and nothing else.
struct KeptSlots {
  static constexpr size_t kBicluster = 0;
  static constexpr size_t kMetAt = 1;       // position in order, -1 before any
  static constexpr size_t kColumnBits = 2;  // two words
  static constexpr size_t kFirstWord = 4;   // the bitmap's first word holds rows 64 * this on
  static constexpr size_t kWordCount = 5;   // words of the bitmap; -1: rows only in the list
  static constexpr size_t kRowWords = 6;
  static constexpr size_t kChunkSlots = 4096;
  size_t row_words;  // bitmap words a slot holds: enough for the whole table, at most 16
  size_t stride;     // words per slot
  size_t count = 0;  // slots in use
  std::vector<std::vector<uint64_t>> chunks;

  uint64_t* at(int32_t position) {
    const size_t slot = static_cast<size_t>(position);
    return chunks[slot / kChunkSlots].data() + slot % kChunkSlots * stride;
  }
  // A new slot, all zero.
  uint64_t* add() {
    if (count % kChunkSlots == 0)
      chunks.emplace_back(kChunkSlots * stride, 0);
    return at(static_cast<int32_t>(count++));
  }
};

void hash_columns(const Side& columns, int64_t b, uint64_t* bits) {
  bits[0] = bits[1] = 0;
  for (const int32_t* m = columns.begin(b); m != columns.end(b); ++m)
    bits[(*m / 64) % 2] |= uint64_t{1} << (*m % 64);
}

// Appends kept bicluster b's slot.
void add_slot(const Side& rows, const Side& columns, int64_t b, KeptSlots& slots) {
  uint64_t* slot = slots.add();
  slot[KeptSlots::kBicluster] = static_cast<uint64_t>(b);
  slot[KeptSlots::kMetAt] = static_cast<uint64_t>(int64_t{-1});
  hash_columns(columns, b, slot + KeptSlots::kColumnBits);
  slot[KeptSlots::kWordCount] = static_cast<uint64_t>(int64_t{-1});
  if (rows.size(b) == 0)
    return;
  const auto [low, high] = std::minmax_element(rows.begin(b), rows.end(b));
  const int64_t first_word = *low / 64;
  const int64_t word_count = *high / 64 - first_word + 1;
  if (static_cast<size_t>(word_count) > slots.row_words)
    return;
  slot[KeptSlots::kFirstWord] = static_cast<uint64_t>(first_word);
  slot[KeptSlots::kWordCount] = static_cast<uint64_t>(word_count);
  uint64_t* bitmap = slot + KeptSlots::kRowWords - first_word;
  for (const int32_t* m = rows.begin(b); m != rows.end(b); ++m)
    bitmap[*m / 64] |= uint64_t{1} << (*m % 64);
}

// One index list a candidate may walk, with its length.
template <typename T>
struct Walk {
  size_t length;
  const std::vector<T>* list;
  bool operator<(const Walk& other) const { return length < other.length; }
};

// Keeps the `count` shortest of walks (all of them when there are fewer); returns the entries
// they hold together.
template <typename T>
size_t keep_shortest(std::vector<Walk<T>>& walks, int64_t count) {
  const auto cut = walks.begin() + std::min(count, static_cast<int64_t>(walks.size()));
  if (cut != walks.end())
    std::nth_element(walks.begin(), cut, walks.end());
  walks.erase(cut, walks.end());
  size_t entries = 0;
  for (const Walk<T>& walk : walks) entries += walk.length;
  return entries;
}

// The `count` shortest of the lists of_member[m] over b's members m on one side.
template <typename T>
size_t member_walks(const std::vector<std::vector<T>>& of_member, const Side& side, int64_t b,
                    int64_t count, std::vector<Walk<T>>& walks) {
  walks.clear();
  for (const int32_t* m = side.begin(b); m != side.end(b); ++m) {
    const std::vector<T>& list = of_member[static_cast<size_t>(*m)];
    walks.push_back({list.size(), &list});
  }
  return keep_shortest(walks, count);
}

// The least count s in [1, size] of shared members on one side with s * other_size > limit
// (the product rounded as a double, as the redundancy test computes it), or size + 1 when none
// reaches it. Rounding is monotone, so the products grow with s and a bisection finds it; a
// bicluster sharing fewer members on this side shares at most s * other_size cells and is not
// over the limit, whatever it shares on the other side.
int64_t least_shared(int64_t size, int64_t other_size, double limit) {
  int64_t low = 1;
  int64_t high = size + 1;
  while (low < high) {
    const int64_t middle = low + (high - low) / 2;
    if (static_cast<double>(middle) * static_cast<double>(other_size) > limit)
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

int64_t choose(int64_t n, int size) {
  return size == 2 ? n * (n - 1) / 2 : n * (n - 1) * (n - 2) / 6;
}

// The members of kept bicluster k on one side that the candidate holds, counted until it is
// clear that fewer than `needed` are shared (then 0 is returned).
int64_t count_shared(const Side& side, int64_t k, int64_t needed) {
  int64_t shared = 0;
  int64_t spare = side.size(k) - needed;  // members of k the candidate may lack
  for (const int32_t* m = side.begin(k); m != side.end(k); ++m) {
    if (side.in_candidate[static_cast<size_t>(*m)]) {
      ++shared;
    } else if (--spare < 0) {
      return 0;
    }
  }
  return shared;
}

// The candidate as its tests against kept biclusters read it.
struct Candidate {
  int64_t at;  // its position in order
  double limit;
  int64_t n_rows;
  int64_t min_columns;
  const int32_t* columns;
  const int32_t* columns_end;
  uint32_t column_bits;
  bool distinct_bits;               // no two of its columns set the same bit
  uint64_t column_words[2];         // its columns hashed as in a kept slot
  std::vector<uint64_t> row_words;  // its rows as a bitmap over the table's rows
};

// At most the columns a kept bicluster with these column bits shares with the candidate: each
// shared column sets a bit of both.
int64_t columns_at_most(const Candidate& candidate, uint32_t bits) {
  if (candidate.distinct_bits)
    return std::popcount(candidate.column_bits & bits);
  int64_t count = 0;
  for (const int32_t* m = candidate.columns; m != candidate.columns_end; ++m)
    count += (bits >> (*m % 32)) & 1;
  return count;
}

}  // namespace

std::vector<int64_t> keep_distinct(const BiclusterLists& lists, const int64_t* order,
                                   int64_t order_size, double max_shared, int64_t max_count) {
  std::vector<int64_t> kept;
  const auto full = [&] {
    return max_count >= 0 && static_cast<int64_t>(kept.size()) >= max_count;
  };
  if (max_shared >= 1.0) {
    for (int64_t at = 0; at < order_size && !full(); ++at) kept.push_back(order[at]);
    return kept;
  }
  Side rows{lists.row_offsets, lists.rows, {}};
  Side columns{lists.column_offsets, lists.columns, {}};
  rows.in_candidate.assign(static_cast<size_t>(lists.n_rows), 0);
  columns.in_candidate.assign(static_cast<size_t>(lists.n_columns), 0);
  Index index;
  index.kept_per_row.assign(static_cast<size_t>(lists.n_rows), 0);
  index.of_row.resize(static_cast<size_t>(lists.n_rows));
  index.of_column.resize(static_cast<size_t>(lists.n_columns));
  index.of_wide_column.resize(static_cast<size_t>(lists.n_columns));
  KeptSlots slots;
  slots.row_words = std::min<size_t>(static_cast<size_t>(lists.n_rows) / 64 + 1, 16);
  slots.stride = KeptSlots::kRowWords + slots.row_words;
  // In a table of up to 128 columns the slot's column bits are the kept bicluster's columns.
  const bool exact_column_bits = lists.n_columns <= 128;
  Candidate candidate;
  candidate.row_words.assign(static_cast<size_t>(lists.n_rows) / 64 + 1, 0);
  std::vector<Walk<Entry>> chosen, walks, wide;
  std::vector<Walk<int32_t>> by_rows;
  std::vector<int64_t> row_lengths;

  // Whether kept bicluster k makes the candidate redundant; each kept one is tested once per
  // candidate, whichever lists it is met in.
  const auto over_limit = [&](int32_t k) {
    uint64_t* slot = slots.at(k);
    if (static_cast<int64_t>(slot[KeptSlots::kMetAt]) == candidate.at)
      return false;
    slot[KeptSlots::kMetAt] = static_cast<uint64_t>(candidate.at);
    const int64_t bicluster = static_cast<int64_t>(slot[KeptSlots::kBicluster]);
    const int64_t shared_columns =
        exact_column_bits
            ? std::popcount(slot[KeptSlots::kColumnBits] & candidate.column_words[0]) +
                  std::popcount(slot[KeptSlots::kColumnBits + 1] & candidate.column_words[1])
            : count_shared(columns, bicluster, candidate.min_columns);
    if (shared_columns < candidate.min_columns)
      return false;
    const int64_t needed = least_shared(candidate.n_rows, shared_columns, candidate.limit);
    int64_t shared_rows = 0;
    const int64_t word_count = static_cast<int64_t>(slot[KeptSlots::kWordCount]);
    if (word_count < 0) {
      shared_rows = count_shared(rows, bicluster, needed);
    } else {
      const uint64_t* words = slot + KeptSlots::kRowWords;
      const uint64_t* own = candidate.row_words.data() + slot[KeptSlots::kFirstWord];
      for (int64_t i = 0; i < word_count; ++i) shared_rows += std::popcount(words[i] & own[i]);
    }
    return static_cast<double>(shared_rows) * static_cast<double>(shared_columns) > candidate.limit;
  };

  for (int64_t at = 0; at < order_size && !full(); ++at) {
    const int64_t b = order[at];
    const int64_t n_rows = rows.size(b);
    const int64_t n_columns = columns.size(b);
    // Compared in doubles: an area of two 32-bit counts is exact there up to 2^53 cells, and
    // every bound below rounds its products the same way, so ties fall as the test decides.
    const double limit = max_shared * static_cast<double>(n_rows) * static_cast<double>(n_columns);
    // Shared cells are shared rows times shared columns, and neither exceeds the candidate's
    // own count, so a kept bicluster over the limit shares at least min_rows of its rows and
    // min_columns of its columns. It then holds one of any n_rows - min_rows + 1 of the
    // candidate's rows, one of any n_columns - min_columns + 1 of its columns and, if narrow,
    // one of any C(n_columns, 2) - C(min_columns, 2) + 1 of its pairs of columns (likewise for
    // triples): the kept biclusters met are those in the shortest index lists of one of these
    // kinds, each tested in full.
    const int64_t min_rows = least_shared(n_rows, n_columns, limit);
    const int64_t min_columns = least_shared(n_columns, n_rows, limit);
    bool redundant = false;
    if (min_rows <= n_rows && min_columns <= n_columns) {
      size_t cost = member_walks(index.of_column, columns, b, n_columns - min_columns + 1, chosen);
      for (int size = 2; size <= 3 && min_columns >= size && n_columns <= kIndexedColumns; ++size) {
        walks.clear();
        for_each_column_set(columns.begin(b), columns.end(b), size, [&](const ColumnSet& set) {
          const std::vector<Entry>* list = index.of_set.find(set);
          walks.push_back({list == nullptr ? 0 : list->size(), list});
        });
        size_t set_cost =
            keep_shortest(walks, choose(n_columns, size) - choose(min_columns, size) + 1);
        set_cost +=
            member_walks(index.of_wide_column, columns, b, n_columns - min_columns + 1, wide);
        if (set_cost < cost) {
          cost = set_cost;
          chosen.swap(walks);
          chosen.insert(chosen.end(), wide.begin(), wide.end());
        }
      }
      // Listing the rows' lists costs a step per row: worth it only when the columns' lists
      // are longer than that.
      bool walk_rows = false;
      if (cost > static_cast<size_t>(n_rows)) {
        row_lengths.clear();
        for (const int32_t* m = rows.begin(b); m != rows.end(b); ++m)
          row_lengths.push_back(index.kept_per_row[static_cast<size_t>(*m)]);
        const auto cut = row_lengths.begin() + (n_rows - min_rows + 1);
        std::nth_element(row_lengths.begin(), cut - 1, row_lengths.end());
        int64_t row_cost = 0;
        for (auto length = row_lengths.begin(); length != cut; ++length) row_cost += *length;
        walk_rows = static_cast<size_t>(row_cost) < cost;
      }
      if (walk_rows) {
        if (!index.rows_indexed) {
          index.rows_indexed = true;
          for (size_t position = 0; position < kept.size(); ++position) {
            for (const int32_t* m = rows.begin(kept[position]); m != rows.end(kept[position]); ++m)
              index.of_row[static_cast<size_t>(*m)].push_back(static_cast<int32_t>(position));
          }
        }
        member_walks(index.of_row, rows, b, n_rows - min_rows + 1, by_rows);
      }
      candidate.at = at;
      candidate.limit = limit;
      candidate.n_rows = n_rows;
      candidate.min_columns = min_columns;
      candidate.columns = columns.begin(b);
      candidate.columns_end = columns.end(b);
      candidate.column_bits = column_bits(columns, b);
      candidate.distinct_bits = std::popcount(candidate.column_bits) == n_columns;
      hash_columns(columns, b, candidate.column_words);
      rows.mark(b, 1);
      columns.mark(b, 1);
      for (const int32_t* m = rows.begin(b); m != rows.end(b); ++m)
        candidate.row_words[static_cast<size_t>(*m / 64)] |= uint64_t{1} << (*m % 64);
      if (walk_rows) {
        for (size_t i = 0; i < by_rows.size() && !redundant; ++i) {
          for (const int32_t k : *by_rows[i].list) {
            if (over_limit(k)) {
              redundant = true;
              break;
            }
          }
        }
      } else {
        for (size_t i = 0; i < chosen.size() && !redundant; ++i) {
          if (chosen[i].list == nullptr)
            continue;
          for (const Entry& entry : *chosen[i].list) {
            // A kept bicluster of fewer rows than min_rows is not over the limit.
            if (entry.n_rows >= min_rows &&
                columns_at_most(candidate, entry.column_bits) >= min_columns &&
                over_limit(entry.position)) {
              redundant = true;
              break;
            }
          }
        }
      }
      rows.mark(b, 0);
      columns.mark(b, 0);
      for (const int32_t* m = rows.begin(b); m != rows.end(b); ++m)
        candidate.row_words[static_cast<size_t>(*m / 64)] = 0;
    }
    if (redundant)
      continue;
    const int32_t position = static_cast<int32_t>(kept.size());
    kept.push_back(b);
    add_slot(rows, columns, b, slots);
    const Entry entry{position, column_bits(columns, b), static_cast<int32_t>(n_rows)};
    for (const int32_t* m = rows.begin(b); m != rows.end(b); ++m) {
      ++index.kept_per_row[static_cast<size_t>(*m)];
      if (index.rows_indexed)
        index.of_row[static_cast<size_t>(*m)].push_back(position);
    }
    for (const int32_t* m = columns.begin(b); m != columns.end(b); ++m)
      index.of_column[static_cast<size_t>(*m)].push_back(entry);
    if (n_columns <= kIndexedColumns) {
      for (int size = 2; size <= 3; ++size) {
        for_each_column_set(columns.begin(b), columns.end(b), size,
                            [&](const ColumnSet& set) { index.of_set.list(set).push_back(entry); });
      }
    } else {
      for (const int32_t* m = columns.begin(b); m != columns.end(b); ++m)
        index.of_wide_column[static_cast<size_t>(*m)].push_back(entry);
    }
  }
  return kept;
}
