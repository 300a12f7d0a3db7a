"""write_stem writes files that mean exactly the table: read back they give it again, and the
miner's own items group exactly the rows the table says share a value."""

import errno
import math
import os
import stat
import threading

import numpy as np
import pandas as pd
import pytest

from conftest import BUNDLED, DATA, export_items, run_miner
from zarvik._stem import _write_text, needs_recoding, read_stem, schema_names, write_stem
from zarvik._table import read_table

NAME_CASES = [
    ("plain names stay", ["a", "b c", "x-1"], ["a", "b c", "x-1"]),
    ("a colon, a comma, blanks at the ends", ["chr1:100-200", "vote, first", " padded"],
     ["c0", "c1", "c2"]),
    ("line breaks, tabs and non-ASCII", ["two\nlines", "tab\tin", "région"], ["c0", "c1", "c2"]),
    ("a data column called class, in any case", ["class", "Class", "CLASS"], ["c0", "c1", "c2"]),
    ("a repeat ignoring case keeps the first", ["Gene", "gene", "GENE"], ["Gene", "c1", "c2"]),
    ("a rewritten name avoids a taken one", ["c1", ":"], ["c1", "c1_2"]),
    ("an empty name", ["", "a"], ["c0", "a"]),
]


@pytest.mark.parametrize("case", NAME_CASES, ids=[c[0] for c in NAME_CASES])
def test_schema_names_rewrite_what_the_format_cannot_hold(case):
    _, names, expected = case
    assert schema_names(names) == expected


RECODING_CASES = [
    ("plain values", ["a", "B", "x y", 'q"uote', "é"], False),
    ("a comma", ["a,b"], True),
    ("a line break", ["a\nb"], True),
    ("a carriage return", ["a\r"], True),
    ("a leading blank", [" a"], True),
    ("a leading tab", ["\ta"], True),
    ("a question mark alone", ["?"], True),
    ("the empty text", [""], True),
    ("values equal but for ASCII case", ["Yes", "yes"], True),
    ("non-ASCII case differences are distinct bytes", ["É", "é"], False),
    ("a trailing blank is part of the value", ["a", "a "], False),
]


@pytest.mark.parametrize("case", RECODING_CASES, ids=[c[0] for c in RECODING_CASES])
def test_values_are_recoded_when_the_miner_would_read_them_otherwise(case):
    _, texts, expected = case
    assert needs_recoding(texts) is expected


def tricky_table():
    """Names and values of every kind the miner's formats cannot hold as they are."""
    frame = pd.DataFrame(
        {
            "private": ["\ue000", "\ue001x", "\ue002", "\ue003", "\ue000", "y"],
            "chr1:100-200": [1.5, np.nan, 1.5, -2.25, 1e-300, 1.7976931348623157e308],
            "class": pd.Categorical(["A", "a", "A", None, "b", "B"]),
            "vote, first": pd.Categorical(["yes", "no", "yes", "?", " yes", ""]),
            " padded ": ["x", "x", "y", 'said "no"', "y", "x"],
            "région": [0.1 + 0.2, 0.3, 5e-324, 0.0, 123456789.123456789, np.nan],
            "flag": [True, False, True, True, False, True],
            "Flag": pd.array([1, 2, None, 1, 2, 1], dtype="Int64"),
        },
        index=["1000_at", "back\\slash\ttab", "row,3", "row\n4", "age", "ünï"],
    )
    labels = ["ALL", "AML", "ALL", None, "aml", "AML"]
    return frame, labels


def assert_same_table(got, expected):
    assert list(got.index) == [str(r) for r in expected.index]
    assert list(got.columns) == [str(c) for c in expected.columns]
    for j, name in enumerate(expected.columns):
        want = expected.iloc[:, j]
        have = got.iloc[:, j]
        if pd.api.types.is_numeric_dtype(want.dtype) and not pd.api.types.is_bool_dtype(want.dtype):
            want_values = want.to_numpy(dtype=np.float64, na_value=np.nan)
            have_values = have.to_numpy(dtype=np.float64)
            # exactly the same doubles, bit for bit
            assert np.array_equal(want_values.view(np.int64), have_values.view(np.int64)) or \
                np.array_equal(want_values, have_values, equal_nan=True), name
        else:
            want_texts = [None if pd.isna(v) else str(v) for v in want]
            have_texts = [None if pd.isna(v) else v for v in have]
            assert have_texts == want_texts, name


