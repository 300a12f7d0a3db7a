"""The estimator: its scikit-learn conventions, what fit hands the extension, and, with the
extension built, the same biclusters in the same order as miner (and pruner) on the same
table."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from conftest import BUNDLED, DATA, HERE, needs_core, run_miner
from test_results import RESULT, TABLE
from zarvik import _estimator
from zarvik._estimator import WindowBiclustering
from zarvik._stem import read_stem, write_stem
from zarvik._table import read_table


class RecordingCore:
    """Stands in for the extension: records the call and returns a result made by hand."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def mine(self, columns, min_rows, min_cols, delta, coherent, max_overlap, maximal, n_jobs=1,
             progress=None):
        self.calls.append(dict(columns=columns, min_rows=min_rows, min_cols=min_cols, delta=delta,
                               coherent=coherent, max_overlap=max_overlap, maximal=maximal,
                               n_jobs=n_jobs, progress=progress))
        return self.result


@pytest.fixture
def core(monkeypatch):
    recording = RecordingCore(RESULT)
    monkeypatch.setattr(_estimator, "_load_core", lambda: recording)
    return recording


def test_fit_hands_the_extension_the_columns_and_thresholds(core):
    progress = lambda count: None  # noqa: E731
    model = WindowBiclustering(3, min_cols=2, delta=0.25, coherent=True, max_overlap=0.5,
                               maximal=False, n_jobs=2)
    assert model.fit(TABLE, progress=progress) is model
    (call,) = core.calls
    assert (call["min_rows"], call["min_cols"], call["delta"], call["coherent"],
            call["max_overlap"], call["maximal"], call["n_jobs"]) == (3, 2, 0.25, True, 0.5,
                                                                      False, 2)
    assert call["progress"] is progress
    g1, colour, g3 = call["columns"]
    assert g1.dtype == np.float64 and g1.flags["C_CONTIGUOUS"]
    assert np.array_equal(g1, TABLE["g1"].to_numpy(), equal_nan=True)
    assert colour == ["0", "0", "1", "0", "1"]
    assert np.array_equal(g3, TABLE["g3"].to_numpy())


def test_values_equal_but_for_case_stay_distinct_and_missing_is_none(core):
    core.result = {"count": 0, "row_offsets": [0], "rows": [], "column_offsets": [0],
                   "columns": [], "items": [], "item_low": [], "item_high": []}
    frame = pd.DataFrame({"v": pd.Categorical(["Yes", "yes", None, "Yes"])})
    model = WindowBiclustering(1).fit(frame)
    assert core.calls[0]["columns"] == [["0", "1", None, "0"]]
    assert model.n_biclusters_ == 0 and model.rows_.shape == (0, 4)


def test_an_array_is_all_continuous(core):
    array = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9], [1, 1, 1], [0, 0, 0]])
    WindowBiclustering(2).fit(array)
    columns = core.calls[0]["columns"]
    assert [c.dtype for c in columns] == [np.float64] * 3
    assert columns[1].tolist() == [2, 5, 8, 1, 0]


def test_the_fitted_model_gives_indices_shapes_masks_and_submatrices(core):
    model = WindowBiclustering(3).fit(TABLE)
    assert model.n_biclusters_ == 2
    rows, columns = model.get_indices(1)
    assert rows.dtype == np.int32 and rows.tolist() == [0, 1, 2, 4]
    assert columns.tolist() == [2, 0]
    assert model.get_shape(0) == (3, 2)
    assert model.rows_.shape == (2, 5) and model.columns_.shape == (2, 3)
    assert model.rows_[0].tolist() == [True, True, False, True, False]
    row_masks, column_masks = model.biclusters_
    assert column_masks[1].tolist() == [True, False, True]
    sub = model.get_submatrix(1, TABLE)
    assert list(sub.index) == ["s1", "s2", "s3", "s5"] and list(sub.columns) == ["g3", "g1"]
    numbers = TABLE[["g1", "g3"]].to_numpy()
    assert model.get_submatrix(0, numbers).shape == (3, 2)
    assert list(model.feature_names_in_) == ["g1", "colour", "g3"]


def test_summary_counts_the_classes_of_y(core):
    model = WindowBiclustering(3).fit(TABLE, y=["ALL", "AML", "ALL", None, "AML"])
    summary = model.summary()
    assert summary["class_counts"].tolist() == [{"ALL": 1, "AML": 1}, {"ALL": 2, "AML": 2}]
    assert summary["windows"].tolist()[0] == [[1.0, 1.2], "red"]


def test_an_unfitted_model_says_so():
    with pytest.raises(AttributeError, match="not fitted"):
        WindowBiclustering(3).get_indices(0)


