#!/usr/bin/env bash
# Builds the two programs (Release, g++) into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ > /dev/null
# JOBS caps the parallel compiles on a machine that others build on too.
cmake --build build/release -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target miner pruner
