#include "miner/input/data.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "miner/input/text_reader.h"
#include "miner/messages.h"
#include "miner/numbers.h"
#include "miner/task_pool.h"

namespace {

// How much of the file is read before column storage is sized for the rest.
constexpr int64_t kLinesBeforeReserving = 1024;
constexpr int64_t kBytesBeforeReserving = 1 << 16;

// The codes of a column's short fields (one to eight bytes) by their bytes as read, case and all,
// for the first few dozen such fields met: a run of fields then codes a discrete value with one
// lookup. A field's bytes, zero-padded, are its key together with its length (a field may hold a
// NUL).
class ShortCodes {
 public:
  static bool fits(size_t length) { return length >= 1 && length <= 8; }
  // The key of a field of length bytes; word holds them and possibly more after them.
  static uint64_t key(uint64_t word, size_t length) { return low_bytes(word, length); }
  static uint64_t key_of(std::string_view field) {
    uint64_t word = 0;
    std::memcpy(&word, field.data(), field.size());
    return word;
  }

  // The code, or -1 when the field was not entered.
  int32_t find(uint64_t key, size_t length) const {
    if (slots_ == nullptr)
      return -1;
    for (size_t at = slot_of(key);; at = (at + 1) % kSlots) {
      const Slot& slot = slots_[at];
      if (slot.length == 0)
        return -1;
      if (slot.key == key && slot.length == static_cast<int32_t>(length))
        return slot.code;
    }
  }

  void enter(uint64_t key, size_t length, int32_t code) {
    if (held_ == kMostHeld || find(key, length) >= 0)
      return;
    if (slots_ == nullptr)
      slots_ = std::make_unique<Slot[]>(kSlots);  // only discrete columns come to need one
    size_t at = slot_of(key);
    while (slots_[at].length != 0) at = (at + 1) % kSlots;
    slots_[at] = {key, code, static_cast<int32_t>(length)};
    ++held_;
  }

 private:
  static constexpr size_t kSlots = 64;
  static constexpr int32_t kMostHeld = 48;  // some slots stay empty, so every probe ends
  struct Slot {
    uint64_t key = 0;
    int32_t code = 0;
    int32_t length = 0;  // 0: empty
  };
  static size_t slot_of(uint64_t key) { return (key * 0x9E3779B97F4A7C15u) >> 58; }

  std::unique_ptr<Slot[]> slots_;
  int32_t held_ = 0;
};

// A column's codes, 0, 1, ... in order of first appearance, by lower-cased text. Many columns
// repeat one value line after line (a basket table's "t"), so the field last coded is kept as read
// and a repeat takes its code without lower-casing or hashing. A column whose value changes from
// line to line gains nothing from that and stops after a run of changes. Short fields also enter
// short_codes.
class Dictionary {
 public:
  ShortCodes short_codes;

  int32_t code(std::string_view field, std::string& lowered) {
    if (changes_ < kChangesToStop) {
      if (last_code_ >= 0 && field == last_field_) {
        changes_ = 0;
        return last_code_;
      }
      ++changes_;
      last_field_.assign(field.data(), field.size());
    }
    // Case matters only for texts that become codes: a number reads the same either way.
    lowered.assign(field.data(), field.size());
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    auto [it, inserted] = codes_.try_emplace(lowered, static_cast<int32_t>(codes_.size()));
    last_code_ = it->second;
    if (ShortCodes::fits(field.size()))
      short_codes.enter(ShortCodes::key_of(field), field.size(), last_code_);
    return last_code_;
  }

  size_t size() const { return codes_.size(); }
  // The lower-cased texts, by their codes.
  std::vector<const std::string*> texts_by_code() const {
    std::vector<const std::string*> texts(codes_.size());
    for (const auto& [text, code] : codes_) texts[static_cast<size_t>(code)] = &text;
    return texts;
  }

