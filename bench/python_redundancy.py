"""Times redundancy control over the million biclusters of ALL1000 120 2 0.2 1 0 (every
bicluster the search finds, in the order of the largest area first) at several fractions:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_redundancy.py [F ...]

Each line gives the fraction, the biclusters kept, the seconds the walk took and a digest of
the kept numbers, so that two builds can be checked to keep the same ones. The mined lists are
kept in the temporary folder (TMPDIR, else the system's) between runs: ``--fresh`` mines again.
"""

import hashlib
import os
import sys
import tempfile
import time

import numpy as np

import zarvik
from zarvik import _core, _select

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STEM = os.path.join(ROOT, "bench", "data", "ALL1000", "ALL1000")
CACHE = os.path.join(tempfile.gettempdir(), "zarvik-bench-ALL1000-120-2-0.2-1-0.npz")


def mined_lists(fresh):
    if not fresh and os.path.exists(CACHE):
        with np.load(CACHE) as saved:
            return {name: saved[name] for name in saved.files}
    X, _ = zarvik.read_stem(STEM)
    model = zarvik.WindowBiclustering(120, min_cols=2, delta=0.2, coherent=True,
                                      maximal=False).fit(X)
    mined = model.result_
    lists = {
        "row_offsets": mined.row_offsets.astype(np.int64),
        "rows": mined.rows,
        "column_offsets": mined.column_offsets.astype(np.int64),
        "columns": mined.columns,
        "shape": np.array([mined.n_rows, mined.n_columns], dtype=np.int64),
        "order": _select.ranking(mined, "area"),
    }
    np.savez(CACHE, **lists)
    return lists


def main(arguments):
    fresh = "--fresh" in arguments
    fractions = [float(a) for a in arguments if a != "--fresh"] or [0.0, 0.5, 0.9, 0.99]
    lists = mined_lists(fresh)
    n_rows, n_columns = (int(v) for v in lists["shape"])
    print(f"ALL1000 120 2 0.2 1 0: {lists['order'].size} biclusters, order area")
    for fraction in fractions:
        start = time.perf_counter()
        kept = _core.keep_distinct(lists["row_offsets"], lists["rows"], lists["column_offsets"],
                                   lists["columns"], n_rows, n_columns, lists["order"], fraction,
                                   -1)
        seconds = time.perf_counter() - start
        digest = hashlib.sha256(np.asarray(kept, dtype=np.int64).tobytes()).hexdigest()[:16]
        print(f"  max_shared {fraction}: {len(kept)} kept in {seconds:.2f} s (digest {digest})",
              flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
