"""Reading a user's own table (CSV or TSV, as R, spreadsheets and pandas write them).

pandas parses the cells. Before it does, one vectorised pass over the bytes finds every record
and counts its fields, because pandas fills a short row with missing values without a word, and
a short row is a broken file, not missing data. The same pass gives each record its line number
for error messages, and tells the two header shapes R writes apart: ``write.csv`` puts an empty
corner cell above the row names, ``write.table`` leaves the corner out, so the header is one
field shorter than the rows.
"""

import csv
import io
import itertools
import threading

import numpy as np
import pandas as pd

from zarvik._text import source_name

#: Cell texts read as missing, whatever the column's kind.
MISSING_TEXTS = ("NA", "", "?", "NaN", "nan")

_CANDIDATE_SEPARATORS = ("\t", ",", ";", "|")
_SNIFF_BYTES = 1 << 16
_HEAD_BYTES = 1 << 16
_QUOTE = ord('"')
_LF = ord("\n")
_CR = ord("\r")

_CONTINUOUS_KINDS = {"continuous", "float", "float64", "number", "numeric"}
_DISCRETE_KINDS = {"discrete", "category", "str", "string", "object", "text"}


class _Layout:
    """Where the records of a text lie: start and end offsets (the end at the LF or the end of
    the text), the number of fields of each, and the offsets of every LF for line numbers."""

    def __init__(self, starts, ends, counts, line_feeds):
        self.starts = starts
        self.ends = ends
        self.counts = counts
        self.line_feeds = line_feeds

    def line_of(self, record):
        return int(np.searchsorted(self.line_feeds, self.starts[record])) + 1


def _well_quoted(buf, quotes, sep):
    """Whether every quote opens a field, closes one, or is half of a doubled quote inside one:
    then the parity of the quotes before a byte says whether the byte lies inside quotes."""
    n = buf.size
    k = np.arange(quotes.size)
    opening = quotes[k % 2 == 0]
    closing = quotes[k % 2 == 1]
    before = np.where(opening > 0, buf[np.maximum(opening - 1, 0)], _LF)
    doubled_open = np.zeros(opening.size, dtype=bool)
    if opening.size > 1:
        # quote 2j is doubled when quote 2j-1 sits right before it
        doubled_open[1:] = opening[1:] - 1 == closing[: opening.size - 1]
    ok_open = (before == sep) | (before == _LF) | doubled_open | (opening == 0)
    after_pos = np.minimum(closing + 1, n - 1)
    after = np.where(closing + 1 < n, buf[after_pos], _LF)
    doubled_close = np.zeros(closing.size, dtype=bool)
    m = min(closing.size, opening.size - 1)
    if m > 0:
        doubled_close[:m] = closing[:m] + 1 == opening[1 : m + 1]
    ok_close = (after == sep) | (after == _LF) | (after == _CR) | doubled_close
    return bool(ok_open.all() and ok_close.all())


def _layout_by_csv(data, sep):
    """The exact layout through Python's csv reader, for files whose quotes do not all sit at
    field boundaries (a stray quote inside an unquoted field is an ordinary character)."""
    pieces = data.split(b"\n")
    lines = [piece + b"\n" for piece in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
    offsets = np.zeros(len(lines) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(line) for line in lines])
    texts = (line.decode("utf-8", errors="replace") for line in lines)
    reader = csv.reader(texts, delimiter=chr(sep), quotechar='"', doublequote=True, strict=False)
    starts, ends, counts = [], [], []
    line_before = 0
    for record in reader:
        line_after = reader.line_num
        if record:
            starts.append(offsets[line_before])
            ends.append(offsets[line_after] - 1)
            counts.append(len(record))
        line_before = line_after
    buf = np.frombuffer(data, dtype=np.uint8)
    return _Layout(
        np.asarray(starts, dtype=np.int64),
        np.asarray(ends, dtype=np.int64),
        np.asarray(counts, dtype=np.int64),
        np.flatnonzero(buf == _LF),
    )


