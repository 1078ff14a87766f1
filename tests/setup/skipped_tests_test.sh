#!/bin/sh
# Runs CTest on a small project whose tests pass, skip in each way CTest
# knows, or are disabled, and checks that skipped_tests.sh names exactly the
# ones that did not pass, and nothing for a run where all passed.
# Usage: skipped_tests_test.sh CMAKE CTEST
set -eu
cmake=$1
ctest=$2
script=$(cd "$(dirname "$0")" && pwd)/skipped_tests.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "exit 0")
add_test(NAME skips.by_status COMMAND sh -c "exit 77")
set_tests_properties(skips.by_status PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips.by_output COMMAND sh -c "echo '[  SKIPPED ] no tool'")
set_tests_properties(skips.by_output PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME is_disabled COMMAND sh -c "exit 0")
set_tests_properties(is_disabled PROPERTIES DISABLED TRUE)
PROJECT
"$cmake" -S "$work/project" -B "$work/build" >/dev/null

failures=0
# check NAME CTEST_ARGS EXPECTED_STATUS EXPECTED_NAMES
check() {
  (cd "$work/build" && "$ctest" $2 --output-junit results.xml >/dev/null) || true
  status=0
  sh "$script" "$work/build/results.xml" >"$work/names" || status=$?
  names=$(sort "$work/names" | tr '\n' ' ')
  if [ "$status" -ne "$3" ] || [ "$names" != "$4" ]; then
    echo "FAIL $1: status $status (want $3), names [$names] (want [$4])"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
check "every way of skipping is named" "" 1 "is_disabled skips.by_output skips.by_status "
check "a run where all passed" "-R ^passes$" 0 ""
rm "$work/build/results.xml"
status=0
sh "$script" "$work/build/results.xml" >/dev/null || status=$?
[ "$status" -eq 1 ] || { echo "FAIL no results file: status $status"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
