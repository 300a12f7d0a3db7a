#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, FUZZ=ON) in build/fuzz and runs every target for the given
# number of seconds (default 30) on a fresh copy of its seed corpus in fuzz/corpus/<target>, all
# targets at once. Fails when any target reports a finding; each finding is left as a file in
# build/fuzz/findings/ and can be replayed with build/fuzz/fuzz/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
root=$PWD
build=$root/build/fuzz
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

targets=()
for dir in fuzz/corpus/*/; do
  name=$(basename "$dir")
  [ -f "fuzz/${name}_fuzz.cpp" ] && targets+=("$name")
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DFUZZ=ON > /dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

rm -rf "$build/work" "$build/logs"
mkdir -p "$build/work" "$build/logs" "$build/findings"
# Every run writes its input to files; memory-backed storage keeps that cheap.
scratch=$(mktemp -d /dev/shm/miner-fuzz.XXXXXX 2>/dev/null || mktemp -d "$build/scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
pids=()
for name in "${targets[@]}"; do
  cp -r "fuzz/corpus/$name" "$build/work/$name"
  max_len=()
  # A mining run is exponential in the table's size; keep its tables tiny.
  [ "$name" = mining ] && max_len=(-max_len=1024)
  mkdir -p "$scratch/$name"
  # The targets write into their own scratch folders (the mining run also changes into it), so
  # every path given to libFuzzer is absolute. Standard output only carries the programs' own
  # messages and is discarded.
  FUZZ_SCRATCH="$scratch/$name" "$build/fuzz/fuzz_$name" "${max_len[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
    "$build/work/$name" > "$build/logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$' || true)
    echo "fuzz_$name: no finding in ${seconds}s (${runs:-?} runs)"
  else
    failed=1
    echo "fuzz_$name: FINDING (log: build/fuzz/logs/$name.log)"
    grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$build/logs/$name.log" | head -20 || true
  fi
done
exit $failed