def test_a_stem_reads_back_as_the_table(tmp_path):
    frame, labels = tricky_table()
    write_stem(frame, tmp_path / "t", labels)
    X, y = read_stem(tmp_path / "t")
    assert_same_table(X, frame)
    assert list(y) == labels


def partition(values):
    """The sets of rows that share a value (missing cells in none)."""
    groups = {}
    for row, value in enumerate(values):
        if value is None or (isinstance(value, float) and math.isnan(value)):
            continue
        groups.setdefault(value, set()).add(row)
    return {frozenset(rows) for rows in groups.values()}


def expected_items(frame):
    out = {}
    for j in range(frame.shape[1]):
        column = frame.iloc[:, j]
        if isinstance(column.dtype, pd.CategoricalDtype) or column.dtype == object or \
                pd.api.types.is_bool_dtype(column.dtype):
            values = [None if pd.isna(v) else str(v) for v in column]
        else:
            values = list(column.to_numpy(dtype=np.float64, na_value=np.nan))
        groups = partition(values)
        if groups:
            out[j] = groups
    return out


def survey_table():
    frame = read_table(DATA / "survey_writecsv.csv")
    labels = frame.pop("class")
    return frame, list(labels)


def header_in_data_table():
    """A header line left in the data: its texts are values of discrete columns, not zeros."""
    frame = pd.DataFrame({"age": pd.Categorical(["age", "34", "34"]),
                          "colour": pd.Categorical(["colour", "red", "Red"])})
    return frame, None


def one_label_table():
    frame = pd.DataFrame({"a": [1.0, 1.0, 2.0], "b": [3.0, 3.0, 3.0]})
    return frame, ["same", "same", "same"]


TABLES = [
    ("every name and value the formats cannot hold", tricky_table),
    ("an R write.csv survey with NA", survey_table),
    ("a header line left in the data, values differing in case", header_in_data_table),
    ("class labels of one kind are still not mined", one_label_table),
]


@pytest.mark.parametrize("case", TABLES, ids=[c[0] for c in TABLES])
def test_the_miner_sees_exactly_the_table(case, miner, tmp_path):
    frame, labels = case[1]()
    write_stem(frame, tmp_path / "t", labels)
    assert export_items(miner, tmp_path / "t", tmp_path) == expected_items(frame)


def test_the_miner_finds_the_biclusters_the_table_holds(miner, pruner, tmp_path):
    # Rows 1 and 3 of the survey agree on party, vote, région and the padded column; the
    # class labels (A, B, a) are not mined.
    frame, labels = survey_table()
    write_stem(frame, tmp_path / "survey", labels)
    for maximal in (False, True):
        records = run_miner(miner, pruner, tmp_path / "survey", [2, 2, 0, 0, 0], tmp_path, maximal)
        assert records == [((0, 1, 3, 4), (0, 2))]


def test_a_bundled_stem_rewritten_mines_the_same(miner, tmp_path):
    X, y = read_stem(BUNDLED / "soybean" / "soybean")
    write_stem(X, tmp_path / "soybean", y)
    original = run_miner(miner, None, BUNDLED / "soybean" / "soybean", [400, 2, 0, 0, 0],
                         tmp_path, maximal=False)
    again = run_miner(miner, None, tmp_path / "soybean", [400, 2, 0, 0, 0], tmp_path,
                      maximal=False)
    assert original and again == original


