"""Class enrichment: hypergeometric p-values and Benjamini-Hochberg q-values against values
worked out by hand, and the tests of a small table's biclusters as summary and enrichment show
them."""

from fractions import Fraction

import numpy as np
import pytest

from test_estimator import RecordingCore
from test_results import RESULT, TABLE
from zarvik import _estimator
from zarvik._enrichment import benjamini_hochberg, class_table, hypergeometric_p
from zarvik._estimator import WindowBiclustering

# (count, size, total, population, P(X >= count)), each worked out from binomial coefficients.
HYPERGEOMETRIC = [
    (2, 3, 4, 10, Fraction(6 * 6 + 4, 120)),   # (C(4,2)C(6,1) + C(4,3)) / C(10,3)
    (3, 3, 4, 10, Fraction(4, 120)),           # C(4,3) / C(10,3)
    (0, 3, 4, 10, Fraction(1)),                # at least none: certain
    (1, 2, 1, 3, Fraction(2, 3)),              # 1 - C(2,2) / C(3,2)
    (5, 5, 5, 5, Fraction(1)),                 # the whole population is the class
    (4, 4, 4, 8, Fraction(1, 70)),             # 1 / C(8,4)
    (2, 5, 2, 20, Fraction(816, 15504)),       # C(18,3) / C(20,5)
    (1, 4, 4, 8, Fraction(69, 70)),            # 1 - C(4,4) / C(8,4)
]


@pytest.mark.parametrize("count,size,total,population,p", HYPERGEOMETRIC,
                         ids=[f"{c} of {s} from {t} in {n}" for c, s, t, n, _ in HYPERGEOMETRIC])
def test_hypergeometric_p_is_the_chance_of_at_least_that_many(count, size, total, population, p):
    assert hypergeometric_p(count, size, total, population) == pytest.approx(float(p),
                                                                             rel=1e-12)


def test_hypergeometric_p_broadcasts_over_biclusters_and_classes():
    counts = np.array([[c for c, *_ in HYPERGEOMETRIC]])
    got = hypergeometric_p(counts, np.array([s for _, s, *_ in HYPERGEOMETRIC]),
                           np.array([t for _, _, t, *_ in HYPERGEOMETRIC]),
                           np.array([n for *_, n, _ in HYPERGEOMETRIC]))
    np.testing.assert_allclose(got[0], [float(p) for *_, p in HYPERGEOMETRIC], rtol=1e-12)


BENJAMINI_HOCHBERG = [
    # p sorted 0.01, 0.03, 0.04, 0.5 scale by 4/1, 4/2, 4/3, 4/4 to 0.04, 0.06, 0.0533, 0.5;
    # each q is the least scaled value from its rank up.
    ([0.01, 0.04, 0.03, 0.5], [0.04, 0.16 / 3, 0.16 / 3, 0.5]),
    ([0.2, 0.2], [0.2, 0.2]),
    ([0.9, 0.01], [0.9, 0.02]),
    ([0.6, 0.7, 0.8], [0.8, 0.8, 0.8]),
    ([0.5, 0.9, 0.9, 0.9], [0.9, 0.9, 0.9, 0.9]),
    ([1.0], [1.0]),
    ([], []),
]


@pytest.mark.parametrize("p,q", BENJAMINI_HOCHBERG, ids=[str(p) for p, _ in BENJAMINI_HOCHBERG])
def test_benjamini_hochberg_q_values(p, q):
    np.testing.assert_allclose(benjamini_hochberg(np.array(p)), q, rtol=1e-12)


def test_class_table_counts_labelled_members_in_bounded_chunks(monkeypatch):
    import zarvik._enrichment as enrichment

    monkeypatch.setattr(enrichment, "_NUMBERS_PER_CHUNK", 3)
    offsets = np.array([0, 3, 3, 7, 8])
    numbers = np.array([0, 1, 2, 0, 1, 3, 4, 4])
    codes = np.array([0, 1, 0, -1, 1])
    assert class_table(offsets, numbers, codes, 2).tolist() == [[2, 1], [0, 0], [1, 2], [0, 1]]


