#include "pruner/maximal.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <span>

#include "pruner/filter.h"

namespace {

// Lists longer than this give their memory back when a column set ends, so that one large
// column set does not leave every row's list at its size for the rest of the file.
constexpr size_t kKeptListCapacity = 256;
constexpr size_t kKeptNumbersCapacity = size_t{1} << 22;
// Below this many kept records holding a candidate's rarest row, walking the lists is cheaper
// than the AND of bit rows.
constexpr size_t kShortList = 64;
// A column set of fewer kept records answers through its lists fast enough; building bit rows
// for it would cost more than it saves.
constexpr size_t kBitsFrom = 4096;
// Words of bit rows ANDed before the walk looks at whether any bit is left: 512 kept records.
constexpr size_t kBlockWords = 8;
// Bit rows read side by side in the first pass of contained_by_bits().
constexpr size_t kRarestRows = 5;
// Most column sets keep a handful of records: checking each kept record is cheaper than building
// and clearing an index of every row of them, which pays only from this many kept records on.
constexpr size_t kIndexFrom = 16;

// One record in the file's format: "C c1 ... k1 ... \nR r1 ... \n\n".
void write_record(TextWriter& writer, const int32_t* record, int k) {
  size_t head = 1 + static_cast<size_t>(record[0]) + static_cast<size_t>(k);
  write_int_list(writer, record, head);
  write_char(writer, '\n');
  const int32_t* rows = record + head;
  write_int_list(writer, rows, 1 + static_cast<size_t>(rows[0]));
  write_text(writer, "\n\n");
}

// Keeps the candidates that `list` holds too; both ascending.
void intersect(std::vector<uint32_t>& candidates, const std::vector<uint32_t>& list) {
  size_t kept = 0;
  auto from = list.begin();
  for (uint32_t candidate : candidates) {
    // A short candidate list against a long one searches instead of walking.
    if (static_cast<size_t>(list.end() - from) > 16 * candidates.size()) {
      from = std::lower_bound(from, list.end(), candidate);
    } else {
      while (from != list.end() && *from < candidate) ++from;
    }
    if (from == list.end())
      break;
    if (*from == candidate)
      candidates[kept++] = candidate;
  }
  candidates.resize(kept);
}

void count_up(int& counter) {
  if (counter < INT_MAX)
    ++counter;
}

}  // namespace

MaximalFilter::MaximalFilter(int k, TextWriter& writer, size_t bit_bytes_limit)
    : k_(k), writer_(writer), bit_bytes_limit_(bit_bytes_limit) {}

bool MaximalFilter::same_column_set(const int32_t* record) const {
  return !column_set_.empty() && column_set_[0] == record[0] &&
         std::memcmp(column_set_.data() + 1, record + 1,
                     static_cast<size_t>(record[0]) * sizeof(int32_t)) == 0;
}

std::vector<uint32_t>& MaximalFilter::list_of(int32_t row) {
  if (row >= 0 && row < kDirectRows) {
    size_t at = static_cast<size_t>(row);
    if (at >= direct_lists_.size())
      direct_lists_.resize(at + 1);
    return direct_lists_[at];
  }
  auto [slot, added] = other_rows_.try_emplace(row, static_cast<uint32_t>(other_lists_.size()));
  if (added)
    other_lists_.emplace_back();
  return other_lists_[slot->second];
}

const std::vector<uint32_t>* MaximalFilter::find_list(int32_t row) const {
  if (row >= 0 && row < kDirectRows) {
    size_t at = static_cast<size_t>(row);
    return at < direct_lists_.size() ? &direct_lists_[at] : nullptr;
  }
  auto slot = other_rows_.find(row);
  return slot != other_rows_.end() ? &other_lists_[slot->second] : nullptr;
}