def record_layout(data, sep, quoting=True):
    """Finds the non-blank records of data (bytes) and their field counts for the one-byte
    separator sep. With quoting, quoted fields may hold separators and line breaks.

    One pass picks out every separator, line feed and quote; the rest works on those few
    positions: a separator or line feed after an odd number of quotes lies inside a field, and
    the fields of a record are the separators between its line feeds, plus one."""
    buf = np.frombuffer(data, dtype=np.uint8)
    special = (buf == sep) | (buf == _LF)
    if quoting:
        special |= buf == _QUOTE
    positions = np.flatnonzero(special)
    kinds = buf[positions]
    is_line_feed = kinds == _LF
    line_feeds = positions[is_line_feed]
    quote_at = np.zeros(0, dtype=np.int64)  # indices into positions of the quotes counted
    if quoting:
        is_quote = kinds == _QUOTE
        quote_at = np.flatnonzero(is_quote)
        if quote_at.size:
            quotes = positions[quote_at]
            if quotes.size % 2 or not _well_quoted(buf, quotes, sep):
                return _layout_by_csv(data, sep)
            if bool((quote_at[1::2] - quote_at[0::2] > 1).any()):
                # Some quoted field holds a separator or a line break: drop what lies inside
                # quotes, and the quotes themselves.
                inside = (np.cumsum(is_quote) - is_quote) % 2 == 1
                keep = ~inside & ~is_quote
                positions, kinds = positions[keep], kinds[keep]
                is_line_feed = kinds == _LF
                quote_at = quote_at[:0]
    ends_at = np.flatnonzero(is_line_feed)  # indices into positions
    record_ends = positions[ends_at]
    if buf.size and (record_ends.size == 0 or record_ends[-1] != buf.size - 1):
        # a last record without a line feed
        record_ends = np.append(record_ends, buf.size)
        ends_at = np.append(ends_at, positions.size)
    starts = np.zeros(record_ends.size, dtype=np.int64)
    starts[1:] = record_ends[:-1] + 1
    # The separators between line feeds, plus one; the quotes among them are no separators.
    counts = np.diff(ends_at, prepend=-1)
    if quote_at.size:
        counts = counts - np.bincount(np.searchsorted(ends_at, quote_at), minlength=counts.size)
    lengths = record_ends - starts
    # A blank line (or one holding only the CR of a CR LF) is no record, as pandas skips it.
    first = buf[np.minimum(starts, max(buf.size - 1, 0))]
    blank = (lengths == 0) | ((lengths == 1) & (first == _CR))
    keep = ~blank
    return _Layout(starts[keep], record_ends[keep], counts[keep].astype(np.int64), line_feeds)


def _detect_separator(data):
    """The separator that splits the first records into the same number of fields (more than
    one; the header may have one fewer, as R writes it), trying tab, comma, semicolon and bar in
    that order; else the first that splits the header; else a comma."""
    sample = data[:_SNIFF_BYTES]
    complete = len(data) <= _SNIFF_BYTES
    if not complete:
        cut = sample.rfind(b"\n")
        if cut >= 0:
            sample = sample[: cut + 1]
    text = sample.decode("utf-8", errors="replace")
    fallback = None
    for sep in _CANDIDATE_SEPARATORS:
        reader = csv.reader(io.StringIO(text, newline=""), delimiter=sep, quotechar='"',
                            strict=False)
        records = [len(r) for r in itertools.islice(reader, 50) if r]
        if not complete and len(records) > 2:
            records = records[:-1]  # the sample may end inside the last record
        if not records:
            return ","
        header, body = records[0], records[1:]
        if body and body[0] > 1 and body[0] in (header, header + 1) and all(
                c == body[0] for c in body):
            return sep
        if fallback is None and header > 1:
            fallback = sep
    return fallback or ","


def _kind_of(name, kind):
    text = kind if isinstance(kind, str) else getattr(kind, "__name__", str(kind))
    text = text.lower()
    if kind is float or text in _CONTINUOUS_KINDS:
        return "continuous"
    if kind is str or kind is object or text in _DISCRETE_KINDS:
        return "discrete"
    raise ValueError(f"dtype for column {name!r}: {kind!r} is neither continuous nor discrete")


def _read_bytes(path_or_buffer):
    if isinstance(path_or_buffer, (str, bytes)) or hasattr(path_or_buffer, "__fspath__"):
        with open(path_or_buffer, "rb") as f:
            return f.read()
    content = path_or_buffer.read()
    if isinstance(content, str):
        return content.encode("utf-8")
    return bytes(content)


