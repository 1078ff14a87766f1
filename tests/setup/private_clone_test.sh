#!/bin/sh
# Runs the tests that run something as another user from a copy of the clone
# in a folder that only whoever runs them may enter (mode 0700, as root's home
# is on Debian): the installer's tests and the end-to-end file tests, against
# a copy of the built program beside the copied sources. Another user must
# never be handed a path inside the clone.
# Usage: private_clone_test.sh PROGRAM SOURCE_DIR
set -eu
program=$1
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' HUP TERM
chmod 700 "$work"

if ! command -v git >/dev/null || ! git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  echo "skipped: the sources are not a git clone, or git is not installed"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

# The files of the clone as they are now, committed or not, with the modes
# that a clone gives them.
clone=$work/dornavel
mkdir "$clone"
(cd "$source" && git ls-files -z | xargs -0 cp --parents -t "$clone")
mkdir -p "$clone/build/dev"
cp "$program" "$clone/build/dev/dornavel"

python=/usr/bin/python3
[ -x "$python" ] || python=python3
failures=0 skips=0
# part NAME COMMAND...: a part that must pass; 77 is a skip.
part() {
  name=$1
  shift
  status=0
  "$@" >"$work/out" 2>&1 || status=$?
  case $status in
    0) echo "ok   $name" ;;
    77)
      echo "skipped: $name"
      skips=$((skips + 1))
      ;;
    *)
      echo "FAIL $name: status $status"
      cat "$work/out"
      failures=$((failures + 1))
      ;;
  esac
}
part "the installer's tests" sh "$clone/tests/setup/install_packages_test.sh"
for concern in file_replace replace_signals access_kept links write_in_place; do
  part "the end-to-end file tests: ${concern}_test.py" "$python" \
    "$clone/tests/e2e/${concern}_test.py" "$clone/build/dev/dornavel"
done

[ "$failures" -eq 0 ] || exit 1
if [ "$skips" -ne 0 ]; then
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