# The small table: rows s1..s5 of classes ALL, AML, ALL, (none), AML; columns g1, colour, g3
# of classes a, b, a. Bicluster 0 is rows s1, s2, s4 in g1 and colour; bicluster 1 rows s1, s2,
# s3, s5 in g3 and g1. Four labelled rows (2 ALL, 2 AML), three labelled columns (2 a, 1 b).
SMALL_TESTS = [
    # id, side, class, count, size, expected, p
    (0, "rows", "ALL", 1, 2, 1.0, Fraction(5, 6)),      # 1 - C(2,2)/C(4,2)
    (0, "rows", "AML", 1, 2, 1.0, Fraction(5, 6)),
    (0, "columns", "b", 1, 2, 2 / 3, Fraction(2, 3)),   # 1 - C(2,2)/C(3,2)
    (0, "columns", "a", 1, 2, 4 / 3, Fraction(1)),      # two of three columns are a
    (1, "rows", "ALL", 2, 4, 2.0, Fraction(1)),         # all labelled rows drawn
    (1, "rows", "AML", 2, 4, 2.0, Fraction(1)),
    (1, "columns", "a", 2, 2, 4 / 3, Fraction(1, 3)),   # C(2,2)/C(3,2)
    (1, "columns", "b", 0, 2, 2 / 3, Fraction(1)),
]
ROW_LABELS = ["ALL", "AML", "ALL", None, "AML"]
COLUMN_LABELS = ["a", "b", "a"]


@pytest.fixture
def small_model(monkeypatch):
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(RESULT))
    return WindowBiclustering(3).fit(TABLE, ROW_LABELS, column_classes=COLUMN_LABELS)


@pytest.mark.parametrize("case", SMALL_TESTS, ids=[f"{c[0]} {c[1]} {c[2]}" for c in SMALL_TESTS])
def test_the_enrichment_table_of_a_small_table(small_model, case):
    identity, side, name, count, size, expected, p = case
    table = small_model.enrichment()
    line = table[(table["id"] == identity) & (table["side"] == side) & (table["class"] == name)]
    assert len(line) == 1
    line = line.iloc[0]
    assert (line["count"], line["size"]) == (count, size)
    assert line["population"] == (4 if side == "rows" else 3)
    assert line["expected"] == pytest.approx(expected, rel=1e-12)
    assert line["p"] == pytest.approx(float(p), rel=1e-12)
    # Eight tests whose p-values, sorted, are 1/3, 2/3, 5/6, 5/6, 1, 1, 1, 1: each scaled by
    # 8/rank is at least 1, so every q is 1.
    assert line["q"] == pytest.approx(1.0)


def test_summary_names_each_sides_best_class(small_model):
    summary = small_model.summary()
    # Bicluster 0's rows: ALL and AML tie on p and count, so the first class; its columns: b.
    assert summary["class"].tolist() == ["ALL", "ALL"]
    assert summary["class_count"].tolist() == [1, 2]
    assert summary["column_class"].tolist() == ["b", "a"]
    assert summary["column_class_count"].tolist() == [1, 2]
    np.testing.assert_allclose(summary["column_class_p"], [2 / 3, 1 / 3], rtol=1e-12)
    np.testing.assert_allclose(summary["column_class_expected"], [2 / 3, 4 / 3], rtol=1e-12)
    assert summary.sort_values("column_class_p")["id"].tolist() == [1, 0]
    assert len(small_model.enrichment()) == len(SMALL_TESTS)
    assert small_model.enrichment([1])["id"].unique().tolist() == [1]
    # each bicluster's tests least p first
    assert small_model.enrichment([1])["p"].is_monotonic_increasing


def test_q_values_run_over_every_test_of_the_run(monkeypatch):
    # The q-values are those of all the run's p-values together, rows and columns, not of
    # each bicluster's or each side's apart.
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(RESULT))
    model = WindowBiclustering(3).fit(TABLE, ROW_LABELS, column_classes=COLUMN_LABELS)
    every_p = np.concatenate([t.p.ravel() for t in model.tests_])
    table = model.enrichment()
    got = {(r["id"], r["side"], r["class"]): r["q"] for r in table.to_dict("records")}
    q = benjamini_hochberg(every_p)
    at = 0
    for t in model.tests_:
        for b in range(2):
            for k, label in enumerate(t.labels):
                assert got[(b, t.side, label)] == pytest.approx(q[at + b * len(t.labels) + k])
        at += t.p.size


def test_no_labels_no_enrichment_columns(monkeypatch):
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(RESULT))
    model = WindowBiclustering(3).fit(TABLE)
    assert "class" not in model.summary().columns
    assert len(model.enrichment()) == 0


def test_column_labels_of_another_length_are_refused(monkeypatch):
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(RESULT))
    with pytest.raises(ValueError, match="column_classes has 2 labels for 3 columns"):
        WindowBiclustering(3).fit(TABLE, column_classes=["a", "b"])