class _Source:
    """The bytes of one table file and where its records lie. The layout of the first lines
    (``head``) decides the header's shape; the layout of the whole file (``layout``) checks
    every record, and may be computed while pandas parses the cells."""

    def __init__(self, name, data, sep, quoting=True):
        self.name = name
        self.data = data
        self.sep = sep
        self.quoting = quoting
        self.layout = None
        cut = data.find(b"\n", _HEAD_BYTES)
        self.head_is_all = cut < 0
        self.head = record_layout(data if cut < 0 else data[: cut + 1], ord(sep), quoting)

    def lay_out(self):
        if self.layout is None:
            self.layout = self.head if self.head_is_all else record_layout(
                self.data, ord(self.sep), self.quoting)
        return self.layout

    def fail(self, record, column, what):
        line = self.lay_out().line_of(record) if record is not None else 1
        where = f"line {line}" + (f", column {column}" if column is not None else "")
        raise ValueError(f"{self.name}, {where}: {what}")

    def record_text(self, record):
        start, end = self.head.starts[record], self.head.ends[record]
        try:
            return self.data[start:end].rstrip(b"\r").decode("utf-8")
        except UnicodeDecodeError:
            self.fail(record, None, "not UTF-8 text")


def _header_names(source):
    text = source.record_text(0)
    return next(csv.reader([text], delimiter=source.sep, quotechar='"', strict=False), [""])


def _check_field_counts(source, expected):
    counts = source.lay_out().counts[1:]
    bad = np.flatnonzero(counts != expected)
    if bad.size:
        record = int(bad[0]) + 1
        got = int(counts[bad[0]])
        column = expected + 1 if got > expected else got + 1
        what = (
            f"{got} fields where the header gives {expected}"
            + (" (a field too many)" if got == expected + 1 else "")
            + (" (a field missing)" if got == expected - 1 else "")
        )
        layout = source.layout
        if b'"' in source.data[layout.starts[record]:layout.ends[record]]:
            what += "; a quote there opens a field that runs to the next closing quote"
        source.fail(record, column, what)


def _decode_failure(source, body_offset):
    try:
        source.data.decode("utf-8")
    except UnicodeDecodeError as err:
        layout = source.lay_out()
        record = int(np.searchsorted(layout.ends, err.start))
        record = min(record, layout.starts.size - 1)
        source.fail(record, None, "not UTF-8 text")
    raise ValueError(f"{source.name}: not UTF-8 text")


def _parse_cells(source, names, index_pos, string_positions, na_by_position):
    """The cells after the header, read by pandas with positional column labels; the row
    names, when index_pos is given, as texts in the index."""
    body_start = int(source.head.ends[0]) + 1
    body = memoryview(source.data)[body_start:]
    dtype = {p: str for p in string_positions}
    if index_pos is not None:
        dtype[index_pos] = str
    try:
        return pd.read_csv(
            io.BytesIO(body),
            sep=source.sep,
            header=None,
            names=list(range(len(names))),
            index_col=index_pos if index_pos is not None else False,
            dtype=dtype,
            na_values=na_by_position,
            keep_default_na=False,
            skip_blank_lines=True,
            quotechar='"',
            doublequote=True,
            engine="c",
            encoding="utf-8",
        )
    except UnicodeDecodeError:
        _decode_failure(source, body_start)
    except (pd.errors.ParserError, pd.errors.EmptyDataError, csv.Error) as err:
        raise ValueError(f"{source.name}: {err}") from None


def _parse_checked(source, names, index_pos, string_positions, na_by_position):
    """Parses the cells in a second thread while this one checks every record's field count
    (both spend their time outside the interpreter lock), so the check costs little. A wrong
    field count is reported as such, even where pandas failed on it first.

    Each record is counted: pandas fills a short record with missing values and, given column
    names, drops or shifts the fields of a long one, so no total over the file can tell a
    short record beside a long one from two complete ones."""
    outcome = {}

    def parse():
        try:
            outcome["frame"] = _parse_cells(source, names, index_pos, string_positions,
                                            na_by_position)
        except BaseException as err:  # handed to the caller's thread
            outcome["error"] = err

    worker = threading.Thread(target=parse, name="zarvik-read")
    worker.start()
    try:
        _check_field_counts(source, len(names))
    finally:
        worker.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["frame"]


def _boolean_like(column):
    if column.dtype == bool:
        return True
    return column.dtype == object and pd.api.types.infer_dtype(column, skipna=True) == "boolean"


