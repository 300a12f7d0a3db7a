#!/usr/bin/env bash
# Runs the Python package's pytest suites with Debian's interpreter.
#
#   scripts/test-python.sh [build_dir]
#
# With build_dir, the package is the one CMake laid out in <build_dir>/python (with its compiled
# extension) and the programs are <build_dir>/miner/miner and <build_dir>/pruner/pruner; without,
# the package is the source tree's python/ and the programs those of build/release (built when
# missing). A run that collects no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ $# -gt 0 ]; then
  build=$(cd "$1" && pwd)
  package=$build/python
  if [ ! -d "$package/zarvik" ]; then
    echo "test-python.sh: $package/zarvik does not exist: build the package first" >&2
    exit 1
  fi
else
  build=$root/build/release
  package=$root/python
  if [ ! -x "$build/miner/miner" ] || [ ! -x "$build/pruner/pruner" ]; then
    bash scripts/build.sh
  fi
fi
export ZARVIK_MINER=$build/miner/miner
export ZARVIK_PRUNER=$build/pruner/pruner
export PYTHONPATH=$package${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1
status=0
/usr/bin/python3 -m pytest -q -p no:cacheprovider -rs "$root/python/tests" || status=$?
if [ "$status" -eq 5 ]; then
  echo "test-python.sh: pytest collected no test" >&2
  exit 1
fi
exit "$status"
