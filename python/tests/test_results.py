"""The result container and the summary, on results made by hand for a small table."""

import warnings

import numpy as np
import pandas as pd
import pytest

from zarvik._estimator import table_columns
from zarvik._results import Biclusters, summarize

TABLE = pd.DataFrame(
    {
        "g1": [1.0, 1.1, 5.0, 1.2, np.nan],
        "colour": pd.Categorical(["red", "red", "blue", "red", "blue"]),
        "g3": [2.0, 2.5, 2.25, 9.0, 2.1],
    },
    index=["s1", "s2", "s3", "s4", "s5"],
)

# Bicluster 0: rows s1, s2, s4 in g1 (window 1.0..1.2) and colour (red).
# Bicluster 1: rows s1, s2, s3, s5 in g3 (window 2.0..2.5) and g1 (window 1.0..5.0).
RESULT = {
    "count": 2,
    "row_offsets": np.array([0, 3, 7], dtype=np.int64),
    "rows": np.array([0, 1, 3, 0, 1, 2, 4], dtype=np.int32),
    "column_offsets": np.array([0, 2, 4], dtype=np.int64),
    "columns": np.array([0, 1, 2, 0], dtype=np.int32),
    "items": np.array([0, 2, 3, 1], dtype=np.int32),
    "item_low": np.array([1.0, 1.0, 0.0, 2.0]),
    "item_high": np.array([1.2, 5.0, 0.0, 2.5]),
}


def test_indices_come_from_the_flat_arrays_without_masks():
    result = Biclusters(RESULT, 5, 3)
    assert len(result) == 2
    assert result.row_indices(1).tolist() == [0, 1, 2, 4]
    assert result.column_indices(1).tolist() == [2, 0]
    assert result.row_indices(0).dtype == np.int32
    assert result._row_masks is None and result._column_masks is None
    with pytest.raises(IndexError):
        result.row_indices(2)


def test_masks_mark_exactly_the_listed_rows_and_columns():
    result = Biclusters(RESULT, 5, 3)
    assert result.row_masks.tolist() == [[True, True, False, True, False],
                                         [True, True, True, False, True]]
    assert result.column_masks.tolist() == [[True, True, False], [True, False, True]]


def test_held_results_cost_at_most_ten_bytes_a_listed_number():
    rng = np.random.default_rng(7)
    count = 20000
    rows_per = rng.integers(2, 40, count)
    cols_per = rng.integers(2, 5, count)
    result = {
        "count": count,
        "row_offsets": np.concatenate([[0], np.cumsum(rows_per)]),
        "rows": rng.integers(0, 1000, int(rows_per.sum())).astype(np.int32),
        "column_offsets": np.concatenate([[0], np.cumsum(cols_per)]),
        "columns": rng.integers(0, 100, int(cols_per.sum())).astype(np.int32),
        "items": rng.integers(0, 50, int(cols_per.sum())).astype(np.int32),
        "item_low": np.zeros(50),
        "item_high": np.ones(50),
    }
    held = Biclusters(result, 1000, 100)
    listed = held.rows.size + held.columns.size
    assert held.nbytes() <= 10 * listed


BROKEN = [
    ("offsets that do not end at the total", {"row_offsets": np.array([0, 3, 6])}, "row offsets"),
    ("offsets that go back", {"column_offsets": np.array([0, 5, 4])}, "column offsets"),
    ("a count that differs", {"count": 3}, "count 3"),
    ("a row beyond the table", {"rows": np.array([0, 1, 3, 0, 1, 2, 5], dtype=np.int32)},
     "row number beyond"),
    ("a column beyond the table", {"columns": np.array([0, 1, 3, 0], dtype=np.int32)},
     "column number beyond"),
    ("an item without a window", {"items": np.array([0, 2, 3, 4], dtype=np.int32)},
     "item without"),
]


@pytest.mark.parametrize("case", BROKEN, ids=[c[0] for c in BROKEN])
def test_inconsistent_results_are_refused(case):
    _, change, message = case
    with pytest.raises(ValueError, match=message):
        Biclusters({**RESULT, **change}, 5, 3)


