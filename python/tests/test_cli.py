"""The command line: import writes the stem files, mine writes named biclusters; bad input
exits 1 with one message, usage mistakes exit 2."""

import csv
import os
import re
import subprocess
import sys

import pytest

from conftest import BUNDLED, DATA, needs_core, run_miner
from zarvik._cli import main, map_labels
from zarvik._stem import read_stem


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize("annotation", ["annotation.tsv", "annotation_rtable.tsv"])
def test_import_joins_the_classes_of_an_annotation_file(annotation, capsys, tmp_path):
    stem = tmp_path / "all"
    code, out, err = run(capsys, "import", DATA / "expression_rtable.tsv", stem, "--transpose",
                         "--classes", f"{DATA / annotation}:BT")
    assert (code, out, err) == (0, "", "")
    X, y = read_stem(stem)
    assert list(X.index) == ["S01", "S02", "S03", "S04", "S05"]
    assert list(X.columns) == ["1000_at", "1001_at", "chr1:100-200", "AFFX-BioB-5_at"]
    assert list(y) == ["B1", "B2", "T1", "T2", "B1"]
    assert (tmp_path / "all.names").read_text().splitlines()[-1] == "class: 4"


def test_import_takes_a_class_column_out_of_the_data(capsys, tmp_path):
    code, _, err = run(capsys, "import", DATA / "survey_writecsv.csv", tmp_path / "s",
                       "--class-column", "class")
    assert code == 0, err
    X, y = read_stem(tmp_path / "s")
    assert "class" not in X.columns
    assert list(y) == ["A", "B", "a", "A"]


def test_import_applies_declared_kinds_and_missing_texts(capsys, tmp_path):
    table = tmp_path / "t.csv"
    table.write_text(",grade,score\nr1,01,-\nr2,2,3.5\n")
    code, _, err = run(capsys, "import", table, tmp_path / "t", "--discrete", "grade",
                       "--na", "-", "--sep", ",")
    assert code == 0, err
    assert (tmp_path / "t.names").read_text() == "2 2\ngrade: discrete\nscore: continuous\n"
    assert (tmp_path / "t.data").read_text() == "01,?\n2,3.5\n"


BAD_INPUT = [
    ("a ragged table", ["import", DATA / "ragged_short.tsv", "{tmp}/s"],
     r"ragged_short\.tsv, line 4, column 3: 2 fields where the header gives 3"),
    ("a table that does not exist", ["import", "{tmp}/absent.csv", "{tmp}/s"],
     r"absent\.csv: No such file or directory"),
    ("no such class column", ["import", DATA / "survey_writecsv.csv", "{tmp}/s",
                              "--class-column", "Class"], r"no column named 'Class'"),
    ("no such annotation column", ["import", DATA / "expression_rtable.tsv", "{tmp}/s",
                                   "--transpose", "--classes", f"{DATA / 'annotation.tsv'}:type"],
     r"annotation\.tsv: no column named 'type'"),
    ("a row the annotation lacks", ["import", DATA / "expression_corner.tsv", "{tmp}/s",
                                    "--transpose", "--classes",
                                    f"{DATA / 'ragged_long.csv'}:b"], r"ragged_long\.csv"),
    ("an annotation without the samples", ["import", DATA / "expression_rtable.tsv", "{tmp}/s",
                                           "--classes", f"{DATA / 'annotation.tsv'}:BT"],
     r"annotation\.tsv: no line for row '1000_at' \(and 3 more\)"),
    ("--classes without a column", ["import", DATA / "expression_rtable.tsv", "{tmp}/s",
                                    "--classes", "annotation.tsv"], r"FILE:COLUMN"),
    ("a stem folder that does not exist", ["import", DATA / "survey_writecsv.csv",
                                           "{tmp}/absent/s"], r"No such file or directory"),
    ("a stem that is not there", ["mine", "{tmp}/absent", "--min-rows", "2", "--min-cols", "2",
                                  "--delta", "0.1", "-o", "{tmp}/o.tsv"],
     r"absent\.names: No such file or directory"),
    ("a class label the pattern misses", ["import", DATA / "expression_rtable.tsv", "{tmp}/s",
                                          "--transpose", "--classes",
                                          f"{DATA / 'annotation.tsv'}:BT", "--class-pattern",
                                          "^B"],
     r"annotation\.tsv:BT: the class label 'T[12]' does not match the pattern '\^B'"),
]