def read_table(path_or_buffer, sep=None, index_col=None, transpose=False, na_values=None,
               dtype=None):
    """Read a CSV or TSV table into a DataFrame whose rows are to be grouped.

    Parameters
    ----------
    path_or_buffer : str, path or file-like
        The table. Its first line is the header. The separator is detected (tab, comma,
        semicolon, bar) unless ``sep`` is given; quoted fields may hold separators, quotes
        (doubled) and line breaks.
    sep : str, optional
        A one-character separator.
    index_col : int, str or False, optional
        The column holding the row names, by position or header name. By default the row names
        are the first column when the header's first cell is empty (``write.csv``) or the header
        is one field shorter than the rows (``write.table``); otherwise rows are numbered.
        ``False`` reads every column as data.
    transpose : bool
        Make the file's columns the rows (a genes x samples file whose samples are to be
        grouped). Kinds are then inferred for the new columns.
    na_values : str or list of str, optional
        Further cell texts read as missing, beside ``NA``, the empty cell, ``?``, ``NaN`` and
        ``nan``.
    dtype : dict, optional
        Column name to kind, ``"continuous"`` (or ``float``) or ``"discrete"`` (or ``str``,
        ``"category"``), for the columns of the result (after ``transpose``).

    Returns
    -------
    pandas.DataFrame
        Row names (str) in the index, column names (str) as in the header. A column whose
        cells are all numbers or missing is ``float64`` (continuous), any other ``category``
        (discrete, the cell texts as categories).

    Raises
    ------
    ValueError
        Naming the file, line and column: a row with another field count than the header,
        a repeated row or column name, a cell that is no number in a column declared
        continuous, text that is not UTF-8.
    OSError
        When the file cannot be read.
    """
    name = source_name(path_or_buffer)
    data = _read_bytes(path_or_buffer)
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    if sep is None:
        sep = _detect_separator(data)
    if not isinstance(sep, str) or len(sep) != 1 or sep in ('"', "\n", "\r"):
        raise ValueError(f"{name}: the separator must be one character other than a quote or a "
                         f"line break, not {sep!r}")
    source = _Source(name, data, sep)
    head = source.head
    if head.starts.size < 2 and not source.head_is_all:
        head = source.lay_out()  # the first record alone is longer than the head
    if head.starts.size == 0:
        raise ValueError(f"{name}: the table is empty (no header line)")
    header = _header_names(source)
    width = len(header)
    first_count = int(head.counts[1]) if head.starts.size > 1 else width

    if index_col is None:
        if first_count == width + 1:
            index_pos, names = 0, [None] + header
        elif header[0] == "":
            index_pos, names = 0, header
        else:
            index_pos, names = None, header
    elif index_col is False:
        index_pos, names = None, header
    else:
        if isinstance(index_col, (int, np.integer)) and not isinstance(index_col, bool):
            index_pos = int(index_col)
            if not 0 <= index_pos < width:
                raise ValueError(f"{name}: index_col {index_col} is beyond the header's "
                                 f"{width} columns")
        else:
            if index_col not in header:
                raise ValueError(f"{name}, line 1: no column named {index_col!r} for the row "
                                 f"names")
            index_pos = header.index(index_col)
        names = header

    data_positions = [p for p in range(len(names)) if p != index_pos]
    data_names = [names[p] for p in data_positions]
    seen = {}
    for p, column_name in zip(data_positions, data_names):
        if column_name in seen:
            source.fail(0, p + 1, f"column name {column_name!r} repeats column "
                                  f"{seen[column_name] + 1}")
        seen[column_name] = p

    missing = list(MISSING_TEXTS)
    if na_values is not None:
        missing += [na_values] if isinstance(na_values, str) else [str(v) for v in na_values]
    na_by_position = {p: missing for p in data_positions}

    kinds = {}
    if dtype:
        kinds = {column: _kind_of(column, kind) for column, kind in dict(dtype).items()}
    if not transpose:
        unknown = [c for c in kinds if c not in seen]
        if unknown:
            raise ValueError(f"{name}: dtype names column {unknown[0]!r}, which the table does "
                             f"not have")
    string_positions = set() if transpose else {seen[c] for c in kinds}

    frame = _parse_checked(source, names, index_pos, string_positions, na_by_position)
    if transpose and (any("discrete" == k for k in kinds.values()) or not all(
            _is_number_column(frame[p]) for p in data_positions)):
        # The kinds belong to the file's rows: every cell is wanted as its text.
        frame = _parse_cells(source, names, index_pos, set(data_positions), na_by_position)
    reread = [p for p in data_positions if p not in string_positions and _boolean_like(frame[p])]
    if reread and not transpose:
        # pandas reads TRUE/FALSE as booleans; the kind rules want the texts.
        again = _parse_cells(source, names, None, set(reread), na_by_position)
        for p in reread:
            frame[p] = again[p].to_numpy()

    if index_pos is not None:
        row_names = pd.Series(frame.index, dtype=object).fillna("")
        repeated = np.flatnonzero(row_names.duplicated().to_numpy())
        if repeated.size:
            r = int(repeated[0])
            first = int(np.flatnonzero((row_names == row_names.iloc[r]).to_numpy())[0])
            source.fail(r + 1, index_pos + 1, f"row name {row_names.iloc[r]!r} repeats line "
                                              f"{source.lay_out().line_of(first + 1)}")
        index = pd.Index(row_names.to_numpy(), dtype=object, name=names[index_pos] or None)
    else:
        index = pd.RangeIndex(len(frame))
    frame.index = index
    frame.columns = pd.Index(data_names, dtype=object)

    if transpose:
        if _all_numbers(frame):
            flipped = pd.DataFrame(frame.to_numpy(dtype=np.float64).T, index=frame.columns,
                                   columns=pd.Index(frame.index.astype(str), dtype=object))
            return _settle_kinds(flipped, kinds, None, None, name)
        flipped = frame.T
        flipped.columns = pd.Index(flipped.columns.astype(str), dtype=object)
        return _infer_kinds(flipped, kinds, name)
    return _settle_kinds(frame, kinds, source, data_positions, name)


