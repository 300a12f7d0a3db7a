#!/usr/bin/env bash
# Times the pruner on generated bicluster files and, with MINER_FILE=1, on the miner's file of
# `ALL1000 120 2 0.2 1 0.5` (2.8 GB, about a minute to write). Prints per workload the file
# size, the records loaded and dropped, the median wall time of RUNS runs, and the peak resident
# set (/usr/bin/time -v, Debian package "time").
#
#   bench/prune_bench.sh [build_dir]        (default build/bench)
#
# Environment: RUNS=3, ONLY=regex (workload labels, grep -E), MINER_FILE=1 (or the path of
# that file, written before by `miner ALL1000 120 2 0.2 1 0.5 FILE` and left as it is),
# PRUNER_MEMORY_MB (passed to every run; each workload may set its own). With OLD_PRUNER=path
# (another build's pruner) each run of this build is paired with one of that build, in
# alternating order, so that both meet the same minutes of a busy host: the table adds the other
# build's median wall time and peak resident set, the ratio of the two medians, and whether every
# pair of rewritten files was the same byte for byte.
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

old_pruner=${OLD_PRUNER:+$(realpath "$OLD_PRUNER")}
if [ -n "$old_pruner" ]; then
  printf '%-24s %9s %9s %9s %8s %8s %9s %9s %8s %5s %s\n' workload 'file MB' records dropped \
    'wall s' 'RSS MB' 'old wall' 'old RSS' 'new/old' same notes
else
  printf '%-24s %9s %9s %9s %8s %8s %s\n' workload 'file MB' records dropped 'wall s' 'RSS MB' notes
fi

# Runs one pruner ($1) on a fresh copy of $2 with the environment words in $3; leaves the
# rewritten file in $scratch/out.txt and appends the wall time and the peak resident set (MB)
# to the files $4.walls and $4.rss.
run_pruner() {
  local program=$1 source=$2 env_words=$3 tag=$4
  cp "$source" "$scratch/out.txt"
  # shellcheck disable=SC2086  # the words are NAME=value assignments
  (cd "$scratch" && env $env_words /usr/bin/time -v "$program" true t 2 2 0 0 0 out.txt \
    > "$scratch/stdout" 2> "$scratch/time")
  awk -F': ' '/Elapsed/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$scratch/time" >> "$tag.walls"
  awk -F': ' '/Maximum resident/ { print int($2 / 1024) }' "$scratch/time" >> "$tag.rss"
}

# Runs the pruner RUNS times on $2 with the environment words in $3, and as many times the old
# pruner when there is one.
time_pruner() {
  local label=$1 source=$2 env_words=$3 notes=$4
  if [ -n "$only" ] && ! grep -qE "$only" <<< "$label"; then return; fi
  rm -f "$scratch"/{new,old}.{walls,rss}
  local same=yes round
  for round in $(seq "$runs"); do
    if [ -z "$old_pruner" ]; then
      run_pruner "$pruner" "$source" "$env_words" "$scratch/new"
      continue
    fi
    local order=(old new)
    [ $((round % 2)) -eq 0 ] && order=(new old)
    for build in "${order[@]}"; do
      local program=$pruner
      [ "$build" = old ] && program=$old_pruner
      run_pruner "$program" "$source" "$env_words" "$scratch/$build"
      mv "$scratch/out.txt" "$scratch/$build.out"
      [ "$build" = new ] && cp "$scratch/stdout" "$scratch/new.stdout"
    done
    cmp -s "$scratch/old.out" "$scratch/new.out" || same=no
    rm -f "$scratch"/{old,new}.out
  done
  [ -f "$scratch/new.stdout" ] && mv "$scratch/new.stdout" "$scratch/stdout"
  local out loaded dropped wall rss
  out=$(cat "$scratch/stdout")
  loaded=$(sed -n 's/^#Biclusters loaded from .*: //p' <<< "$out")
  dropped=$(sed -n 's/^#non-maximal biclusters: //p' <<< "$out")
  wall=$(median < "$scratch/new.walls")
  rss=$(sort -n "$scratch/new.rss" | tail -1)
  if [ -z "$old_pruner" ]; then
    printf '%-24s %9s %9s %9s %8s %8s %s\n' "$label" \
      "$(( $(stat -c %s "$source") / 1000000 ))" "$loaded" "$dropped" "$wall" "$rss" "$notes"
    return
  fi
  local old_wall old_rss
  old_wall=$(median < "$scratch/old.walls")
  old_rss=$(sort -n "$scratch/old.rss" | tail -1)
  printf '%-24s %9s %9s %9s %8s %8s %9s %9s %8s %5s %s\n' "$label" \
    "$(( $(stat -c %s "$source") / 1000000 ))" "$loaded" "$dropped" "$wall" "$rss" \
    "$old_wall" "$old_rss" "$(awk -v n="$wall" -v o="$old_wall" 'BEGIN { printf "%.2f", n / o }')" \
    "$same" "$notes"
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
elif [ -f "${MINER_FILE:-}" ]; then
  time_pruner ALL1000-120-0.5 "$MINER_FILE" "" "miner file"
fi
rm -f "$scratch"/*.txt
