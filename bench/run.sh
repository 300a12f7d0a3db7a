#!/usr/bin/env bash
# Builds the miner in Release, generates the benchmark's tables and times every workload of
# bench/workloads.txt, printing one table row per workload; then runs the stage timings.
#
#   bench/run.sh [build_dir]           (default build/bench)
#
# Environment:
#   RUNS=5        timed runs per workload; the table shows their median wall time
#   ONLY=regex    run only the workloads whose label matches (grep -E), and only the stage
#                 benchmarks whose name matches
#   TABLES=dir    cache of generated tables (default <build_dir>/tables); a table is rebuilt
#                 when its generator options change or the generator is rebuilt
#   STAGES=0      skip the stage timings (stages_bench); STAGES_FLAGS passes flags to it
#   CXX=...       compiler for a fresh build directory
#
# Wall time is taken around each run, peak resident memory from /usr/bin/time -v (Debian package
# "time"), the ledger's peak and the bicluster count from the summary line the run appends, the
# item count from one export-mode run. Every run happens in a scratch folder, removed afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench_dir=$root/bench
build=${1:-$root/build/bench}
runs=${RUNS:-5}
only=${ONLY:-}
tables=${TABLES:-$build/tables}
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -x /usr/bin/time ]; then
  echo "bench/run.sh needs /usr/bin/time: apt-get install time" >&2
  exit 1
fi

configure=(-S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release)
if [ -n "${CXX:-}" ] && [ ! -f "$build/CMakeCache.txt" ]; then
  configure+=(-DCMAKE_CXX_COMPILER="$CXX")
fi
cmake "${configure[@]}" > /dev/null
targets=(miner generate_table)
if grep -q '^stages_bench:' <(cmake --build "$build" --target help 2>/dev/null); then
  targets+=(stages_bench)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" > /dev/null
miner=$build/miner/miner
generator=$build/bench/generate_table

