#!/bin/sh
# Runs the fuzzer for SECONDS over a corpus grown from the seeds and the
# end-to-end tests' answers files; with 0 seconds, runs just those inputs.
# Usage: run_fuzzer.sh FUZZER SECONDS [CORPUS_FOLDER]
set -eu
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
else
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$(pwd)/" "$corpus"
fi
