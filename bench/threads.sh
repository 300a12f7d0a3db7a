#!/usr/bin/env bash
# Times the miner's parallel search (miner -t N) at several thread counts on the "threads"
# workloads of bench/workloads.txt, and prints per workload and thread count the median wall
# time, the speed-up and parallel efficiency over one thread and the peak resident set.
#
#   bench/threads.sh
#
# Environment:
#   ROUNDS=3        alternating rounds; each round runs every thread count once, the order
#                   rotated by one a round
#   THREADS="..."   thread counts (default 1 2 4 8 and every core, none above nproc); 1 is always
#                   run, as the baseline
#   ONLY=regex      only the workloads whose label matches (grep -E)
#   JOBS=N          parallel compiles of the Release build (default: up to 8)
#   MINER=path      time another miner (an older build, say) instead of the one built here
#
# A miner without -t prints a message and the script ends with 0: whether -t is there is told by
# running the iris example with and without "-t 1" and "-t 2" and comparing standard output, the
# exit code and the bicluster file. Every timed run is checked against the one-thread run of the
# same workload: standard output and exit code byte for byte in every round, the bicluster file by
# checksum in the first round and by size in the others (a checksum of gigabytes in every round
# would double the benchmark's time).
set -euo pipefail
# shellcheck source=bench/same_run.sh
source "$(dirname "$0")/same_run.sh"

rounds=${ROUNDS:-3}
build_programs
make_scratch

# miner_accepts_threads: 0 when "miner -t N" before the positional arguments gives the plain
# run's output for N = 1 and 2.
miner_accepts_threads() {
  local stem=$bench_dir/data/iris/iris dir n
  for n in plain 1 2; do
    dir=$scratch/probe-$n
    mkdir -p "$dir"
    local flag=()
    if [ "$n" != plain ]; then flag=(-t "$n"); fi
    (cd "$dir" && { "$miner" "${flag[@]}" "$stem" 3 2 0.1 0 1 out.txt < /dev/null > stdout.txt \
      2> /dev/null; echo "$?" > code.txt; })
    if [ "$n" != plain ]; then
      for f in stdout.txt code.txt out.txt; do
        cmp -s "$scratch/probe-plain/$f" "$dir/$f" || return 1
      done
    fi
  done
  rm -rf "$scratch"/probe-*
}

print_machine
if ! miner_accepts_threads; then
  echo "bench/threads.sh: this miner has no thread option (miner -t N before the positional" \
    "arguments gives a different output than the plain run); the thread-scaling table needs the" \
    "parallel search"
  exit 0
fi

counts=()
for n in 1 ${THREADS:-2 4 8 $cores}; do
  if [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le "$cores" ]; then counts+=("$n"); fi
done
mapfile -t counts < <(printf '%s\n' "${counts[@]}" | sort -n -u)

echo "rounds: $rounds alternating over ${counts[*]} threads, median wall seconds; peak RSS: the" \
  "largest over the rounds"
echo
echo "| workload | threads | wall s | range s | speed-up | efficiency | peak RSS MB | RSS ≤ N × RSS(1) + 64 MB |"
echo "|---|---|---|---|---|---|---|---|"

notes=()
while read -r label table args; do
  stem=$(stem_of "$table")
  read -r -a arg <<< "$args"
  out=${arg[5]:-}
  work=$scratch/$label
  mkdir -p "$work"
  declare -A walls=() rss=() failed=()
  reference_sum=
  for ((k = 0; k < rounds; k++)); do
    for ((i = 0; i < ${#counts[@]}; i++)); do
      n=${counts[$(((i + k) % ${#counts[@]}))]}
      [ -z "${failed[$n]:-}" ] || continue
      if [ -n "$out" ]; then rm -f "$work/$out"; fi
      (cd "$work" && timed "$work/time.txt" "$miner" -t "$n" "$stem" "${arg[@]}" < /dev/null \
        > "$work/stdout.$n" 2> "$work/stderr.$n")
      read_timing "$work/time.txt"
      if [ "$n" = 1 ] && [ "$k" = 0 ]; then
        # Round 0 starts with one thread: its run is the reference of every other.
        cp "$work/stdout.1" "$work/stdout.reference"
        echo "$run_end" > "$work/end.reference"
        if [ -n "$out" ]; then
          reference_size=$(stat -c %s "$work/$out" 2> /dev/null || echo missing)
          reference_sum=$(cksum < "$work/$out" 2> /dev/null || echo missing)
        fi
      fi
      problem=
      if [ "$run_end" != "$(cat "$work/end.reference")" ]; then
        problem="ended with $run_end, one thread with $(cat "$work/end.reference")"
      elif ! cmp -s "$work/stdout.$n" "$work/stdout.reference"; then
        problem="printed another standard output than one thread"
      elif [ -n "$out" ]; then
        if [ "$(stat -c %s "$work/$out" 2> /dev/null || echo missing)" != "$reference_size" ]; then
          problem="wrote a bicluster file of another size than one thread"
        elif [ "$k" = 0 ] && [ "$(cksum < "$work/$out")" != "$reference_sum" ]; then
          problem="wrote another bicluster file than one thread"
        fi
      fi
      if [ -n "$problem" ]; then
        notes+=("$label: $n threads $problem (round $((k + 1)))")
        failed[$n]=1
        continue
      fi
      walls[$n]+="$run_wall "
      if [ "$run_rss_kb" -gt "${rss[$n]:-0}" ]; then rss[$n]=$run_rss_kb; fi
    done
  done
  if [ -n "$out" ]; then rm -f "$work/$out"; fi

  base=
  for n in "${counts[@]}"; do
    if [ -n "${failed[$n]:-}" ]; then
      echo "| \`$table $args\` | $n | fail | | | | | |"
      continue
    fi
    read -r -a list <<< "${walls[$n]}"
    wall=$(printf '%s\n' "${list[@]}" | median)
    low=$(printf '%s\n' "${list[@]}" | sort -g | head -n 1)
    high=$(printf '%s\n' "${list[@]}" | sort -g | tail -n 1)
    if [ "$n" = 1 ]; then base=$wall base_rss=${rss[1]}; fi
    if [ -n "$base" ]; then
      awk -v w="$wall" -v b="$base" -v n="$n" -v r="${rss[$n]}" -v r1="$base_rss" -v lo="$low" \
        -v hi="$high" -v label="\`$table $args\`" 'BEGIN {
          printf "| %s | %d | %.3f | %.3f-%.3f | %.2f× | %.2f | %.1f | %s |\n", label, n, w, lo, hi,
            b / w, b / w / n, r / 1024, (r <= n * r1 + 64 * 1024) ? "yes" : "no" }'
    else
      echo "| \`$table $args\` | $n | $wall | $low-$high | - | - | $((rss[$n] / 1024)) | - |"
    fi
  done
  unset walls rss failed
  rm -rf "$work"
done < <(workload_lines threads)

echo
echo "speed-up: one thread's median over N threads'; efficiency: speed-up / N."
for n in "${notes[@]}"; do
  echo "note: $n"
done
