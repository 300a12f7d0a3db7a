"""The files ``miner`` reads, written so that they mean exactly the user's table, and read back.

A stem is the group of files ``<stem>.names`` (schema), ``<stem>.data`` (cells) and, with class
labels, ``<stem>.classes``; beside them ``<stem>.rows`` and ``<stem>.columns`` hold the
original row and column names, and ``<stem>.values`` the original texts of re-coded values.

The miner's formats cannot hold everything a table can. A schema line is ``name: type`` and the
miner folds ASCII case when it compares names, so a column name with a colon, a comma, a line
break, blanks at its ends, a character outside printable ASCII, the name ``class`` (in any
case), or a name that repeats another ignoring case, is written ``c<j>`` in ``.names`` (``j``
its number from 0; ``_2``, ``_3``, ... added should that be taken). A data line is split at every
comma, blanks before a value are skipped, ``?`` and an empty field are no value, and discrete
values are compared ignoring ASCII case. So a discrete column holding a value with a comma, a
line break, a leading blank or tab, a value that is empty or ``?``, or two values that differ
only in ASCII case, is written as codes ``v0``, ``v1``, ... in the order the values first appear,
and ``.values`` maps each code back (``column<TAB>code<TAB>value``, the column numbered from 0 in
schema order). The other columns are written as they are. Continuous cells are written in the
shortest form that reads back as the same double (the miner's reader rounds correctly);
infinite values have no such form and are refused.
"""

import csv
import io
import itertools
import os
import stat
import tempfile

import numpy as np
import pandas as pd

from zarvik._table import record_layout
from zarvik._text import ascii_lower, escape_line, unescape_line

_FIELD_BREAKERS = (",", "\n", "\r")


def column_is_continuous(column):
    """Numbers are continuous, everything else (text, categories, booleans) discrete."""
    dtype = column.dtype
    return pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)


def as_frame(X):
    """X as a DataFrame: a DataFrame as it is, anything else as an all-continuous table."""
    if isinstance(X, pd.DataFrame):
        return X
    array = np.asarray(X)
    if array.ndim != 2:
        raise ValueError(f"expected a 2-dimensional table, got an array of shape {array.shape}")
    try:
        array = array.astype(np.float64)
    except (TypeError, ValueError):
        raise TypeError("an array must hold numbers; pass a DataFrame for discrete "
                        "columns") from None
    return pd.DataFrame(array)


def continuous_values(column, column_name):
    """The column as float64 with NaN for missing; infinite values are refused."""
    values = pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    infinite = np.flatnonzero(np.isinf(values))
    if infinite.size:
        row = column.index[infinite[0]]
        raise ValueError(f"column {column_name!r}, row {row!r}: an infinite value, which the "
                         f"miner cannot read; make it missing or finite")
    return values


def discrete_codes(column):
    """The codes of a discrete column's values, 0, 1, ... in order of first appearance (-1 for
    missing), and the values themselves as texts, one per code."""
    codes, uniques = pd.factorize(column.astype(object), sort=False, use_na_sentinel=True)
    texts = [u if isinstance(u, str) else str(u) for u in uniques]
    return codes.astype(np.int32), texts


def needs_recoding(texts):
    """Whether a discrete column's distinct texts would not read back as the same distinct
    values in the miner."""
    folded = set()
    for text in texts:
        if text in ("", "?") or text[0] in " \t" or any(b in text for b in _FIELD_BREAKERS):
            return True
        key = ascii_lower(text)
        if key in folded:
            return True
        folded.add(key)
    return False


def _name_is_plain(name):
    return (
        name != ""
        and name == name.strip(" \t")
        and ":" not in name
        and "," not in name
        and all(" " <= ch <= "~" for ch in name)
        and ascii_lower(name) != "class"
    )


