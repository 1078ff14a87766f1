#!/bin/sh
# Runs the end-to-end test that needs a mount namespace as root where no user
# namespace can be made, as in a chroot or a container that allows none:
# root needs none for a mount namespace, so the test passes there too. The
# place is made as root of a user namespace of its own (which stands for
# root) whose limit of further user namespaces is 0.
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
unshare --user --map-root-user true 2>/dev/null ||
  skip "unshare cannot make the user namespace that stands for root here"

# shellcheck disable=SC2016
unshare --user --map-root-user --mount sh -c '
  echo 0 >/proc/sys/user/max_user_namespaces
  if unshare --user true 2>/dev/null; then
    echo "a user namespace could still be made"
    exit 1
  fi
  exec "$0" "$1/tests/e2e/file_replace_test.py" "$2" \
    FileFailureTest.test_an_old_file_is_replaced_where_proc_is_not_mounted
' "$python" "$source" "$program"
