"""Which of a run's biclusters to show: an order (largest first, or most significant first) and
redundancy control, which walks that order and drops each bicluster that shares more than a
fraction of its cells with one already kept. The walk itself is the extension's: it indexes the
kept biclusters by row, column and sets of columns, so a million candidates take seconds, not an
all-pairs comparison."""

import numbers

import numpy as np

ORDERS = ("area", "rows", "columns", "q")


def check_selection(max_shared, max_biclusters, order):
    """The selection parameters, validated: max_shared a fraction in [0, 1] or None,
    max_biclusters an integer >= 0 or None, order one of ORDERS or None."""
    if max_shared is not None:
        if isinstance(max_shared, bool) or not isinstance(max_shared, numbers.Real) or not (
                0.0 <= float(max_shared) <= 1.0):
            raise ValueError(f"max_shared must be a fraction in [0, 1] or None, got "
                             f"{max_shared!r}")
        max_shared = float(max_shared)
    if max_biclusters is not None:
        if isinstance(max_biclusters, bool) or not isinstance(
                max_biclusters, numbers.Integral) or max_biclusters < 0:
            raise ValueError(f"max_biclusters must be an integer >= 0 or None, got "
                             f"{max_biclusters!r}")
        max_biclusters = int(max_biclusters)
    if order is not None and order not in ORDERS:
        raise ValueError(f"order must be one of {', '.join(ORDERS)} or None, got {order!r}")
    return max_shared, max_biclusters, order


def ranking(biclusters, order, least_q=None):
    """The positions of biclusters in the given order: the largest area, most rows or most
    columns first, or the least q-value first (least_q, per bicluster); ties go to the larger
    area, then to the one found first."""
    n_rows = biclusters.row_counts()
    n_cols = biclusters.column_counts()
    area = n_rows * n_cols
    found = np.arange(biclusters.count)
    if order == "area":
        keys = (found, -area)
    elif order == "rows":
        keys = (found, -area, -n_rows)
    elif order == "columns":
        keys = (found, -area, -n_cols)
    elif order == "q":
        if least_q is None:
            raise ValueError("order 'q' needs class labels (y or column_classes)")
        keys = (found, -area, np.asarray(least_q))
    else:
        raise ValueError(f"unknown order {order!r}")
    return np.lexsort(keys).astype(np.int64)


def select(biclusters, max_shared=None, max_biclusters=None, order=None, least_q=None):
    """The positions of the biclusters to keep, in the order shown: all of them as found when
    nothing is asked; else in order (area by default), each sharing at most the fraction
    max_shared of its cells with every one kept before it, the first max_biclusters of them."""
    if max_shared is None and max_biclusters is None and order is None:
        return None
    ranked = ranking(biclusters, order or "area", least_q)
    from zarvik import _core

    return np.asarray(_core.keep_distinct(
        biclusters.row_offsets, biclusters.rows, biclusters.column_offsets, biclusters.columns,
        biclusters.n_rows, biclusters.n_columns, ranked,
        1.0 if max_shared is None else max_shared,
        -1 if max_biclusters is None else max_biclusters), dtype=np.int64)
