#!/bin/sh
# Reports the cost of one run of the built program on the count-10 answers:
# instructions (valgrind's callgrind) against an empty C++ main built with the
# same flags, and the write calls on standard output and on clients.txt
# (strace). Exits 1 when an aim is missed: at most 2 times the empty main's
# instructions; one write on standard output per question, plus one for the
# closing lines; at most 2 writes of the file.
#
# With a third program, PROGRAM is the static, shipped one, EMPTY_MAIN an
# empty main built the ordinary, dynamic way and STATIC_EMPTY_MAIN one linked
# as PROGRAM is. The aim is then below 1.0 times EMPTY_MAIN: a static program
# skips the dynamic loader, which is most of an empty main's cost. The ratio
# to STATIC_EMPTY_MAIN, the program's own work over the bare start of a
# static program, is reported only.
# Usage: measure_cost.sh PROGRAM EMPTY_MAIN [STATIC_EMPTY_MAIN]
set -eu
# Absolute paths: the runs happen in a folder of their own.
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
program=$(absolute "$1")
empty_main=$(absolute "$2")
static_empty_main=${3:+$(absolute "$3")}
answers=$(cd "$(dirname "$0")/../e2e/cases/count_10" && pwd)/answers.txt

for tool in valgrind strace; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install $tool)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" \
    <"$answers" >/dev/null 2>"$work/callgrind.log"
  sed -n 's/^summary: //p' "$work/callgrind.out"
}
program_instructions=$(instructions "$program")
empty_instructions=$(instructions "$empty_main")
[ -z "$static_empty_main" ] || static_empty_instructions=$(instructions "$static_empty_main")

strace -f -e trace=openat,write -o "$work/trace" "$program" <"$answers" >/dev/null
# The file descriptor of the temporary file that becomes clients.txt.
file_fd=$(sed -n 's/.*openat(.*"clients\.txt\.tmp[0-9]*".* = \([0-9][0-9]*\)$/\1/p' "$work/trace")
stdout_writes=$(grep -c 'write(1,' "$work/trace" || true)
file_writes=$(grep -c "write($file_fd," "$work/trace" || true)
# Every answer in the file is one word and answers one question.
questions=$(wc -w <"$answers")

ratio_to() { awk -v p="$program_instructions" -v e="$1" 'BEGIN { printf "%.2f", p / e }'; }
ratio=$(ratio_to "$empty_instructions")
echo "instructions, program:     $program_instructions"
if [ -z "$static_empty_main" ]; then
  echo "instructions, empty main:  $empty_instructions"
  echo "ratio:                     $ratio (aim: at most 2)"
  ratio_aim='r <= 2'
else
  echo "instructions, empty main, dynamic: $empty_instructions"
  echo "instructions, empty main, static:  $static_empty_instructions"
  echo "ratio to the dynamic empty main:   $ratio (aim: below 1.0)"
  echo "ratio to the static empty main:    $(ratio_to "$static_empty_instructions")"
  ratio_aim='r < 1'
fi
echo "writes on standard output: $stdout_writes (aim: $questions questions + 1)"
echo "writes of clients.txt:     $file_writes (aim: at most 2)"

missed=0
awk -v r="$ratio" "BEGIN { exit !($ratio_aim) }" || { echo "missed: instructions"; missed=1; }
[ "$stdout_writes" -eq $((questions + 1)) ] || { echo "missed: standard output writes"; missed=1; }
[ "$file_writes" -ge 1 ] && [ "$file_writes" -le 2 ] || { echo "missed: file writes"; missed=1; }
exit $missed
