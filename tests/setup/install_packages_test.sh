#!/bin/sh
# Runs install_packages.sh with a package this machine has (cmake) and one no
# machine has, against a stand-in apt-get (and sudo) that only records its
# arguments, in a folder of tools that holds only what the script may use.
# Usage: install_packages_test.sh
set -eu
script=$(cd "$(dirname "$0")" && pwd)/install_packages.sh
absent=dornavel-no-such-package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

for tool in sh dpkg-query dpkg grep id env; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done

# tools_with NAME FAKE...: a folder of the stand-ins and the real tools.
tools_with() {
  folder=$work/$1
  shift
  mkdir -p "$folder"
  for fake in "$@"; do
    case $fake in
      apt-get) printf '#!/bin/sh\necho "apt-get $*" >>%s/calls\n' "$work" >"$folder/apt-get" ;;
      sudo) printf '#!/bin/sh\necho "sudo" >>%s/calls\nexec "$@"\n' "$work" >"$folder/sudo" ;;
      # A fresh machine: nothing installed, no foreign architecture.
      dpkg-query) printf '#!/bin/sh\nexit 1\n' >"$folder/dpkg-query" ;;
      dpkg) printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] || echo "dpkg $*" >>%s/calls\n' \
        "$work" >"$folder/dpkg" ;;
    esac
    chmod 755 "$folder/$fake"
  done
  for tool in sh dpkg-query dpkg grep id env; do
    [ -e "$folder/$tool" ] || ln -s "$(command -v "$tool")" "$folder/$tool"
  done
  echo "$folder"
}

failures=0
# check NAME AS_ROOT PATH EXPECTED_STATUS EXPECTED_OUTPUT EXPECTED_CALLS PACKAGE...
# EXPECTED_OUTPUT is a line that must appear; EXPECTED_CALLS the calls, one
# per line, that the stand-ins must have seen.
check() {
  name=$1 as_root=$2 path=$3 want_status=$4 want_output=$5 want_calls=$6
  shift 6
  : >"$work/calls"
  chmod 666 "$work/calls"
  status=0
  if [ "$as_root" = yes ]; then
    env -i PATH="$path" sh "$script" "$@" >"$work/out" 2>&1 || status=$?
  else
    # Someone other than root: nobody, when this runs as root.
    user_prefix=
    [ "$(id -u)" -eq 0 ] && user_prefix="setpriv --reuid=nobody --regid=nogroup --clear-groups"
    $user_prefix env -i PATH="$path" sh "$script" "$@" >"$work/out" 2>&1 || status=$?
  fi
  calls=$(cat "$work/calls")
  if [ "$status" -ne "$want_status" ] || ! grep -qxF "$want_output" "$work/out" ||
    [ "$calls" != "$want_calls" ]; then
    echo "FAIL $name: status $status (want $want_status), calls [$calls] (want [$want_calls]), output:"
    cat "$work/out"
    echo "(wanted the line: $want_output)"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null; then
  echo "skipped: setpriv is not installed (apt-get install util-linux)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

plain=$(tools_with plain apt-get)
with_sudo=$(tools_with with_sudo apt-get sudo)
no_apt=$work/no_apt
mkdir "$no_apt"
for tool in sh grep id env; do ln -s "$(command -v "$tool")" "$no_apt/$tool"; done

install="apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends $absent"
check "all there: nothing is installed" yes "$plain" 0 \
  "install_packages.sh: every package the tests need is installed" "" cmake
check "root: installs only what is missing" yes "$plain" 0 \
  "install_packages.sh: installing: $absent" "apt-get -q update
$install" cmake "$absent"
if [ "$(id -u)" -eq 0 ]; then
  check "not root, sudo: installs through sudo" no "$with_sudo" 0 \
    "install_packages.sh: installing: $absent" "sudo
apt-get -q update
sudo
$install" cmake "$absent"
fi
check "not root, no sudo: names the package and the command" no "$plain" 1 \
  "install_packages.sh: missing Debian packages: $absent; install them as root with: apt-get update && apt-get install $absent" \
  "" cmake "$absent"
fresh=$(tools_with fresh apt-get dpkg-query dpkg)
check "root, fresh machine: adds i386 for wine32" yes "$fresh" 0 \
  "install_packages.sh: installing: wine wine32" "dpkg --add-architecture i386
apt-get -q update
apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends wine wine32" wine wine32
check "not root, fresh machine: the command adds i386" no "$fresh" 1 \
  "install_packages.sh: missing Debian packages: wine wine32; install them as root with: dpkg --add-architecture i386 && apt-get update && apt-get install wine wine32" \
  "" wine wine32
check "not Debian: names every package" yes "$no_apt" 1 \
  "install_packages.sh: not a Debian system; the tests need these Debian packages (or their equivalents): cmake $absent" \
  "" cmake "$absent"

[ "$failures" -eq 0 ]