def test_the_files_hold_the_names_and_codes(tmp_path):
    frame = pd.DataFrame({"chr1:5": [1.0, 2.0], "v": pd.Categorical(["a,b", "A,B"])},
                         index=["r:1", "two\nlines"])
    names = write_stem(frame, tmp_path / "s", ["x", "y"])
    assert names == ["c0", "v"]
    read = lambda suffix: (tmp_path / f"s.{suffix}").read_text(encoding="utf-8")
    assert read("names") == "2 3\nc0: continuous\nv: discrete\nclass: 2\n"
    assert read("data") == "1.0,v0,x\n2.0,v1,y\n"
    assert read("rows") == "r:1\ntwo\\nlines\n"
    assert read("columns") == "chr1:5\nv\n"
    assert read("values") == "1\tv0\ta,b\n1\tv1\tA,B\n"
    assert read("classes") == "x\ny\n"


def test_without_labels_a_stale_classes_file_goes(tmp_path):
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    write_stem(frame, tmp_path / "s", ["p", "q"])
    write_stem(frame, tmp_path / "s")
    assert not (tmp_path / "s.classes").exists()
    assert (tmp_path / "s.names").read_text() == "2 1\na: continuous\n"


def test_an_array_is_all_continuous(tmp_path):
    write_stem(np.array([[1, 2], [3, 4]]), tmp_path / "a")
    assert (tmp_path / "a.names").read_text() == "2 2\n0: continuous\n1: continuous\n"
    assert (tmp_path / "a.data").read_text() == "1.0,2.0\n3.0,4.0\n"


REFUSED = [
    ("an infinite cell", pd.DataFrame({"a": [1.0, np.inf]}, index=["r1", "r2"]), None,
     ValueError, r"column 'a', row 'r2': an infinite value"),
    ("labels of another length", pd.DataFrame({"a": [1.0, 2.0]}), ["x"], ValueError,
     r"1 labels for a table of 2 rows"),
    ("a three-dimensional array", np.zeros((2, 2, 2)), None, ValueError, r"2-dimensional"),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_write_stem_refuses_what_it_cannot_write(case, tmp_path):
    _, X, y, error, message = case
    with pytest.raises(error, match=message):
        write_stem(X, tmp_path / "s", y)
    assert os.listdir(tmp_path) == []


def test_a_folder_that_does_not_exist_is_an_os_error(tmp_path):
    with pytest.raises(OSError):
        write_stem(pd.DataFrame({"a": [1.0]}), tmp_path / "absent" / "s")


READ_ERRORS = [
    ("a line with a value too many", "2 2\na: continuous\nb: continuous\n", "1,2\n3,4,5\n",
     r"t\.data, line 2: 3 values for the schema's 2 columns"),
    ("fewer lines than the header claims", "3 1\na: continuous\n", "1\n2\n",
     r"2 lines for the schema's 3 rows"),
    ("text in a continuous column", "2 1\na: continuous\n", "1\nabc\n",
     r"t\.data, line 2, column 1: 'abc' is no plain number"),
    ("a schema missing a column line", "1 2\na: continuous\n", "1,2\n",
     r"1 column lines for the header's 2"),
    ("a header that is no count", "rows 2\n", "", r"line 1: the header must be two counts"),
]


@pytest.mark.parametrize("case", READ_ERRORS, ids=[c[0] for c in READ_ERRORS])
def test_read_stem_rejects_inconsistent_files(case, tmp_path):
    _, names, data, message = case
    (tmp_path / "t.names").write_text(names)
    (tmp_path / "t.data").write_text(data)
    with pytest.raises(ValueError, match=message):
        read_stem(tmp_path / "t")


def test_read_stem_merges_values_equal_but_for_case_as_the_miner_does(tmp_path):
    (tmp_path / "t.names").write_text("3 1\nv: a,b\n")
    (tmp_path / "t.data").write_text("Yes\n  yes\nno\n")
    X, y = read_stem(tmp_path / "t")
    assert y is None
    assert list(X["v"]) == ["Yes", "Yes", "no"]


def test_a_written_file_takes_the_replaced_ones_mode_and_leaves_nothing_else(tmp_path):
    kept = tmp_path / "kept.txt"
    kept.write_text("old\n")
    kept.chmod(0o640)
    _write_text(kept, "new\n")
    fresh = tmp_path / ("n" * 250)  # a name near the system's limit takes a temporary file too
    _write_text(fresh, "fresh\n")
    umask = os.umask(0)
    os.umask(umask)
    assert kept.read_text() == "new\n" and stat.S_IMODE(kept.stat().st_mode) == 0o640
    assert fresh.read_text() == "fresh\n"
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["kept.txt", fresh.name])