bool MaximalFilter::contained(const int32_t* rows, int32_t count) {
  if (kept_start_.empty())
    return false;
  // Every kept record has at least as many rows, so it holds the empty set.
  if (count == 0)
    return true;
  if (!indexed_) {
    std::span<const int32_t> wanted(rows, static_cast<size_t>(count));
    for (size_t start : kept_start_) {
      const int32_t* kept = kept_.data() + start;
      const int32_t* kept_rows = kept + 1 + kept[0] + k_;
      if (rows_contained(
              wanted, std::span<const int32_t>(kept_rows + 1, static_cast<size_t>(kept_rows[0]))))
        return true;
    }
    return false;
  }
  // A row written twice must be held twice: containment counts rows as often as they appear,
  // which the index, holding a record once per distinct row, cannot see. The candidates it
  // leaves are then checked row by row.
  bool repeated = false;
  for (int32_t i = 1; i < count && !repeated; ++i) repeated = rows[i] == rows[i - 1];
  lists_.clear();
  size_t shortest = 0;
  // Rows are ascending: when the first and the last are direct, all are.
  bool direct = rows[0] >= 0 && rows[count - 1] < kDirectRows;
  for (int32_t i = 0; i < count; ++i) {
    const std::vector<uint32_t>* list = nullptr;
    if (direct) {
      size_t at = static_cast<size_t>(rows[i]);
      if (at >= direct_lists_.size())
        return false;
      list = &direct_lists_[at];
    } else {
      list = find_list(rows[i]);
      if (list == nullptr)
        return false;
    }
    if (list->empty())
      return false;
    if (!lists_.empty() && list->size() < lists_[shortest]->size())
      shortest = lists_.size();
    lists_.push_back(list);
  }
  if (direct && count >= 2 && lists_[shortest]->size() > kShortList &&
      kept_start_.size() >= kBitsFrom) {
    // Built the first time a column set's lists grow long, and kept up from then on.
    if (!bits_on_ && !bits_ruled_out_)
      build_bits();
    if (bits_on_)
      return contained_by_bits(rows, count, repeated);
  }
  // Intersecting walks whole lists; checking a candidate walks its rows and mostly stops at the
  // first one missing. Lists are intersected while they are shorter than the candidates' checks
  // would be, and the candidates left are then checked one by one.
  size_t left_in_lists = 0;
  for (const std::vector<uint32_t>* list : lists_) left_in_lists += list->size();
  candidates_.assign(lists_[shortest]->begin(), lists_[shortest]->end());
  left_in_lists -= candidates_.size();
  for (size_t i = 0; i < lists_.size(); ++i) {
    if (i == shortest)
      continue;
    if (candidates_.size() * static_cast<size_t>(count) < left_in_lists)
      return any_candidate_holds(rows, count);
    left_in_lists -= lists_[i]->size();
    intersect(candidates_, *lists_[i]);
    if (candidates_.empty())
      return false;
  }
  return repeated ? any_candidate_holds(rows, count) : true;
}

bool MaximalFilter::any_candidate_holds(const int32_t* rows, int32_t count) const {
  std::span<const int32_t> wanted(rows, static_cast<size_t>(count));
  for (uint32_t candidate : candidates_) {
    const int32_t* kept = kept_.data() + kept_start_[candidate];
    const int32_t* kept_rows = kept + 1 + kept[0] + k_;
    if (rows_contained(wanted,
                       std::span<const int32_t>(kept_rows + 1, static_cast<size_t>(kept_rows[0]))))
      return true;
  }
  return false;
}

