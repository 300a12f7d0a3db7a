"""read_table on the file shapes users hold: R's write.table and write.csv, spreadsheets,
pandas; each case states every cell, name and kind it must give."""

import io
import math

import numpy as np
import pandas as pd
import pytest

from conftest import DATA
from zarvik._table import read_table

NA = math.nan
C, D = "continuous", "discrete"

# name, file (in tests/data) or text, options, row names, column names, kinds, cells by row
CASES = [
    (
        "write.table with quoted names, no corner cell, NA",
        "expression_rtable.tsv", {},
        ["1000_at", "1001_at", "chr1:100-200", "AFFX-BioB-5_at"],
        ["S01", "S02", "S03", "S04", "S05"], [C] * 5,
        [[7.5, 8.1, NA, 6.2, 7.9], [5.25, 5.3, 5.1, 5.2, 5.3], [1, 2, 3, 4, 5],
         [-0.5, 0.001, 250.0, 0, 3]],
    ),
    (
        "write.table transposed: samples become the rows",
        "expression_rtable.tsv", {"transpose": True},
        ["S01", "S02", "S03", "S04", "S05"],
        ["1000_at", "1001_at", "chr1:100-200", "AFFX-BioB-5_at"], [C] * 4,
        [[7.5, 5.25, 1, -0.5], [8.1, 5.3, 2, 0.001], [NA, 5.1, 3, 250.0], [6.2, 5.2, 4, 0],
         [7.9, 5.3, 5, 3]],
    ),
    (
        "write.table with an empty corner cell and empty cells",
        "expression_corner.tsv", {},
        ["1000_at", "1001_at"], ["S01", "S02", "S03"], [C] * 3,
        [[7.5, NA, 6.2], [5.25, 5.3, NA]],
    ),
    (
        "write.csv: quoted fields with commas and quotes, NA, a column called class",
        "survey_writecsv.csv", {},
        ["1", "2", "3", "4"], ["party", "vote, first", "age", "class", "région", " padded "],
        [D, D, C, D, D, D],
        [["Labour, left", "yes", 34, "A", "Nord", "x"], ["Green", "no", NA, "B", "Sud", "y"],
         ["Labour, left", "yes", 51, "a", "Nord", "x"], [None, None, 29, "A", "Est", 'said "no"']],
    ),
    (
        "semicolon spreadsheet without row names: TRUE/FALSE and a decimal comma stay texts",
        "spreadsheet_semicolon.csv", {},
        [0, 1, 2], ["name", "score", "passed"], [D, D, D],
        [["Ann", "1,5", "TRUE"], ["Bob", "2", "FALSE"], ["Cid", None, None]],
    ),
    (
        "the row names by header name; numeric-looking names stay texts",
        "sample,a,b\n01005,1,x\n1e3,2,y\n", {"index_col": "sample"},
        ["01005", "1e3"], ["a", "b"], [C, D], [[1, "x"], [2, "y"]],
    ),
    (
        "index_col=False keeps an empty-named first column as data",
        ",a\n1,2\n3,4\n", {"index_col": False},
        [0, 1], ["", "a"], [C, C], [[1, 2], [3, 4]],
    ),
    (
        "a declared kind: numbers read as discrete keep their texts",
        "\tgrade\tscore\nr1\t01\t1.50\nr2\t1\t2\n", {"dtype": {"grade": "discrete"}},
        ["r1", "r2"], ["grade", "score"], [D, C], [["01", 1.5], ["1", 2]],
    ),
    (
        "further missing texts; the default ones: NA, empty, ?, NaN, nan",
        "\ta\tb\nr1\tNA\t-\nr2\t\t5\nr3\t?\tnan\nr4\tNaN\t7\nr5\t1\tNULL\n",
        {"na_values": ["-"]},
        ["r1", "r2", "r3", "r4", "r5"], ["a", "b"], [C, D],
        [[NA, None], [NA, "5"], [NA, None], [NA, "7"], [1, "NULL"]],
    ),
    (
        "a quoted field holding a line break and a separator; CR LF line ends",
        '"",x,"y"\r\n"r,1","two\r\nlines",3\r\n"r2",plain,4\r\n', {},
        ["r,1", "r2"], ["x", "y"], [D, C], [["two\r\nlines", 3], ["plain", 4]],
    ),
    (
        "a byte order mark and blank lines are no data",
        "\ufeff\ta\n\nr1\t1\n\nr2\t2\n", {},
        ["r1", "r2"], ["a"], [C], [[1], [2]],
    ),
    (
        "a stray quote inside an unquoted field is an ordinary character",
        "\tname\tv\nr1\t5'UTR\"x\t1\nr2\tplain\t2\n", {},
        ["r1", "r2"], ["name", "v"], [D, C], [['5\'UTR"x', 1], ["plain", 2]],
    ),
    (
        "a stray quote beside a form feed, which is no line break",
        "\tname\tv\nr1\t5'UTR\"x\t1\nr2\tpage\x0cbreak\t2\n", {},
        ["r1", "r2"], ["name", "v"], [D, C], [['5\'UTR"x', 1], ["page\x0cbreak", 2]],
    ),
    (
        "transposed without row names: the rows' numbers name the columns",
        "a,b\n1,2\n3,4\n", {"transpose": True},
        ["a", "b"], ["0", "1"], [C, C], [[1, 3], [2, 4]],
    ),
    (
        "the separator found past a quoted header name holding a line break",
        '"","x\ny",z\nr1,1,2\nr2,3,4\n', {},
        ["r1", "r2"], ["x\ny", "z"], [C, C], [[1, 2], [3, 4]],
    ),
    (
        "a given separator and an all-missing column",
        "|\ta|b\nr1|1|NA\nr2|2|NA\n", {"sep": "|"},
        ["r1", "r2"], ["\ta", "b"], [C, C], [[1, NA], [2, NA]],
    ),
    (
        "a declared continuous column over texts that are numbers",
        "\ta\nr1\t1\nr2\t2.5\n", {"dtype": {"a": float}},
        ["r1", "r2"], ["a"], [C], [[1], [2.5]],
    ),
]


