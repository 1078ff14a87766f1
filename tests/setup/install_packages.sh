#!/bin/sh
# Installs the Debian packages that the builds and tests need and that this
# machine lacks, with apt-get, as root or through sudo (never asking for a
# password), and prints what it installs. Where it cannot, it names the
# missing packages on one line and, on the next, one command that a root
# shell can take as it is, and fails, so that nothing is built with a test
# bound to be skipped.
# Usage: install_packages.sh [PACKAGE...]   (by default, every package below)
set -eu
if [ $# -eq 0 ]; then
  set -- \
    cmake \
    ninja-build \
    g++ \
    clang \
    clang-format \
    libclang-rt-14-dev \
    libgtest-dev \
    libgmock-dev \
    libbenchmark-dev \
    python3 \
    python3-vdf \
    util-linux \
    valgrind \
    strace \
    g++-mingw-w64-i686 \
    binutils-mingw-w64-i686 \
    wine \
    wine32 \
    acl \
    python3-pefile \
    groff-base \
    man-db \
    tmux \
    locales \
    uidmap
fi
me=install_packages.sh
case $0 in
  */*) script=$(cd "${0%/*}" && pwd)/${0##*/} ;;
  *) script=$(pwd)/$0 ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "$me: not a Debian system; the tests need these Debian packages (or their equivalents): $*" >&2
  exit 1
fi

missing=
for package in "$@"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}\n' "$package" 2>/dev/null | grep -q '^ii'; then
    missing="$missing $package"
  fi
done
if [ -z "$missing" ]; then
  echo "$me: every package the tests need is installed"
  exit 0
fi

# wine32 is an i386 package: apt finds it only once dpkg knows that
# architecture.
commands="apt-get update && apt-get install -y --no-install-recommends$missing"
add_i386=false
case " $missing " in
  *" wine32 "*)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      add_i386=true
      commands="dpkg --add-architecture i386 && $commands"
    fi
    ;;
esac

# give_up WHAT: the packages on one line, then the whole command alone on the
# next, in one sh -c so that a sudo put in front of it covers every step.
give_up() {
  echo "$me: $1:$missing; as root, this installs them:" >&2
  echo "sh -c '$commands'" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
  as_root="sudo -n"
else
  # A password prompt would stop a script or CI for good, so sudo is only
  # tried where it needs none.
  if command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
    echo "$me: sudo needs a password here; run \"sudo sh $script\" yourself, then the tests again" >&2
  fi
  give_up "missing Debian packages"
fi

# with_lock_wait COMMAND...: runs COMMAND and, while it fails because another
# apt or dpkg holds the lock (an unattended upgrade on a fresh machine), tries
# again for up to five minutes: apt-get update takes no lock timeout.
with_lock_wait() {
  waited=0
  while :; do
    status=0
    output=$("$@" 2>&1) || status=$?
    [ -z "$output" ] || printf '%s\n' "$output"
    [ "$status" -eq 0 ] && return 0
    case $output in
      *"Could not get lock"* | *"is locked by another process"* | *"lock was locked by another process"*) ;;
      *) return "$status" ;;
    esac
    if [ "$waited" -ge 300 ]; then
      return "$status"
    fi
    echo "$me: another apt or dpkg holds the lock; trying again in 5 s"
    sleep 5
    waited=$((waited + 5))
  done
}

echo "$me: installing:$missing"
if ! { { ! $add_i386 || with_lock_wait $as_root dpkg --add-architecture i386; } &&
  with_lock_wait $as_root apt-get -q update &&
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
    install -y -q --no-install-recommends $missing; }; then
  give_up "could not install"
fi