@pytest.mark.parametrize("case", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_exits_1_with_one_message(case, capsys, tmp_path):
    _, argv, message = case
    argv = [str(a).replace("{tmp}", str(tmp_path)) for a in argv]
    code, out, err = run(capsys, *argv)
    assert code == 1
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("zarvik: error: ")
    assert "Traceback" not in err
    assert re.search(message, err), err


USAGE = [
    ("no command", []),
    ("an unknown command", ["convert", "x"]),
    ("import without a stem", ["import", "table.csv"]),
    ("both class options", ["import", "t.csv", "s", "--class-column", "c", "--classes", "f:c"]),
    ("mine without thresholds", ["mine", "stem", "-o", "out.tsv"]),
    ("mine with a threshold that is no number", ["mine", "stem", "--min-rows", "many",
                                                 "--min-cols", "2", "--delta", "0.1", "-o", "o"]),
    ("an unknown option", ["import", "t.csv", "s", "--colour"]),
    ("a class pattern without classes", ["import", "t.csv", "s", "--class-pattern", "^."]),
    ("a column class pattern without column classes",
     ["report", "stem", "b.txt", "-o", "r.html", "--column-class-pattern", "^."]),
    ("a pattern that is no regular expression", ["import", "t.csv", "s", "--classes", "f:c",
                                                 "--class-pattern", "(["]),
]


@pytest.mark.parametrize("case", USAGE, ids=[c[0] for c in USAGE])
def test_usage_mistakes_exit_2_with_the_usage(case, capsys):
    code, out, err = run(capsys, *case[1])
    assert code == 2
    assert out == ""
    assert err.startswith("usage: zarvik") and "zarvik" in err.splitlines()[-1]
    assert "error:" in err.splitlines()[-1]


@pytest.mark.parametrize("argv", [["--help"], ["import", "--help"], ["mine", "--help"]])
def test_help_exits_0_and_names_the_options(argv, capsys):
    code, out, err = run(capsys, *argv)
    assert code == 0 and err == ""
    assert out.startswith("usage: zarvik")
    words = {"--help": ["import", "mine"], "import": ["--transpose", "--class-column",
                                                      "--classes"],
             "mine": ["--min-rows", "--min-cols", "--delta", "--coherent", "--max-overlap",
                      "--all", "--output"]}[argv[0]]
    for word in words:
        assert word in out


MAPPED_LABELS = [
    ("the first match", "^[BT]", ["B1", "T2", None, "B", "B1"], ["B", "T", None, "B", "B"]),
    ("the first group", r"^([BT])\d*$", ["B1", "T", "T4"], ["B", "T", "T"]),
    ("a match inside the label", r"\d+", ["B12x", "T3"], ["12", "3"]),
    ("the first group, not the whole match", r"(\w)-(\w)", ["a-b", "c-d"], ["a", "c"]),
    ("labels read as numbers", r"^\d", [10, 25, None], ["1", "2", None]),
]


@pytest.mark.parametrize("case", MAPPED_LABELS, ids=[c[0] for c in MAPPED_LABELS])
def test_a_class_pattern_maps_each_label_to_its_match(case):
    _, pattern, labels, expected = case
    assert list(map_labels(labels, re.compile(pattern), "f")) == expected


UNMAPPED_LABELS = [
    ("a label not matched", "^B", ["B1", "T1", "B2"], r"f: the class label 'T1' does not match"),
    ("a group that takes no part", r"^(x)?B", ["B1"], r"'B1' maps to an empty label"),
    ("an empty match", "x*", ["B1"], r"'B1' maps to an empty label"),
]


@pytest.mark.parametrize("case", UNMAPPED_LABELS, ids=[c[0] for c in UNMAPPED_LABELS])
def test_a_class_pattern_refuses_a_label_it_cannot_map(case):
    _, pattern, labels, message = case
    with pytest.raises(ValueError, match=message):
        map_labels(labels, re.compile(pattern), "f")


@pytest.mark.parametrize("source", ["--classes", "--class-column"])
def test_import_writes_the_mapped_classes(source, capsys, tmp_path):
    if source == "--classes":
        argv = ["import", DATA / "expression_rtable.tsv", tmp_path / "s", "--transpose",
                "--classes", f"{DATA / 'annotation.tsv'}:BT"]
        expected = ["B", "B", "T", "T", "B"]  # B1, B2, T1, T2, B1
    else:
        argv = ["import", DATA / "survey_writecsv.csv", tmp_path / "s", "--class-column",
                "class"]
        expected = ["A", "B", "a", "A"]  # as they are: the pattern keeps each whole
    code, out, err = run(capsys, *argv, "--class-pattern", "^[A-Za-z]")
    assert (code, out, err) == (0, "", "")
    assert list(read_stem(tmp_path / "s")[1]) == expected


# With the extension: mining from the command line.

def read_tsv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, delimiter="\t"))


