"""Times WindowBiclustering.fit on the bundled ALL1000 table against the miner counting the
same biclusters (no bicluster file), alternating the two, and reports what the held results
cost per listed row or column number. Needs the extension built and the miner program:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_fit.py \\
        build/release/miner/miner [runs]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import zarvik

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STEM = os.path.join(ROOT, "bench", "data", "ALL1000", "ALL1000")
ARGS = dict(min_rows=150, min_cols=2, delta=0.2, coherent=True, maximal=False)


def main():
    miner = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    X, _ = zarvik.read_stem(STEM)
    fit_times, miner_times = [], []
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run([miner, STEM, "150", "2", "0.2", "1", "0"], cwd=folder,
                           stdout=subprocess.DEVNULL, check=False)
            miner_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            model = zarvik.WindowBiclustering(**ARGS).fit(X)
            fit_times.append(time.perf_counter() - start)
    held = model.result_
    listed = held.rows.size + held.columns.size
    fit, mined = statistics.median(fit_times), statistics.median(miner_times)
    print(f"ALL1000 150 2 0.2 1 0: {model.n_biclusters_} biclusters, median of {runs}")
    print(f"miner (count only)   {mined:.3f} s")
    print(f"fit (held in memory) {fit:.3f} s  ({fit / mined:.2f}x)")
    print(f"held results: {held.nbytes() / 1e6:.1f} MB for {listed} listed numbers, "
          f"{held.nbytes() / max(listed, 1):.2f} bytes each")


if __name__ == "__main__":
    main()
