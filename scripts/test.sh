#!/usr/bin/env bash
# Builds and tests everything: a Release build with g++ and an AddressSanitizer +
# UndefinedBehaviorSanitizer build with clang++, both with warnings as errors, each running the
# whole test suite (unit tests, end-to-end runs and the reference cases), then a ThreadSanitizer
# build running the tests that mine on several threads at once. The Release build also runs the
# Python package's pytest suites and installs the package with pip.
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS caps the parallel compiles and tests on a machine that others build on too.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

run_config() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" > /dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${TESTS:+-R "$TESTS"})
}

run_config build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
# The Python package's suites run in ctest on the Release tree's package; here it is also
# installed with pip from the source tree, offline, into a fresh environment.
bash scripts/check-pip-install.sh
run_config build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=ON
TESTS='^((MinerRuns|ParallelSearch|ParallelTreeBuild)\.|ReadData\.Pieces|BuildItems\.RowOrder)' run_config build/threads -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE_THREADS=ON
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