def schema_names(names):
    """The names written in ``.names`` for the given column names: each plain name as it is,
    unless it repeats an earlier one ignoring ASCII case, and ``c<j>`` for the rest."""
    written = [None] * len(names)
    taken = {"class"}
    for j, name in enumerate(names):
        if _name_is_plain(name) and ascii_lower(name) not in taken:
            written[j] = name
            taken.add(ascii_lower(name))
    for j, name in enumerate(names):
        if written[j] is None:
            candidate, k = f"c{j}", 1
            while ascii_lower(candidate) in taken:
                k += 1
                candidate = f"c{j}_{k}"
            written[j] = candidate
            taken.add(ascii_lower(candidate))
    return written


def _write_text(path, text):
    """Writes text (UTF-8) to path. A regular file (or a new one) is written to a temporary file
    beside it, renamed over path only when complete, so a failed write leaves no half file
    behind, and the file replaced keeps its permissions. A symbolic link, a device or a pipe is
    written as it stands, through to what it names: renaming over it would put a file in its
    place. A failed write or close raises OSError (a full disk included)."""
    path = os.fsdecode(path)
    try:
        _write_file(path, text)
    except OSError as err:
        if err.filename is None:  # a write or close names no file
            raise OSError(err.errno, err.strerror, path) from err
        raise


