"""The window biclustering estimator, in scikit-learn's conventions.

scikit-learn's ``BaseEstimator`` and ``BiclusterMixin`` are used when scikit-learn is
installed; without it a small base gives the same ``get_params``/``set_params`` and the
bicluster accessors are the estimator's own, so the package works either way.
"""

import inspect
import numbers
import os

import numpy as np
import pandas as pd

from zarvik import _enrichment, _select
from zarvik._results import Biclusters, TableKinds, summarize
from zarvik._stem import as_frame, column_is_continuous, continuous_values, discrete_codes

try:
    from sklearn.base import BaseEstimator, BiclusterMixin
except ImportError:  # scikit-learn is optional

    class BaseEstimator:
        """get_params and set_params over the parameters __init__ takes, as scikit-learn's
        base class gives them."""

        @classmethod
        def _get_param_names(cls):
            signature = inspect.signature(cls.__init__)
            return sorted(p.name for p in signature.parameters.values()
                          if p.name != "self" and p.kind != p.VAR_KEYWORD)

        def get_params(self, deep=True):
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params):
            valid = self._get_param_names()
            for name, value in params.items():
                if name not in valid:
                    raise ValueError(f"Invalid parameter {name!r} for estimator {self!r}. "
                                     f"Valid parameters are: {valid!r}.")
                setattr(self, name, value)
            return self

        def __repr__(self):
            params = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items())
            return f"{type(self).__name__}({params})"

    class BiclusterMixin:
        pass


def table_columns(frame):
    """The columns of a table as the extension takes them, and what a summary needs: a
    continuous column as float64 (NaN missing), a discrete one as the texts of its value codes
    in order of first appearance (None missing). Handing over codes rather than the values
    keeps distinct values distinct even where they differ only in case, as the stem writer's
    re-coding does for the miner."""
    columns = []
    continuous = np.zeros(frame.shape[1], dtype=bool)
    # Column-major, so that each continuous column handed over is a contiguous view of the
    # array the summary reads, not a second copy.
    values = np.full(frame.shape, np.nan, order="F")
    codes, texts = {}, {}
    names = [str(c) for c in frame.columns]
    for j in range(frame.shape[1]):
        column = frame.iloc[:, j]
        if column_is_continuous(column):
            continuous[j] = True
            values[:, j] = continuous_values(column, names[j])
            columns.append(values[:, j])
        else:
            column_codes, column_texts = discrete_codes(column)
            codes[j], texts[j] = column_codes, column_texts
            spelled = np.array([str(k) for k in range(len(column_texts))] + [None], dtype=object)
            columns.append(spelled[column_codes].tolist())
    kinds = TableKinds(frame.index.astype(str), names, continuous, values, codes, texts)
    return columns, kinds