BAD_PARAMETERS = [
    ({"min_rows": 0}, "min_rows"),
    ({"min_rows": 2.5}, "min_rows"),
    ({"min_rows": True}, "min_rows"),
    ({"min_cols": -1}, "min_cols"),
    ({"delta": -0.1}, "delta"),
    ({"delta": float("nan")}, "delta"),
    ({"delta": "0.2"}, "delta"),
    ({"max_overlap": 1.5}, "max_overlap"),
    ({"n_jobs": 0}, "n_jobs"),
    ({"n_jobs": 1.5}, "n_jobs"),
    ({"n_jobs": True}, "n_jobs"),
]


@pytest.mark.parametrize("params,name", BAD_PARAMETERS, ids=[str(p) for p, _ in BAD_PARAMETERS])
def test_fit_refuses_bad_thresholds_before_mining(core, params, name):
    model = WindowBiclustering(**{"min_rows": 2, **params})
    with pytest.raises(ValueError, match=name):
        model.fit(TABLE)
    assert core.calls == []


def test_fit_refuses_labels_of_another_length(core):
    with pytest.raises(ValueError, match="4 labels for 5 rows"):
        WindowBiclustering(2).fit(TABLE, y=["a", "b", "c", "d"])


def test_parameters_follow_the_scikit_learn_convention():
    model = WindowBiclustering(5, delta=0.3)
    assert model.get_params() == dict(min_rows=5, min_cols=2, delta=0.3, coherent=False,
                                      max_overlap=0.0, maximal=True, n_jobs=1, max_shared=None,
                                      max_biclusters=None, order=None)
    assert model.set_params(min_cols=3, coherent=True) is model
    assert (model.min_cols, model.coherent) == (3, True)
    with pytest.raises(ValueError):
        model.set_params(width=2)


def test_a_clone_has_the_same_parameters():
    sklearn_base = pytest.importorskip("sklearn.base")
    model = WindowBiclustering(5, delta=0.3, maximal=False)
    assert sklearn_base.clone(model).get_params() == model.get_params()


