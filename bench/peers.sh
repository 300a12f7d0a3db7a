#!/usr/bin/env bash
# Times the miner beside the public closed-itemset miners of the peers folder, in the same run,
# on the "peers" workloads of bench/workloads.txt, and prints the median of each program and the
# ratio of the miner to the fastest peer.
#
#   bench/peers.sh
#
# Environment:
#   ROUNDS=5      alternating rounds; each round runs every program once, the order rotated by one
#                 program a round, so a slow minute of the host does not fall on one program
#   ONLY=regex    only the workloads whose label matches (grep -E)
#   PEERS_DIR=... the built peers (default <project>/../shared/peers); missing peers are skipped
#   JOBS=N        parallel compiles of the Release build (default: up to 8)
#   MINER=path    time another miner (an older build, say) instead of the one built here
#
# With max_overlap 0 a row holds at most one item per column, so the closed itemsets of the
# exported transactions with at least min_column_size items and min_row_size rows are exactly the
# miner's biclusters. The transactions come from the miner's export mode with the workload's own
# min_row_size and window arguments (the windows depend on them). The miner counts only; each peer
# writes its sets to /dev/null, as a user who wants the sets would have them written. Before the
# timed rounds every program runs once untimed (which also warms the page cache): the miner's
# count comes from its standard output, each peer's from a file of its sets, keeping the sets of at
# least min_column_size items (lcm30 and fpclose also write the sets of 0 and 1 items). A peer
# whose count differs from the miner's is reported and its time is left out of the fastest.
set -euo pipefail
# shellcheck source=bench/same_run.sh
source "$(dirname "$0")/same_run.sh"

rounds=${ROUNDS:-5}
peers_dir=${PEERS_DIR:-$root/../shared/peers}
all_peers=(lcm53 lcm30 fpgrowth eclat fpclose)

peers=()
for p in "${all_peers[@]}"; do
  if [ -x "$peers_dir/$p" ]; then
    peers+=("$p")
  fi
done
if [ "${#peers[@]}" -eq 0 ]; then
  echo "bench/peers.sh: no peer programs in $peers_dir (set PEERS_DIR to the folder holding" \
    "${all_peers[*]}); skipping the same-run table"
  exit 0
fi
for p in "${all_peers[@]}"; do
  if [ ! -x "$peers_dir/$p" ]; then
    echo "bench/peers.sh: $peers_dir/$p is missing; its column stays empty" >&2
  fi
done

build_programs
make_scratch

# run_program NAME OUTPUT: runs one program on the current workload in its folder, writing its
# sets to OUTPUT (the miner only counts, whatever OUTPUT is), with its standard output in
# $work/NAME.stdout unless the sets go there; sets run_wall, run_rss_kb and run_end.
run_program() {
  local name=$1 out=$2 stdout=$work/$1.stdout cmd
  case $name in
    miner) cmd=("$miner" "$stem" "${arg[@]}") ;;
    lcm53) cmd=("$peers_dir/lcm53" C -l "$min_cols" T.trans "$min_rows" "$out") ;;
    # lcm30 opens its input for writing too: it gets a copy of its own.
    lcm30) cmd=("$peers_dir/lcm30" T30.trans "$min_rows" "$out") ;;
    fpgrowth | eclat) cmd=("$peers_dir/$name" -tc "-s-$min_rows" "-m$min_cols" T.trans "$out") ;;
    fpclose)
      cmd=("$peers_dir/fpclose" "$min_rows" T.trans)
      stdout=$out
      ;;
  esac
  (cd "$work" && timed "$work/$name.time" "${cmd[@]}" < /dev/null > "$stdout" 2> "$work/$name.stderr")
  read_timing "$work/$name.time"
}

# Sets of at least MIN items in a peer's output: one set a line, its items, then "(support)" for
# every peer but lcm53.
count_sets() {
  awk -v m="$1" '{ n = NF; if (n > 0 && $NF ~ /^\(/) n--; if (n >= m) c++ } END { print c + 0 }' "$2"
}

thousands() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<< "$1"; }

print_machine
echo "rounds: $rounds alternating, median wall seconds; the miner counts only, each peer writes" \
  "to /dev/null"
echo
header="| workload | biclusters | miner |"
rule="|---|---|---|"
for p in "${all_peers[@]}"; do
  header+=" $p |"
  rule+="---|"
