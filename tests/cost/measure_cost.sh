#!/bin/sh
# Reports the cost of one run of the built program on the count-10 answers and
# on the count-1 answers: instructions (valgrind's callgrind) against an empty
# C++ main built with the same flags, the write calls on standard output and
# on clients.txt, and the system calls in all (strace -f, execve and
# exit_group included), with the answers redirected from the file and piped
# in. The writes and the calls are checked exactly: at most 2 writes on
# standard output (the dialogue is written only when the program must wait
# for the input, and at the end); at most 2 writes of the file. The
# instructions are figures, with a ceiling that only a fault reaches (such as
# the C++ runtime library loaded at start): at most 2 times the empty main's
# instructions. Exits 1 when a check fails or a ceiling is passed, and when
# the program needs the C++ runtime library as a shared library.
#
# With a third program, PROGRAM is the static, shipped one, EMPTY_MAIN an
# empty main built the ordinary, dynamic way and STATIC_EMPTY_MAIN one linked
# as PROGRAM is. A static program skips the dynamic loader, which is most of
# an empty main's cost; the ceilings are then on the program's own work, its
# instructions over those of STATIC_EMPTY_MAIN: 45,000 for count 10 and
# 10,000 for count 1; and at most 38 system calls in all for count 10.
# Usage: measure_cost.sh PROGRAM EMPTY_MAIN [STATIC_EMPTY_MAIN]
set -eu
# Absolute paths: the runs happen in a folder of their own.
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
program=$(absolute "$1")
empty_main=$(absolute "$2")
static_empty_main=${3:+$(absolute "$3")}
cases=$(cd "$(dirname "$0")/../e2e/cases" && pwd)

for tool in valgrind strace; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install $tool)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done
if ! command -v readelf >/dev/null; then
  echo "skipped: readelf is not installed (apt-get install binutils)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# instructions ANSWERS PROGRAM
instructions() {
  answers=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" \
    <"$answers" >/dev/null 2>"$work/callgrind.log"
  sed -n 's/^summary: //p' "$work/callgrind.out"
}
empty_instructions=$(instructions /dev/null "$empty_main")
[ -z "$static_empty_main" ] || static_empty_instructions=$(instructions /dev/null "$static_empty_main")

# at_most LIMIT VALUE: true when VALUE is LIMIT or less; either may be a fraction.
at_most() { awk -v limit="$1" -v value="$2" 'BEGIN { exit !(value <= limit) }'; }
ratio_to() { awk -v p="$1" -v e="$2" 'BEGIN { printf "%.2f", p / e }'; }

missed=0
miss() { echo "missed: $1"; missed=1; }

# system_calls ANSWERS HOW: traces one run with the answers given HOW
# (redirected or piped) into $work/trace, and gives its system calls.
system_calls() {
  rm -f clients.txt
  if [ "$2" = piped ]; then
    cat "$1" | strace -f -o "$work/trace" "$program" >/dev/null
  else
    strace -f -o "$work/trace" "$program" <"$1" >/dev/null
  fi
  # Every line is one call, but the one that says how the process ended.
  grep -vc '+++ exited' "$work/trace" || true
}

# measure CASE OWN_WORK_CEILING CALLS_AIM: one case's figures, against its
# ceiling and aims; an aim of - is none.
measure() {
  answers=$cases/$1/answers.txt
  program_instructions=$(instructions "$answers" "$program")
  ratio=$(ratio_to "$program_instructions" "$empty_instructions")

  echo "$1:"
  echo "  instructions, program:     $program_instructions"
  if [ -z "$static_empty_main" ]; then
    echo "  ratio to the empty main:   $ratio (ceiling: 2)"
    at_most 2 "$ratio" || miss "$1 instructions"
  else
    own_work=$((program_instructions - static_empty_instructions))
    echo "  ratio to the dynamic empty main: $ratio"
    echo "  own work, over the static empty main: $own_work (ceiling: $2)"
    at_most "$2" "$own_work" || miss "$1 own work"
  fi
  for how in redirected piped; do
    calls=$(system_calls "$answers" $how)
    # The file descriptor of the temporary file that becomes clients.txt.
    file_fd=$(sed -n 's/.*openat(.*"clients\.txt\.tmp[0-9a-f]*".* = \([0-9][0-9]*\)$/\1/p' \
      "$work/trace")
    stdout_writes=$(grep -c 'write(1,' "$work/trace" || true)
    file_writes=$(grep -c "write($file_fd," "$work/trace" || true)
    echo "  $how:"
    echo "    writes on standard output: $stdout_writes (aim: at most 2)"
    echo "    writes of clients.txt:     $file_writes (aim: at most 2)"
    [ "$stdout_writes" -ge 1 ] && [ "$stdout_writes" -le 2 ] || miss "$1 $how standard output writes"
    [ "$file_writes" -ge 1 ] && [ "$file_writes" -le 2 ] || miss "$1 $how file writes"
    if [ -z "$static_empty_main" ] || [ "$3" = - ]; then
      echo "    system calls in all:       $calls"
    else
      echo "    system calls in all:       $calls (aim: at most $3)"
      [ "$calls" -le "$3" ] || miss "$1 $how system calls"
    fi
  done
}

if [ -z "$static_empty_main" ]; then
  echo "instructions, empty main:  $empty_instructions"
else
  echo "instructions, empty main, dynamic: $empty_instructions"
  echo "instructions, empty main, static:  $static_empty_instructions"
fi
# A static program needs no library; a dynamic one needs the C library alone.
# The C++ runtime library, loaded and linked at start, would cost more than
# a whole run.
if readelf -d "$program" | grep -q 'NEEDED.*libstdc++'; then
  miss "the program needs the C++ runtime library as a shared library"
fi
measure count_10 45000 38
measure count_1_bob 10000 -
exit $missed
