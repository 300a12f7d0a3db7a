# shellcheck shell=bash
# Shared by bench/peers.sh and bench/threads.sh (sourced, not run): builds the Release programs
# and the run timer, keeps one scratch folder, finds the tables of bench/workloads.txt, times one
# run and takes medians. Both scripts compare figures taken in the same run only, since this
# machine class drifts by tens of percent within minutes.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_dir=$root/bench
build=$root/build/release
tables=${TABLES:-$root/build/bench/tables}
only=${ONLY:-}
cores=$(nproc 2>/dev/null || echo 2)
# Others build on the same machine: at most 8 compiles at once unless JOBS says otherwise.
export JOBS=${JOBS:-$((cores < 8 ? cores : 8))}

# The miner and pruner through the project's own build script, then the benchmark's tools in the
# same tree, so the figures are those of the programs a user builds. MINER names another miner
# to time instead (an older build, say), still built here first.
build_programs() {
  bash "$root/scripts/build.sh" > /dev/null
  cmake --build "$build" -j "$JOBS" --target time_run generate_table > /dev/null
  # shellcheck disable=SC2034  # read by the sourcing script
  miner=${MINER:-$build/miner/miner}
  timer=$build/bench/time_run
  generator=$build/bench/generate_table
}

make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/miner-same-run.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

print_machine() {
  local model
  model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
  echo "machine: nproc $cores, ${model:-unknown model}"
}

# The lines of one kind of bench/workloads.txt, without the kind, kept to ONLY's labels.
workload_lines() {
  local kind=$1 k label rest
  while read -r k label rest; do
    [ "$k" = "$kind" ] || continue
    if [ -n "$only" ] && ! grep -qE -- "$only" <<< "$label"; then continue; fi
    printf '%s %s\n' "$label" "$rest"
  done < <(grep -v '^[[:space:]]*#' "$bench_dir/workloads.txt")
}

# The stem of a table: a folder of bench/data, or a generated table of workloads.txt, generated
# into the table cache (shared with bench/run.sh) when missing, changed or older than the
# generator.
stem_of() {
  local name=$1 k n rest options
  if [ -f "$bench_dir/data/$name/$name.names" ]; then
    echo "$bench_dir/data/$name/$name"
    return
  fi
  options=$(grep -v '^[[:space:]]*#' "$bench_dir/workloads.txt" |
    while read -r k n rest; do
      if [ "$k" = table ] && [ "$n" = "$name" ]; then
        printf '%s\n' "$rest"
        break
      fi
    done)
  if [ -z "$options" ]; then
    echo "no table $name in bench/data or bench/workloads.txt" >&2
    return 1
  fi
  mkdir -p "$tables"
  local stem=$tables/$name
  if [ ! -f "$stem.data" ] || [ ! -f "$stem.args" ] || [ "$(cat "$stem.args")" != "$options" ] ||
     [ "$generator" -nt "$stem.data" ]; then
    echo "generating $name ($options)" >&2
    # shellcheck disable=SC2086  # the options are words
    "$generator" "$stem" $options > /dev/null
    printf '%s\n' "$options" > "$stem.args"
  fi
  echo "$stem"
}

# timed RESULT PROGRAM ARGS...: runs the program under the timer, in the caller's folder and
# with its redirections; the timer's line goes to RESULT ("- 0 failed" when it could not run).
timed() {
  "$timer" "$@" || echo "- 0 failed" > "$1"
}

# read_timing RESULT: run_wall (seconds), run_rss_kb and run_end ("exit:N", "signal:N" or
# "failed") from a line that timed wrote.
read_timing() {
  # shellcheck disable=SC2034  # read by the sourcing script
  read -r run_wall run_rss_kb run_end < "$1" || run_end=failed
}

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) printf "%.3f\n", v[(NR + 1) / 2];
    else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The miner's bicluster count from its standard output ("#<delta>-nClusters: <count>").
count_of() { sed -n 's/^#.*-nClusters: //p' "$1" | tail -n 1; }
