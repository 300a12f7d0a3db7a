"""zarvik: window biclusters of a table, mined in-process by the miner's own core.

    X = zarvik.read_table("expression.tsv", transpose=True)
    model = zarvik.WindowBiclustering(min_rows=10, min_cols=2, delta=0.2, coherent=True).fit(X)
    model.summary()
"""

try:
    from zarvik import _core  # noqa: F401
except ImportError as err:
    raise ImportError(
        f"zarvik's compiled extension zarvik._core is missing or does not load ({err}). Build "
        "it from the source tree with `cmake -S . -B build -G Ninja && cmake --build build` "
        "and run with PYTHONPATH=build/python, or install it with "
        "`python3 -m pip install ./python`."
    ) from err

from zarvik._estimator import WindowBiclustering
from zarvik._stem import read_stem, write_stem
from zarvik._table import read_table

__all__ = ["WindowBiclustering", "read_stem", "read_table", "write_stem"]