bool MaximalFilter::contained_by_bits(const int32_t* rows, int32_t count, bool repeated) {
  // The rows held by the fewest kept records go first, their bit rows read side by side from
  // the front: their AND leaves few blocks, and only in those are the other rows' bit rows
  // fetched, each from wherever it lies in memory.
  size_t rarest[kRarestRows];
  size_t taken = std::min(kRarestRows, lists_.size());
  for (size_t i = 0; i < lists_.size(); ++i) {
    size_t size = lists_[i]->size();
    size_t at = i < taken ? i : taken;
    if (at == taken && size >= lists_[rarest[taken - 1]]->size())
      continue;
    if (at == taken)
      at = taken - 1;
    while (at > 0 && lists_[rarest[at - 1]]->size() > size) {
      rarest[at] = rarest[at - 1];
      --at;
    }
    rarest[at] = i;
  }
  // With fewer rows than kRarestRows the last one is read again.
  for (size_t i = taken; i < kRarestRows; ++i) rarest[i] = rarest[taken - 1];
  const uint64_t* streams[kRarestRows];
  size_t words = SIZE_MAX;
  for (size_t i = 0; i < kRarestRows; ++i) {
    const std::vector<uint64_t>& bits = row_bits_[static_cast<size_t>(rows[rarest[i]])];
    streams[i] = bits.data();
    words = std::min(words, bits.size());
  }
  auto is_rarest = [&rarest](size_t i) {
    for (size_t r : rarest) {
      if (r == i)
        return true;
    }
    return false;
  };
  // Kept records are numbered in the order kept, the ones with the most rows first, which are
  // the likeliest to hold a candidate: a block-by-block walk from the front stops at the first
  // record found.
  uint64_t block[kBlockWords];
  for (size_t from = 0; from < words; from += kBlockWords) {
    size_t length = std::min(kBlockWords, words - from);
    uint64_t any = 0;
    for (size_t w = 0; w < length; ++w) {
      uint64_t held = streams[0][from + w];
      for (size_t i = 1; i < kRarestRows; ++i) held &= streams[i][from + w];
      block[w] = held;
      any |= held;
    }
    for (size_t i = 0; i < lists_.size() && any != 0; ++i) {
      if (is_rarest(i))
        continue;
      const std::vector<uint64_t>& bits = row_bits_[static_cast<size_t>(rows[i])];
      size_t held_words = bits.size() > from ? std::min(length, bits.size() - from) : 0;
      any = 0;
      for (size_t w = 0; w < held_words; ++w) {
        block[w] &= bits[from + w];
        any |= block[w];
      }
      for (size_t w = held_words; w < length; ++w) block[w] = 0;
    }
    if (any == 0)
      continue;
    if (!repeated)
      return true;
    candidates_.clear();
    for (size_t w = 0; w < length; ++w) {
      for (uint64_t held = block[w]; held != 0; held &= held - 1)
        candidates_.push_back(static_cast<uint32_t>((from + w) * 64) +
                              static_cast<uint32_t>(std::countr_zero(held)));
    }
    if (any_candidate_holds(rows, count))
      return true;
  }
  return false;
}

void MaximalFilter::drop_bits() {
  // Every bit row belongs to a direct row, so walking them all costs at most kDirectRows steps,
  // where the kept records' rows would visit each row once per record holding it.
  for (std::vector<uint64_t>& bits : row_bits_) {
    if (bits.capacity() > kKeptListCapacity) {
      std::vector<uint64_t>().swap(bits);
    } else {
      bits.clear();
    }
  }
  bit_words_ = 0;
  bits_on_ = false;
}

void MaximalFilter::keep(const int32_t* record, size_t length, const int32_t* rows, int32_t count) {
  uint32_t number = static_cast<uint32_t>(kept_start_.size());
  kept_start_.push_back(kept_.size());
  kept_.insert(kept_.end(), record, record + length);
  if (indexed_) {
    index_rows(rows, count, number);
  } else if (kept_start_.size() == kIndexFrom) {
    indexed_ = true;
    for (size_t i = 0; i < kept_start_.size(); ++i) {
      const int32_t* kept = kept_.data() + kept_start_[i];
      const int32_t* kept_rows = kept + 1 + kept[0] + k_;
      index_rows(kept_rows + 1, kept_rows[0], static_cast<uint32_t>(i));
    }
  }
}

void MaximalFilter::index_rows(const int32_t* rows, int32_t count, uint32_t number) {
  if (count > 0 && rows[0] >= 0 && rows[count - 1] < kDirectRows) {
    size_t last = static_cast<size_t>(rows[count - 1]);
    if (last >= direct_lists_.size())
      direct_lists_.resize(last + 1);
    for (int32_t i = 0; i < count; ++i)
      direct_lists_[static_cast<size_t>(rows[i])].push_back(number);
    if (bits_on_)
      keep_bits(rows, count, number);
    return;
  }
  // The bit rows cover direct rows only; a record beyond them rules them out for the set.
  if (count > 0) {
    if (bits_on_)
      drop_bits();
    bits_ruled_out_ = true;
  }
  for (int32_t i = 0; i < count; ++i) list_of(rows[i]).push_back(number);
}

