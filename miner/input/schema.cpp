#include "miner/input/schema.h"

#include <cstdio>

#include "miner/input/text_reader.h"
#include "miner/memory.h"
#include "miner/messages.h"
#include "miner/numbers.h"

namespace {

char lower(int ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); }

// Reads one header integer the way a failed or successful "%d" conversion would: white space is
// consumed, then a sign and digits; when no digit follows, the count is 0 and the next read starts
// at the character that stopped this one (a lone sign stays consumed). Returns that character.
int read_header_int(TextReader& reader, int ch, int32_t& value) {
  while (ch != kEndOfFile && is_number_space(ch)) ch = read_char(reader);
  std::string text;
  if (ch == '+' || ch == '-') {
    text += static_cast<char>(ch);
    ch = read_char(reader);
  }
  // Leading zeros add nothing and are not kept, so the cap counts significant digits only.
  int kept = 0;
  while (ch >= '0' && ch <= '9') {
    if (kept > 0 || ch != '0') {
      if (kept < 32)
        text += static_cast<char>(ch);
      if (kept == 32)
        text += '9';  // any longer run saturates
      if (kept <= 32)
        ++kept;
    }
    ch = read_char(reader);
  }
  value = parse_int(text);
  return ch;
}

}  // namespace

int32_t read_schema(const std::string& path, int32_t& row_count, ColumnKinds& kinds, bool& opened,
                    MemoryLedger& ledger, MessageSink& messages) {
  kinds = ColumnKinds();
  row_count = 0;
  TextReader reader;
  const TextReaderCloser closer(reader);
  opened = open_text_reader(reader, path.c_str());
  if (!opened) {
    message(messages, "Error: cannot open file %s for read\n", path.c_str());
    return 0;
  }
  int32_t rows = 0;
  int32_t columns = 0;
  int ch = read_header_int(reader, read_char(reader), rows);
  ch = read_header_int(reader, ch, columns);
  if (rows < 0)
    rows = 0;
  if (columns < 0)
    columns = 0;
  kinds.column_count = columns;
  ledger_charge(ledger, kIntBytes * columns);

  // Exactly one character after the header is passed over, and only when it ends the line.
  if (ch == '\n')
    ch = read_char(reader);
  int64_t class_column = -1;
  int64_t lines = 0;
  std::string name;
  std::string type;
  std::string written_name;
  while (ch != kEndOfFile) {
    name.clear();
    written_name.clear();
    while (ch != ':' && ch != '\n' && ch != kEndOfFile) {
      name += lower(ch);
      written_name += static_cast<char>(ch);
      ch = read_char(reader);
    }
    if (ch == kEndOfFile)
      break;  // a last fragment without colon or line end is no column
    if (ch == ':') {
      if (name == "class")
        class_column = lines;
      ch = read_char(reader);
      while (ch == ' ' || ch == '\t') ch = read_char(reader);
      type.clear();
      // A lone CR ends the type text; what follows it is read as a line of its own.
      while (ch != '\n' && ch != '\r' && ch != kEndOfFile) {
        type += lower(ch);
        ch = read_char(reader);
      }
      int32_t kind;
      if (lines == class_column) {
        kind = parse_int(type);
        if (kind < 2)
          message(messages, "Error with number of classes\n");
      } else {
        kind = (type == "continuous" || type == "continuous.") ? kContinuous : kDiscrete;
      }
      if (lines < columns) {
        kinds.kinds.push_back(kind);
        kinds.names.push_back(written_name);
      }
      ++lines;
    }
    if (ch == kEndOfFile)
      break;
    ch = read_char(reader);
  }
  close_text_reader(reader);
  if (lines != columns) {
    message(messages, "Error: inconsistent number of columns %lld %d\n",
            static_cast<long long>(lines), columns);
  }
  message(messages, "#rows: %d\t#clmns: %d\n", rows, columns);
  row_count = rows;
  return columns;
}
