#!/bin/sh
# Names the tests that a CTest JUnit file records as skipped or disabled, one
# per line, and fails when there is one: CTest itself counts them as passed.
# Usage: skipped_tests.sh RESULTS.xml
set -eu
if [ ! -f "$1" ]; then
  echo "no test results in $1"
  exit 1
fi
skipped=$(sed -n 's/.*<testcase name="\([^"]*\)".*status="\(notrun\|disabled\)".*/\1/p' "$1")
[ -z "$skipped" ] && exit 0
echo "$skipped"
exit 1