done
header+=" fastest peer | miner / fastest |"
rule+="---|---|"
echo "$header"
echo "$rule"

notes=()
while read -r label table args; do
  stem=$(stem_of "$table")
  read -r -a arg <<< "$args"
  min_rows=${arg[0]} min_cols=${arg[1]}
  if [ "${#arg[@]}" -ne 5 ] || [ "${arg[4]}" != 0 ]; then
    notes+=("$label: the peers need max_overlap 0 and no bicluster file; skipped")
    continue
  fi
  work=$scratch/$label
  mkdir -p "$work"
  (cd "$work" && "$miner" "$stem" "$min_rows" -1 "${arg[2]}" "${arg[3]}" 0 T.trans \
    < /dev/null > /dev/null)
  cp "$work/T.trans" "$work/T30.trans"

  declare -A count=() walls=() failed=()
  run_program miner /dev/null
  biclusters=$(count_of "$work/miner.stdout")
  expected_end="exit:$((biclusters % 256))"
  if [ -z "$biclusters" ] || [ "$run_end" != "$expected_end" ]; then
    notes+=("$label: the miner ended with $run_end and printed no count")
    failed[miner]=1
  fi
  for p in "${peers[@]}"; do
    run_program "$p" "$work/sets.txt"
    if [ "$run_end" != exit:0 ]; then
      notes+=("$label: $p ended with $run_end (see its messages: $p $(tail -c 200 "$work/$p.stderr"))")
      failed[$p]=1
    else
      count[$p]=$(count_sets "$min_cols" "$work/sets.txt")
      if [ "${count[$p]}" != "$biclusters" ]; then
        notes+=("$label: $p found ${count[$p]} closed sets of at least $min_cols items, the miner $biclusters biclusters")
        failed[$p]=1
      fi
    fi
    rm -f "$work/sets.txt"
  done

  programs=(miner "${peers[@]}")
  for ((k = 0; k < rounds; k++)); do
    for ((i = 0; i < ${#programs[@]}; i++)); do
      p=${programs[$(((i + k) % ${#programs[@]}))]}
      [ -z "${failed[$p]:-}" ] || continue
      run_program "$p" /dev/null
      want=exit:0
      if [ "$p" = miner ]; then want=$expected_end; fi
      if [ "$run_end" != "$want" ]; then
        notes+=("$label: $p ended with $run_end in round $((k + 1))")
        failed[$p]=1
        continue
      fi
      walls[$p]+="$run_wall "
    done
  done

  declare -A med=()
  for p in miner "${peers[@]}"; do
    if [ -n "${failed[$p]:-}" ]; then
      med[$p]=fail
    else
      # shellcheck disable=SC2086  # the walls are words
      med[$p]=$(printf '%s\n' ${walls[$p]} | median)
    fi
  done
  fastest=- fastest_time=
  for p in "${peers[@]}"; do
    [ "${med[$p]}" != fail ] || continue
    if [ -z "$fastest_time" ] || awk -v a="${med[$p]}" -v b="$fastest_time" 'BEGIN { exit !(a < b) }'; then
      fastest=$p fastest_time=${med[$p]}
    fi
  done
  # A cell: the median with its unit, "fail", or "-" for a peer that is not there.
  cell() {
    case ${med[$1]:--} in
      - | fail) echo "${med[$1]:--}" ;;
      *) echo "${med[$1]} s" ;;
    esac
  }
  row="| \`$table $args\` | $(thousands "${biclusters:-0}") | $(cell miner) |"
  for p in "${all_peers[@]}"; do
    row+=" $(cell "$p") |"
  done
  if [ -n "$fastest_time" ] && [ "${med[miner]}" != fail ]; then
    ratio=$(awk -v a="${med[miner]}" -v b="$fastest_time" 'BEGIN { printf "%.2f", a / b }')
    row+=" $fastest $fastest_time s | ${ratio}× |"
  else
    row+=" - | - |"
  fi
  echo "$row"
  unset count walls failed med
  rm -rf "$work"
done < <(workload_lines peers)

echo
if [ "${#notes[@]}" -eq 0 ]; then
  echo "every peer found as many closed sets of at least min_column_size items as the miner found" \
    "biclusters"
fi
for n in "${notes[@]}"; do
  echo "note: $n"
done
