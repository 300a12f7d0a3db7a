#!/usr/bin/env bash
# Builds and tests everything: a Release build with g++ and an AddressSanitizer +
# UndefinedBehaviorSanitizer build with clang++, both with warnings as errors, each running the
# whole test suite (unit tests, end-to-end runs and the reference cases), then a ThreadSanitizer
# build running the tests that mine on several threads at once.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run_config() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" > /dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${TESTS:+-R "$TESTS"})
}

run_config build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
# The Python package: the build tree's (with its extension) once CMake lays it out.
if [ -d build/release/python/zarvik ]; then
  bash scripts/test-python.sh build/release
else
  bash scripts/test-python.sh
fi
run_config build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=ON
TESTS='^MinerRuns\.' run_config build/threads -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE_THREADS=ON
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
