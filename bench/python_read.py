"""Times zarvik.read_table against pandas.read_csv on a genes x samples TSV as R's write.table
writes it (quoted names, no corner cell, NA), made from a seeded generator in a temporary
folder (TMPDIR). Prints the median of the interleaved runs of each and their ratio.

    PYTHONPATH=python /usr/bin/python3 bench/python_read.py [genes] [samples] [runs]

(default 23000 genes, 128 samples, 9 runs: a 26.5 MB file)
"""

import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
try:
    from zarvik import read_table
except ImportError:  # the reader needs no extension
    import importlib.util
    import types

    found = importlib.util.find_spec("zarvik")
    package = types.ModuleType("zarvik")
    package.__path__ = list(found.submodule_search_locations)
    sys.modules["zarvik"] = package
    from zarvik._table import read_table


def write_table(path, genes, samples):
    rng = np.random.default_rng(1)
    values = np.round(rng.normal(7.0, 2.0, size=(genes, samples)), 6)
    frame = pd.DataFrame(values, index=[f"{i}_at" for i in range(genes)],
                         columns=[f"S{j:03d}" for j in range(samples)])
    frame[frame > 12.5] = np.nan
    with open(path, "w") as f:
        f.write("\t".join(f'"{c}"' for c in frame.columns) + "\n")
        body = frame.to_csv(sep="\t", header=False, na_rep="NA")
        for line in body.splitlines():
            name, rest = line.split("\t", 1)
            f.write(f'"{name}"\t{rest}\n')


def interleaved_medians(functions, runs):
    """The median time of each function over runs rounds, each round running every function
    once, so that a drift of the machine's speed falls on all of them alike."""
    times = [[] for _ in functions]
    for _ in range(runs):
        for spent, function in zip(times, functions):
            start = time.perf_counter()
            function()
            spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def main():
    genes = int(sys.argv[1]) if len(sys.argv) > 1 else 23000
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "expression.tsv")
        write_table(path, genes, samples)
        size = os.path.getsize(path) / 1e6
        pandas, plain, flipped = interleaved_medians(
            [lambda: pd.read_csv(path, sep="\t"), lambda: read_table(path),
             lambda: read_table(path, transpose=True)], runs)
        print(f"{genes} x {samples} TSV, {size:.1f} MB, median of {runs}")
        print(f"pandas.read_csv(sep='\\t')           {pandas:.3f} s")
        print(f"read_table                          {plain:.3f} s  ({plain / pandas:.2f}x)")
        print(f"read_table(transpose=True)          {flipped:.3f} s  ({flipped / pandas:.2f}x)")


if __name__ == "__main__":
    main()