 private:
  static constexpr int32_t kChangesToStop = 16;
  std::unordered_map<std::string, int32_t> codes_;
  std::string last_field_;
  int32_t last_code_ = -1;
  int32_t changes_ = 0;  // lines in a row whose field differed from the one before
};

// Appends with capacity capped at one cell per row, so a column never holds more real storage
// than the accounted row_count cells. Growing is rare once the columns are sized for the file, and
// kept out of line.
[[gnu::noinline]] void grow_cells(CellVector& cells, int32_t row_count) {
  size_t grown = cells.capacity() < 8 ? 8 : cells.capacity() * 2;
  if (grown > static_cast<size_t>(row_count))
    grown = static_cast<size_t>(row_count);
  cells.reserve(grown);
}

inline void append_cell(CellVector& cells, CellEntry cell, int32_t row_count) {
  if (cells.size() == cells.capacity())
    grow_cells(cells, row_count);
  cells.push_back(cell);
}

// Once the first lines are read: room in each column for the cells the whole file will likely
// hold, judged from the share of the file those lines took, so that columns do not fill by
// repeated doubling and copying. The guess stays within one cell per row and, over all columns,
// within the cells the file can hold at all (each takes at least two bytes); a wrong guess only
// means some growth after all.
void reserve_for_file(std::vector<ColumnCells>& columns, int64_t lines, int64_t consumed,
                      int64_t file_size, int32_t row_count) {
  if (consumed <= 0 || file_size <= consumed)
    return;
  int64_t filled = 0;
  for (const ColumnCells& column : columns) filled += column.cells.empty() ? 0 : 1;
  if (filled == 0)
    return;
  // Lines differ a little in length: a few percent over.
  const double share = static_cast<double>(file_size) / static_cast<double>(consumed);
  int64_t expected = static_cast<int64_t>(static_cast<double>(lines) * share * 1.04) + 16;
  expected = std::min(expected, (file_size / 2 + 1) / filled);
  expected = std::min(expected, int64_t{row_count});
  for (ColumnCells& column : columns) {
    if (!column.cells.empty() && static_cast<int64_t>(column.cells.capacity()) < expected)
      column.cells.reserve(static_cast<size_t>(expected));
  }
}

// The bytes of the eight at p that are a comma or an LF, as the top bit of each such byte; every
// bit set is a field end.
uint64_t field_ends(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return zero_bytes(word ^ 0x2C2C2C2C2C2C2C2C) | zero_bytes(word ^ 0x0A0A0A0A0A0A0A0A);
}

// The fields from the one that read_char has just started with ch onwards, as long as each is a
// plain number (see scan_plain_decimal) of a stored continuous column, a short field of a stored
// discrete column that its short codes hold, or a lone "?" of either, and ends at a comma or LF
// inside the reader's buffer: appends the cells to row, consumes the fields and their ends, and
// returns how many. The run stops at the line's end (ch is then the LF) or before the first field
// it does not take (ch is then that field's first character, as read_char left it), and takes
// none when the first field is not one of them.
//
// The field ends come from a mask of the comma and LF bytes, not from where a number's reading
// stopped, so finding the next field does not wait for parsing this one and the numbers of a line
// are read side by side; a number's end is only checked against its field's end.
int64_t read_field_run(TextReader& reader, const ColumnKinds& kinds,
                       const std::vector<uint8_t>& in_runs, int64_t first_column,
                       int32_t column_count, int32_t row, int32_t row_count,
                       std::vector<ColumnCells>& columns,
                       const std::vector<Dictionary>& dictionaries, int& ch) {
  const unsigned char* const buffer = reader.buffer;
  const size_t length = reader.length;
  const auto* const text = reinterpret_cast<const char*>(buffer);
  const int64_t limit = std::min<int64_t>({column_count, static_cast<int64_t>(columns.size()),
                                           static_cast<int64_t>(kinds.kinds.size())});
  size_t start = reader.next - 1;
  size_t base = start;  // mask holds the field ends in buffer[base, base + 8) not yet passed
  if (base + 8 > length)
    return 0;
  uint64_t mask = field_ends(buffer + base);
  int64_t column = first_column;
  uint64_t four_missing;
  std::memcpy(&four_missing, "?,?,?,?,", sizeof four_missing);
  constexpr uint32_t kFourInRuns = 0x01010101;
  while (column < limit) {
    const int32_t kind = kinds.kinds[static_cast<size_t>(column)];
    if (kind != kContinuous && kind != kDiscrete)
      break;
    while (mask == 0 && base + 16 <= length) {
      base += 8;
      mask = field_ends(buffer + base);
    }
    if (mask == 0)
      break;
    const size_t end = base + static_cast<size_t>(std::countr_zero(mask) / 8);
    // A missing value stores nothing.
    const bool missing = end == start + 1 && buffer[start] == '?';
    if (!missing) {
      double value;
      if (kind == kContinuous) {
        if (!read_plain_field(text + start, text + end, text + length, value))
          break;
      } else {
        // A CR before the LF is no part of the field: that field goes the general way.
        const size_t field = end - start;
        if (std::endian::native != std::endian::little || !ShortCodes::fits(field) ||
            start + 8 > length || static_cast<size_t>(column) >= dictionaries.size() ||
            (buffer[end] == '\n' && buffer[end - 1] == '\r'))
          break;
        uint64_t word;
        std::memcpy(&word, buffer + start, sizeof word);
        const int32_t code = dictionaries[static_cast<size_t>(column)].short_codes.find(
            ShortCodes::key(word, field), field);
        if (code < 0)
          break;
        value = static_cast<double>(code);
      }
      append_cell(columns[static_cast<size_t>(column)].cells, {row, value}, row_count);
    }
    mask &= mask - 1;
    ++column;
    start = end + 1;
    if (buffer[end] == '\n') {
      reader.next = start;
      ch = '\n';
      return column - first_column;
    }
    // Most fields of a sparse table are missing: after one, four more in a row pass at once.
    while (missing && column + 4 <= limit && start + 16 <= length) {
      uint64_t word;
      uint32_t four_kinds;
      std::memcpy(&word, buffer + start, sizeof word);
      std::memcpy(&four_kinds, in_runs.data() + column, sizeof four_kinds);
      if (word != four_missing || four_kinds != kFourInRuns)
        break;
      start += 8;
      column += 4;
      base = start;
      mask = field_ends(buffer + base);
    }
  }
  // Back to the start of the field not taken, read as read_char reads it.
  reader.next = start;
  ch = read_char(reader);
  return column - first_column;
}

// The texts of one continuous column that are not numbers: how many, and the first with its line.
struct NotNumbers {
  int64_t count = 0;
  std::string first;
  int64_t first_line = 0;  // from 1
};

// Lines of a wrong length whose numbers the warning names.
constexpr int64_t kWrongLinesNamed = 5;

void note_not_number(std::vector<NotNumbers>& found, size_t column, std::string_view field,
                     int64_t line) {
  if (found.size() <= column)
    found.resize(column + 1);
  NotNumbers& column_found = found[column];
  if (column_found.count++ == 0) {
    column_found.first.assign(field.data(), field.size());
    column_found.first_line = line + 1;
  }
}

// The field that read_char has just started with ch, when it is a lone "?" ending at a comma or
// LF inside the reader's buffer: consumes the end, sets end to it and returns true. Most cells of
// a sparse table are missing, and this is all they need.
bool read_missing(TextReader& reader, int& end) {
  if (reader.next >= reader.length)
    return false;
  const unsigned char after = reader.buffer[reader.next];
  if (after != ',' && after != '\n')
    return false;
  end = after;
  ++reader.next;
  return true;
}

// What reading lines notes beyond the cells and classes: the texts of continuous columns that are
// not numbers, and the lines of a wrong length (how many, the first few by number from 1, and,
// for a piece read beside others, every such line's count of values, for its message later).
struct LineNotes {
  std::vector<NotNumbers> not_numbers;
  int64_t wrong_lines = 0;
  std::vector<int64_t> wrong_line_numbers;
  std::vector<int64_t> wrong_values;
};

// Reads lines from reader's position to its end, the first being line first_line (from 0), into
// columns, row_class and dictionaries as read_data describes; a line of a wrong length is printed
// to messages at once, or, when messages is null, kept in notes for the caller to print in the
// file's order. Column storage is sized after the first lines from the share of piece_bytes
// (the bytes from piece_start on that this call reads) that they took. Returns the lines read.
int64_t read_lines(TextReader& reader, const ColumnKinds& kinds, int32_t column_count,
                   int32_t row_count, int64_t first_line, int64_t piece_start, int64_t piece_bytes,
                   std::vector<ColumnCells>& columns, std::vector<int32_t>& row_class,
                   std::vector<Dictionary>& dictionaries, LineNotes& notes, MessageSink* messages) {
  // 1 for each column whose fields a field run takes (continuous or discrete).
  std::vector<uint8_t> in_runs(kinds.kinds.size(), 0);
  for (size_t c = 0; c < kinds.kinds.size(); ++c)
    in_runs[c] = kinds.kinds[c] == kContinuous || kinds.kinds[c] == kDiscrete ? 1 : 0;
  std::vector<NotNumbers>& not_numbers = notes.not_numbers;
  std::string text;       // a field that the reader's buffer does not hold whole
  std::string code_text;  // a discrete or class field, lower-cased
  int64_t lines = first_line;
  bool reserved = false;
  int ch = read_char(reader);
  while (ch != kEndOfFile) {
    const bool stored_line = lines < row_count;
    if (stored_line)
      row_class.push_back(kNoClassValue);
    int64_t values = 0;
    while (ch != '\n') {
      while (ch == ' ' || ch == '\t') ch = read_char(reader);
      if (ch != ',' && ch != '\n' && ch != kEndOfFile) {
        const bool stored = stored_line && values < column_count;
        const size_t column = static_cast<size_t>(values);
        if (stored && columns.size() <= column)
          columns.resize(column + 1);
        const int32_t kind = column_kind(kinds, values);
        const int32_t row = static_cast<int32_t>(lines);
        // (A lone CR read across a buffer boundary is not where the reader stands: no number
        // is read in place from it.)
        if (stored && ch != '\r' && (kind == kContinuous || kind == kDiscrete)) {
          const int64_t taken = read_field_run(reader, kinds, in_runs, values, column_count, row,
                                               row_count, columns, dictionaries, ch);
          if (taken > 0) {
            values += taken;
            if (ch == '\n')
              break;
            continue;  // ch starts a field the run did not take
          }
        }
        bool missing = ch == '?' && read_missing(reader, ch);
        if (!missing) {
          std::string_view field;
          if (ch != '\r') {
            ch = read_field_view(reader, text, field);
          } else {
            text.assign(1, '\r');
            ch = read_field(reader, text);
            field = text;
          }
          missing = field == "?";
          if (stored && !missing) {
            if (kind == kContinuous) {
              if (!is_whole_number(field))
                note_not_number(not_numbers, column, field, lines);
              append_cell(columns[column].cells, {row, parse_double(field)}, row_count);
            } else {
              if (dictionaries.size() <= column)
                dictionaries.resize(column + 1);
              const int32_t code = dictionaries[column].code(field, code_text);
              if (kind == kDiscrete) {
                append_cell(columns[column].cells, {row, static_cast<double>(code)}, row_count);
              } else {
                row_class.back() = code;
              }
            }
          }
        }
        if (missing && stored && kind != kContinuous && kind != kDiscrete)
          row_class.back() = kMissingClass;
        ++values;
      }
      if (ch != ',')
        break;
      ch = read_char(reader);
      if (ch == kEndOfFile)
        break;
    }
    if (values != column_count) {
      if (messages != nullptr) {
        message(*messages, "Error: inconsistent number of columns %lld %d\n",
                static_cast<long long>(values), column_count);
      } else {
        notes.wrong_values.push_back(values);
      }
      if (++notes.wrong_lines <= kWrongLinesNamed)
        notes.wrong_line_numbers.push_back(lines + 1);
    }
    ++lines;
    if (!reserved) {
      const int64_t consumed = text_reader_position(reader) - piece_start;
      if (lines - first_line == kLinesBeforeReserving || consumed >= kBytesBeforeReserving) {
        reserve_for_file(columns, lines - first_line, consumed, piece_bytes, row_count);
        reserved = true;
      }
    }
    ch = read_char(reader);
  }
  return lines - first_line;
}

// Prints what the notes of the whole file hold beyond the lines of a wrong length.
void warn_of_notes(const std::string& path, const ColumnKinds& kinds, const LineNotes& notes,
                   MessageSink& messages) {
  for (size_t c = 0; c < notes.not_numbers.size(); ++c) {
    const NotNumbers& found = notes.not_numbers[c];
    if (found.count == 0)
      continue;
    const std::string name = c < kinds.names.size() ? kinds.names[c] : std::to_string(c);
    warning(messages,
            "Warning: continuous column %s holds %lld values that are not numbers, read as their "
            "leading number or as 0; the first is \"%s\" on line %lld\n",
            name.c_str(), static_cast<long long>(found.count), found.first.c_str(),
            static_cast<long long>(found.first_line));
  }
  if (notes.wrong_lines > 0) {
    std::string numbers;
    for (size_t k = 0; k < notes.wrong_line_numbers.size(); ++k) {
      numbers += k > 0 ? ", " : "";
      numbers += std::to_string(notes.wrong_line_numbers[k]);
    }
    warning(messages, "Warning: %lld lines of %s have a wrong number of values: line%s %s%s\n",
            static_cast<long long>(notes.wrong_lines), path.c_str(),
            notes.wrong_lines > 1 ? "s" : "", numbers.c_str(),
            notes.wrong_lines > kWrongLinesNamed ? ", ..." : "");
  }
}

// One piece of the file read beside the others: bytes [start, end), whose first line is
// first_line of the file, read into storage of its own.
struct DataPiece {
  int64_t start = 0;
  int64_t end = 0;
  int64_t first_line = 0;
  int64_t lines = 0;
  std::vector<ColumnCells> columns;
  std::vector<int32_t> row_class;
  std::vector<Dictionary> dictionaries;
  LineNotes notes;
};

// The '\n' bytes in [start, end) of whole's file.
int64_t count_line_ends(const TextReader& whole, int64_t start, int64_t end) {
  TextReader reader;
  open_text_piece(reader, whole, start, end);
  int64_t count = 0;
  while (refill_text_reader(reader)) {
    count += std::count(reader.buffer, reader.buffer + reader.length, '\n');
  }
  return count;
}

// The first offset at or after at that starts a line: just after the first '\n' at or after
// at - 1, or the file's end.
int64_t line_start_from(const TextReader& whole, int64_t at) {
  TextReader reader;
  open_text_piece(reader, whole, at - 1, whole.file_size);
  while (refill_text_reader(reader)) {
    const auto* found =
        static_cast<const unsigned char*>(std::memchr(reader.buffer, '\n', reader.length));
    if (found != nullptr)
      return reader.buffer_offset + (found - reader.buffer) + 1;
  }
  return whole.file_size;
}

// The pieces of whole's file, cut at line starts: at most count, none empty.
std::vector<DataPiece> cut_into_pieces(const TextReader& whole, int32_t count) {
  std::vector<int64_t> cuts{0};
  for (int32_t k = 1; k < count; ++k) {
    const int64_t at = whole.file_size / count * k;
    const int64_t cut = at <= cuts.back() ? cuts.back() : line_start_from(whole, at);
    if (cut > cuts.back() && cut < whole.file_size)
      cuts.push_back(cut);
  }
  cuts.push_back(whole.file_size);
  std::vector<DataPiece> pieces(cuts.size() - 1);
  for (size_t k = 0; k < pieces.size(); ++k) {
    pieces[k].start = cuts[k];
    pieces[k].end = cuts[k + 1];
  }
  return pieces;
}

// The file's codes of each piece's codes of one column: the codes of the whole file are those of
// first appearance, so the pieces' dictionaries are entered in file order. Empty where no piece
// coded a text of the column.
std::vector<std::vector<int32_t>> merge_dictionaries(std::vector<DataPiece>& pieces,
                                                     size_t column) {
  std::vector<std::vector<int32_t>> file_codes(pieces.size());
  std::unordered_map<std::string, int32_t> codes;
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (column >= pieces[p].dictionaries.size())
      continue;
    for (const std::string* text : pieces[p].dictionaries[column].texts_by_code()) {
      const auto [it, inserted] = codes.try_emplace(*text, static_cast<int32_t>(codes.size()));
      file_codes[p].push_back(it->second);
    }
  }
  return file_codes;
}