def test_without_scikit_learn_the_estimator_still_works():
    # A fresh interpreter in which importing sklearn fails.
    script = f"""
import sys, types, importlib.util
sys.modules['sklearn'] = None
sys.path.insert(0, {str(HERE)!r})
import conftest  # sets up the package with or without the extension
from zarvik._estimator import WindowBiclustering
model = WindowBiclustering(4, delta=0.5)
assert model.get_params()['delta'] == 0.5
model.set_params(min_cols=3)
assert model.min_cols == 3
try:
    model.set_params(width=1)
except ValueError as err:
    assert 'width' in str(err)
else:
    raise SystemExit('an unknown parameter was taken')
print(repr(model))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("WindowBiclustering(coherent=False, delta=0.5, "
                                   "max_biclusters=None, max_overlap=0.0, max_shared=None, "
                                   "maximal=True, min_cols=3, min_rows=4, n_jobs=1, order=None)")


# With the extension: the same biclusters, in the same order, as the programs.

BUNDLED_RUNS = [
    ("iris", 10, 2, 0.3, False, 0.0),
    ("iris", 5, 2, 0.1, True, 0.5),
    ("wine", 20, 2, 0.1, True, 0.0),
    ("wine", 30, 3, 20.0, False, 0.3),
    ("soybean", 400, 2, 0.0, False, 0.0),
    ("supermarket", 1000, 2, 0.0, False, 0.0),
    ("ALL1000", 300, 2, 0.2, True, 0.0),
    ("ALL1000", 250, 2, 0.2, True, 0.2),
]


def model_records(model, column_numbers):
    result = model.result_
    column_numbers = np.asarray(column_numbers)
    return [(tuple(column_numbers[result.column_indices(i)].tolist()),
             tuple(result.row_indices(i).tolist())) for i in range(result.count)]


def schema_column_numbers(stem):
    lines = open(f"{stem}.names").read().split("\n")[1:]
    names = [line.split(":", 1)[0].lower() for line in lines if ":" in line]
    return [j for j, name in enumerate(names) if name != "class"]


@needs_core
@pytest.mark.parametrize("maximal", [False, True], ids=["all", "maximal"])
@pytest.mark.parametrize("run", BUNDLED_RUNS, ids=[" ".join(map(str, r)) for r in BUNDLED_RUNS])
def test_fit_gives_the_programs_biclusters_on_the_bundled_tables(run, maximal, miner, pruner,
                                                                  tmp_path):
    name, min_rows, min_cols, delta, coherent, overlap = run
    stem = BUNDLED / name / name
    X, y = read_stem(stem)
    model = WindowBiclustering(min_rows, min_cols=min_cols, delta=delta, coherent=coherent,
                               max_overlap=overlap, maximal=maximal).fit(X, y)
    expected = run_miner(miner, pruner, stem, [min_rows, min_cols, delta, int(coherent), overlap],
                         tmp_path, maximal)
    assert expected, "a run that finds nothing compares nothing"
    assert model_records(model, schema_column_numbers(stem)) == expected


R_FILES = [
    ("expression_rtable.tsv", {"transpose": True}, None, (2, 2, 0.5, False, 0.0)),
    ("expression_rtable.tsv", {}, None, (2, 2, 3.0, False, 0.5)),
    ("survey_writecsv.csv", {}, "class", (2, 2, 0.0, False, 0.0)),
]


@needs_core
@pytest.mark.parametrize("maximal", [False, True], ids=["all", "maximal"])
@pytest.mark.parametrize("case", R_FILES, ids=[f"{c[0]} {c[1]}" for c in R_FILES])
def test_fit_on_an_r_written_file_gives_the_programs_biclusters(case, maximal, miner, pruner,
                                                                 tmp_path):
    file, options, class_column, (min_rows, min_cols, delta, coherent, overlap) = case
    X = read_table(DATA / file, **options)
    y = X.pop(class_column) if class_column else None
    write_stem(X, tmp_path / "t", y)
    model = WindowBiclustering(min_rows, min_cols=min_cols, delta=delta, coherent=coherent,
                               max_overlap=overlap, maximal=maximal).fit(X, y)
    expected = run_miner(miner, pruner, tmp_path / "t",
                         [min_rows, min_cols, delta, int(coherent), overlap], tmp_path, maximal)
    assert expected
    assert model_records(model, range(X.shape[1])) == expected


@pytest.mark.parametrize("n_jobs,cores,threads", [
    (None, 8, 1), (1, 8, 1), (5, 8, 5), (32, 8, 32), (-1, 8, 8), (-2, 8, 7), (-8, 8, 1),
    (-20, 8, 1), (-1, 1, 1),
])
def test_n_jobs_counts_threads_as_scikit_learn_does(core, monkeypatch, n_jobs, cores, threads):
    monkeypatch.setattr(_estimator.os, "sched_getaffinity", lambda pid: set(range(cores)),
                        raising=False)
    WindowBiclustering(2, n_jobs=n_jobs).fit(TABLE)
    assert core.calls[-1]["n_jobs"] == threads


@needs_core
@pytest.mark.parametrize("run", [BUNDLED_RUNS[1], BUNDLED_RUNS[3], BUNDLED_RUNS[7]],
                         ids=lambda r: " ".join(map(str, r)))
def test_every_thread_count_gives_the_one_thread_biclusters(run):
    name, min_rows, min_cols, delta, coherent, overlap = run
    X, y = read_stem(BUNDLED / name / name)
    fits = [WindowBiclustering(min_rows, min_cols=min_cols, delta=delta, coherent=coherent,
                               max_overlap=overlap, maximal=False, n_jobs=n_jobs).fit(X, y)
            for n_jobs in (1, 2, 3, 8, -1)]
    one = fits[0].result_
    assert one.count > 0
    for other in fits[1:]:
        got = other.result_
        assert got.count == one.count
        for i in range(one.count):
            assert np.array_equal(got.row_indices(i), one.row_indices(i))
            assert np.array_equal(got.column_indices(i), one.column_indices(i))
        assert other.summary().equals(fits[0].summary())


@needs_core
def test_fit_reports_progress_and_bad_thresholds_from_the_extension():
    X, _ = read_stem(BUNDLED / "ALL1000" / "ALL1000")
    seen = []
    model = WindowBiclustering(250, delta=0.2, coherent=True, maximal=False)
    model.fit(X, progress=seen.append)
    assert all(b >= a for a, b in zip(seen, seen[1:]))
    assert all(count <= model.n_biclusters_ for count in seen)


@needs_core
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_ctrl_c_stops_a_long_fit_at_once(n_jobs):
    # The search runs on a thread of its own; the interrupt reaches the interpreter's thread,
    # which stops the run. A fit of ALL1000 at 100 rows takes many seconds to its end.
    code = (
        "import os, signal, threading, time, zarvik\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        f"X, _ = zarvik.read_stem({str(BUNDLED / 'ALL1000' / 'ALL1000')!r})\n"
        "threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()\n"
        "start = time.perf_counter()\n"
        "try:\n"
        f"    zarvik.WindowBiclustering(100, delta=0.2, coherent=True, maximal=False,\n"
        f"                              n_jobs={n_jobs}).fit(X)\n"
        "    print('finished')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.perf_counter() - start)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    word, *elapsed = done.stdout.split()
    assert word == "interrupted", done.stdout
    assert float(elapsed[0]) < 5
