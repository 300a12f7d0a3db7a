"""Redundancy control: the greedy walk's choices on biclusters where the order decides, through
the estimator and the command line, and the extension's refusal of lists it cannot walk."""

import csv

import numpy as np
import pytest

from conftest import needs_core
from test_estimator import RecordingCore
from zarvik import _estimator
from zarvik._estimator import WindowBiclustering

# Nine rows, three columns. A: rows 0-3 x columns 0, 1 (8 cells); B: rows 2-6 x columns 0, 1
# (10 cells), sharing rows 2, 3 with A (4 cells: half of A, 0.4 of B) and rows 5, 6 with C (4
# cells: 0.4 of B, a third of C); C: rows 5-8 x columns 0, 1, 2 (12 cells), nothing shared with A.
CHAIN = {
    "count": 3,
    "row_offsets": [0, 4, 9, 13],
    "rows": [0, 1, 2, 3, 2, 3, 4, 5, 6, 5, 6, 7, 8],
    "column_offsets": [0, 2, 4, 7],
    "columns": [0, 1, 0, 1, 0, 1, 2],
    "items": [0, 0, 0, 0, 0, 0, 0],
    "item_low": [0.0],
    "item_high": [1.0],
}
CHAIN_TABLE = np.zeros((9, 3))
# Rows 0-3 are of class p, 4-8 of n: A holds all four p rows (P = 1/C(9,4)), C four of the five
# n rows (P = C(5,4)/C(9,4)); B's best is n, three of five: (C(5,3)C(4,2) + C(5,4)C(4,1) +
# C(5,5)) / C(9,5).
CHAIN_LABELS = ["p"] * 4 + ["n"] * 5
BEST_P = {0: 1 / 126, 1: 81 / 126, 2: 5 / 126}

SELECTIONS = [
    # name, parameters, kept ids in order
    ("the order found without selection", {}, [0, 1, 2]),
    ("by area: C drops B, A shares nothing with C", {"max_shared": 0.3}, [2, 0]),
    ("by rows: B first drops A and C", {"max_shared": 0.3, "order": "rows"}, [1]),
    ("by rows, a third shared is allowed", {"max_shared": 0.35, "order": "rows"}, [1, 2]),
    ("by columns: C first", {"max_shared": 0.3, "order": "columns"}, [2, 0]),
    ("by q: A, then C; B shares 0.4 with A", {"max_shared": 0.3, "order": "q"}, [0, 2]),
    ("half shared is not more than half", {"max_shared": 0.5, "order": "rows"}, [1, 2, 0]),
    ("nothing shared at all", {"max_shared": 0.0}, [2, 0]),
    ("the first K by area", {"max_biclusters": 2}, [2, 1]),
    ("the first K after redundancy control", {"max_biclusters": 1, "max_shared": 0.3,
                                              "order": "q"}, [0]),
    ("an order alone sorts", {"order": "rows"}, [1, 2, 0]),
]


@needs_core
@pytest.mark.parametrize("case", SELECTIONS, ids=[c[0] for c in SELECTIONS])
def test_redundancy_control_keeps_greedily_in_the_chosen_order(case, monkeypatch):
    _, params, kept = case
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(CHAIN))
    model = WindowBiclustering(2, **params).fit(CHAIN_TABLE, CHAIN_LABELS)
    assert model.n_mined_ == 3
    assert model.result_.ids.tolist() == kept
    assert model.n_biclusters_ == len(kept)
    summary = model.summary()
    assert summary["id"].tolist() == kept
    # the kept biclusters keep their rows, and their tests those of the whole run
    for position, identity in enumerate(kept):
        start, end = CHAIN["row_offsets"][identity], CHAIN["row_offsets"][identity + 1]
        assert model.get_indices(position)[0].tolist() == CHAIN["rows"][start:end]
    np.testing.assert_allclose(summary["class_p"], [BEST_P[i] for i in kept], rtol=1e-12)


BAD_SELECTIONS = [
    ({"max_shared": 1.5}, "max_shared"),
    ({"max_shared": -0.1}, "max_shared"),
    ({"max_shared": "half"}, "max_shared"),
    ({"max_biclusters": -1}, "max_biclusters"),
    ({"max_biclusters": 2.5}, "max_biclusters"),
    ({"order": "size"}, "order"),
]


@pytest.mark.parametrize("params,name", BAD_SELECTIONS, ids=[str(p) for p, _ in BAD_SELECTIONS])
def test_bad_selections_are_refused_before_mining(params, name, monkeypatch):
    core = RecordingCore(CHAIN)
    monkeypatch.setattr(_estimator, "_load_core", lambda: core)
    with pytest.raises(ValueError, match=name):
        WindowBiclustering(2, **params).fit(CHAIN_TABLE)
    assert core.calls == []


@needs_core
def test_ordering_by_q_needs_labels(monkeypatch):
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(CHAIN))
    with pytest.raises(ValueError, match="needs class labels"):
        WindowBiclustering(2, order="q").fit(CHAIN_TABLE)


@needs_core
def test_the_command_line_keeps_the_same_and_the_bicluster_file_holds_all(monkeypatch,
                                                                         tmp_path, capsys):
    from test_cli import StandInCore
    from zarvik._cli import main
    from zarvik._stem import write_stem

    monkeypatch.setattr(_estimator, "_load_core", lambda: StandInCore(CHAIN))
    write_stem(CHAIN_TABLE, tmp_path / "chain", CHAIN_LABELS)
    code = main(["mine", str(tmp_path / "chain"), "--min-rows", "2", "--min-cols", "2",
                 "--delta", "0.1", "--max-shared", "0.3", "--order", "q", "-o",
                 str(tmp_path / "kept.tsv"), "--biclusters", str(tmp_path / "all.txt")])
    assert (code, capsys.readouterr().err) == (0, "")
    with open(tmp_path / "kept.tsv", newline="") as f:
        lines = list(csv.reader(f, delimiter="\t"))
    assert [line[0] for line in lines[1:]] == ["0", "2"]
    assert (tmp_path / "all.txt").read_text().count("\n\n") == 3


UNWALKABLE = [
    ("a row beyond the table", {"rows": [0, 1, 2, 3, 2, 3, 4, 5, 6, 5, 6, 7, 9]}, "beyond"),
    ("a row listed twice", {"rows": [0, 1, 2, 2, 2, 3, 4, 5, 6, 5, 6, 7, 8]}, "twice"),
    ("offsets that go back", {"row_offsets": [0, 4, 3, 13]}, "back"),
    ("offsets short of the rows", {"row_offsets": [0, 4, 9, 12]}, "split"),
    ("an order beyond the count", {"order": [0, 3]}, "beyond the count"),
]


@needs_core
@pytest.mark.parametrize("case", UNWALKABLE, ids=[c[0] for c in UNWALKABLE])
def test_the_extension_refuses_lists_it_cannot_walk(case):
    from zarvik import _core

    _, change, message = case
    lists = {**CHAIN, "order": [0, 1, 2], **change}
    with pytest.raises(ValueError, match=message):
        _core.keep_distinct(np.asarray(lists["row_offsets"]), np.asarray(lists["rows"]),
                            np.asarray(lists["column_offsets"]), np.asarray(lists["columns"]),
                            9, 3, np.asarray(lists["order"]), 0.5)
