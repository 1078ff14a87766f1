#!/bin/sh
# Builds and runs every test: installs the Debian packages the tests need that
# are missing, then, side by side, as none needs another's results: checks
# the formatting, runs the developers' native tests, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows program under
# Wine, the fuzzer for a bounded time and the package check. Each stage's
# output goes to its own log. Fails when any test fails or is skipped. Says
# as each stage starts and ends, and every 20 s which stages run and which
# of their tests; for each stage that failed, the end of its log, then a line
# naming the stage, the log that holds the failing test's output and the
# status.
# Usage: sh tests/run_all.sh   (from anywhere in a clone)
set -eu
cd "$(dirname "$0")/.."
me=run_all.sh
logs=build/run_all
started=$(date +%s)
stages=7
ticker=
running=

# The stages, in the order of their numbers: name, then what it does.
stage_names="formatting dev sanitize windows fuzz packages"

stop_ticker() {
  if [ -n "$ticker" ]; then
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    ticker=
  fi
}

# The tests that a workflow's CTest has started and not yet finished, from
# the stage's log (CTest's own log gets a test only when it ends).
running_tests() {
  [ -f "$logs/$1.log" ] || return 0
  sed -n 's/^ *Start  *[0-9]*: \(.*\)$/start \1/p; s/^.*Test  *#[0-9]*: \([^ ]*\) .*$/end \1/p' \
    "$logs/$1.log" |
    awk '$1 == "start" { open[$2] = ++n } $1 == "end" { delete open[$2] }
         END { for (t in open) printf "%s %s\n", open[t], t }' |
    sort -n | sed 's/^[0-9]* //' | tr '\n' ' ' | sed 's/ $//'
}

# CTest shows a test's output only when it ends, and the stages write to
# their logs, so the terminal would stay silent: every 20 s, a line with the
# time spent, each stage still running and the tests it runs.
start_ticker() {
  (
    # Its sleep must not outlive it: whoever reads this run's output through
    # a pipe would wait for that sleep too.
    nap=
    trap 'kill $nap 2>/dev/null; exit 0' TERM
    while :; do
      sleep 20 >/dev/null 2>&1 &
      nap=$!
      wait "$nap"
      line=
      for name in $stage_names; do
        [ -f "$logs/$name.running" ] || continue
        tests=$(running_tests "$name")
        line="$line${line:+; }$name${tests:+ (running $tests)}"
      done
      echo "$me: ... $(($(date +%s) - started)) s in: ${line:-finishing}"
    done
  ) &
  ticker=$!
}

finish() {
  status=$?
  stop_ticker
  # Stages still running when this run is stopped go with it.
  for pid in $running; do
    kill "$pid" 2>/dev/null || true
  done
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' HUP TERM

# start_stage NAME WHAT COMMAND...: one line as the stage starts; its output
# in build/run_all/NAME.log, its status in NAME.status once it has ended.
start_stage() {
  name=$1 what=$2
  shift 2
  echo "== $me: stage $(stage_number "$name") of $stages, $name: $what"
  rm -f "$logs/$name.status"
  touch "$logs/$name.running"
  (
    status=0
    begun=$(date +%s)
    "$@" >"$logs/$name.log" 2>&1 </dev/null || status=$?
    echo "$status $(($(date +%s) - begun))" >"$logs/$name.status"
    rm -f "$logs/$name.running"
  ) &
  running="$running $!"
}

stage_number() {
  number=1
  for one in $stage_names; do
    number=$((number + 1))
    [ "$one" = "$1" ] && break
  done
  echo "$number"
}

# The log that holds a stage's failing tests: CTest's own, for a workflow
# that got as far as its tests, with the whole stage's log beside it.
failure_log() {
  test_log=build/$1/Testing/Temporary/LastTest.log
  case $1 in
    dev | sanitize | windows | fuzz)
      if [ -f "$test_log" ]; then
        echo "$test_log (the whole stage: $logs/$1.log)"
        return
      fi
      ;;
  esac
  echo "$logs/$1.log"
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

# In the stage's own process, so that the setting stays there.
windows_workflow() {
  WINEDEBUG=-all
  export WINEDEBUG
  workflow windows
}

formatting() {
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror || return
}

# The installer talks to whoever runs this at a terminal, so it keeps the
# terminal, and comes first: every other stage needs its packages.
echo "== $me: stage 1 of $stages, setup: the Debian packages the tests need"
if ! sh tests/setup/install_packages.sh; then
  echo "$me: FAILED at stage 1 of $stages, setup; the output: the lines above" >&2
  exit 1
fi

mkdir -p "$logs"
rm -f "$logs"/*.running "$logs"/*.status
start_ticker
start_stage formatting "clang-format on every C++ file" formatting
start_stage dev "native build, unit and end-to-end tests (build/dev)" workflow dev
start_stage sanitize "the same under AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize)" \
  workflow sanitize
start_stage windows "the Windows program, cross-built, tested under Wine (build/windows)" \
  windows_workflow
fuzz_seconds=$(sed -n 's/^DORNAVEL_FUZZ_SECONDS:STRING=//p' build/fuzz/CMakeCache.txt 2>/dev/null || true)
fuzz_jobs=$(sed -n 's/^DORNAVEL_FUZZ_JOBS:STRING=//p' build/fuzz/CMakeCache.txt 2>/dev/null || true)
start_stage fuzz "the fuzzer over its seeds and relative corpus folders, then fuzzing for ${fuzz_seconds:-120} s of one fuzzer, shared among ${fuzz_jobs:-4} at once (build/fuzz)" \
  workflow fuzz
start_stage packages "building the packages twice in two folders, and a third time with CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS and RCFLAGS set and the short MinGW-w64 names leading to -posix, comparing them byte for byte, then running them unpacked, installed and under Wine" \
  python3 tests/package/check_packages.py

# Each stage as it ends.
failed=
left=$stage_names
while [ -n "$left" ]; do
  still=
  for name in $left; do
    if [ -f "$logs/$name.status" ]; then
      read -r status seconds <"$logs/$name.status"
      if [ "$status" -eq 0 ]; then
        echo "== $me: $name passed, in $seconds s"
      else
        echo "== $me: $name FAILED, in $seconds s, with status $status"
        failed="$failed $name"
      fi
    else
      still="$still $name"
    fi
  done
  left=$still
  [ -z "$left" ] || sleep 1
done
for pid in $running; do
  wait "$pid" || true
done
running=
stop_ticker

for name in $failed; do
  read -r status seconds <"$logs/$name.status"
  echo "-- the end of $logs/$name.log:"
  tail -n 40 "$logs/$name.log"
done
for name in $failed; do
  read -r status seconds <"$logs/$name.status"
  echo "$me: FAILED at stage $(stage_number "$name") of $stages, $name, with status $status; the output: $(failure_log "$name")" >&2
done
[ -z "$failed" ] || exit 1
echo "$me: every test passed, in $(($(date +%s) - started)) s"