void MaximalFilter::keep_bits(const int32_t* rows, int32_t count, uint32_t number) {
  size_t word = number / 64;
  uint64_t bit = uint64_t{1} << (number % 64);
  if (row_bits_.size() <= static_cast<size_t>(rows[count - 1]))
    row_bits_.resize(static_cast<size_t>(rows[count - 1]) + 1);
  for (int32_t i = 0; i < count; ++i) {
    std::vector<uint64_t>& bits = row_bits_[static_cast<size_t>(rows[i])];
    if (bits.size() <= word) {
      bit_words_ += word + 1 - bits.size();
      bits.resize(word + 1);
    }
    bits[word] |= bit;
  }
  // Bit rows cost a word per 64 kept records for every row: beyond their bound the lists alone
  // serve the rest of the column set.
  if (bit_words_ * sizeof(uint64_t) > bit_bytes_limit_) {
    drop_bits();
    bits_ruled_out_ = true;
  }
}

void MaximalFilter::build_bits() {
  bits_on_ = true;
  for (size_t number = 0; number < kept_start_.size() && bits_on_; ++number) {
    const int32_t* record = kept_.data() + kept_start_[number];
    const int32_t* rows = record + 1 + record[0] + k_;
    if (rows[0] > 0)
      keep_bits(rows + 1, rows[0], static_cast<uint32_t>(number));
  }
}

void MaximalFilter::clear_index() {
  // The lists to empty are those of the kept records' rows; when these outnumber the direct
  // lists, walking all of those is the shorter way.
  size_t kept_rows = 0;
  for (size_t start : kept_start_) {
    const int32_t* record = kept_.data() + start;
    kept_rows += static_cast<size_t>(record[1 + record[0] + k_]);
  }
  auto empty = [](std::vector<uint32_t>& list) {
    if (list.capacity() > kKeptListCapacity) {
      std::vector<uint32_t>().swap(list);
    } else {
      list.clear();
    }
  };
  if (kept_rows > direct_lists_.size()) {
    for (std::vector<uint32_t>& list : direct_lists_) empty(list);
  } else {
    for (size_t start : kept_start_) {
      const int32_t* record = kept_.data() + start;
      const int32_t* rows = record + 1 + record[0] + k_;
      for (int32_t i = 1; i <= rows[0]; ++i) {
        if (rows[i] >= 0 && rows[i] < kDirectRows)
          empty(direct_lists_[static_cast<size_t>(rows[i])]);
      }
    }
  }
  indexed_ = false;
}

void MaximalFilter::close_column_set() {
  for (size_t i = kept_start_.size(); i > 0; --i) {
    write_record(writer_, kept_.data() + kept_start_[i - 1], k_);
    count_up(maximal_);
  }
  if (indexed_)
    clear_index();
  if (bits_on_)
    drop_bits();
  bits_ruled_out_ = false;
  if (!other_rows_.empty()) {
    other_rows_.clear();
    std::vector<std::vector<uint32_t>>().swap(other_lists_);
  }
  if (kept_.capacity() > kKeptNumbersCapacity) {
    std::vector<int32_t>().swap(kept_);
    std::vector<size_t>().swap(kept_start_);
  } else {
    kept_.clear();
    kept_start_.clear();
  }
  column_set_.clear();
}

bool MaximalFilter::take(const int32_t* record, uint64_t) {
  if (!same_column_set(record)) {
    close_column_set();
    column_set_.assign(record, record + 1 + record[0]);
  }
  const int32_t* rows = record + 1 + record[0] + k_;
  int32_t count = rows[0];
  if (contained(rows + 1, count)) {
    count_up(non_maximal_);
  } else {
    keep(record, record_length(record, k_), rows + 1, count);
  }
  return !writer_.failed;
}

void MaximalFilter::finish() { close_column_set(); }