// Joins the pieces' cells of one column in file order into column, a discrete column's codes
// turned into the file's; each piece's cells are released once joined.
void join_column(std::vector<DataPiece>& pieces, size_t c, int32_t kind, ColumnCells& column) {
  const std::vector<std::vector<int32_t>> file_codes =
      kind == kContinuous ? std::vector<std::vector<int32_t>>() : merge_dictionaries(pieces, c);
  size_t total = 0;
  for (const DataPiece& piece : pieces)
    total += c < piece.columns.size() ? piece.columns[c].cells.size() : 0;
  column.cells.reserve(total);
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (c >= pieces[p].columns.size())
      continue;
    CellVector& cells = pieces[p].columns[c].cells;
    if (kind == kContinuous) {
      column.cells.insert(column.cells.end(), cells.begin(), cells.end());
    } else {
      const std::vector<int32_t>& codes = file_codes[p];
      for (const CellEntry& cell : cells) {
        column.cells.push_back(
            {cell.row, static_cast<double>(codes[static_cast<size_t>(cell.value)])});
      }
    }
    CellVector().swap(cells);
  }
}

// The notes of every piece as one read of the file would have taken them.
LineNotes join_notes(const std::vector<DataPiece>& pieces) {
  LineNotes all;
  for (const DataPiece& piece : pieces) {
    const LineNotes& notes = piece.notes;
    if (all.not_numbers.size() < notes.not_numbers.size())
      all.not_numbers.resize(notes.not_numbers.size());
    for (size_t c = 0; c < notes.not_numbers.size(); ++c) {
      const NotNumbers& found = notes.not_numbers[c];
      NotNumbers& joined = all.not_numbers[c];
      if (found.count > 0 && joined.count == 0) {
        joined.first = found.first;
        joined.first_line = found.first_line;
      }
      joined.count += found.count;
    }
    all.wrong_lines += notes.wrong_lines;
    for (const int64_t line : notes.wrong_line_numbers) {
      if (static_cast<int64_t>(all.wrong_line_numbers.size()) < kWrongLinesNamed)
        all.wrong_line_numbers.push_back(line);
    }
  }
  return all;
}

