# Sourced by the benchmarks that time a command beside its peer. Both run in
# alternated pairs (ours first in odd rounds, the peer first in even ones),
# so that both meet the same machine and neither always runs on a cache the
# other warmed; each figure is the median of the rounds, and the ratio is the
# median of the rounds' own ratios. The load average is read before and
# after, so that a figure is never labelled with a load nobody looked at.
. "$(dirname "${BASH_SOURCE[0]}")/goals.sh"

# Seconds since the epoch, with fractions.
pair_now() { date +%s.%N; }

# The median of the numbers on standard input, one a line.
pair_median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The load average over the last minute.
pair_load() { cut -d' ' -f1 /proc/loadavg; }

# pair_time <log> <function> [args...]: runs it, prints its wall seconds;
# a failure ends the bench with what it printed.
pair_time() {
  local log=$1 t0 t1
  shift
  t0=$(pair_now)
  if ! "$@" >"$log" 2>&1; then
    echo "bench: '$*' failed:" >&2
    cat "$log" >&2
    exit 1
  fi
  t1=$(pair_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

# pairs <rounds> <prepare> <ours> <peer> [check]: each of them the name of a
# shell function. prepare runs untimed before every timed run, with "ours" or
# "peer" as its argument (to empty a folder, say); check, when given, runs
# untimed after every run of ours and ends the bench with what it printed
# when it fails: a fast wrong result is no figure. Sets PAIR_OURS and
# PAIR_PEER (median seconds), PAIR_RATIO (median of ours/peer per round),
# PAIR_LOAD ("before-after" load averages) and PAIR_ROUNDS (the rounds as
# "ours/peer" seconds).
pairs() {
  local rounds=$1 prepare=$2 ours=$3 peer=$4 check=${5:-} r a b first second side
  local log=${PAIR_LOG:-/tmp/bench-pair.$$.log}
  local oursTimes=() peerTimes=() ratios=()
  PAIR_ROUNDS=""
  PAIR_LOAD=$(pair_load)
  for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then first=ours second=peer; else first=peer second=ours; fi
    for side in $first $second; do
      "$prepare" "$side"
      if [ "$side" = ours ]; then
        a=$(pair_time "$log" "$ours")
        if [ -n "$check" ] && ! "$check" >"$log" 2>&1; then
          echo "bench: '$ours' ran, but '$check' found its result wrong:" >&2
          cat "$log" >&2
          exit 1
        fi
      else
        b=$(pair_time "$log" "$peer")
      fi
    done
    oursTimes+=("$a")
    peerTimes+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "inf" }')")
    PAIR_ROUNDS="$PAIR_ROUNDS $a/$b"
  done
  PAIR_LOAD="$PAIR_LOAD-$(pair_load)"
  PAIR_OURS=$(printf '%s\n' "${oursTimes[@]}" | pair_median)
  PAIR_PEER=$(printf '%s\n' "${peerTimes[@]}" | pair_median)
  PAIR_RATIO=$(printf '%s\n' "${ratios[@]}" | pair_median)
  rm -f "$log"
}

# Prints one line of figures: <label> <ours-name> <peer-name> [goal], the
# goal an operator and a bound for the ratio ("<= 1.50"), judged with
# bench/lib/goals.sh (goals_start must have run).
pair_report() {
  local verdict=
  if [ -n "${4:-}" ]; then verdict=" ($(goal_text "$1" "$PAIR_RATIO" "$4"))"; fi
  printf '  %-42s %8s s   %-36s %8s s   ratio %5s%s   (median of %s pairs, load %s)\n' \
    "$1 ($2)" "$PAIR_OURS" "$3" "$PAIR_PEER" "$PAIR_RATIO" "$verdict" \
    "$(wc -w <<<"$PAIR_ROUNDS")" "$PAIR_LOAD"
}

# Does nothing: for pairs that need no preparation.
pair_nothing() { :; }
