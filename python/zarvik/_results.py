"""The biclusters of one run, held as the flat arrays the miner hands over.

A run can find millions of biclusters, so nothing here makes a Python object per bicluster
until one is asked for. Bicluster ``i`` lists its rows in ``rows[row_offsets[i]:row_offsets[i +
1]]`` (ascending) and its columns in ``columns[column_offsets[i]:column_offsets[i + 1]]`` (in the
order the bicluster file lists them), with ``items`` parallel to ``columns``: the window of each
column, whose lowest and highest value are ``item_low[item]`` and ``item_high[item]``. Rows,
columns and items are int32; the offsets are int32 whenever the totals fit, int64 otherwise, so
a listed row costs 4 bytes and a listed column 8. ``ids`` numbers each bicluster as the run
found it (its record in the bicluster file), which a selection keeps.
"""

import numpy as np
import pandas as pd

#: Cells gathered at once when the summary computes means and deviations.
_CELLS_PER_CHUNK = 1 << 22


def _offsets(array, name, total):
    offsets = np.asarray(array, dtype=np.int64)
    if offsets.ndim != 1 or offsets.size == 0 or offsets[0] != 0 or offsets[-1] != total or (
            offsets.size > 1 and bool((np.diff(offsets) < 0).any())):
        raise ValueError(f"{name} do not split the {total} listed numbers")
    if total < np.iinfo(np.int32).max:
        return offsets.astype(np.int32)
    return offsets