// The columns a class code may come from: every kind but continuous and discrete. With more than
// one, a line's class is the last of its class fields, which the pieces' codes do not say.
std::vector<size_t> class_columns(const ColumnKinds& kinds, int32_t column_count) {
  std::vector<size_t> found;
  const int64_t described =
      std::min<int64_t>(column_count, static_cast<int64_t>(kinds.kinds.size()));
  for (int64_t c = 0; c < described; ++c) {
    const int32_t kind = kinds.kinds[static_cast<size_t>(c)];
    if (kind != kContinuous && kind != kDiscrete)
      found.push_back(static_cast<size_t>(c));
  }
  return found;
}

// read_lines on pieces of whole's file, each read on a thread of its own and joined in file
// order; the lines of a wrong length are printed in that order, the rest of the notes joined.
int64_t read_in_pieces(const TextReader& whole, const ColumnKinds& kinds, int32_t column_count,
                       int32_t row_count, std::vector<DataPiece>& pieces,
                       std::vector<ColumnCells>& columns, std::vector<int32_t>& row_class,
                       LineNotes& notes, int32_t threads, MessageSink& messages) {
  run_tasks(threads, pieces.size(), [&](size_t k) {
    pieces[k].lines = count_line_ends(whole, pieces[k].start, pieces[k].end);
  });
  // Every piece but the last ends with a line end.
  int64_t first_line = 0;
  for (DataPiece& piece : pieces) {
    piece.first_line = first_line;
    first_line += piece.lines;
  }
  run_tasks(threads, pieces.size(), [&](size_t k) {
    DataPiece& piece = pieces[k];
    TextReader reader;
    open_text_piece(reader, whole, piece.start, piece.end);
    piece.lines = read_lines(reader, kinds, column_count, row_count, piece.first_line, piece.start,
                             piece.end - piece.start, piece.columns, piece.row_class,
                             piece.dictionaries, piece.notes, nullptr);
  });
  int64_t lines = 0;
  for (const DataPiece& piece : pieces) {
    for (const int64_t values : piece.notes.wrong_values)
      message(messages, "Error: inconsistent number of columns %lld %d\n",
              static_cast<long long>(values), column_count);
    lines += piece.lines;
  }
  size_t column_total = 0;
  for (const DataPiece& piece : pieces) column_total = std::max(column_total, piece.columns.size());
  columns.resize(column_total);
  run_tasks(threads, column_total, [&](size_t c) {
    join_column(pieces, c, column_kind(kinds, static_cast<int64_t>(c)), columns[c]);
  });
  // Class codes come from the one class column, turned into the file's as a column's are.
  const std::vector<size_t> class_column = class_columns(kinds, column_count);
  const std::vector<std::vector<int32_t>> class_codes =
      class_column.empty() ? std::vector<std::vector<int32_t>>(pieces.size())
                           : merge_dictionaries(pieces, class_column.front());
  size_t class_total = 0;
  for (const DataPiece& piece : pieces) class_total += piece.row_class.size();
  row_class.reserve(class_total);
  for (size_t p = 0; p < pieces.size(); ++p) {
    const std::vector<int32_t>& codes = class_codes[p];
    for (const int32_t code : pieces[p].row_class)
      row_class.push_back(code >= 0 ? codes[static_cast<size_t>(code)] : code);
    std::vector<int32_t>().swap(pieces[p].row_class);
  }
  notes = join_notes(pieces);
  return lines;
}

}  // namespace

