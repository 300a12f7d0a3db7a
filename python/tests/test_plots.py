"""The pictures' placement: the heatmap's outlined block holds exactly the bicluster's cells, the
rest of the table follows in order, and the profile plot draws the bicluster's rows over the
others at its columns."""

import matplotlib
import numpy as np
import pandas as pd
import pytest

from test_estimator import RecordingCore
from zarvik import _estimator
from zarvik._estimator import WindowBiclustering
from zarvik._plots import standardized

matplotlib.use("Agg")

# Six rows, four columns. Bicluster 0: rows r1, r3, r4 in columns c2, c0; bicluster 1: rows
# r0, r5 in column c3.
FRAME = pd.DataFrame(np.arange(24, dtype=float).reshape(6, 4) ** 1.5,
                     index=[f"r{k}" for k in range(6)], columns=[f"c{k}" for k in range(4)])
FRAME.iloc[2, 1] = np.nan
RESULT = {
    "count": 2,
    "row_offsets": [0, 3, 5], "rows": [1, 3, 4, 0, 5],
    "column_offsets": [0, 2, 3], "columns": [2, 0, 3], "items": [0, 0, 0],
    "item_low": [0.0], "item_high": [1.0],
}
PLACEMENTS = [
    # bicluster, drawn rows, drawn columns
    (0, [1, 3, 4, 0, 2, 5], [2, 0, 1, 3]),
    (1, [0, 5, 1, 2, 3, 4], [3, 0, 1, 2]),
]


@pytest.fixture
def model(monkeypatch):
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(RESULT))
    return WindowBiclustering(2, min_cols=1).fit(FRAME)


@pytest.mark.parametrize("scale", [None, "column"])
@pytest.mark.parametrize("placement", PLACEMENTS, ids=[f"bicluster {p[0]}" for p in PLACEMENTS])
def test_the_outlined_block_holds_exactly_the_biclusters_cells(model, placement, scale):
    i, rows, columns = placement
    ax = model.plot_bicluster(i, FRAME, scale=scale)
    values = FRAME.to_numpy() if scale is None else standardized(FRAME.to_numpy())
    drawn = np.ma.filled(ax.images[0].get_array().astype(float), np.nan)
    np.testing.assert_array_equal(drawn, values[np.ix_(rows, columns)])
    n_rows, n_cols = model.get_shape(i)
    block = values[np.ix_(*model.get_indices(i))]
    np.testing.assert_array_equal(drawn[:n_rows, :n_cols], block)
    (outline,) = ax.patches
    x0, y0 = outline.get_xy()
    # image cell (r, c) covers [c - 0.5, c + 0.5] x [r - 0.5, r + 0.5]
    assert (x0, y0, outline.get_width(), outline.get_height()) == (-0.5, -0.5, n_cols, n_rows)
    assert not outline.get_fill()
    assert [t.get_text() for t in ax.get_yticklabels()] == [f"r{r}" for r in rows]
    assert [t.get_text() for t in ax.get_xticklabels()] == [f"c{c}" for c in columns]
    assert ax.zarvik_rows.tolist() == rows and ax.zarvik_columns.tolist() == columns


def test_a_tall_table_names_only_the_biclusters_rows_and_can_draw_fewer_others(monkeypatch):
    frame = pd.DataFrame(np.random.default_rng(1).normal(size=(2000, 3)),
                         index=[f"g{k}" for k in range(2000)], columns=["a", "b", "c"])
    result = {"count": 1, "row_offsets": [0, 4], "rows": [5, 700, 701, 1999],
              "column_offsets": [0, 2], "columns": [1, 2], "items": [0, 0], "item_low": [0.0],
              "item_high": [1.0]}
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(result))
    model = WindowBiclustering(2).fit(frame)
    ax = model.plot_bicluster(0, frame, max_other_rows=10)
    assert ax.images[0].get_array().shape == (14, 3)
    assert ax.zarvik_rows[:4].tolist() == [5, 700, 701, 1999]
    others = ax.zarvik_rows[4:]
    assert others[0] == 0 and others[-1] == 1998 and np.all(np.diff(others) > 0)
    # Fourteen rows have room for every name; two thousand only for the bicluster's first.
    assert [t.get_text() for t in ax.get_yticklabels()][:5] == ["g5", "g700", "g701", "g1999",
                                                                "g0"]
    full = model.plot_bicluster(0, frame)
    assert full.images[0].get_array().shape == (2000, 3)
    labels = [t.get_text() for t in full.get_yticklabels()]
    assert labels and set(labels) <= {"g5", "g700", "g701", "g1999"}


@pytest.mark.parametrize("i", [0, 1])
def test_profiles_draw_the_biclusters_rows_over_the_others_at_its_columns(model, i):
    ax = model.plot_profiles(i, FRAME)
    others, own = ax.collections[:2]
    rows, columns = model.get_indices(i)
    values = FRAME.to_numpy()
    rest = [r for r in range(6) if r not in rows.tolist()]
    for collection, members in ((own, rows.tolist()), (others, rest)):
        segments = collection.get_segments()
        assert len(segments) == len(members)
        for segment, r in zip(segments, members):
            np.testing.assert_array_equal(segment[:, 0], np.arange(columns.size))
            np.testing.assert_array_equal(segment[:, 1], values[r, columns])
    assert [t.get_text() for t in ax.get_xticklabels()] == [f"c{c}" for c in columns.tolist()]
    assert ax.zarvik_rows.tolist() == rows.tolist()


def test_a_discrete_column_is_drawn_by_its_codes(monkeypatch):
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "kind": pd.Categorical(["b", "a", "b"])})
    result = {"count": 1, "row_offsets": [0, 2], "rows": [0, 2], "column_offsets": [0, 2],
              "columns": [1, 0], "items": [0, 0], "item_low": [0.0], "item_high": [1.0]}
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(result))
    model = WindowBiclustering(2).fit(frame)
    drawn = model.plot_bicluster(0, frame, scale=None).images[0].get_array()
    assert np.asarray(drawn).tolist() == [[0.0, 1.0], [0.0, 3.0], [1.0, 2.0]]


def test_an_unknown_scale_is_refused(model):
    with pytest.raises(ValueError, match="scale"):
        model.plot_bicluster(0, FRAME, scale="row")
