#!/bin/sh
# Runs the fuzzer for SECONDS over a corpus grown from the seeds and the
# end-to-end tests' answers files; with 0 seconds, runs just those inputs.
# With -j JOBS, the SECONDS are shared among JOBS fuzzers over the same
# corpus, each fuzzing SECONDS / JOBS, as many at once as there are cores (at
# most JOBS): the same fuzzing in a fraction of the time, each logging to
# fuzz-N.log in the folder this runs in.
# Usage: run_fuzzer.sh [-j JOBS] FUZZER SECONDS [CORPUS_FOLDER]
set -eu
jobs=1
if [ "${1:-}" = -j ]; then
  jobs=$2
  shift 2
fi
# Absolute paths, so that nothing depends on the folder the fuzzer works in.
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
fuzzer=$(absolute "$1")
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 3 ]; then
  corpus=$3
  mkdir -p "$corpus"
else
  # A corpus of its own, which goes when the run ends, whatever the end.
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' HUP TERM
fi
corpus=$(absolute "$corpus")
cp "$here"/seeds/* "$corpus"/
for answers in "$here"/../e2e/cases/*/answers.txt; do
  cp "$answers" "$corpus/$(basename "$(dirname "$answers")")"
done
# A finding is kept in the folder this runs in, as crash-<hash>.
if [ "$seconds" -eq 0 ]; then
  "$fuzzer" -runs=0 -artifact_prefix="$(pwd)/" "$corpus"
elif [ "$jobs" -gt 1 ]; then
  cores=$(nproc 2>/dev/null || echo 1)
  workers=$((cores < jobs ? cores : jobs))
  each=$(((seconds + jobs - 1) / jobs))
  echo "run_fuzzer.sh: $jobs fuzzers of $each s each, $workers at once"
  rm -f fuzz-*.log
  "$fuzzer" -jobs="$jobs" -workers="$workers" -max_total_time="$each" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$(pwd)/" "$corpus"
else
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$(pwd)/" "$corpus"
fi