scratch=$(mktemp -d "${TMPDIR:-/tmp}/miner-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Generated tables: rebuilt when missing, when their options changed or when the generator did.
mkdir -p "$tables"
declare -A generated
while read -r kind name rest; do
  [ "$kind" = table ] || continue
  generated[$name]=1
  stem=$tables/$name
  if [ ! -f "$stem.data" ] || [ ! -f "$stem.args" ] || [ "$(cat "$stem.args")" != "$rest" ] ||
     [ "$generator" -nt "$stem.data" ]; then
    echo "generating $name ($rest)" >&2
    # shellcheck disable=SC2086  # the options are words
    "$generator" "$stem" $rest > /dev/null
    printf '%s\n' "$rest" > "$stem.args"
  fi
done < <(grep -v '^[[:space:]]*#' "$bench_dir/workloads.txt")

stem_of() {
  if [ -n "${generated[$1]:-}" ]; then
    echo "$tables/$1"
  else
    echo "$bench_dir/data/$1/$1"
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-18s %8s %5s %6s %10s %9s %11s %8s %9s %6s %7s %7s %s\n' \
  workload rows cols items biclusters 'wall s' 'range s' 'peer s' 'RSS MB' \
  'ledger' 'RSS/led' 'us/bic' 'notes'
largest_data=
largest_size=0
while read -r kind label peer table args; do
  [ "$kind" = run ] || continue
  if [ -n "$only" ] && ! grep -qE -- "$only" <<< "$label"; then continue; fi
  stem=$(stem_of "$table")
  read -r -a arg <<< "$args"
  read -r rows cols < <(tr -s ' \t\r\n' '  ' < "$stem.names" | awk '{ print $1, $2 }')
  size=$(stat -c %s "$stem.data")
  if [ -n "${generated[$table]:-}" ] && [ "$size" -gt "$largest_size" ]; then
    largest_size=$size
    largest_data=$stem.data
  fi

  work=$scratch/$label
  mkdir -p "$work"
  # Items: the export mode numbers exactly the windows the mining run uses.
  (cd "$work" && "$miner" "$stem" "${arg[0]}" -1 "${arg[2]}" "${arg[3]}" "${arg[4]}" \
    transactions.txt < /dev/null > /dev/null) || true
  items=$(head -n 1 "$work/item2clmn.map" 2>/dev/null || echo '?')
  rm -f "$work/transactions.txt" "$work/item2clmn.map"

  walls=()
  rss_kb=0
  for ((k = 0; k < runs; k++)); do
    rm -f "$work/zarvik-freqdes.sum.txt" "$work/${arg[5]:-none}"
    start=$EPOCHREALTIME
    (cd "$work" && /usr/bin/time -v -o "$work/time.txt" "$miner" "$stem" "${arg[@]}" \
      < /dev/null > /dev/null) || true
    end=$EPOCHREALTIME
    walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
    kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
    if [ "$kb" -gt "$rss_kb" ]; then rss_kb=$kb; fi
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
  low=$(printf '%s\n' "${walls[@]}" | sort -g | head -n 1)
  high=$(printf '%s\n' "${walls[@]}" | sort -g | tail -n 1)

  # Summary line: group 1 ends with the bicluster count, group 2 starts with run_seconds, group 3
  # starts with peak_bytes in MB.
  summary=$(tail -n 1 "$work/zarvik-freqdes.sum.txt" 2>/dev/null || true)
  biclusters=$(awk -F'\t' '{ n = split($1, f, " "); print f[n] }' <<< "$summary")
  ledger_mb=$(awk -F'\t' '{ split($3, f, " "); sub(/MB$/, "", f[1]); print f[1] }' <<< "$summary")
  rss_mb=$(awk -v k="$rss_kb" 'BEGIN { printf "%.2f", k / 1024 }')
  ratio=$(awk -v r="$rss_mb" -v l="$ledger_mb" 'BEGIN { if (l > 0) printf "%.2f", r / l; else print "-" }')
  per=$(awk -v w="$wall" -v b="$biclusters" 'BEGIN { if (b > 0) printf "%.2f", 1e6 * w / b; else print "-" }')
  notes=
  # The memory target applies above 100 MB of ledger peak: RSS <= 1.25 x ledger + 16 MB.
  notes+=$(awk -v r="$rss_mb" -v l="$ledger_mb" 'BEGIN {
    if (l > 100) printf "mem %s ", (r <= 1.25 * l + 16) ? "ok" : "over" }')
  if [ "$peer" != - ]; then
    notes+=$(awk -v w="$wall" -v p="$peer" 'BEGIN { printf "x%.2f peer ", w / p }')
  fi
  if [ -n "${arg[5]:-}" ] && [ -f "$work/${arg[5]}" ]; then
    out=$(stat -c %s "$work/${arg[5]}")
    notes+=$(awk -v s="$out" -v w="$wall" 'BEGIN { printf "out %.1f MB (%.0f MB/s of run) ", s / 1e6, s / 1e6 / w }')
  fi
  printf '%-18s %8s %5s %6s %10s %9s %11s %8s %9s %6s %7s %7s %s\n' \
    "$label" "$rows" "$cols" "$items" "$biclusters" "$wall" "$low-$high" "$peer" "$rss_mb" \
    "$ledger_mb" "$ratio" "$per" "$notes"
  rm -rf "$work"
done < <(grep -v '^[[:space:]]*#' "$bench_dir/workloads.txt")
echo "wall s: median of $runs run(s); RSS: largest peak resident set; ledger: peak_bytes in MB;"
echo "us/bic: median wall per bicluster; mem ok/over: RSS <= 1.25 x ledger + 16 MB (ledger > 100 MB)."

if [ -n "$largest_data" ]; then
  # Reading and item building should stay within 4x of a plain line count of the same file.
  walls=()
  for ((k = 0; k < 5; k++)); do
    start=$EPOCHREALTIME
    wc -l "$largest_data" > /dev/null
    end=$EPOCHREALTIME
    walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
  done
  wc_wall=$(printf '%s\n' "${walls[@]}" | median)
  awk -v f="$(basename "$largest_data")" -v s="$largest_size" -v w="$wc_wall" 'BEGIN {
    printf "wc -l %s (%.1f MB): %.4f s median of 5 (%.0f MB/s); 4x that is %.4f s\n",
      f, s / 1e6, w, s / 1e6 / w, 4 * w }'
fi

if [ "${STAGES:-1}" != 0 ] && [ -x "$build/bench/stages_bench" ]; then
  echo
  filter=()
  if [ -n "$only" ]; then filter=("--benchmark_filter=$only"); fi
  # shellcheck disable=SC2086  # STAGES_FLAGS holds words
  "$build/bench/stages_bench" --tables="$tables" "${filter[@]}" ${STAGES_FLAGS:-}
fi
