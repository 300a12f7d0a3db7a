"""Biclusters read back from a bicluster file, and the report: a page checked in headless
Chromium (it loads without a console error, shows one heatmap per top bicluster, sorts its table
by a clicked column, draws a heatmap that is not blank), and on the bundled ALL1000 table, both
ways round, a page whose top bicluster, names and q-value agree with the TSV and with the
summary."""

import csv
import io
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import BUNDLED, needs_core, run_miner
from zarvik._bicluster_file import read_bicluster_file

ALL1000 = BUNDLED / "ALL1000" / "ALL1000"
SAMPLES = f"{ALL1000}.samples.tsv"


@pytest.fixture(scope="module")
def browser():
    from chromium import Chromium, find_executable

    executable = find_executable()
    if executable is None:
        message = ("headless Chromium is not installed (Debian's package chromium, which "
                   "scripts/install-deps.sh installs)")
        if os.environ.get("ZARVIK_REQUIRE_CHROMIUM"):
            pytest.fail(message)
        pytest.skip(message)
    pytest.importorskip("websocket", reason="python3-websocket drives Chromium")
    with Chromium(executable) as chromium:
        yield chromium


# Hostile bicluster files: each is refused with a message naming its line. The table has 4
# rows and the schema columns a, class, b (class is column 1).
HOSTILE = [
    ("a record cut short", "2 0 2 \n2 0 1 \n", "line 2: the file ends inside a record"),
    ("no empty line after a record", "1 0 \n2 0 1 \nx\n", "line 3: a record ends"),
    ("a count above the numbers", "3 0 2 \n2 0 1 \n\n", "line 1: the count is not"),
    ("a count below the numbers", "1 0 2 \n2 0 1 \n\n", "line 1: the count is not"),
    ("a huge count", "2000000000 0 \n2 0 1 \n\n", "line 1: the count is not"),
    ("a bicluster without rows", "1 0 \n0 \n\n", "line 2: a bicluster without rows"),
    ("a row beyond the table", "1 0 \n2 0 4 \n\n", "line 2: row 4 is beyond"),
    ("a negative row", "1 0 \n2 -1 2 \n\n", "line 2: row -1 is beyond"),
    ("a column beyond the schema", "1 3 \n2 0 1 \n\n", "line 1: column 3 is beyond"),
    ("the class column", "2 0 2 \n2 0 1 \n\n1 1 \n1 2 \n\n", "line 4: column 1 is the class"),
    ("a row listed twice", "1 0 \n3 2 0 2 \n\n", "line 2: row 2 is listed twice"),
    ("a column listed twice", "2 2 2 \n1 0 \n\n", "line 1: column 2 is listed twice"),
    ("text for a number", "1 0 \n2 0 one \n\n", "line 2: not a list of 64-bit integers"),
    ("a number beyond 64 bits", "1 0 \n1 99999999999999999999 \n\n", "line 2: not a list"),
    ("binary garbage", "\x00\x01\x02\n\xff\n\n", "line 1: not a list"),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_a_bicluster_file_that_breaks_the_format_is_refused(case, tmp_path):
    _, text, message = case
    path = tmp_path / "b.txt"
    path.write_bytes(text.encode("latin-1"))
    with pytest.raises(ValueError, match=message):
        read_bicluster_file(path, 4, np.array([0, -1, 1]))


def test_a_bicluster_file_reads_as_the_extensions_result(tmp_path):
    path = tmp_path / "b.txt"
    path.write_text("2 2 0 \n3 3 0 1 \n\n0 \n1 2 \n\n")
    found = read_bicluster_file(path, 4, np.array([0, -1, 1]))
    assert found["count"] == 2
    assert found["column_offsets"].tolist() == [0, 2, 2]
    assert found["columns"].tolist() == [1, 0]  # the search's order, as data columns
    assert found["row_offsets"].tolist() == [0, 3, 4]
    assert found["rows"].tolist() == [0, 1, 3, 2]  # ascending within each


@needs_core
def test_read_biclusters_holds_the_files_biclusters_as_fit_does(miner, pruner, tmp_path):
    import zarvik

    stem = BUNDLED / "iris" / "iris"
    run_miner(miner, pruner, stem, [10, 2, 0.3, 0, 0], tmp_path, True)
    X, y = zarvik.read_stem(stem)
    fitted = zarvik.WindowBiclustering(10, delta=0.3).fit(X, y)
    read = zarvik.read_biclusters(tmp_path / "biclusters.txt", stem, max_shared=0.5)
    kept = zarvik.WindowBiclustering(10, delta=0.3, max_shared=0.5).fit(X, y)
    assert read.n_mined_ == fitted.n_biclusters_
    assert read.result_.ids.tolist() == kept.result_.ids.tolist()
    ours, theirs = read.summary(), kept.summary()
    for column in ("n_rows", "n_cols", "rows", "columns", "class", "class_count", "class_q"):
        assert ours[column].tolist() == theirs[column].tolist(), column
    # a window read back is the range of the bicluster's cells, inside the miner's window
    for got, window in zip(ours["windows"], theirs["windows"]):
        for (low, high), (mined_low, mined_high) in zip(got, window):
            assert mined_low <= low <= high <= mined_high


def report_model(monkeypatch):
    """A model of a small table whose biclusters' area order differs from their rows order."""
    import pandas as pd

    from test_estimator import RecordingCore
    from zarvik import _estimator
    from zarvik._estimator import WindowBiclustering

    rng = np.random.default_rng(5)
    frame = pd.DataFrame(rng.normal(size=(40, 12)), index=[f"gene<{k}>" for k in range(40)],
                         columns=[f"s{k}" for k in range(12)])
    shapes = [(6, 5), (12, 2), (8, 4), (20, 1), (5, 3)]  # areas 30, 24, 32, 20, 15
    rows, columns = [], []
    for n_rows, n_cols in shapes:
        rows.append(np.sort(rng.choice(40, n_rows, replace=False)))
        columns.append(rng.choice(12, n_cols, replace=False))
        frame.iloc[rows[-1], columns[-1]] = 3.0
    result = {"count": len(shapes),
              "row_offsets": np.cumsum([0] + [r.size for r in rows]),
              "rows": np.concatenate(rows), "column_offsets": np.cumsum([0] + [c.size for c in
                                                                                columns]),
              "columns": np.concatenate(columns),
              "items": np.zeros(sum(c.size for c in columns), dtype=np.int32),
              "item_low": [2.9], "item_high": [3.1]}
    monkeypatch.setattr(_estimator, "_load_core", lambda: RecordingCore(result))
    labels = np.where(np.arange(40) % 3 == 0, "odd & <rare>", "common")
    model = WindowBiclustering(2, min_cols=1, order="area").fit(frame, labels)
    return model, frame


def page_state(browser):
    return browser.evaluate("""(() => {
      const table = document.getElementById("bicluster-table");
      const rows = Array.from(table.tBodies[0].rows);
      return {
        ids: rows.map(r => r.cells[0].dataset.value),
        sizes: rows.map(r => Number(r.cells[1].dataset.value)),
        heatmaps: Array.from(document.querySelectorAll("img.heatmap")).map(
            i => [i.dataset.bicluster, i.complete && i.naturalWidth > 0]),
        profiles: document.querySelectorAll("img.profiles").length,
        external: Array.from(document.querySelectorAll("[src],link[href]")).map(
            e => e.getAttribute("src") || e.getAttribute("href")).filter(
            u => !u.startsWith("data:")),
      };
    })()""")


def heading_center(browser, name):
    return browser.evaluate(f"""(() => {{
      const th = Array.from(document.querySelectorAll("#bicluster-table th")).find(
          h => h.textContent === {name!r});
      th.scrollIntoView({{block: "center"}});
      const box = th.getBoundingClientRect();
      return [box.x + box.width / 2, box.y + box.height / 2];
    }})()""")


def heatmap_pixels(browser, identity):
    import matplotlib.image

    box = browser.evaluate(f"""(() => {{
      const img = document.querySelector('img.heatmap[data-bicluster="{identity}"]');
      const box = img.getBoundingClientRect();
      return {{x: box.x + window.scrollX, y: box.y + window.scrollY, width: box.width,
               height: box.height}};
    }})()""")
    assert box["width"] > 100 and box["height"] > 100
    return matplotlib.image.imread(io.BytesIO(browser.screenshot(box)), format="png")


@needs_core
def test_the_report_in_a_browser(browser, monkeypatch, tmp_path):
    import zarvik

    model, frame = report_model(monkeypatch)
    page = tmp_path / "report.html"
    tsv = zarvik.report(model, frame, page, top=3)
    assert os.path.exists(tsv)
    browser.open(page)
    assert browser.errors == []
    state = page_state(browser)
    assert state["external"] == []
    # the area order: 32, 30, 24, 20, 15
    assert state["ids"] == ["2", "0", "1", "3", "4"]
    assert state["heatmaps"] == [["2", True], ["0", True], ["1", True]]
    assert state["profiles"] == 3
    # a click on "rows" sorts by the row counts, a second click reverses
    browser.click(*heading_center(browser, "rows"))
    state = page_state(browser)
    assert state["sizes"] == [5, 6, 8, 12, 20] and state["ids"] == ["4", "0", "2", "1", "3"]
    browser.click(*heading_center(browser, "rows"))
    assert page_state(browser)["sizes"] == [20, 12, 8, 6, 5]
    browser.click(*heading_center(browser, "row names"))
    names = browser.evaluate("""Array.from(document.getElementById("bicluster-table")
        .tBodies[0].rows).map(r => r.cells[4].dataset.value)""")
    firsts = set(model.summary()["rows"].str[0])
    assert set(names) == firsts and len(names) == 5
    assert browser.evaluate(f"""(() => {{ const names = {names!r};
        return names.every((n, k) => k === 0 || names[k - 1].localeCompare(n) <= 0); }})()""")
    # the names arrive escaped, shown as they are
    assert "gene<" in browser.evaluate("document.body.innerText")
    pixels = heatmap_pixels(browser, 2)[..., :3]
    white = (pixels > 0.97).all(axis=-1).mean()
    assert white < 0.6, f"{white:.0%} of the heatmap is white"
    assert pixels.std() > 0.1
    assert browser.errors == []


@pytest.mark.parametrize("table_rows,top,listed", [(2, 1, 2), (2, 3, 3), (2000, 1, 5)])
def test_a_long_table_is_cut_on_the_page_and_whole_in_the_tsv(monkeypatch, tmp_path, table_rows,
                                                              top, listed):
    import zarvik
    from zarvik import _report

    model, frame = report_model(monkeypatch)
    monkeypatch.setattr(_report, "_TABLE_ROWS", table_rows)
    (tmp_path / "tables").mkdir()
    tsv = zarvik.report(model, frame, tmp_path / "report.html", top=top,
                        tsv=tmp_path / "tables" / "all.tsv")
    page = (tmp_path / "report.html").read_text()
    body = page[page.index('<table id="bicluster-table"'):]
    body = body[:body.index("</table>")]
    assert body.count("<tr>") == 1 + listed
    assert ('href="tables/all.tsv"' in page) and len(read_tsv(tsv)) == 5
    assert (f"The first {listed} of the 5 biclusters" in page) == (listed < 5)


def test_a_page_named_like_its_tsv_keeps_both(monkeypatch, tmp_path):
    import zarvik

    model, frame = report_model(monkeypatch)
    tsv = zarvik.report(model, frame, tmp_path / "biclusters.tsv", top=1)
    assert tsv == str(tmp_path / "biclusters.tsv.tsv")
    assert (tmp_path / "biclusters.tsv").read_text().startswith("<!DOCTYPE html>")
    assert len(read_tsv(tsv)) == 5


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")
@pytest.mark.parametrize("full", ["page", "tsv"])
def test_a_report_on_a_full_disk_is_an_error(full, monkeypatch, tmp_path):
    import zarvik

    model, frame = report_model(monkeypatch)
    page, tsv = tmp_path / "report.html", tmp_path / "report.tsv"
    (page if full == "page" else tsv).symlink_to("/dev/full")
    with pytest.raises(OSError, match="No space left on device"):
        zarvik.report(model, frame, page, top=1, tsv=tsv)


def read_tsv(path):
    with open(path, newline="", encoding="utf-8") as f:
        lines = list(csv.reader(f, delimiter="\t"))
    return [dict(zip(lines[0], line)) for line in lines[1:]]


def the_module(*argv, cwd):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-m", "zarvik", *map(str, argv)], cwd=cwd, env=env,
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")


def top_of_page(browser, page):
    browser.open(page)
    assert browser.errors == []
    return browser.evaluate("""(() => {
      const row = document.getElementById("bicluster-table").tBodies[0].rows[0];
      const section = document.querySelector("section.bicluster");
      return {id: row.cells[0].dataset.value, n_rows: row.cells[1].dataset.value,
              q: row.cells[row.cells.length - 1].dataset.value,
              section: section.id, rows: section.querySelector(".row-names").textContent,
              heatmaps: document.querySelectorAll("img.heatmap").length};
    })()""")


ORIENTATIONS = [
    # name, transposed, thresholds (min rows, min columns, delta), the side the labels label,
    # the pattern that maps the subtypes (B1, T2, ...) to their lineage on the command line,
    # whether the largest bicluster kept gathers one lineage beyond chance
    ("probes x samples, subtypes of the columns", False, (200, 3, 0.2), "column_class", None,
     False),
    ("samples x probes, subtypes of the rows", True, (50, 8, 0.15), "class", None, False),
    ("probes x samples, lineage of the columns", False, (200, 3, 0.2), "column_class", "^[BT]",
     False),
    ("samples x probes, lineage of the rows", True, (60, 3, 0.12), "class", "^([BT])", True),
]


@needs_core
@pytest.mark.parametrize("case", ORIENTATIONS, ids=[c[0] for c in ORIENTATIONS])
def test_all1000_report_tsv_and_summary_agree(case, browser, tmp_path):
    import zarvik

    _, transposed, (min_rows, min_cols, delta), prefix, pattern, gathers = case
    X, _ = zarvik.read_stem(ALL1000)
    subtypes = zarvik.read_table(SAMPLES, index_col=0)["BT"]
    labels = subtypes.str[0] if pattern else subtypes
    stem, extra = ALL1000, ["--column-classes", f"{SAMPLES}:BT"]
    if pattern:
        extra += ["--column-class-pattern", pattern]
    y, column_classes = None, labels.reindex(X.columns).to_numpy()
    if transposed:
        X = X.T
        y, column_classes, extra = labels.reindex(X.index).to_numpy(), None, []
        stem = tmp_path / "samples"
        zarvik.write_stem(X, stem, subtypes.reindex(X.index).to_numpy())
        if pattern:
            extra = ["--class-pattern", pattern]
    model = zarvik.WindowBiclustering(min_rows, min_cols=min_cols, delta=delta, coherent=True,
                                      max_shared=0.5).fit(X, y, column_classes=column_classes)
    summary = model.summary()
    thresholds = ["--min-rows", min_rows, "--min-cols", min_cols, "--delta", delta, "--coherent"]
    the_module("mine", stem, *thresholds, *extra, "--max-shared", 0.5, "-o", "mined.tsv",
               "--biclusters", "all.txt", cwd=tmp_path)
    the_module("report", stem, "all.txt", *extra, "--max-shared", 0.5, "--top", 3, "-o",
               "report.html", cwd=tmp_path)
    mined, reported = read_tsv(tmp_path / "mined.tsv"), read_tsv(tmp_path / "report.tsv")
    assert len(mined) == len(reported) == model.n_biclusters_ > 1
    for a, b in zip(mined, reported):
        for column in ("id", "n_rows", "n_cols", "rows", "columns", prefix, prefix + "_count",
                       prefix + "_q"):
            assert a[column] == b[column], column
    top = summary.iloc[0]
    assert mined[0]["id"] == str(top["id"])
    assert mined[0]["rows"].split(",") == [str(r) for r in top["rows"]]
    assert mined[0]["columns"].split(",") == list(top["columns"])
    assert mined[0][prefix] == top[prefix]
    assert float(mined[0][prefix + "_q"]) == top[prefix + "_q"]
    shown = top_of_page(browser, tmp_path / "report.html")
    assert shown["id"] == mined[0]["id"] and shown["section"] == f"bicluster-{top['id']}"
    assert shown["n_rows"] == str(top["n_rows"])
    assert float(shown["q"]) == top[prefix + "_q"]
    assert shown["rows"].split(", ") == [str(r) for r in top["rows"]]
    assert shown["heatmaps"] == 3
    if gathers:
        # Most B-lineage leukaemias share the expression the top bicluster holds, whatever
        # their subtype: one class of 95 samples, where no subtype has more than 36.
        assert top[prefix] == "B" and top[prefix + "_q"] < 1e-6