def test_a_failed_write_keeps_the_old_file_and_removes_the_temporary_one(tmp_path):
    kept = tmp_path / "kept.txt"
    kept.write_text("old\n")
    with pytest.raises(UnicodeEncodeError):
        _write_text(kept, "half \ud800 written")
    assert kept.read_text() == "old\n"
    assert [p.name for p in tmp_path.iterdir()] == ["kept.txt"]


def test_what_is_not_a_regular_file_is_written_in_place(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo).read()), daemon=True)
    reader.start()
    _write_text(fifo, "through the pipe\n")
    reader.join(timeout=10)
    assert got == ["through the pipe\n"]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert [p.name for p in tmp_path.iterdir()] == ["pipe"]


# Writing the files: whole or not at all, through links and devices, and never a failure
# passed off as success.

FULL = "/dev/full"
needs_full = pytest.mark.skipif(not os.path.exists(FULL), reason="no /dev/full on this system")


def a_private_file(tmp_path):
    path = tmp_path / "private.txt"
    path.write_text("old")
    path.chmod(0o600)
    return path


def a_link_to(target, tmp_path):
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    return link


WRITE_TARGETS = [
    # name, makes the path to write, what must hold afterwards
    ("a new file", lambda tmp: tmp / "new.txt", lambda path, tmp: path.read_text() == "text\n"),
    ("a link to a file is written through", lambda tmp: a_link_to(tmp / "real.txt", tmp),
     lambda path, tmp: path.is_symlink() and (tmp / "real.txt").read_text() == "text\n"),
    ("a file replaced keeps its permissions", lambda tmp: a_private_file(tmp),
     lambda path, tmp: path.read_text() == "text\n" and stat.S_IMODE(path.stat().st_mode) == 0o600),
]


@pytest.mark.parametrize("case", WRITE_TARGETS, ids=[c[0] for c in WRITE_TARGETS])
def test_a_text_is_written_whole_where_the_path_leads(case, tmp_path):
    from zarvik._stem import _write_text

    _, make, holds = case
    path = make(tmp_path)
    _write_text(path, "text\n")
    assert holds(path, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".zk")) == []


@needs_full
def test_a_full_disk_is_an_error_naming_the_file(tmp_path):
    from zarvik._stem import _write_text

    link = a_link_to(FULL, tmp_path)
    with pytest.raises(OSError) as raised:
        _write_text(link, "text\n" * 10000)
    assert raised.value.errno == errno.ENOSPC and raised.value.filename == str(link)
    assert link.is_symlink()


@needs_full
def test_a_stem_on_a_full_disk_is_an_error(tmp_path):
    (tmp_path / "s.data").symlink_to(FULL)
    frame = pd.DataFrame({"a": [1.0, 2.0]}, index=["r1", "r2"])
    with pytest.raises(OSError, match="No space left"):
        write_stem(frame, tmp_path / "s")


def test_a_file_planted_where_a_temporary_name_could_be_is_not_followed(tmp_path):
    from zarvik._stem import _write_text

    planted = tmp_path / "elsewhere.txt"
    planted.write_text("keep")
    for name in (f"out.txt.tmp{os.getpid()}", ".zk", ".zktmp"):
        (tmp_path / name).symlink_to(planted)
    _write_text(tmp_path / "out.txt", "text\n")
    assert planted.read_text() == "keep"
    assert (tmp_path / "out.txt").read_text() == "text\n"