def _source(file_or_text):
    if (DATA / file_or_text).is_file() if "\n" not in file_or_text else False:
        return str(DATA / file_or_text)
    return io.StringIO(file_or_text)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_reads_cells_names_and_kinds(case):
    _, file_or_text, options, rows, columns, kinds, cells = case
    frame = read_table(_source(file_or_text), **options)
    assert list(frame.index) == rows
    assert list(frame.columns) == columns
    got_kinds = [C if frame[c].dtype == np.float64 else D for c in frame.columns]
    assert got_kinds == kinds
    for c, kind in zip(frame.columns, kinds):
        if kind == D:
            assert isinstance(frame[c].dtype, pd.CategoricalDtype)
    for r, expected_row in enumerate(cells):
        for j, expected in enumerate(expected_row):
            got = frame.iloc[r, j]
            if kinds[j] == C:
                if isinstance(expected, float) and math.isnan(expected):
                    assert math.isnan(got), (r, j, got)
                else:
                    assert got == expected, (r, j, got)
            elif expected is None:
                assert pd.isna(got), (r, j, got)
            else:
                assert got == expected and isinstance(got, str), (r, j, got)


def test_the_same_table_reads_the_same_from_a_path_and_a_buffer():
    path = DATA / "survey_writecsv.csv"
    from_path = read_table(str(path))
    from_buffer = read_table(io.BytesIO(path.read_bytes()))
    pd.testing.assert_frame_equal(from_path, from_buffer)


# name, file or text, options, expected message (a regular expression)
ERRORS = [
    ("a row with a field too many", "ragged_long.csv", {},
     r"ragged_long\.csv, line 3, column 4: 4 fields where the header gives 3"),
    ("a short row, which pandas would fill with missing values", "ragged_short.tsv", {},
     r"ragged_short\.tsv, line 4, column 3: 2 fields where the header gives 3"),
    ("a repeated row name", "duplicate_row.tsv", {},
     r"duplicate_row\.tsv, line 4, column 1: row name 'r1' repeats line 2"),
    ("a repeated column name", "duplicate_column.csv", {},
     r"duplicate_column\.csv, line 1, column 3: column name 'x' repeats column 1"),
    ("a long row and a short row, whose field counts add up", "a,b\n1,2\n3,4,5\n6\n", {},
     r"line 3, column 3: 3 fields where the header gives 2"),
    ("a short row after a quoted line break counts physical lines", 'a,b\n"x\ny",1\n2\n', {},
     r"line 4, column 2: 1 fields where the header gives 2"),
    ("a quote that never closes", 'a,b\n"x,1\n', {},
     r"line 2, column 2: 1 fields where the header gives 2 \(a field missing\); a quote there"),
    ("text in a column declared continuous", "\ta\nr1\t1\nr2\tten\n",
     {"dtype": {"a": "continuous"}},
     r"line 3, column 2: 'ten' is no number"),
    ("a declared kind for a column the table lacks", "\ta\nr1\t1\n", {"dtype": {"b": "discrete"}},
     r"dtype names column 'b'"),
    ("an unknown kind", "\ta\nr1\t1\n", {"dtype": {"a": "integer"}},
     r"neither continuous nor discrete"),
    ("an empty file", "", {}, r"empty"),
    ("no such row-name column", "a,b\n1,2\n", {"index_col": "gene"}, r"no column named 'gene'"),
    ("a separator that cannot be one", "a,b\n1,2\n", {"sep": "::"}, r"one character"),
    ("bytes that are not UTF-8", b"\ta\nr1\t1\nr2\t\xff\xfe\n", {}, r"line 3: not UTF-8"),
    ("a header that is not UTF-8", b"\ta\xff\nr1\t1\n", {}, r"line 1: not UTF-8"),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_rejects_broken_tables_naming_file_line_and_column(case):
    _, file_or_text, options, message = case
    if isinstance(file_or_text, bytes):
        source = io.BytesIO(file_or_text)
    else:
        source = _source(file_or_text)
    with pytest.raises(ValueError, match=message):
        read_table(source, **options)


def test_a_missing_file_is_an_os_error_naming_it(tmp_path):
    with pytest.raises(OSError, match="absent.tsv"):
        read_table(str(tmp_path / "absent.tsv"))


@pytest.mark.parametrize("sep", ["\t", ",", ";"])
def test_detects_the_separator_of_a_wide_table(sep):
    header = sep.join(["", *[f"c{j}" for j in range(40)]])
    lines = [sep.join([f"r{i}", *[str(i * j) for j in range(40)]]) for i in range(200)]
    frame = read_table(io.StringIO("\n".join([header, *lines]) + "\n"))
    assert frame.shape == (200, 40)
    assert frame.loc["r7", "c3"] == 21.0
