#!/bin/sh
# Runs the fuzzer for a few seconds on corpus folders given by relative paths,
# from a folder of its own: through run_fuzzer.sh, and directly with
# libFuzzer's -jobs and -workers, which start the fuzzer again with the same
# relative paths and log to fuzz-N.log in the working folder. Every fuzzing
# process must report coverage and the corpus must grow. Without a corpus
# folder, run_fuzzer.sh makes one of its own, which must be gone when it ends,
# whether the fuzzer passed or failed.
# Usage: relative_corpus_test.sh FUZZER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fuzzer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
relative_fuzzer=$(realpath --relative-to=. "$fuzzer")

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# found_coverage LOG: the log reports more than zero coverage features.
found_coverage() {
  grep -o 'cov: [0-9]*' "$1" | awk '$2 > 0 { found = 1 } END { exit !found }'
}
files_in() { find "$1" -type f | wc -l; }

seeds=$(($(files_in "$here/seeds") + $(find "$here/../e2e/cases" -name answers.txt | wc -l)))

status=0
sh "$here/run_fuzzer.sh" "$relative_fuzzer" 5 my-corpus >script.log 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "run_fuzzer.sh exited $status"
found_coverage script.log || fail "run_fuzzer.sh: no coverage reported"
[ "$(files_in my-corpus)" -gt "$seeds" ] || fail "run_fuzzer.sh: the corpus did not grow"
[ "$status" -eq 0 ] && [ "$failures" -eq 0 ] || tail -n 20 script.log

mkdir jobs-corpus
cp "$here"/seeds/* jobs-corpus/
before=$(files_in jobs-corpus)
status=0
"$relative_fuzzer" -jobs=2 -workers=2 -max_total_time=5 -timeout=10 jobs-corpus >jobs.log 2>&1 ||
  status=$?
[ "$status" -eq 0 ] || fail "-jobs=2 -workers=2 exited $status"
for job in 0 1; do
  if [ ! -f fuzz-$job.log ] || ! found_coverage fuzz-$job.log; then
    fail "job $job: no coverage reported"
    tail -n 20 fuzz-$job.log 2>/dev/null || true
  fi
done
[ "$(files_in jobs-corpus)" -gt "$before" ] || fail "-jobs=2: the corpus did not grow"
if ls | grep -q -e '^crash-' -e '^oom-' -e '^timeout-' -e '^leak-'; then
  fail "findings: $(ls | grep -e '^crash-' -e '^oom-' -e '^timeout-' -e '^leak-')"
fi

# run_own_corpus NAME FUZZER WANT_STATUS: run_fuzzer.sh with no corpus folder,
# in a TMPDIR of its own that must be empty afterwards.
run_own_corpus() {
  mkdir "$work/tmp-$1"
  status=0
  TMPDIR=$work/tmp-$1 sh "$here/run_fuzzer.sh" "$2" 0 >"$1.log" 2>&1 || status=$?
  if [ "$status" -ne "$3" ]; then
    fail "$1: run_fuzzer.sh exited $status (want $3)"
    tail -n 20 "$1.log"
  fi
  left=$(ls -A "$work/tmp-$1")
  [ -z "$left" ] || fail "$1: left in TMPDIR: $left"
}
run_own_corpus seeds "$fuzzer" 0
printf '#!/bin/sh\nexit 3\n' >failing-fuzzer
chmod 755 failing-fuzzer
run_own_corpus failing "$work/failing-fuzzer" 3
[ "$failures" -eq 0 ]