def _is_number_dtype(dtype):
    return pd.api.types.is_numeric_dtype(dtype) and dtype != bool


def _all_numbers(frame):
    # A wide frame has thousands of columns but few distinct dtypes.
    return all(_is_number_dtype(dtype) for dtype in set(frame.dtypes.tolist()))


def _is_number_column(column):
    return _is_number_dtype(column.dtype)


def _as_category(column):
    text = column.astype(object).where(column.notna(), None)
    return text.astype("category")


def _settle_kinds(cells, kinds, source, data_positions, name):
    """Gives every column its final kind: the declared one, else float64 for numbers and
    category for the rest. Number columns without a declared kind convert as one block."""
    names = list(cells.columns)
    unknown = [c for c in kinds if c not in set(names)]
    if unknown:
        raise ValueError(f"{name}: dtype names column {unknown[0]!r}, which the table does not "
                         f"have")
    if not kinds and _all_numbers(cells):
        result = cells.astype(np.float64, copy=False)  # float columns as pandas made them
        result.columns = pd.Index(names, dtype=object)
        return result
    out = {}
    for j, column_name in enumerate(cells.columns):
        column = cells.iloc[:, j]
        kind = kinds.get(column_name)
        file_column = data_positions[j] + 1 if data_positions is not None else None
        if kind == "continuous":
            out[j] = _to_continuous(column, source, file_column, column_name, name)
        elif kind == "discrete":
            out[j] = _as_category(column)
        elif _is_number_column(column):
            out[j] = column.astype(np.float64)
        else:
            out[j] = _as_category(column)
    result = pd.DataFrame(out, index=cells.index)
    result.columns = pd.Index(list(cells.columns), dtype=object)
    return result


def _to_continuous(column, source, file_column, column_name, name):
    if _is_number_column(column):
        return column.astype(np.float64)
    numbers = pd.to_numeric(column, errors="coerce")
    bad = np.flatnonzero((numbers.isna() & column.notna()).to_numpy())
    if bad.size:
        r = int(bad[0])
        what = (f"{column.iloc[r]!r} is no number, and column {column_name!r} is declared "
                f"continuous")
        if source is not None:
            source.fail(r + 1, file_column, what)
        raise ValueError(f"{name}: row {column.index[r]!r}: {what}")
    return numbers.astype(np.float64)


def _infer_kinds(cells, kinds, name):
    """Kinds for columns whose cells are all texts (a transposed table): float64 when every
    cell is a number or missing, category otherwise, unless declared."""
    unknown = [c for c in kinds if c not in set(cells.columns)]
    if unknown:
        raise ValueError(f"{name}: dtype names column {unknown[0]!r}, which the table does not "
                         f"have")
    out = {}
    for j, column_name in enumerate(cells.columns):
        column = cells.iloc[:, j]
        kind = kinds.get(column_name)
        if kind == "discrete":
            out[j] = _as_category(column)
            continue
        numbers = pd.to_numeric(column, errors="coerce")
        all_numbers = not bool((numbers.isna() & column.notna()).any())
        if kind == "continuous" or all_numbers:
            out[j] = _to_continuous(column, None, None, column_name, name)
        else:
            out[j] = _as_category(column)
    result = pd.DataFrame(out, index=cells.index)
    result.columns = pd.Index(list(cells.columns), dtype=object)
    return result
