"""zarvik: window biclusters of a table, mined in-process by the miner's own core.

    X = zarvik.read_table("expression.tsv", transpose=True)
    model = zarvik.WindowBiclustering(min_rows=10, min_cols=2, delta=0.2, coherent=True).fit(X)
    model.summary()                                   # with class enrichment, given y
    zarvik.report(model, X, "report.html")            # one page a person can read
"""

import importlib.util as _importlib_util

_BUILD_HINT = (
    "Build it from the source tree with `cmake -S . -B build -G Ninja && cmake --build build` "
    "and run with PYTHONPATH=build/python, or install it with `python3 -m pip install ./python`."
)

if _importlib_util.find_spec("zarvik._core") is None:
    raise ImportError(f"zarvik's compiled extension zarvik._core is missing. {_BUILD_HINT}",
                      name="zarvik._core")
try:
    from zarvik import _core  # noqa: F401
except ImportError as err:
    raise ImportError(f"zarvik's compiled extension zarvik._core does not load ({err}). "
                      f"{_BUILD_HINT}", name="zarvik._core") from err

from zarvik._bicluster_file import read_biclusters  # noqa: E402
from zarvik._estimator import WindowBiclustering  # noqa: E402
from zarvik._plots import plot_bicluster, plot_profiles  # noqa: E402
from zarvik._report import report  # noqa: E402
from zarvik._stem import read_stem, write_stem  # noqa: E402
from zarvik._table import read_table  # noqa: E402

__all__ = ["WindowBiclustering", "plot_bicluster", "plot_profiles", "read_biclusters",
           "read_stem", "read_table", "report", "write_stem"]