int32_t read_data(const std::string& path, const ColumnKinds& kinds, int32_t column_count,
                  int32_t row_count, std::vector<ColumnCells>& columns,
                  std::vector<int32_t>& row_class, MessageSink& messages, bool* opened,
                  const DataReadThreads& split) {
  TextReader reader;
  const TextReaderCloser closer(reader);
  const bool could_open = open_text_reader(reader, path.c_str());
  if (opened != nullptr)
    *opened = could_open;
  if (!could_open) {
    message(messages, "Error: cannot open file %s for read\n", path.c_str());
    return 0;
  }
  int64_t lines = 0;
  // A file read by the system's buffer (a pipe, a device) has no size and is read in one piece.
  const int64_t most_pieces =
      split.threads > 1 && class_columns(kinds, column_count).size() <= 1
          ? std::min<int64_t>(split.threads,
                              reader.file_size / std::max<int64_t>(split.piece_bytes_at_least, 1))
          : 1;
  std::vector<DataPiece> pieces;
  if (most_pieces > 1)
    pieces = cut_into_pieces(reader, static_cast<int32_t>(most_pieces));
  LineNotes notes;
  if (pieces.size() > 1) {
    lines = read_in_pieces(reader, kinds, column_count, row_count, pieces, columns, row_class,
                           notes, split.threads, messages);
  } else {
    std::vector<Dictionary> dictionaries;
    lines = read_lines(reader, kinds, column_count, row_count, 0, 0, reader.file_size, columns,
                       row_class, dictionaries, notes, &messages);
  }
  if (lines != row_count)
    message(messages, "Error: inconsistent number of rows\n");
  warn_of_notes(path, kinds, notes, messages);
  close_text_reader(reader);
  return static_cast<int32_t>(lines < row_count ? lines : row_count);
}
