"""Measures the Python package's steps after mining, at the sizes they are meant for:

- class tests and redundancy control over a million biclusters (ALL1000 120 2 0.2 1 0, every
  bicluster kept by the search, the samples' lineage as the columns' classes);
- the report of the top 50 biclusters of a table the size of a whole expression study (12,625
  genes x 128 samples, generated with planted biclusters): its write time, its size, and the
  time headless Chromium takes from the request to the load event (median of 5 opens).

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_report.py

The browser part needs Debian's chromium and python3-websocket (scripts/install-deps.sh).
"""

import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import zarvik
from zarvik import _enrichment, _select

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STEM = os.path.join(ROOT, "bench", "data", "ALL1000", "ALL1000")
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))


def timed(step):
    start = time.perf_counter()
    value = step()
    return value, time.perf_counter() - start


def a_million():
    X, _ = zarvik.read_stem(STEM)
    lineage = zarvik.read_table(STEM + ".samples.tsv", index_col=0)["BT"].reindex(X.columns)
    model, mining = timed(lambda: zarvik.WindowBiclustering(
        120, min_cols=2, delta=0.2, coherent=True, maximal=False).fit(X))
    mined = model.result_
    codes = pd.factorize(lineage.to_numpy())
    tests, testing = timed(lambda: _enrichment.run_tests(mined, None, (codes[0], list(codes[1]))))
    least_q = _enrichment.best_q(tests, mined.count)
    print(f"ALL1000 120 2 0.2 1 0: {mined.count} biclusters mined in {mining:.2f} s (fit)")
    print(f"  class tests ({sum(t.p.size for t in tests)}), with q-values: {testing:.2f} s")
    for shared, order in ((0.5, "area"), (0.5, "q"), (0.0, "area")):
        kept, selecting = timed(lambda: _select.select(mined, shared, None, order, least_q))
        print(f"  max_shared {shared}, order {order}: {kept.size} kept in {selecting:.2f} s")


def planted_table(rng, genes=12625, samples=128, blocks=60):
    values = rng.normal(size=(genes, samples))
    for b in range(blocks):
        rows = rng.choice(genes, int(rng.integers(40, 160)), replace=False)
        columns = rng.choice(samples, int(rng.integers(6, 14)), replace=False)
        values[np.ix_(rows, columns)] = 3.0 + 0.25 * b + rng.uniform(-0.1, 0.1,
                                                                     (rows.size, columns.size))
    frame = pd.DataFrame(values, index=[f"{100000 + g}_at" for g in range(genes)],
                         columns=[f"S{s:03d}" for s in range(samples)])
    classes = np.where(np.arange(samples) < 95, "B", "T")
    return frame, classes


def the_report(top=50, opens=5):
    frame, classes = planted_table(np.random.default_rng(26))
    model, mining = timed(lambda: zarvik.WindowBiclustering(
        30, min_cols=6, delta=0.3, max_shared=0.5, max_biclusters=200).fit(
            frame, column_classes=classes))
    print(f"generated {frame.shape[0]} x {frame.shape[1]}: {model.n_mined_} biclusters, "
          f"{model.n_biclusters_} kept, in {mining:.2f} s")
    with tempfile.TemporaryDirectory() as folder:
        page = os.path.join(folder, "report.html")
        _, writing = timed(lambda: zarvik.report(model, frame, page, top=top))
        size = os.path.getsize(page)
        print(f"  report of the top {min(top, model.n_biclusters_)}: written in {writing:.1f} s, "
              f"{size / 1e6:.1f} MB")
        from chromium import Chromium, find_executable

        executable = find_executable()
        if executable is None:
            print("  (no Chromium: load time not measured)")
            return
        with Chromium(executable) as browser:
            loads = [browser.open(page) for _ in range(opens)]
            shown = browser.evaluate("document.querySelectorAll('img.heatmap').length")
            errors = list(browser.errors)
        print(f"  Chromium load event: median {statistics.median(loads):.2f} s of {opens} "
              f"(from {min(loads):.2f} to {max(loads):.2f} s), {shown} heatmaps, "
              f"{len(errors)} console errors")


if __name__ == "__main__":
    a_million()
    the_report()
