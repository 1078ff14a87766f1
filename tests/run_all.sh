#!/bin/sh
# Builds and runs every test: installs the Debian packages the tests need that
# are missing, checks the formatting, then runs the developers' native tests,
# the same under AddressSanitizer and UndefinedBehaviorSanitizer, the Windows
# program under Wine, the fuzzer for a bounded time and the package check.
# Fails when any test fails or is skipped. Says as each stage starts what it
# does, and on a failure ends with a line naming the stage, the log that holds
# the failing test's output and the status.
# Usage: sh tests/run_all.sh   (from anywhere in a clone)
set -eu
cd "$(dirname "$0")/.."
me=run_all.sh
logs=build/run_all
started=$(date +%s)
stages=7
number=0
stage=
test_log=
ticker=

stop_ticker() {
  if [ -n "$ticker" ]; then
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    ticker=
  fi
}

# CTest shows a test's output only when it ends, so a long test would leave
# the terminal silent: every 20 s, a line with the time spent and, in a
# workflow, the test that CTest has started last (its own log gets a test
# only when the test ends).
start_ticker() {
  (
    # Its sleep must not outlive it: whoever reads this run's output through
    # a pipe would wait for that sleep too.
    nap=
    trap 'kill $nap 2>/dev/null; exit 0' TERM
    since=$(date +%s)
    while :; do
      sleep 20 >/dev/null 2>&1 &
      nap=$!
      wait "$nap"
      now="$(($(date +%s) - since)) s into $stage"
      running=$(sed -n 's/^ *Start  *[0-9]*: //p' "$logs/$stage.log" 2>/dev/null | tail -n 1)
      [ -z "$running" ] || now="$now, running $running"
      echo "$me: ... $now"
    done
  ) &
  ticker=$!
}

finish() {
  status=$?
  stop_ticker
  if [ "$status" -ne 0 ] && [ -n "$stage" ]; then
    where="the lines above"
    [ -f "$logs/$stage.log" ] && where=$logs/$stage.log
    # A workflow that got as far as its tests keeps their output in CTest's
    # own log.
    [ -n "$test_log" ] && [ -f "$test_log" ] && where="$test_log (the whole stage: $logs/$stage.log)"
    echo "$me: FAILED at stage $number of $stages, $stage, with status $status; the output: $where" >&2
  fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' HUP TERM

# run_stage NAME WHAT TEST_LOG COMMAND...: one line as the stage starts, its
# output on the terminal and in build/run_all/NAME.log.
run_stage() {
  stage=$1 what=$2 test_log=$3
  number=$((number + 1))
  shift 3
  echo "== $me: stage $number of $stages, $stage: $what"
  mkdir -p "$logs"
  start_ticker
  {
    status=0
    "$@" 2>&1 || status=$?
    echo "$status" >"$logs/$stage.status"
  } | tee "$logs/$stage.log"
  stop_ticker
  read -r status <"$logs/$stage.status"
  rm -f "$logs/$stage.status"
  return "$status"
}

# CTest counts a skipped test as passed ("100% tests passed"), so a run whose
# tests did not all run would pass; the JUnit file that each test preset
# writes names the skipped ones.
workflow() {
  results=build/$1/test-results.xml
  rm -f "$results" "build/$1/Testing/Temporary/LastTest.log"
  # A function run in a test of its status does not stop at a failure.
  cmake --workflow --preset "$1" || return
  if ! skipped=$(sh tests/setup/skipped_tests.sh "$results"); then
    echo "$me: not run in the $1 preset, which fails the run:" $skipped
    return 1
  fi
}

formatting() {
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror || return
}

# The installer talks to whoever runs this at a terminal, so it keeps the
# terminal rather than going through the log.
number=1
stage=setup
echo "== $me: stage 1 of $stages, setup: the Debian packages the tests need"
sh tests/setup/install_packages.sh

run_stage formatting "clang-format on every C++ file" "" formatting

run_stage dev "native build, unit and end-to-end tests (build/dev)" \
  build/dev/Testing/Temporary/LastTest.log workflow dev

run_stage sanitize "the same under AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize)" \
  build/sanitize/Testing/Temporary/LastTest.log workflow sanitize

export WINEDEBUG=-all
run_stage windows "the Windows program, cross-built, tested under Wine (build/windows)" \
  build/windows/Testing/Temporary/LastTest.log workflow windows

fuzz_seconds=$(sed -n 's/^DORNAVEL_FUZZ_SECONDS:STRING=//p' build/fuzz/CMakeCache.txt 2>/dev/null || true)
run_stage fuzz "the fuzzer over its seeds and relative corpus folders, then fuzzing for ${fuzz_seconds:-120} s (build/fuzz)" \
  build/fuzz/Testing/Temporary/LastTest.log workflow fuzz

run_stage packages "building the packages twice in two folders, and a third time with CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS and RCFLAGS set and the short MinGW-w64 names leading to -posix, comparing them byte for byte, then running them unpacked, installed and under Wine" \
  "" python3 tests/package/check_packages.py

stage=
echo "$me: every test passed, in $(($(date +%s) - started)) s"
