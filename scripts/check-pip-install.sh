#!/usr/bin/env bash
# Installs the Python package with pip from the source tree, without network, into a fresh
# virtual environment that sees Debian's packages, and mines a small table with it there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
env_dir=$(mktemp -d "${TMPDIR:-/tmp}/zarvik-env.XXXXXX")
trap 'rm -rf "$env_dir" "$root/python/build" "$root"/python/*.egg-info' EXIT
/usr/bin/python3 -m venv --system-site-packages "$env_dir"
"$env_dir/bin/pip" install --quiet --no-build-isolation --no-index "$root/python"
cd "$env_dir"
"$env_dir/bin/python" - <<'PY'
import numpy as np
import zarvik

X = np.array([[1.0, 5.0], [1.05, 5.1], [3.0, 9.0], [1.02, 5.05]])
model = zarvik.WindowBiclustering(3, min_cols=2, delta=0.2).fit(X)
rows, columns = model.get_indices(0)
assert model.n_biclusters_ == 1 and rows.tolist() == [0, 1, 3] and columns.tolist() == [0, 1], (
    model.n_biclusters_, rows, columns)
print("pip install: zarvik mines from", zarvik.__file__)
PY
