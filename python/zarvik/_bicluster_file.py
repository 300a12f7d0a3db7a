"""Biclusters read back from the file ``miner`` and ``pruner`` write, over the table of their
stem, into a model as ``fit`` leaves it: with its class tests and redundancy control, ready for
``summary``, the plots and the report.

The file is checked as hostile input: a sequence of complete records (a column line, a row line,
an empty line), each line a count and that many numbers; columns name data columns of the
stem's schema (not its class column), rows lie below the table's row count, a bicluster has a
row and lists no row or column twice. Memory follows the numbers actually read, never a count a
line claims. A file that breaks a rule is refused with a ValueError naming its line.
"""

import itertools
import os

import numpy as np

from zarvik._text import ascii_lower


def schema_data_columns(stem):
    """For each column of the stem's schema, its number among the data columns (-1 for the
    class column)."""
    with open(os.fsdecode(stem) + ".names", encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().replace("\r\n", "\n").split("\n")[1:]
    numbers, data = [], 0
    for line in lines:
        if ":" not in line:
            continue
        if ascii_lower(line.split(":", 1)[0]) == "class":
            numbers.append(-1)
        else:
            numbers.append(data)
            data += 1
    return np.asarray(numbers, dtype=np.int64)


def _line_numbers(path, lines, first_line):
    """The numbers of lines (each a count, then that many numbers) as per-line counts and one
    flat int64 array of everything; first_line is the file's line number of lines[0], and the
    lines are every third of the file."""
    tokens = [line.split() for line in lines]
    sizes = np.fromiter(map(len, tokens), dtype=np.int64, count=len(tokens))
    try:
        values = np.array(list(itertools.chain.from_iterable(tokens)), dtype=np.int64)
    except (ValueError, OverflowError):
        for k, line_tokens in enumerate(tokens):
            try:
                np.array(line_tokens, dtype=np.int64)
            except (ValueError, OverflowError):
                raise ValueError(f"{path}, line {first_line + 3 * k}: not a list of 64-bit "
                                 f"integers") from None
        raise
    return sizes, values


def read_bicluster_file(path, n_rows, data_columns):
    """The records of a bicluster file as the dict the extension's ``mine`` returns: column
    numbers turned into data column numbers through data_columns (see schema_data_columns),
    rows ascending, one item per listed column (its window not known: NaN)."""
    path = os.fsdecode(path)
    with open(path, encoding="ascii", errors="replace", newline="") as f:
        lines = f.read().replace("\r\n", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) % 3:
        raise ValueError(f"{path}, line {len(lines)}: the file ends inside a record (each is a "
                         f"column line, a row line and an empty line)")
    filled = [k for k, line in enumerate(lines[2::3]) if line.strip()]
    if filled:
        raise ValueError(f"{path}, line {3 * filled[0] + 3}: a record ends with a line that is "
                         f"not empty")
    count = len(lines) // 3
    parsed = []
    for name, first_line, limit in (("column", 1, data_columns.size), ("row", 2, n_rows)):
        sizes, values = _line_numbers(path, lines[first_line - 1::3], first_line)
        starts = np.cumsum(sizes) - sizes
        heads = values[starts[sizes > 0]] if values.size else np.zeros(0, dtype=np.int64)
        claimed = np.full(count, -1, dtype=np.int64)
        claimed[sizes > 0] = heads
        wrong = np.flatnonzero((sizes == 0) | (claimed != sizes - 1) |
                               ((name == "row") & (sizes < 2)))
        if wrong.size:
            k = int(wrong[0])
            what = "a bicluster without rows" if name == "row" and sizes[k] == 1 else (
                f"the count is not the number of {name}s that follow")
            raise ValueError(f"{path}, line {first_line + 3 * k}: {what}")
        listed_mask = np.ones(values.size, dtype=bool)
        listed_mask[starts] = False
        listed = values[listed_mask]
        owner = np.repeat(np.arange(count, dtype=np.int64), sizes - 1)
        beyond = np.flatnonzero((listed < 0) | (listed >= limit))
        if beyond.size:
            k = int(beyond[0])
            raise ValueError(f"{path}, line {first_line + 3 * int(owner[k])}: {name} "
                             f"{int(listed[k])} is beyond the table's {limit} {name}s")
        if name == "column":
            schema = listed
            listed = data_columns[listed]
            if (listed < 0).any():
                k = int(np.flatnonzero(listed < 0)[0])
                raise ValueError(f"{path}, line {first_line + 3 * int(owner[k])}: column "
                                 f"{int(schema[k])} is the class column, which is not mined")
        order = np.lexsort((listed, owner))
        repeated = np.flatnonzero((np.diff(owner[order]) == 0) & (np.diff(listed[order]) == 0))
        if repeated.size:
            k = int(order[repeated[0]])
            raise ValueError(f"{path}, line {first_line + 3 * int(owner[k])}: {name} "
                             f"{int(values[listed_mask][k])} is listed twice")
        offsets = np.concatenate([[0], np.cumsum(sizes - 1)])
        parsed.append((offsets, listed if name == "column" else listed[order]))
    (column_offsets, columns), (row_offsets, rows) = parsed
    return {
        "count": count,
        "column_offsets": column_offsets,
        "columns": columns.astype(np.int32),
        "items": np.arange(columns.size, dtype=np.int32),
        "row_offsets": row_offsets,
        "rows": rows.astype(np.int32),
        "item_low": np.full(columns.size, np.nan),
        "item_high": np.full(columns.size, np.nan),
    }


def read_biclusters(path, stem, X=None, y=None, column_classes=None, max_shared=None,
                    max_biclusters=None, order=None):
    """A model holding the biclusters of a bicluster file that ``miner`` or ``pruner`` wrote
    for stem, as ``WindowBiclustering.fit`` would hold them.

    Parameters
    ----------
    path : str or path
        The bicluster file.
    stem : str or path
        Its table's stem (for the schema's column numbers, and the table when X is None).
    X, y : the table and its row classes, as ``read_stem(stem)`` gives them (read when X is
        None).
    column_classes : array-like of shape (n_columns,), optional
        A class label per column.
    max_shared, max_biclusters, order : redundancy control, as in ``WindowBiclustering``.

    Returns
    -------
    WindowBiclustering
        Fitted: its thresholds are the least row and column counts of the file's biclusters,
        each continuous column's window the range of the bicluster's cells in it, and
        ``source_`` the file.
    """
    from zarvik._estimator import WindowBiclustering, _labels, table_columns
    from zarvik._results import Biclusters
    from zarvik._select import check_selection
    from zarvik._stem import as_frame, read_stem

    if X is None:
        X, y = read_stem(stem)
    frame = as_frame(X)
    data_columns = schema_data_columns(stem)
    if int((data_columns >= 0).sum()) != frame.shape[1]:
        raise ValueError(f"{os.fsdecode(stem)}.names: {int((data_columns >= 0).sum())} data "
                         f"columns for a table of {frame.shape[1]}")
    selection = check_selection(max_shared, max_biclusters, order)
    found = read_bicluster_file(path, frame.shape[0], data_columns)
    _, kinds = table_columns(frame)
    result = Biclusters(found, frame.shape[0], frame.shape[1])
    low, high = result.cell_ranges(kinds.values, np.arange(result.count))
    result.item_low, result.item_high = low, high
    sizes = result.row_counts()
    model = WindowBiclustering(min_rows=int(sizes.min()) if sizes.size else 1,
                               min_cols=int(result.column_counts().min()) if sizes.size else 0,
                               max_shared=max_shared, max_biclusters=max_biclusters, order=order)
    model._adopt(result, X, kinds, _labels(y, frame.shape[0], "y", "rows"),
                 _labels(column_classes, frame.shape[1], "column_classes", "columns"), selection)
    model.source_ = os.fsdecode(path)
    return model
