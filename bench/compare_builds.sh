#!/usr/bin/env bash
# Times two miner builds on the `run` workloads of bench/workloads.txt in alternating rounds (the
# order flips each round), so that both meet the same minutes of a host whose speed drifts, and
# prints each workload's median wall time for both and their ratio. The outputs of the two builds
# are compared too (standard output, the exit code and the bicluster file): a change meant to
# keep them byte for byte is checked in the same run.
#
#   bench/compare_builds.sh OLD_MINER NEW_MINER
#
# Environment: RUNS=5 rounds, ONLY=regex of workload labels, TABLES=dir of generated tables
# (default build/bench/tables, as bench/run.sh makes them; generated workloads whose table is
# missing are skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "$1")
new=$(realpath "$2")
runs=${RUNS:-5}
only=${ONLY:-}
tables=${TABLES:-$root/build/bench/tables}
timer=$root/build/release/bench/time_run
if [ ! -x "$timer" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$root/build/release" --target time_run > /dev/null
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/compare_builds.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "| workload | old (s) | new (s) | new / old | same output |"
echo "|---|---|---|---|---|"
while read -r kind label _ table args; do
  [ "$kind" = run ] || continue
  [ -n "$only" ] && ! grep -qE "$only" <<< "$label" && continue
  if [ -f "$root/bench/data/$table/$table.names" ]; then
    stem_dir=$root/bench/data/$table
  elif [ -f "$tables/$table.names" ]; then
    stem_dir=$tables
  else
    continue
  fi
  read -r -a words <<< "$args"
  for build in old new; do
    mkdir -p "$scratch/$build"
    cp "$stem_dir/$table".names "$stem_dir/$table".data "$scratch/$build/"
    : > "$scratch/$build.times"
  done
  same=yes
  for round in $(seq 1 "$runs"); do
    order=(old new)
    [ $((round % 2)) -eq 0 ] && order=(new old)
    for build in "${order[@]}"; do
      program=$old
      [ "$build" = new ] && program=$new
      (cd "$scratch/$build" && "$timer" ../$build.result "$program" "$table" "${words[@]}" \
        > ../$build.stdout)
      cut -d' ' -f1 "$scratch/$build.result" >> "$scratch/$build.times"
    done
    cmp -s "$scratch/old.stdout" "$scratch/new.stdout" || same=no
    [ "$(cut -d' ' -f3 "$scratch/old.result")" = "$(cut -d' ' -f3 "$scratch/new.result")" ] || same=no
    if [ ${#words[@]} -ge 6 ]; then
      cmp -s "$scratch/old/${words[5]}" "$scratch/new/${words[5]}" || same=no
    fi
  done
  a=$(median < "$scratch/old.times")
  b=$(median < "$scratch/new.times")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", b / a}')
  echo "| $label | $a | $b | $ratio | $same |"
  rm -rf "$scratch/old" "$scratch/new"
done < "$root/bench/workloads.txt"
