"""Class enrichment of biclusters, as gene-set tools report it.

For each bicluster and each class of a labelling of the table's rows (or of its columns), the
test asks whether the bicluster holds more members of the class than a random draw of as many
labelled members would: with ``population`` labelled members in the table, ``total`` of them in
the class, ``size`` labelled members in the bicluster and ``count`` of those in the class, the
p-value is the hypergeometric probability of drawing at least ``count``, and ``expected`` is
``size * total / population``. Members without a label take part in no test. The q-values are
Benjamini and Hochberg's, over every test of the run: every bicluster mined (not only those kept
after redundancy control) times every class, rows and columns together, so that choosing which
biclusters to show does not make the rest look more significant.
"""

import numpy as np
import pandas as pd
from scipy import stats

#: Listed numbers gathered at once when classes are counted.
_NUMBERS_PER_CHUNK = 1 << 22


def hypergeometric_p(count, size, total, population):
    """P(X >= count) for X hypergeometric: size draws without replacement from population
    members of which total are in the class. Broadcasts; a count of 0 gives 1."""
    count = np.asarray(count, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        p = stats.hypergeom.sf(count - 1, population, total, size)
    return np.clip(np.where(count <= 0, 1.0, p), 0.0, 1.0)


def benjamini_hochberg(p):
    """The Benjamini-Hochberg q-values of the p-values p (any shape), over all of them."""
    p = np.asarray(p, dtype=np.float64)
    flat = p.ravel()
    m = flat.size
    if m == 0:
        return p.copy()
    order = np.argsort(flat, kind="stable")
    scaled = flat[order] * m / np.arange(1, m + 1)
    q_sorted = np.minimum.accumulate(scaled[::-1])[::-1]
    q = np.empty(m)
    q[order] = np.minimum(q_sorted, 1.0)
    return q.reshape(p.shape)


def class_table(offsets, numbers, codes, n_classes):
    """For each list of numbers (list b is ``numbers[offsets[b]:offsets[b + 1]]``), how many of
    its members carry each class code: an int64 array (lists, n_classes); code -1 (no label)
    is not counted. Gathers a bounded number of members at a time."""
    offsets = np.asarray(offsets, dtype=np.int64)
    codes = np.asarray(codes, dtype=np.int64)
    count = offsets.size - 1
    table = np.zeros((count, n_classes), dtype=np.int64)
    if count == 0 or n_classes == 0:
        return table
    first = 0
    while first < count:
        last = int(np.searchsorted(offsets, offsets[first] + _NUMBERS_PER_CHUNK, side="right")) - 1
        last = min(max(last, first + 1), count)
        lengths = np.diff(offsets[first:last + 1])
        member_codes = codes[numbers[offsets[first]:offsets[last]]]
        owner = np.repeat(np.arange(last - first, dtype=np.int64), lengths)
        labelled = member_codes >= 0
        table[first:last] = np.bincount(owner[labelled] * n_classes + member_codes[labelled],
                                        minlength=(last - first) * n_classes).reshape(
                                            last - first, n_classes)
        first = last
    return table


class ClassTests:
    """The enrichment tests of one labelling (of the rows or of the columns) over a run's
    biclusters: ``counts`` (biclusters, classes), ``sizes`` (labelled members of each
    bicluster), ``totals`` (members of each class in the table), ``population``, ``expected``
    and ``p``; ``q`` is set once every test of the run is known."""

    def __init__(self, side, labels, counts, totals):
        self.side = side
        self.labels = list(labels)
        self.counts = np.asarray(counts, dtype=np.int64)
        self.totals = np.asarray(totals, dtype=np.int64)
        self.population = int(self.totals.sum())
        self.sizes = self.counts.sum(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            self.expected = (self.sizes[:, np.newaxis] * self.totals[np.newaxis, :]
                             / max(self.population, 1))
        self.p = hypergeometric_p(self.counts, self.sizes[:, np.newaxis],
                                  self.totals[np.newaxis, :], self.population)
        self.q = None

    def take(self, ids):
        """The tests of the biclusters ids, with their q-values."""
        taken = ClassTests.__new__(ClassTests)
        taken.side, taken.labels = self.side, self.labels
        taken.totals, taken.population = self.totals, self.population
        for name in ("counts", "sizes", "expected", "p", "q"):
            setattr(taken, name, getattr(self, name)[ids])
        return taken

    def best(self):
        """Per bicluster, the position of its most significant class (the least p-value; of
        equal ones the larger count, then the first class), -1 without classes."""
        if not self.labels:
            return np.full(self.counts.shape[0], -1, dtype=np.int64)
        least = self.p.min(axis=1, keepdims=True)
        return np.argmax(np.where(self.p == least, self.counts, -1), axis=1).astype(np.int64)


def labelled_codes(labels, n):
    """Codes 0, 1, ... of labels in order of first appearance (-1 for a missing label) and the
    label texts; labels must have n entries."""
    series = pd.Series(np.asarray(labels, dtype=object))
    if len(series) != n:
        raise ValueError(f"{len(series)} labels for {n} members")
    codes, uniques = pd.factorize(series, sort=False, use_na_sentinel=True)
    return codes.astype(np.int64), [u if isinstance(u, str) else str(u) for u in uniques]


def run_tests(biclusters, row_classes=None, column_classes=None):
    """The tests of every bicluster of biclusters against the row classes and the column
    classes (each ``(codes, labels)`` or None), q-values over all of them together. Returns a
    list of ClassTests, rows first."""
    tests = []
    for side, classes, offsets, numbers, width in (
            ("rows", row_classes, biclusters.row_offsets, biclusters.rows, biclusters.n_rows),
            ("columns", column_classes, biclusters.column_offsets, biclusters.columns,
             biclusters.n_columns)):
        if classes is None:
            continue
        codes, labels = classes
        codes = np.asarray(codes, dtype=np.int64)
        if codes.size != width:
            raise ValueError(f"{codes.size} {side} labels for a table of {width} {side}")
        counts = class_table(offsets, numbers, codes, len(labels))
        totals = np.bincount(codes[codes >= 0], minlength=len(labels))
        tests.append(ClassTests(side, labels, counts, totals))
    if tests:
        q = benjamini_hochberg(np.concatenate([t.p.ravel() for t in tests]))
        at = 0
        for t in tests:
            t.q = q[at:at + t.p.size].reshape(t.p.shape)
            at += t.p.size
    return tests


def best_q(tests, count):
    """Per bicluster, its least q-value over every test (1 without tests)."""
    least = np.ones(count)
    for t in tests:
        if t.labels:
            least = np.minimum(least, t.q.min(axis=1))
    return least


#: The summary's column prefix for each side.
PREFIX = {"rows": "class", "columns": "column_class"}


def best_columns(tests, positions=None):
    """The summary's enrichment columns: for each side, its best class (``class`` for the rows,
    ``column_class`` for the columns) with ``_count``, ``_expected``, ``_p`` and ``_q``, for the
    biclusters at positions (all by default). A dict of column name -> list or array."""
    out = {}
    for t in tests:
        if positions is None:
            positions = np.arange(t.counts.shape[0])
        best = t.best()[positions]
        pick = np.flatnonzero(best >= 0)
        at = (positions[pick], best[pick])
        names = [None] * positions.size
        for k, b in zip(pick.tolist(), best[pick].tolist()):
            names[k] = t.labels[b]
        prefix = PREFIX[t.side]
        out[prefix] = names
        for suffix, values, kind in (("_count", t.counts, np.int64),
                                     ("_expected", t.expected, np.float64),
                                     ("_p", t.p, np.float64), ("_q", t.q, np.float64)):
            column = np.zeros(positions.size, dtype=kind) if kind is np.int64 else np.full(
                positions.size, np.nan)
            column[pick] = values[at]
            out[prefix + suffix] = column
    return out


def long_table(tests, ids, positions):
    """One row per test of the biclusters at positions (their ids given beside): id, side,
    class, count, size, total, population, expected, p, q; each bicluster's tests by p."""
    frames = []
    for t in tests:
        k = len(t.labels)
        if k == 0:
            continue
        n = positions.size
        frames.append(pd.DataFrame({
            "_order": np.repeat(np.arange(n), k),
            "id": np.repeat(ids, k),
            "side": t.side,
            "class": np.tile(np.asarray(t.labels, dtype=object), n),
            "count": t.counts[positions].ravel(),
            "size": np.repeat(t.sizes[positions], k),
            "total": np.tile(t.totals, n),
            "population": t.population,
            "expected": t.expected[positions].ravel(),
            "p": t.p[positions].ravel(),
            "q": t.q[positions].ravel(),
        }))
    columns = ["id", "side", "class", "count", "size", "total", "population", "expected", "p",
               "q"]
    if not frames:
        return pd.DataFrame({c: [] for c in columns})
    table = pd.concat(frames, ignore_index=True)
    table = table.sort_values(["_order", "p", "count"], ascending=[True, True, False],
                              kind="stable")
    return table.drop(columns="_order").reset_index(drop=True)
