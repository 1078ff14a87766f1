#!/bin/sh
# Installs the Debian packages that the builds and tests need and that this
# machine lacks, with apt-get, as root or through sudo, and prints what it
# installs. Where it cannot, it names the missing packages and the command
# that installs them on one line, and fails, so that nothing is built with a
# test bound to be skipped.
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
    locales
fi
me=install_packages.sh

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
commands="apt-get update && apt-get install$missing"
add_i386=false
case " $missing " in
  *" wine32 "*)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      add_i386=true
      commands="dpkg --add-architecture i386 && $commands"
    fi
    ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1; then
  as_root=sudo
else
  echo "$me: missing Debian packages:$missing; install them as root with: $commands" >&2
  exit 1
fi

echo "$me: installing:$missing"
# The lock wait covers an unattended upgrade that holds dpkg for a while.
if ! { { ! $add_i386 || $as_root dpkg --add-architecture i386; } &&
  $as_root apt-get -q update &&
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
    install -y -q --no-install-recommends $missing; }; then
  echo "$me: could not install:$missing; install them as root with: $commands" >&2
  exit 1
fi