class Biclusters:
    """The biclusters of a run over a table of n_rows rows and n_columns columns.

    ``result`` is the dict the extension's ``mine`` returns: ``row_offsets``, ``rows``,
    ``column_offsets``, ``columns``, ``items``, ``item_low``, ``item_high`` and ``count``.
    The arrays are kept (converted only where their type differs); their consistency is checked.
    """

    def __init__(self, result, n_rows, n_columns):
        self.n_rows = int(n_rows)
        self.n_columns = int(n_columns)
        self.count = int(result["count"])
        self.rows = np.asarray(result["rows"], dtype=np.int32)
        self.columns = np.asarray(result["columns"], dtype=np.int32)
        self.items = np.asarray(result["items"], dtype=np.int32)
        self.item_low = np.asarray(result["item_low"], dtype=np.float64)
        self.item_high = np.asarray(result["item_high"], dtype=np.float64)
        self.row_offsets = _offsets(result["row_offsets"], "row offsets", self.rows.size)
        self.column_offsets = _offsets(result["column_offsets"], "column offsets",
                                       self.columns.size)
        if self.row_offsets.size != self.count + 1 or self.column_offsets.size != self.count + 1:
            raise ValueError(f"offsets for {self.row_offsets.size - 1} and "
                             f"{self.column_offsets.size - 1} biclusters, count {self.count}")
        if self.items.size != self.columns.size:
            raise ValueError("items and columns differ in length")
        if self.rows.size and (self.rows.min() < 0 or self.rows.max() >= self.n_rows):
            raise ValueError("a row number beyond the table")
        if self.columns.size and (self.columns.min() < 0 or self.columns.max() >= self.n_columns):
            raise ValueError("a column number beyond the table")
        if self.items.size and (self.items.min() < 0 or self.items.max() >= self.item_low.size):
            raise ValueError("an item without its window")
        self.ids = np.arange(self.count, dtype=np.int64)
        self._row_masks = None
        self._column_masks = None

    def take(self, positions):
        """The biclusters at positions, in that order, with their ids."""
        positions = np.asarray(positions, dtype=np.int64)
        row_counts = self.row_counts()[positions]
        column_counts = self.column_counts()[positions]
        row_at = (np.repeat(self.row_offsets[positions].astype(np.int64), row_counts)
                  + _ragged_arange(row_counts))
        column_at = (np.repeat(self.column_offsets[positions].astype(np.int64), column_counts)
                     + _ragged_arange(column_counts))
        taken = Biclusters({
            "count": positions.size,
            "row_offsets": np.concatenate([[0], np.cumsum(row_counts)]),
            "rows": self.rows[row_at],
            "column_offsets": np.concatenate([[0], np.cumsum(column_counts)]),
            "columns": self.columns[column_at],
            "items": self.items[column_at],
            "item_low": self.item_low,
            "item_high": self.item_high,
        }, self.n_rows, self.n_columns)
        taken.ids = self.ids[positions]
        return taken

    def __len__(self):
        return self.count

    def _check(self, i):
        i = int(i)
        if not 0 <= i < self.count:
            raise IndexError(f"bicluster {i} of {self.count}")
        return i

    def row_indices(self, i):
        i = self._check(i)
        return self.rows[self.row_offsets[i]:self.row_offsets[i + 1]]

    def column_indices(self, i):
        i = self._check(i)
        return self.columns[self.column_offsets[i]:self.column_offsets[i + 1]]

    def column_items(self, i):
        i = self._check(i)
        return self.items[self.column_offsets[i]:self.column_offsets[i + 1]]

    def row_counts(self):
        return np.diff(self.row_offsets).astype(np.int64)

    def column_counts(self):
        return np.diff(self.column_offsets).astype(np.int64)

    @staticmethod
    def _masks(offsets, numbers, count, width):
        masks = np.zeros((count, width), dtype=bool)
        owner = np.repeat(np.arange(count), np.diff(offsets))
        masks[owner, numbers] = True
        return masks

    @property
    def row_masks(self):
        """Boolean array (count, n_rows), built on first use."""
        if self._row_masks is None:
            self._row_masks = self._masks(self.row_offsets, self.rows, self.count, self.n_rows)
        return self._row_masks

    @property
    def column_masks(self):
        """Boolean array (count, n_columns), built on first use."""
        if self._column_masks is None:
            self._column_masks = self._masks(self.column_offsets, self.columns, self.count,
                                             self.n_columns)
        return self._column_masks

    def nbytes(self):
        """The bytes the listed numbers and their offsets take (masks not included)."""
        return sum(a.nbytes for a in (self.rows, self.columns, self.items, self.row_offsets,
                                      self.column_offsets, self.item_low, self.item_high))

    def _cell_runs(self, values, ids):
        """The cells of each listed column of the biclusters ids, a bounded number at a time:
        yields (first, last, cells, runs), cells holding the cells of pairs first..last - 1
        (a pair is a bicluster's column) one run after another, runs the start of each run.
        Cells are taken from the column-major array by flat position."""
        ids = np.asarray(ids, dtype=np.int64)
        starts = self.column_offsets[ids].astype(np.int64)
        widths = self.column_counts()[ids]
        pair_owner = np.repeat(ids, widths)
        pair_at = np.repeat(starts, widths) + _ragged_arange(widths)
        pair_columns = self.columns[pair_at].astype(np.int64)
        pair_rows = self.row_counts()[pair_owner]
        flat = np.ravel(values, order="F")
        height = values.shape[0]
        cells = np.cumsum(pair_rows)
        first = 0
        while first < pair_at.size:
            base = cells[first - 1] if first else 0
            last = int(np.searchsorted(cells, base + _CELLS_PER_CHUNK, side="right"))
            last = max(last, first + 1)
            chunk_rows = pair_rows[first:last]
            runs = np.zeros(last - first, dtype=np.int64)
            runs[1:] = np.cumsum(chunk_rows)[:-1]
            row_at = (np.repeat(self.row_offsets[pair_owner[first:last]].astype(np.int64),
                                chunk_rows) + _ragged_arange(chunk_rows))
            gathered = flat[self.rows[row_at] + np.repeat(pair_columns[first:last] * height,
                                                          chunk_rows)]
            yield first, last, gathered, runs, chunk_rows
            first = last

    def _pair_count(self, ids):
        return int(self.column_counts()[np.asarray(ids, dtype=np.int64)].sum())

    def cell_statistics(self, values, ids):
        """The mean and (population) standard deviation of the cells of each listed column of
        the biclusters ids, ignoring missing cells: two float64 arrays parallel to the columns
        of those biclusters, in order. values is a float64 array (n_rows, n_columns), NaN where
        a cell is missing or not a number."""
        pairs = self._pair_count(ids)
        means = np.full(pairs, np.nan)
        deviations = np.full(pairs, np.nan)
        for first, last, gathered, runs, chunk_rows in self._cell_runs(values, ids):
            if not gathered.size:
                continue
            present = ~np.isnan(gathered)
            filled = np.where(present, gathered, 0.0)
            n = np.add.reduceat(present, runs, dtype=np.int64).astype(np.float64)
            with np.errstate(invalid="ignore", divide="ignore"):
                mean = np.add.reduceat(filled, runs) / n
                spread = np.where(present, gathered - np.repeat(mean, chunk_rows), 0.0)
                square = np.add.reduceat(spread * spread, runs)
                means[first:last] = mean
                deviations[first:last] = np.sqrt(square / n)
        return means, deviations

    def cell_ranges(self, values, ids):
        """The least and the greatest present cell of each listed column of the biclusters
        ids (NaN where all are missing), parallel to their columns as in cell_statistics."""
        pairs = self._pair_count(ids)
        low = np.full(pairs, np.nan)
        high = np.full(pairs, np.nan)
        for first, last, gathered, runs, _ in self._cell_runs(values, ids):
            if not gathered.size:
                continue
            low[first:last] = np.fmin.reduceat(gathered, runs)
            high[first:last] = np.fmax.reduceat(gathered, runs)
        return low, high


