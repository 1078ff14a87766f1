#!/bin/sh
# Runs end-to-end tests again and again beside busy processes, as a loaded
# machine runs them: each test TIMES times, with BUSY processes that only
# spin, started here and ended by their ids at the end. Fails at the first
# run that fails, showing its output. By default, the tests that once
# depended on timing or on chance.
# Usage: repeat_under_load.sh PROGRAM [TIMES [BUSY [FILE:TEST ...]]]
#   e.g. repeat_under_load.sh build/dev/dornavel 20 4
#        repeat_under_load.sh build/dev/dornavel 50 8 file_replace_test.py:ReplaceTest.test_x
set -eu
program=$1
times=${2:-20}
busy=${3:-4}
here=$(cd "$(dirname "$0")/../e2e" && pwd)
if [ $# -ge 4 ]; then
  shift 3
  tests=$*
else
  tests="write_in_place_test.py:WriteInPlaceTest.test_a_kill_at_any_moment_of_a_write_in_place_leaves_a_whole_list
file_replace_test.py:ReplaceTest.test_taken_names_are_stepped_over_and_left_alone
terminal_test.py:TerminalTest.test_stopped_just_before_the_wait_then_bg_stops_again_in_the_background"
fi
python=/usr/bin/python3
[ -x "$python" ] || python=python3
out=$(mktemp)
spinners=
stop() {
  for pid in $spinners; do
    kill "$pid" 2>/dev/null || true
  done
  rm -f "$out"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' HUP TERM
number=0
while [ "$number" -lt "$busy" ]; do
  sh -c 'while :; do :; done' &
  spinners="$spinners $!"
  number=$((number + 1))
done

for test in $tests; do
  file=${test%%:*} name=${test#*:}
  run=1
  while [ "$run" -le "$times" ]; do
    if ! "$python" "$here/$file" "$program" "$name" >"$out" 2>&1; then
      cat "$out"
      echo "FAILED: $name, run $run of $times, beside $busy busy processes"
      exit 1
    fi
    run=$((run + 1))
  done
  echo "passed $times times beside $busy busy processes: $name"
done