def test_summary_names_windows_and_cell_statistics():
    _, kinds = table_columns(TABLE)
    summary = summarize(Biclusters(RESULT, 5, 3), kinds)
    assert summary.columns.tolist() == ["id", "n_rows", "n_cols", "area", "rows", "columns",
                                        "windows", "mean", "std"]
    assert summary["id"].tolist() == [0, 1]
    assert summary["n_rows"].tolist() == [3, 4]
    assert summary["area"].tolist() == [6, 8]
    assert summary["rows"].tolist() == [["s1", "s2", "s4"], ["s1", "s2", "s3", "s5"]]
    assert summary["columns"].tolist() == [["g1", "colour"], ["g3", "g1"]]
    assert summary["windows"].tolist() == [[[1.0, 1.2], "red"], [[2.0, 2.5], [1.0, 5.0]]]
    # the statistics of each column's cells in the bicluster, missing cells left out
    g1 = TABLE["g1"].to_numpy()
    g3 = TABLE["g3"].to_numpy()
    expected_mean = [[np.mean(g1[[0, 1, 3]]), np.nan],
                     [np.mean(g3[[0, 1, 2, 4]]), np.nanmean(g1[[0, 1, 2, 4]])]]
    expected_std = [[np.std(g1[[0, 1, 3]]), np.nan],
                    [np.std(g3[[0, 1, 2, 4]]), np.nanstd(g1[[0, 1, 2, 4]])]]
    for got, want in zip(summary["mean"], expected_mean):
        np.testing.assert_allclose(got, want, rtol=1e-12)
    for got, want in zip(summary["std"], expected_std):
        np.testing.assert_allclose(got, want, rtol=1e-12)


def test_summary_of_chosen_biclusters_and_their_class_make_up():
    _, kinds = table_columns(TABLE)
    codes = np.array([0, 1, 0, -1, 1])
    summary = summarize(Biclusters(RESULT, 5, 3), kinds, ids=[1],
                        classes=(codes, ["ALL", "AML"]))
    assert summary["id"].tolist() == [1]
    assert summary["class_counts"].tolist() == [{"ALL": 2, "AML": 2}]
    summary = summarize(Biclusters(RESULT, 5, 3), kinds, ids=[0],
                        classes=(codes, ["ALL", "AML"]))
    assert summary["class_counts"].tolist() == [{"ALL": 1, "AML": 1}]


def test_statistics_agree_with_numpy_over_many_chunks(monkeypatch):
    import zarvik._results as results

    monkeypatch.setattr(results, "_CELLS_PER_CHUNK", 7)
    rng = np.random.default_rng(3)
    values = rng.normal(size=(30, 6))
    values[rng.random(values.shape) < 0.1] = np.nan
    count = 25
    rows = [np.sort(rng.choice(30, rng.integers(2, 12), replace=False)) for _ in range(count)]
    cols = [rng.choice(6, rng.integers(1, 4), replace=False) for _ in range(count)]
    result = {
        "count": count,
        "row_offsets": np.concatenate([[0], np.cumsum([r.size for r in rows])]),
        "rows": np.concatenate(rows).astype(np.int32),
        "column_offsets": np.concatenate([[0], np.cumsum([c.size for c in cols])]),
        "columns": np.concatenate(cols).astype(np.int32),
        "items": np.zeros(sum(c.size for c in cols), dtype=np.int32),
        "item_low": np.zeros(1),
        "item_high": np.zeros(1),
    }
    means, deviations = Biclusters(result, 30, 6).cell_statistics(values, np.arange(count))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want_mean = np.concatenate([np.nanmean(values[r][:, c], axis=0)
                                    for r, c in zip(rows, cols)])
        want_std = np.concatenate([np.nanstd(values[r][:, c], axis=0) for r, c in zip(rows, cols)])
    np.testing.assert_allclose(means, want_mean, rtol=1e-12)
    np.testing.assert_allclose(deviations, want_std, rtol=1e-12, atol=1e-15)