def _ragged_arange(lengths):
    """0, 1, ..., lengths[0] - 1, 0, 1, ..., lengths[1] - 1, ... as one array."""
    lengths = np.asarray(lengths, dtype=np.int64)
    total = int(lengths.sum())
    if total == 0:
        return np.zeros(0, dtype=np.int64)
    starts = np.cumsum(lengths) - lengths
    return np.arange(total, dtype=np.int64) - np.repeat(starts, lengths)


class TableKinds:
    """What a summary needs to know of the mined table: its row and column names, which columns
    are continuous, each column's cells as float64 (NaN for missing and for discrete columns)
    and each discrete column's codes and value texts."""

    def __init__(self, row_names, column_names, continuous, values, codes, texts):
        self.row_names = np.asarray(row_names, dtype=object)
        self.column_names = np.asarray(column_names, dtype=object)
        self.continuous = np.asarray(continuous, dtype=bool)
        self.values = values
        self.codes = codes  # column -> int32 codes (-1 missing), discrete columns only
        self.texts = texts  # column -> list of value texts by code


def summarize(biclusters, table, ids=None, classes=None):
    """One DataFrame row per bicluster (all, or those of ids): id, n_rows, n_cols, area, rows
    and columns (names), windows (per column ``[low, high]`` for a continuous column, the value
    for a discrete one), mean and std (per column, of the bicluster's cells; NaN for a discrete
    column), and with classes (codes per row, label texts) class_counts, a dict label -> rows."""
    if ids is None:
        ids = np.arange(biclusters.count)
    ids = np.asarray(ids, dtype=np.int64)
    for i in ids[:1].tolist() + ids[-1:].tolist():
        biclusters._check(i)
    means, deviations = biclusters.cell_statistics(table.values, ids)
    n_rows = biclusters.row_counts()[ids]
    n_cols = biclusters.column_counts()[ids]
    records = {"id": ids, "n_rows": n_rows, "n_cols": n_cols, "area": n_rows * n_cols,
               "rows": [], "columns": [], "windows": [], "mean": [], "std": []}
    pair = 0
    for i in ids.tolist():
        rows = biclusters.row_indices(i)
        cols = biclusters.column_indices(i)
        items = biclusters.column_items(i)
        records["rows"].append(table.row_names[rows].tolist())
        records["columns"].append(table.column_names[cols].tolist())
        windows = []
        for c, item in zip(cols.tolist(), items.tolist()):
            if table.continuous[c]:
                windows.append([float(biclusters.item_low[item]),
                                float(biclusters.item_high[item])])
            else:
                code = table.codes[c][rows[0]]
                windows.append(table.texts[c][code] if code >= 0 else None)
        records["windows"].append(windows)
        width = cols.size
        records["mean"].append(means[pair:pair + width].tolist())
        records["std"].append(deviations[pair:pair + width].tolist())
        pair += width
    if classes is not None:
        codes, labels = classes
        records["class_counts"] = class_counts(biclusters, ids, codes, labels)
    return pd.DataFrame(records)


def class_counts(biclusters, ids, codes, labels):
    """For each bicluster of ids, a dict label -> number of its rows of that class (missing
    labels not counted), the most frequent first."""
    ids = np.asarray(ids, dtype=np.int64)
    codes = np.asarray(codes, dtype=np.int64)
    k = len(labels)
    counts_per = biclusters.row_counts()[ids]
    at = (np.repeat(biclusters.row_offsets[ids].astype(np.int64), counts_per)
          + _ragged_arange(counts_per))
    row_codes = codes[biclusters.rows[at]]
    owner = np.repeat(np.arange(ids.size), counts_per)
    keep = row_codes >= 0
    table = np.bincount(owner[keep] * k + row_codes[keep], minlength=ids.size * k)
    table = table.reshape(ids.size, k) if k else np.zeros((ids.size, 0), dtype=np.int64)
    order = np.argsort(-table, axis=1, kind="stable")
    out = []
    for r in range(ids.size):
        out.append({labels[c]: int(table[r, c]) for c in order[r].tolist() if table[r, c] > 0})
    return out
