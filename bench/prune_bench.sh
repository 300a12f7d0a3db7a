#!/usr/bin/env bash
# Times the pruner on generated bicluster files and, with MINER_FILE=1, on the miner's file of
# `ALL1000 120 2 0.2 1 0.5` (2.8 GB, about a minute to write). Prints per workload the file
# size, the records loaded and dropped, the median wall time of RUNS runs, and the peak resident
# set (/usr/bin/time -v, Debian package "time").
#
#   bench/prune_bench.sh [build_dir]        (default build/bench)
#
# Environment: RUNS=3, ONLY=regex (workload labels, grep -E), MINER_FILE=1, PRUNER_MEMORY_MB
# (passed to every run; each workload may set its own).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/bench}")
runs=${RUNS:-3}
only=${ONLY:-}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

if [ ! -x /usr/bin/time ]; then
  echo "bench/prune_bench.sh needs /usr/bin/time: apt-get install time" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$jobs" --target pruner miner generate_biclusters > /dev/null
pruner=$build/pruner/pruner
miner=$build/miner/miner
generator=$build/bench/generate_biclusters

scratch=$(mktemp -d "${TMPDIR:-/tmp}/prune-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-24s %9s %9s %9s %8s %8s %s\n' workload 'file MB' records dropped 'wall s' 'RSS MB' notes

# Runs the pruner RUNS times on a fresh copy of $2 with the environment words in $3.
time_pruner() {
  local label=$1 source=$2 env_words=$3 notes=$4
  if [ -n "$only" ] && ! grep -qE "$only" <<< "$label"; then return; fi
  local walls=() rss=0 out
  for _ in $(seq "$runs"); do
    cp "$source" "$scratch/out.txt"
    # shellcheck disable=SC2086  # the words are NAME=value assignments
    (cd "$scratch" && env $env_words /usr/bin/time -v "$pruner" true t 2 2 0 0 0 out.txt \
      > "$scratch/stdout" 2> "$scratch/time")
    walls+=("$(awk -F': ' '/Elapsed/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$scratch/time")")
    rss=$(awk -F': ' '/Maximum resident/ { print int($2 / 1024) }' "$scratch/time")
  done
  out=$(cat "$scratch/stdout")
  local loaded dropped
  loaded=$(sed -n 's/^#Biclusters loaded from .*: //p' <<< "$out")
  dropped=$(sed -n 's/^#non-maximal biclusters: //p' <<< "$out")
  printf '%-24s %9s %9s %9s %8s %8s %s\n' "$label" \
    "$(( $(stat -c %s "$source") / 1000000 ))" "$loaded" "$dropped" \
    "$(printf '%s\n' "${walls[@]}" | median)" "$rss" "$notes"
}

# One column set of 160,000 records over a thousand rows, a third inside earlier ones.
"$generator" "$scratch/one-set.txt" 160000 column_sets=1 seed=2
time_pruner one-set-160k "$scratch/one-set.txt" "" ""
# Two million records over 8,000 column sets (about 500 MB), in memory and under a budget of
# an eighth of the file.
"$generator" "$scratch/many-sets.txt" 2000000 column_sets=8000 seed=3
time_pruner many-sets-2m "$scratch/many-sets.txt" "" ""
time_pruner many-sets-2m-64MB "$scratch/many-sets.txt" "PRUNER_MEMORY_MB=64" "budget 64 MB"

if [ "${MINER_FILE:-0}" = 1 ]; then
  cp "$root/bench/data/ALL1000/ALL1000".{names,data} "$scratch/"
  (cd "$scratch" && "$miner" ALL1000 120 2 0.2 1 0.5 all1000.txt > /dev/null) || true
  time_pruner ALL1000-120-0.5 "$scratch/all1000.txt" "" "miner file"
fi
rm -f "$scratch"/*.txt
