#!/bin/sh
# Builds the program as a user does, with the default preset, in a copy of the
# sources where GoogleTest and Google Benchmark cannot be found, and checks
# that it needs no test library and no Python, that warnings stay warnings,
# and that the program it builds runs.
# Usage: user_build_test.sh CMAKE SOURCE_DIR
set -eu
cmake=$1
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
cp -R "$source/CMakeLists.txt" "$source/CMakePresets.json" "$source/cmake" "$source/src" \
  "$source/tests" "$work/src/"
cd "$work/src"
"$cmake" --preset default \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
"$cmake" --build --preset default

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
if grep -q 'DORNAVEL_PYTHON' build/default/CMakeCache.txt; then
  fail "configuring looked for Python"
fi
grep -q -- '-Wall' build/default/compile_commands.json || fail "no compile command has -Wall"
if grep -q -- '-Werror' build/default/compile_commands.json; then
  fail "warnings are errors in the user's build"
fi
status=0
printf '0\n' | build/default/dornavel >"$work/out" || status=$?
[ "$status" -eq 0 ] || fail "the program exited $status on a count of 0"
head -n 1 "$work/out" | grep -qx 'Dornavel Version 1' || fail "no banner: $(head -n 1 "$work/out")"
[ "$failures" -eq 0 ]