@needs_core
@pytest.mark.parametrize("maximal", [False, True], ids=["all", "maximal"])
def test_mine_writes_the_programs_biclusters_with_names(maximal, capsys, miner, pruner, tmp_path):
    stem = BUNDLED / "iris" / "iris"
    argv = ["mine", stem, "--min-rows", "10", "--min-cols", "2", "--delta", "0.3", "-o",
            tmp_path / "named.tsv", "--biclusters", tmp_path / "mined.txt"]
    if not maximal:
        argv.append("--all")
    code, out, err = run(capsys, *argv)
    assert (code, out, err) == (0, "", "")
    expected = run_miner(miner, pruner, stem, [10, 2, 0.3, 0, 0], tmp_path, maximal)
    assert (tmp_path / "mined.txt").read_text() == (tmp_path / "biclusters.txt").read_text()
    table = read_tsv(tmp_path / "named.tsv")
    assert table[0] == ["id", "n_rows", "n_cols", "rows", "columns", "windows", "class",
                        "class_count", "class_expected", "class_p", "class_q"]
    assert len(table) == len(expected) + 1
    names = [line.split(":")[0] for line in open(f"{stem}.names").read().split("\n")[1:5]]
    X, _ = read_stem(stem)
    for line, (columns, rows) in zip(table[1:], expected):
        assert int(line[1]) == len(rows) and int(line[2]) == len(columns)
        assert line[3].split(",") == [str(r) for r in rows]
        assert line[4].split(",") == [names[c] for c in columns]
        for window, c in zip(line[5].split(","), columns):
            low, high = (float(v) for v in window.split(".."))
            cells = X.iloc[list(rows), c].to_numpy()
            assert low <= cells.min() and cells.max() <= high


