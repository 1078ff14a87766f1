#!/bin/sh
# Runs the end-to-end test that needs a mount namespace as root where no user
# namespace can be made, as in a chroot or a container that allows none:
# root needs none for a mount namespace, so the test passes there too. Where
# this runs in such a place already, the test runs as it is (through sudo -n
# for a user who is not root); elsewhere the place is made as root of a user
# namespace of its own (which stands for root) whose limit of further user
# namespaces is 0.
# Usage: no_user_namespaces_test.sh PROGRAM SOURCE_DIR
set -eu
program=$1
source=$2
python=/usr/bin/python3
[ -x "$python" ] || python=python3

skip() {
  echo "skipped: $1"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
command -v unshare >/dev/null || skip "unshare is not installed (apt-get install util-linux)"
row=ReplaceTest.test_an_old_file_is_replaced_where_proc_is_not_mounted

if ! unshare --user --map-root-user true </dev/null >/dev/null 2>&1; then
  # No user namespace here: the place the test is for.
  if [ "$(id -u)" -eq 0 ]; then
    exec "$python" "$source/tests/e2e/file_replace_test.py" "$program" "$row"
  fi
  if command -v sudo >/dev/null && sudo -n true </dev/null >/dev/null 2>&1; then
    exec sudo -n env ${CI:+CI=$CI} "$python" "$source/tests/e2e/file_replace_test.py" "$program" \
      "$row"
  fi
  skip "no user namespace can be made here, the test is root's, and sudo -n cannot run it"
fi

# shellcheck disable=SC2016
unshare --user --map-root-user --mount sh -c '
  echo 0 >/proc/sys/user/max_user_namespaces
  if unshare --user true 2>/dev/null; then
    echo "a user namespace could still be made"
    exit 1
  fi
  exec "$0" "$1/tests/e2e/file_replace_test.py" "$2" "$3"
' "$python" "$source" "$program" "$row"
