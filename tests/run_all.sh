#!/bin/sh
# Builds and runs every test: installs the Debian packages the tests need that
# are missing, checks the formatting, then runs the developers' native tests,
# the same under AddressSanitizer and UndefinedBehaviorSanitizer, the Windows
# program under Wine and the fuzzer for a bounded time. Fails when any test
# fails or is skipped.
# Usage: sh tests/run_all.sh   (from anywhere in a clone)
set -eu
cd "$(dirname "$0")/.."
me=run_all.sh

sh tests/setup/install_packages.sh

echo "== formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# CTest counts a skipped test as passed ("100% tests passed"), so a run whose
# tests did not all run would pass; the JUnit file that each test preset
# writes names the skipped ones.
workflow() {
  results=build/$1/test-results.xml
  rm -f "$results"
  cmake --workflow --preset "$1"
  if ! skipped=$(sh tests/setup/skipped_tests.sh "$results"); then
    echo "$me: not run in the $1 preset, which fails the run:" $skipped \
      "(their output: build/$1/Testing/Temporary/LastTest.log)" >&2
    exit 1
  fi
}

echo "== native build and tests"
workflow dev

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
workflow sanitize

echo "== Windows build under Wine"
export WINEDEBUG=-all
workflow windows

echo "== fuzzing: the seeds, then a bounded run"
workflow fuzz

echo "== packages: built twice in two folders and compared byte for byte, then run unpacked, installed and under Wine"
python3 tests/package/check_packages.py

echo "$me: every test passed"