@needs_core
def test_the_three_commands_from_an_r_file_to_named_biclusters(tmp_path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    stem = tmp_path / "all"
    steps = [
        ["import", DATA / "expression_rtable.tsv", stem, "--transpose", "--classes",
         f"{DATA / 'annotation.tsv'}:BT"],
        ["mine", stem, "--min-rows", "2", "--min-cols", "2", "--delta", "0.5", "-o",
         tmp_path / "biclusters.tsv"],
    ]
    for step in steps:
        done = subprocess.run([sys.executable, "-m", "zarvik", *map(str, step)],
                              capture_output=True, text=True, env=env)
        assert (done.returncode, done.stderr) == (0, "")
    table = read_tsv(tmp_path / "biclusters.tsv")
    assert len(table) > 1
    assert set(",".join(line[3] for line in table[1:]).split(",")) <= {"S01", "S02", "S03",
                                                                       "S04", "S05"}


@needs_core
@pytest.mark.parametrize("argv,code", [(["--help"], 0), (["mine"], 2),
                                       (["import", "absent.csv", "s"], 1)])
def test_the_module_exits_with_the_usual_codes(argv, code, tmp_path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-m", "zarvik", *argv], capture_output=True,
                          text=True, env=env, cwd=tmp_path)
    assert done.returncode == code
    assert "Traceback" not in done.stderr


# Mining through a stand-in for the extension: the output files from a result made by hand.

class StandInCore:
    def __init__(self, result=None, interrupt=False):
        self.result = result
        self.interrupt = interrupt

    def mine(self, columns, *args, progress=None, **kwargs):
        if self.interrupt:
            raise KeyboardInterrupt
        return self.result


@pytest.fixture
def small_stem(tmp_path):
    import pandas as pd

    from zarvik._stem import write_stem

    frame = pd.DataFrame({"g:1": [1.0, 1.25, 7.0], "colour": pd.Categorical(["red", "red", "a,b"])},
                         index=["s1", "s\t2", "s3"])
    write_stem(frame, tmp_path / "small", ["x", "y", "x"])
    return tmp_path / "small"


SMALL_RESULT = {
    "count": 2,
    "row_offsets": [0, 2, 4], "rows": [0, 1, 0, 2],
    "column_offsets": [0, 2, 3], "columns": [1, 0, 0], "items": [1, 0, 2],
    "item_low": [1.0, 0.0, 0.5], "item_high": [1.25, 0.0, 7.0],
}


def test_mine_writes_names_windows_and_the_bicluster_file(monkeypatch, capsys, small_stem,
                                                          tmp_path):
    from zarvik import _estimator

    monkeypatch.setattr(_estimator, "_load_core", lambda: StandInCore(SMALL_RESULT))
    code, out, err = run(capsys, "mine", small_stem, "--min-rows", "2", "--min-cols", "1",
                         "--delta", "0.5", "-o", tmp_path / "named.tsv", "--biclusters",
                         tmp_path / "mined.txt")
    assert (code, out, err) == (0, "", "")
    # Rows s1, s2, s3 of classes x, y, x. Bicluster 0 (s1, s2) is most of y: 1 of 2 drawn
    # where 2 * 1/3 were expected, P(at least 1) = 1 - C(2,2)/C(3,2) = 2/3. Bicluster 1 (s1, s3)
    # is all x: P(2 of 2) = C(2,2)/C(3,2) = 1/3. The four tests' p-values 1, 2/3, 1/3, 1 have
    # Benjamini-Hochberg q-values min(1, 4/3, ...) = 1.
    assert (tmp_path / "named.tsv").read_text() == (
        "id\tn_rows\tn_cols\trows\tcolumns\twindows\tclass\tclass_count\tclass_expected"
        "\tclass_p\tclass_q\n"
        '0\t2\t2\t"s1,s\t2"\tcolour,g:1\tred,1.0..1.25\ty\t1\t0.6666666666666666'
        '\t0.6666666666666667\t1.0\n'
        '1\t2\t1\ts1,s3\tg:1\t0.5..7.0\tx\t2\t1.3333333333333333\t0.3333333333333333\t1.0\n')
    assert (tmp_path / "mined.txt").read_text() == "2 1 0 \n2 0 1 \n\n1 0 \n2 0 2 \n\n"


@pytest.mark.parametrize("side", ["rows", "columns"])
def test_mining_with_a_pattern_is_mining_the_mapped_labels(side, monkeypatch, capsys, tmp_path):
    import pandas as pd

    from zarvik import _estimator
    from zarvik._stem import write_stem

    monkeypatch.setattr(_estimator, "_load_core", lambda: StandInCore(SMALL_RESULT))
    frame = pd.DataFrame({"g:1": [1.0, 1.25, 7.0], "colour": pd.Categorical(["a", "a", "b"])},
                         index=["s1", "s2", "s3"])
    outputs = []
    for labels, pattern in ((["x", "x", "y"], None), (["x1", "x22", "y1"], "^([a-z])\\d+$")):
        stem = tmp_path / f"s{len(outputs)}"
        row_labels = labels if side == "rows" else None
        write_stem(frame, stem, row_labels)
        argv = ["mine", stem, "--min-rows", "2", "--min-cols", "1", "--delta", "0.5", "-o",
                tmp_path / f"named{len(outputs)}.tsv"]
        if side == "columns":
            annotation = tmp_path / f"columns{len(outputs)}.tsv"
            annotation.write_text("name\tkind\ng:1\t" + labels[0] + "\ncolour\t" + labels[2]
                                  + "\n")
            argv += ["--column-classes", f"{annotation}:kind"]
        if pattern is not None:
            argv += ["--class-pattern" if side == "rows" else "--column-class-pattern", pattern]
        code, out, err = run(capsys, *argv)
        assert (code, out, err) == (0, "", "")
        outputs.append((tmp_path / f"named{len(outputs)}.tsv").read_text())
    assert outputs[0] == outputs[1]
    assert "\tx\t" in outputs[0]


def test_a_pattern_for_a_stem_without_classes_is_refused(capsys, tmp_path):
    import pandas as pd

    from zarvik._stem import write_stem

    write_stem(pd.DataFrame({"a": [1.0, 2.0]}, index=["r1", "r2"]), tmp_path / "plain")
    code, out, err = run(capsys, "mine", tmp_path / "plain", "--min-rows", "1", "--min-cols",
                         "1", "--delta", "0.5", "-o", tmp_path / "o.tsv", "--class-pattern", ".")
    assert (code, out) == (1, "")
    assert err == f"zarvik: error: {tmp_path / 'plain'}.names: no class column for " \
                  f"--class-pattern\n"
    assert not (tmp_path / "o.tsv").exists()


def test_an_interrupted_run_exits_130_and_writes_nothing(monkeypatch, capsys, small_stem,
                                                         tmp_path):
    from zarvik import _estimator

    monkeypatch.setattr(_estimator, "_load_core", lambda: StandInCore(interrupt=True))
    code, out, err = run(capsys, "mine", small_stem, "--min-rows", "2", "--min-cols", "1",
                         "--delta", "0.5", "-o", tmp_path / "named.tsv")
    assert (code, out, err) == (130, "", "zarvik: interrupted\n")
    assert not (tmp_path / "named.tsv").exists()


def test_progress_shows_after_a_second_and_ends_its_line():
    import io

    from zarvik._cli import _Progress

    stream = io.StringIO()
    progress = _Progress(stream)
    progress(3)
    assert stream.getvalue() == ""  # the first second shows nothing
    progress.start -= 2.0
    progress(120)
    progress(121)  # too soon after the last line
    progress.close()
    assert stream.getvalue() == "\rzarvik: 120 biclusters so far\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")
@pytest.mark.parametrize("output", ["a link to a full disk", "standard output on a full disk"])
def test_mine_on_a_full_disk_exits_1_naming_the_output(output, tmp_path):
    from zarvik._stem import write_stem

    import pandas as pd

    write_stem(pd.DataFrame({"a": [1.0, 2.0]}, index=["r1", "r2"]), tmp_path / "s")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    argv = [sys.executable, "-m", "zarvik", "mine", "s", "--min-rows", "1", "--min-cols", "1",
            "--delta", "0.5", "-o"]
    with open("/dev/full", "w") as full:
        if output == "standard output on a full disk":
            done = subprocess.run(argv + ["-"], cwd=tmp_path, env=env, stdout=full,
                                  stderr=subprocess.PIPE, text=True)
            name = "standard output"
        else:
            (tmp_path / "named.tsv").symlink_to("/dev/full")
            done = subprocess.run(argv + ["named.tsv"], cwd=tmp_path, env=env,
                                  capture_output=True, text=True)
            name = "named.tsv"
    assert done.returncode == 1
    assert done.stderr == f"zarvik: error: {name}: No space left on device\n"
