# Sourced by every benchmark that states a goal. Each figure with a goal is
# judged where it is printed ("goal <= 2: ok" or "goal <= 2: MISSED"), and
# the bench ends with the list of the goals it missed and exit code 1, so a
# run that misses one is no success.
#
#   goals_start <folder>    before the first goal: the misses are noted in a
#                           file of that folder (the bench's own scratch
#                           folder), since a goal is often judged inside $( )
#   goal <label> <value> <op> <bound>
#                           prints "ok" or "MISSED"; op is <, <=, > or >=; a
#                           value that is no number ("nan", empty) misses
#   goal_text <label> <value> "<op> <bound>"
#                           prints "goal <op> <bound>: ok" (or MISSED)
#   goals_end               prints the verdict of the whole run; exits 1 when
#                           a goal was missed or none was judged

GOALS_FILE=

goals_start() {
  GOALS_FILE=$1/goals.txt
  : >"$GOALS_FILE"
}

# goal_met <value> <op> <bound>
goal_met() {
  awk -v v="$1" -v op="$2" -v b="$3" 'BEGIN {
    number = "^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$"
    if (v !~ number || b !~ number) exit 1
    v += 0; b += 0
    if (op == "<") exit !(v < b)
    if (op == "<=") exit !(v <= b)
    if (op == ">") exit !(v > b)
    if (op == ">=") exit !(v >= b)
    exit 1
  }'
}

goal() {
  if [ -z "$GOALS_FILE" ]; then
    echo "bench: goal '$1' judged before goals_start" >&2
    exit 2
  fi
  if goal_met "$2" "$3" "$4"; then
    echo "ok	$1" >>"$GOALS_FILE"
    echo ok
  else
    echo "MISSED	$1: $2 (goal $3 $4)" >>"$GOALS_FILE"
    echo MISSED
  fi
}

goal_text() {
  local op bound
  read -r op bound <<<"$3"
  echo "goal $op $bound: $(goal "$1" "$2" "$op" "$bound")"
}

goals_end() {
  local judged missed
  judged=$(grep -c . "$GOALS_FILE" || true)
  missed=$(grep -c '^MISSED' "$GOALS_FILE" || true)
  if [ "$judged" = 0 ]; then
    echo "bench: no goal was judged" >&2
    exit 1
  fi
  if [ "$missed" != 0 ]; then
    echo "goals missed: $missed of $judged"
    grep '^MISSED' "$GOALS_FILE" | cut -f2- | sed 's/^/  /'
    exit 1
  fi
  echo "goals met: $judged of $judged"
}
