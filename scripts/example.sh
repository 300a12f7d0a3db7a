#!/usr/bin/env bash
# Builds the programs and mines the bundled iris table: biclusters of at least 10 rows and 2
# columns whose values lie within 0.3 of each other in every column, then keeps the maximal ones.
# Everything the run writes goes to build/example/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
rm -rf build/example
mkdir -p build/example
cp examples/iris/iris.* build/example/
cd build/example
../release/pruner/pruner ../release/miner/miner iris 10 2 0.3 0 0 iris.biclusters
echo
echo "First biclusters (column line, row line) in build/example/iris.biclusters:"
head -n 6 iris.biclusters
