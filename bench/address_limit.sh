#!/usr/bin/env bash
# Runs one miner workload under limits on address space (ulimit -v) and compares each run with
# the run without a limit (standard output, exit code, the bicluster file when one is named):
# first at 2 x and at 1.5 x + 64 MiB of the unlimited run's peak resident set, then a bisection
# for the smallest limit that lets the run through. The bisection assumes that a run which passes
# at a limit passes at every higher one; every limit tried is printed, so a run that breaks that
# shows.
#
#   bench/address_limit.sh MINER STEM ARGUMENT...     (the miner's arguments after the stem)
#   bench/address_limit.sh build/release/miner/miner build/bench/tables/g1e6x10 5000 2 1 0 0
#
# Figures are MiB (ulimit -v counts KiB). Environment: STEP_MB=8, the bisection's resolution;
# HIGH_MB, its upper end (default 4 x the peak + 64 MiB, doubled until a run passes there).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 7 ] || { echo "usage: $0 MINER STEM MIN_ROWS MIN_COLUMNS DELTA TYPE OVERLAP [FILE]" >&2; exit 2; }
miner=$(realpath "$1")
stem=$(realpath "$2")
shift 2
arguments=("$@")
output=${arguments[5]:-}
step=${STEP_MB:-8}
timer=$root/build/release/bench/time_run
if [ ! -x "$timer" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$root/build/release" --target time_run > /dev/null
fi
scratch=$(mktemp -d -t address_limit.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# run NAME LIMIT_MB (0: none): runs the workload in its own folder; prints "wall_s peak_kib end".
run() {
  local dir=$scratch/$1
  mkdir -p "$dir"
  (
    cd "$dir"
    [ "$2" -gt 0 ] && ulimit -v $(($2 * 1024))
    "$timer" result "$miner" "$stem" "${arguments[@]}" > printed 2> /dev/null
  ) || true
  # A limit too small for the timer itself leaves no result.
  cat "$dir/result" 2> /dev/null || echo "- - not-started"
}

# same NAME: whether the run in folder NAME gave the unlimited run's output.
same() {
  [ -f "$scratch/$1/result" ] && cmp -s "$scratch/$1/printed" "$scratch/free/printed" || return 1
  [ "$(cut -d' ' -f3 "$scratch/$1/result")" = "$(cut -d' ' -f3 "$scratch/free/result")" ] || return 1
  [ -z "$output" ] || cmp -s "$scratch/$1/$output" "$scratch/free/$output"
}

# try LIMIT_MB: runs under the limit, prints a line and returns whether the run passed.
try() {
  local figures
  figures=$(run "at$1" "$1")
  if same "at$1"; then
    printf '%6d MiB  passes  %s\n' "$1" "$figures"
    rm -rf "$scratch/at$1"
    return 0
  fi
  printf '%6d MiB  fails   %s  %s\n' "$1" "$figures" "$(tail -n 1 "$scratch/at$1/printed" 2> /dev/null)"
  rm -rf "$scratch/at$1"
  return 1
}

free=$(run free 0)
peak_mb=$(($(cut -d' ' -f2 <<< "$free") / 1024))
echo "without a limit: $free (peak $peak_mb MiB)"
try $((2 * peak_mb)) || true
try $((peak_mb * 3 / 2 + 64)) || true
low=$((peak_mb / 2))
high=${HIGH_MB:-$((4 * peak_mb + 64))}
until try "$high"; do
  low=$high
  high=$((2 * high))
  [ "$high" -le $((1 << 20)) ] || { echo "no limit up to 1 TiB lets the run through"; exit 1; }
done
while [ $((high - low)) -gt "$step" ]; do
  middle=$(((low + high) / 2))
  if try "$middle"; then high=$middle; else low=$middle; fi
done
echo "smallest limit found: $high MiB ($(awk -v h="$high" -v p="$peak_mb" 'BEGIN {printf "%.2f", h / p}') x the peak)"
