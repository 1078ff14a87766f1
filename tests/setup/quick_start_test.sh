#!/bin/sh
# Checks the README's Quick start: exactly two command blocks, the user's
# build and the test command, each one line a newcomer can type as it is
# (no "..." to fill in).
# Usage: quick_start_test.sh README.md
set -eu
# The section, then each indented block in it as one line.
blocks=$(awk '
  /^## / { inside = ($0 == "## Quick start") ; next }
  !inside { next }
  /^    / { if (!inblock) { count++ } ; inblock = 1 ; sub(/^    /, "") ; lines[count] = lines[count] $0 "\n" ; next }
  /^```/ { fenced = !fenced ; if (fenced) { count++ } ; next }
  fenced { lines[count] = lines[count] $0 "\n" ; next }
  { inblock = 0 }
  END { for (i = 1; i <= count; i++) printf "%s\036", lines[i] }
' "$1")
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
count=$(printf '%s' "$blocks" | tr -cd '\036' | wc -c)
[ "$count" -eq 2 ] || fail "the Quick start has $count command blocks, not 2"
first=$(printf '%s' "$blocks" | awk 'BEGIN { RS = "\036" } NR == 1')
second=$(printf '%s' "$blocks" | awk 'BEGIN { RS = "\036" } NR == 2')
[ "$first" = "cmake --preset default && cmake --build --preset default && build/default/dornavel" ] ||
  fail "the first command is not the user's build: $first"
[ "$second" = "sh tests/run_all.sh" ] || fail "the second command is not the test command: $second"
case $blocks in
  *...*) fail "a command block holds \"...\" to fill in" ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "the Quick start has the two commands"
