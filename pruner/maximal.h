#pragma once
// The maximality test over sorted records: it takes the records of each column set from the one
// with the most rows down (the sorter's order), drops every record whose rows all lie in a record
// already kept, and writes the kept records of the column set back to front, so that they appear
// with fewer rows first and ties in file order. A record is contained in a later one exactly when
// it is contained in a kept one, since whatever a dropped record contains its container contains
// too; so only kept records are looked at.
//
// A column set's first kept records are checked one by one: most column sets keep a handful, and
// an index would cost more to build and clear than it saves. From kIndexFrom kept records on,
// containment is found through an index from each row to the kept records that hold it, in the
// order they were kept: the records holding every row of a candidate are the intersection of its
// rows' lists, started from the shortest, and a row no kept record holds settles the answer at
// once. Where the lists are long (rows held by many kept records) the same index is also kept
// as a bit row per row, a bit per kept record; the bit rows of the candidate's rarest rows are
// ANDed block by block from the front, where the kept records with the most rows lie, and the
// other rows are looked at only in the blocks left. The bit rows stay within a bound of their
// own and give way to the lists beyond it. The filter owns the kept records of the current
// column set and the index; both are emptied when the column set changes, so memory follows the
// survivors of one column set.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "pruner/record_sort.h"
#include "pruner/text_io.h"

// Rows from 0 to kDirectRows - 1 are indexed by value, in a table that grows to the largest such
// row seen; any other row goes through a hash table.
constexpr int32_t kDirectRows = 1 << 16;

class MaximalFilter : public RecordConsumer {
 public:
  // Records carry k class fields; the kept ones are written to `writer` in the file's format.
  // bit_bytes_limit bounds the bit rows of one column set.
  MaximalFilter(int k, TextWriter& writer, size_t bit_bytes_limit);

  // Takes the next record in the sorter's order. Returns false once the writer has failed.
  bool take(const int32_t* record, uint64_t seq) override;
  // Writes the kept records of the last column set.
  void finish();

  int non_maximal() const { return non_maximal_; }
  int maximal() const { return maximal_; }

 private:
  bool same_column_set(const int32_t* record) const;
  bool contained(const int32_t* rows, int32_t count);
  bool contained_by_bits(const int32_t* rows, int32_t count, bool repeated);
  void keep_bits(const int32_t* rows, int32_t count, uint32_t number);
  void build_bits();
  void drop_bits();
  // Whether a record of candidates_ holds every row of `rows`, as often as it appears there.
  bool any_candidate_holds(const int32_t* rows, int32_t count) const;
  std::vector<uint32_t>& list_of(int32_t row);
  const std::vector<uint32_t>* find_list(int32_t row) const;
  void keep(const int32_t* record, size_t length, const int32_t* rows, int32_t count);
  void index_rows(const int32_t* rows, int32_t count, uint32_t number);
  void clear_index();
  void close_column_set();

  int k_;
  TextWriter& writer_;
  int non_maximal_ = 0;              // records dropped, saturating at INT32_MAX
  int maximal_ = 0;                  // records written, saturating at INT32_MAX
  std::vector<int32_t> column_set_;  // C and the columns of the current column set
  std::vector<int32_t> kept_;        // the kept records of the column set, one after another
  std::vector<size_t> kept_start_;   // where each kept record begins in kept_
  // The index below exists once a column set keeps kIndexFrom records; before that each kept
  // record is checked directly.
  bool indexed_ = false;
  // Lists of kept-record numbers, ascending: rows 0 to kDirectRows - 1 by their value, others
  // through other_rows_ into other_lists_.
  std::vector<std::vector<uint32_t>> direct_lists_;
  std::unordered_map<int32_t, uint32_t> other_rows_;
  std::vector<std::vector<uint32_t>> other_lists_;
  // Bit rows: bit n of row_bits_[r] is set when kept record n holds the direct row r. Built
  // when a column set's lists grow long, unless a kept record has a row that is not direct or
  // the words outgrow their bound.
  std::vector<std::vector<uint64_t>> row_bits_;
  bool bits_on_ = false;         // row_bits_ is built and kept up
  bool bits_ruled_out_ = false;  // not for this column set
  size_t bit_words_ = 0;         // words held by row_bits_
  size_t bit_bytes_limit_;
  std::vector<uint32_t> candidates_;                 // scratch of contained()
  std::vector<const std::vector<uint32_t>*> lists_;  // scratch of contained()
};