def _threads(n_jobs):
    """The thread count n_jobs asks for, scikit-learn's way: negative counts back from the
    cores this process may run on (-1 every one of them), never fewer than one."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral) or n_jobs == 0:
        raise ValueError(f"n_jobs must be a nonzero integer or None, got {n_jobs!r}")
    if n_jobs > 0:
        return int(n_jobs)
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, cores + 1 + int(n_jobs))


def _load_core():
    from zarvik import _core

    return _core


class WindowBiclustering(BiclusterMixin, BaseEstimator):
    """Biclusters of rows that share one value window in every chosen column.

    Each column is cut into windows of width ``delta`` (continuous) or into its values
    (discrete); a bicluster is a set of at least ``min_cols`` columns and the at least
    ``min_rows`` rows that fall into one window of each. The run is the miner's, in-process:
    the same biclusters in the same order as ``miner`` (and ``pruner`` with ``maximal``) on
    the table's stem.

    Parameters
    ----------
    min_rows : int
        Least number of rows of a bicluster (and of a window), at least 1.
    min_cols : int, default=2
        Least number of columns of a bicluster, at least 0.
    delta : float, default=0.1
        Window width; with ``coherent`` a fraction of each column's value range.
    coherent : bool, default=False
        Coherent columns (width relative to the range) instead of constant ones.
    max_overlap : float, default=0.0
        How far consecutive windows of a continuous column may overlap, a fraction of the
        width in [0, 1].
    maximal : bool, default=True
        Keep only the biclusters whose rows lie in no other bicluster with the same columns.
    n_jobs : int or None, default=1
        Threads of the search, as in scikit-learn: a positive count, ``None`` for one,
        ``-1`` for every core this process may run on, ``-2`` for all but one, and so on.
        The biclusters and their order are the same for every count.
    max_shared : float in [0, 1], optional
        Redundancy control: walking the biclusters in ``order``, drop each that shares more
        than this fraction of its cells (rows times columns) with one already kept.
    max_biclusters : int, optional
        Keep the first this many (after ``max_shared``).
    order : {'area', 'rows', 'columns', 'q'}, optional
        The order of the kept biclusters: largest area, most rows or most columns first, or
        least q-value first (the best class of ``y`` or ``column_classes``); ties to the larger
        area, then to the one found first. Without it the biclusters stay in the order found,
        unless ``max_shared`` or ``max_biclusters`` is given, which walk by area.

    Attributes
    ----------
    rows_ : ndarray of bool, shape (n_biclusters, n_rows)
        Built on first access; ``get_indices`` does not need it.
    columns_ : ndarray of bool, shape (n_biclusters, n_columns)
        Built on first access.
    biclusters_ : tuple (rows_, columns_)
    n_biclusters_ : int
    result_ : Biclusters
        The flat int32 row and column numbers with their offsets, and each column's window,
        of the kept biclusters; ``result_.ids`` numbers each as it was found.
    n_mined_ : int
        Biclusters found before redundancy control.
    tests_ : list of ClassTests
        The class enrichment tests of every bicluster found (rows' classes from ``y``, then
        columns' classes), with Benjamini-Hochberg q-values over all of them.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        With a DataFrame of string column names.
    """

    def __init__(self, min_rows, min_cols=2, delta=0.1, coherent=False, max_overlap=0.0,
                 maximal=True, n_jobs=1, max_shared=None, max_biclusters=None, order=None):
        self.min_rows = min_rows
        self.min_cols = min_cols
        self.delta = delta
        self.coherent = coherent
        self.max_overlap = max_overlap
        self.maximal = maximal
        self.n_jobs = n_jobs
        self.max_shared = max_shared
        self.max_biclusters = max_biclusters
        self.order = order

    def _check_params(self):
        def integer(name, least):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
                raise ValueError(f"{name} must be an integer >= {least}, got {value!r}")
            return int(value)

        def real(name, low, high):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (
                    low <= float(value) <= high):
                raise ValueError(f"{name} must be a number in [{low}, {high}], got {value!r}")
            return float(value)

        return dict(
            min_rows=integer("min_rows", 1),
            min_cols=integer("min_cols", 0),
            delta=real("delta", 0.0, float(np.finfo(np.float32).max)),
            coherent=bool(self.coherent),
            max_overlap=real("max_overlap", 0.0, 1.0),
            maximal=bool(self.maximal),
            n_jobs=_threads(self.n_jobs),
            selection=_select.check_selection(self.max_shared, self.max_biclusters, self.order),
        )

    def fit(self, X, y=None, progress=None, column_classes=None):
        """Mine the biclusters of X.

        Parameters
        ----------
        X : DataFrame or 2-d array
            Rows are the things to group, columns the conditions they share. A DataFrame's
            number columns are continuous, the others (category, text, bool) discrete; an
            array is all continuous. NaN and None are missing.
        y : array-like of shape (n_rows,), optional
            A class label per row: not mined, tested for enrichment in each bicluster.
        progress : callable, optional
            Called now and then with the number of biclusters found so far.
        column_classes : array-like of shape (n_columns,), optional
            A class label per column (an annotation of the columns), tested likewise.

        Returns
        -------
        self
        """
        params = self._check_params()
        frame = as_frame(X)
        columns, kinds = table_columns(frame)
        classes = _labels(y, frame.shape[0], "y", "rows")
        column_labels = _labels(column_classes, frame.shape[1], "column_classes", "columns")
        core = _load_core()
        result = core.mine(columns, params["min_rows"], params["min_cols"], params["delta"],
                           params["coherent"], params["max_overlap"], params["maximal"],
                           n_jobs=params["n_jobs"], progress=progress)
        self._adopt(Biclusters(result, frame.shape[0], frame.shape[1]), X, kinds, classes,
                    column_labels, params["selection"])
        return self

    def _adopt(self, mined, X, kinds, classes, column_labels, selection):
        """Takes mined as the run's biclusters: tests their classes, keeps the selection."""
        tests = _enrichment.run_tests(mined, classes, column_labels)
        max_shared, max_biclusters, order = selection
        least_q = _enrichment.best_q(tests, mined.count) if tests else None
        kept = _select.select(mined, max_shared, max_biclusters, order, least_q)
        self.n_mined_ = mined.count
        self._mined = mined
        self.tests_ = tests
        self._positions = np.arange(mined.count) if kept is None else kept
        self.result_ = mined if kept is None else mined.take(kept)
        self.n_biclusters_ = self.result_.count
        self.n_features_in_ = kinds.column_names.size
        if isinstance(X, pd.DataFrame) and all(isinstance(c, str) for c in X.columns):
            self.feature_names_in_ = np.asarray(X.columns, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self._kinds = kinds
        self._classes = classes
        self._column_classes = column_labels

    def _fitted(self):
        try:
            return self.result_
        except AttributeError:
            raise AttributeError(f"this {type(self).__name__} is not fitted yet; call fit "
                                 f"first") from None

    @property
    def rows_(self):
        return self._fitted().row_masks

    @property
    def columns_(self):
        return self._fitted().column_masks

    @property
    def biclusters_(self):
        return self.rows_, self.columns_

    def get_indices(self, i):
        """Row and column numbers (int32) of bicluster i, without building masks; columns in
        the order of the bicluster file (ascending when ``maximal``)."""
        result = self._fitted()
        return result.row_indices(i), result.column_indices(i)

    def get_shape(self, i):
        rows, columns = self.get_indices(i)
        return rows.size, columns.size

    def get_submatrix(self, i, data):
        """The cells of bicluster i in data: a DataFrame's rows and columns by position, an
        array's as an array."""
        rows, columns = self.get_indices(i)
        if isinstance(data, pd.DataFrame):
            return data.iloc[rows, columns]
        data = np.asarray(data)
        return data[rows[:, np.newaxis], columns]

    def summary(self, ids=None):
        """One row per kept bicluster (or per position of ids, in the kept order): id (the
        number it was found as), n_rows, n_cols, area, rows and columns (names), windows (per
        column ``[low, high]`` or the discrete value), mean and std (per column, of the
        bicluster's cells, NaN for discrete columns); when fit had y, class_counts (label ->
        rows) and the best class of the rows with its test: class, class_count,
        class_expected, class_p, class_q; with column_classes the same for the columns
        (column_class, ...). The frame sorts by any of them."""
        result = self._fitted()
        positions = np.arange(result.count) if ids is None else np.asarray(ids, dtype=np.int64)
        frame = summarize(result, self._kinds, positions, self._classes)
        frame["id"] = result.ids[positions]
        for name, values in _enrichment.best_columns(self.tests_,
                                                     self._positions[positions]).items():
            frame[name] = values
        return frame

    def enrichment(self, ids=None):
        """The enrichment table of the kept biclusters (or of the positions ids, in the kept
        order): one row per bicluster and class, id, side (rows or columns), class, count
        (members of the class in the bicluster), size (labelled members of the bicluster),
        total (of the class in the table), population (labelled members of the table),
        expected, p (hypergeometric, at least count) and q (Benjamini-Hochberg over every test
        of the run); each bicluster's tests least p first."""
        result = self._fitted()
        positions = np.arange(result.count) if ids is None else np.asarray(ids, dtype=np.int64)
        for i in positions[:1].tolist() + positions[-1:].tolist():
            result._check(i)
        return _enrichment.long_table(self.tests_, result.ids[positions],
                                      self._positions[positions])

    def plot_bicluster(self, i, data, ax=None, **options):
        """Heatmap of the whole of data with bicluster i's rows and columns moved to the top
        left and outlined; see ``zarvik.plot_bicluster``."""
        from zarvik._plots import plot_bicluster

        return plot_bicluster(self, i, data, ax=ax, **options)

    def plot_profiles(self, i, data, ax=None, **options):
        """Parallel coordinates of bicluster i's columns, its rows highlighted among the
        others; see ``zarvik.plot_profiles``."""
        from zarvik._plots import plot_profiles

        return plot_profiles(self, i, data, ax=ax, **options)


def _labels(labels, n, name, what):
    """(codes, texts) of a labelling of n rows or columns, or None."""
    if labels is None:
        return None
    labels = pd.Series(np.asarray(labels, dtype=object))
    if len(labels) != n:
        raise ValueError(f"{name} has {len(labels)} labels for {n} {what}")
    return discrete_codes(labels)