def _write_file(path, text):
    if os.path.islink(path) or (os.path.exists(path) and not os.path.isfile(path)):
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return
    if os.path.exists(path):
        mode = stat.S_IMODE(os.stat(path).st_mode)
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    # Created exclusively under a short name of its own, so that it fits wherever path's name
    # does and a file or link planted beside is never followed.
    descriptor, temporary = tempfile.mkstemp(prefix=".zk", dir=os.path.dirname(path) or ".")
    try:
        with open(descriptor, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fchmod(f.fileno(), mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _lines(items):
    return "".join(escape_line(item) + "\n" for item in items)


def write_stem(X, stem, y=None):
    """Write a table as the files ``miner`` reads.

    Parameters
    ----------
    X : DataFrame or 2-d array
        Rows are the things to group, columns the conditions they share. Number columns are
        continuous, the others discrete; an array is all continuous.
    stem : str or path
        Writes ``<stem>.names``, ``<stem>.data``, ``<stem>.rows``, ``<stem>.columns``,
        ``<stem>.values`` and, with ``y``, ``<stem>.classes`` (a stale one is removed without).
    y : array-like, optional
        The class label of each row, by position: written as the last column, named ``class``,
        which the miner does not mine.

    Returns
    -------
    list of str
        The names the schema gives the data columns (see the module notes for the rewriting).

    Raises
    ------
    ValueError
        For an infinite cell or a ``y`` of another length than the table.
    OSError
        When a file cannot be written.
    """
    frame = as_frame(X)
    stem = os.fsdecode(stem)
    n_rows, n_columns = frame.shape
    original_names = [str(c) for c in frame.columns]
    names = schema_names(original_names)

    fields = {}
    types = []
    recoded = []  # (schema column, texts)
    discrete_texts = []
    for j in range(n_columns):
        column = frame.iloc[:, j]
        if column_is_continuous(column):
            fields[j] = continuous_values(column, original_names[j])
            types.append("continuous")
        else:
            codes, texts = discrete_codes(column)
            fields[j], _ = _discrete_field(codes, texts, j, recoded)
            discrete_texts.append(texts)
            types.append("discrete")

    classes = None
    if y is not None:
        labels = pd.Series(np.asarray(y, dtype=object))
        if len(labels) != n_rows:
            raise ValueError(f"y has {len(labels)} labels for a table of {n_rows} rows")
        codes, texts = discrete_codes(labels)
        fields[n_columns], classes = _discrete_field(codes, texts, n_columns, recoded)
        discrete_texts.append(texts)
        names.append("class")
        # A class count below 2 would read as a column kind (1 discrete, 0 continuous) and get
        # the labels mined.
        types.append(str(max(len(texts), 2)))

    quote = _unused_character(discrete_texts)
    body = pd.DataFrame(fields)
    out = io.StringIO()
    if n_rows and len(fields):
        body.to_csv(out, header=False, index=False, na_rep="?", quoting=csv.QUOTE_NONE,
                    quotechar=quote, lineterminator="\n")
    elif n_rows:
        out.write("\n" * n_rows)

    schema = f"{n_rows} {len(names)}\n" + "".join(
        f"{name}: {kind}\n" for name, kind in zip(names, types))
    _write_text(stem + ".names", schema)
    _write_text(stem + ".data", out.getvalue())
    _write_text(stem + ".rows", _lines(str(r) for r in frame.index))
    _write_text(stem + ".columns", _lines(original_names))
    _write_text(stem + ".values", "".join(
        f"{j}\tv{k}\t{escape_line(text)}\n"
        for j, texts in recoded for k, text in enumerate(texts)))
    if classes is not None:
        _write_text(stem + ".classes", _lines(classes))
    else:
        try:
            os.unlink(stem + ".classes")
        except FileNotFoundError:
            pass
    return names[:n_columns]


def _unused_character(text_lists):
    """A private-use character that no text holds. pandas' writer wants a quote character even
    when it quotes nothing, and would refuse a field holding it."""
    used = set()
    for texts in text_lists:
        for text in texts:
            used.update(text)
    for point in itertools.chain(range(0xE000, 0xF900), range(0xF0000, 0xFFFFE)):
        if chr(point) not in used:
            return chr(point)
    raise ValueError("the discrete values hold every private-use character")


def _discrete_field(codes, texts, j, recoded):
    """The cells of a discrete column as written (None for missing) and the distinct texts
    written, the codes when the values need them."""
    written = texts
    if needs_recoding(texts):
        recoded.append((j, texts))
        written = [f"v{k}" for k in range(len(texts))]
    table = np.array(written + [None], dtype=object)
    return table[codes], written  # code -1 picks the trailing None


def _fold_values(cells):
    """A discrete column of a .data file as the miner codes it: blanks and tabs before a value
    dropped, ``?`` missing, values equal but for ASCII case one value. Returns the codes (-1
    missing, 0, 1, ... in order of first appearance) and each value's first spelling."""
    raw_codes, raw = pd.factorize(cells, sort=False)
    merged = np.full(len(raw) + 1, -1, dtype=np.int32)  # the last entry maps code -1
    spelling, by_key = [], {}
    for k, text in enumerate(raw):
        text = text.lstrip(" \t")
        if text == "?":
            continue
        key = ascii_lower(text)
        if key not in by_key:
            by_key[key] = len(spelling)
            spelling.append(text)
        merged[k] = by_key[key]
    return merged[raw_codes], spelling


def _read_optional_lines(path, count, what):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != count:
        raise ValueError(f"{path}: {len(lines)} lines for the {count} {what} of the table")
    return [unescape_line(line) for line in lines]


def read_stem(stem):
    """Read a stem back into the table it means, as ``miner`` reads it.

    Returns ``(X, y)``: X a DataFrame with the original row and column names (from ``.rows``
    and ``.columns`` when present, else the schema's names; the row names also from a plain
    list of them, ``.rownames``, else row numbers from 0), continuous
    columns as float64 and discrete ones as category with their original texts (through
    ``.values``); y the class column's labels, or None without a class column. Discrete values
    that differ only in ASCII case are one value to the miner and read as the first spelling.

    Raises ValueError naming the file and line for a schema or data line the miner would
    report as inconsistent, or a cell of a continuous column that is no plain number.
    """
    stem = os.fsdecode(stem)
    names_path, data_path = stem + ".names", stem + ".data"
    with open(names_path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        schema_lines = f.read().replace("\r\n", "\n").split("\n")
    header = schema_lines[0].split()
    if len(header) < 2 or not all(h.lstrip("+-").isdigit() for h in header[:2]):
        raise ValueError(f"{names_path}, line 1: the header must be two counts, rows and columns")
    n_rows, n_columns = int(header[0]), int(header[1])
    names, kinds = [], []
    for line in schema_lines[1:]:
        if ":" not in line:
            continue
        name, kind = line.split(":", 1)
        kind = ascii_lower(kind.strip(" \t"))
        if ascii_lower(name) == "class":
            kinds.append("class")
        else:
            kinds.append("continuous" if kind in ("continuous", "continuous.") else "discrete")
        names.append(name)
    if len(names) != n_columns:
        raise ValueError(f"{names_path}: {len(names)} column lines for the header's {n_columns}")

    with open(data_path, "rb") as f:
        data = f.read()
    layout = record_layout(data, ord(","), quoting=False)
    bad = np.flatnonzero(layout.counts != n_columns)
    if bad.size:
        raise ValueError(f"{data_path}, line {layout.line_of(int(bad[0]))}: "
                         f"{int(layout.counts[bad[0]])} values for the schema's {n_columns} "
                         f"columns")
    if layout.starts.size != n_rows:
        raise ValueError(f"{data_path}: {layout.starts.size} lines for the schema's {n_rows} rows")

    values = _read_values(stem + ".values")
    frame = _read_cells(data, data_path, layout, n_rows, kinds)
    columns = {}
    y = None
    data_columns = [j for j in range(n_columns) if kinds[j] != "class"]
    for j in range(n_columns):
        if kinds[j] == "continuous":
            columns[j] = frame[j].to_numpy(dtype=np.float64)
            continue
        codes, spelling = _fold_values(frame[j])
        mapping = values.get(j)
        if mapping is not None:
            spelling = [mapping.get(ascii_lower(s), s) for s in spelling]
        decoded = np.array(spelling + [None], dtype=object)[codes]
        if kinds[j] == "class":
            y = decoded
        else:
            columns[j] = pd.Categorical(decoded)

    row_names = _read_optional_lines(stem + ".rows", n_rows, "rows")
    if row_names is None:
        row_names = _read_optional_lines(stem + ".rownames", n_rows, "rows")
    column_names = _read_optional_lines(stem + ".columns", len(data_columns), "data columns")
    if column_names is None:
        column_names = [names[j] for j in data_columns]
    X = pd.DataFrame({k: columns[j] for k, j in enumerate(data_columns)},
                     index=pd.Index(row_names, dtype=object) if row_names is not None
                     else pd.RangeIndex(n_rows))
    X.columns = pd.Index(column_names, dtype=object)
    return X, y


def _read_values(path):
    values = {}
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except FileNotFoundError:
        return values
    for number, line in enumerate(text.split("\n"), 1):
        if not line:
            continue
        parts = line.split("\t", 2)
        if len(parts) != 3 or not parts[0].isdigit():
            raise ValueError(f"{path}, line {number}: expected column, code and value")
        values.setdefault(int(parts[0]), {})[ascii_lower(parts[1])] = unescape_line(parts[2])
    return values


def _read_cells(data, data_path, layout, n_rows, kinds):
    """The cells of a .data file: continuous columns as float64 (read as the miner reads plain
    numbers), the others as texts with blanks before a value dropped, None for missing."""
    n_columns = len(kinds)
    if n_rows == 0:
        return pd.DataFrame({j: pd.Series([], dtype=object) for j in range(n_columns)})
    options = dict(sep=",", header=None, names=list(range(n_columns)), index_col=False,
                   na_values={j: ["?"] for j in range(n_columns)}, keep_default_na=False,
                   quoting=csv.QUOTE_NONE, skip_blank_lines=True, encoding="utf-8",
                   encoding_errors="surrogateescape", float_precision="round_trip")
    continuous = {j: np.float64 for j in range(n_columns) if kinds[j] == "continuous"}
    try:
        frame = pd.read_csv(io.BytesIO(data), dtype={**{j: str for j in range(n_columns)},
                                                      **continuous}, **options)
    except ValueError:
        frame = pd.read_csv(io.BytesIO(data), dtype=str, **options)
    for j in range(n_columns):
        if kinds[j] != "continuous" or frame[j].dtype != object:
            continue
        cells = frame[j].str.lstrip(" \t")
        cells = cells.where(cells.notna() & (cells != "?"), None)
        numbers = pd.to_numeric(cells, errors="coerce")
        broken = np.flatnonzero((numbers.isna() & cells.notna()).to_numpy())
        if broken.size:
            r = int(broken[0])
            raise ValueError(f"{data_path}, line {layout.line_of(r)}, column {j + 1}: "
                             f"{cells.iloc[r]!r} is no plain number")
        frame[j] = numbers.astype(np.float64)
    return frame


