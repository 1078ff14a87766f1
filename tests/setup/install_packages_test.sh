#!/bin/sh
# Runs install_packages.sh with a package this machine has (cmake) and one no
# machine has, against stand-ins for id, apt-get, sudo, dpkg and sleep that
# only record their arguments, in a folder of tools that holds only what the
# script may use: root's cases and a normal user's alike, whoever runs this.
# Usage: install_packages_test.sh
set -eu
source_script=$(cd "$(dirname "$0")" && pwd)/install_packages.sh
absent=dornavel-no-such-package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' HUP TERM
# Another user runs a copy of the script from here: the clone may be in a
# folder that no one else can read, such as root's home.
chmod 755 "$work"
script=$work/install_packages.sh
cp "$source_script" "$script"
chmod 644 "$script"

for tool in sh dpkg-query dpkg grep id env script; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done

# tools_with NAME FAKE...: a folder of the stand-ins and the real tools. The
# stand-ins write each call, one per line, to $work/calls.
tools_with() {
  folder=$work/$1
  shift
  mkdir -p "$folder"
  for fake in "$@"; do
    case $fake in
      root) printf '#!/bin/sh\necho 0\n' >"$folder/id" ;;
      user) printf '#!/bin/sh\necho 1000\n' >"$folder/id" ;;
      apt-get) printf '#!/bin/sh\necho "apt-get $*" >>%s/calls\n' "$work" >"$folder/apt-get" ;;
      # apt-get update finds the lock held once, as while an unattended
      # upgrade runs.
      locked-apt-get)
        printf '#!/bin/sh\necho "apt-get $*" >>%s/calls\n' "$work" >"$folder/apt-get"
        printf 'if [ "$2" = update ] && [ ! -e %s/let-go ]; then\n' "$work" >>"$folder/apt-get"
        printf '  : >%s/let-go\n  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4321 (apt-get)"\n  exit 100\nfi\n' \
          "$work" >>"$folder/apt-get"
        fake=apt-get
        ;;
      sleep) printf '#!/bin/sh\necho "sleep $*" >>%s/calls\n' "$work" >"$folder/sleep" ;;
      sudo) printf '#!/bin/sh\necho "sudo $*" >>%s/calls\n[ "$1" = -n ] && shift\nexec "$@"\n' "$work" \
        >"$folder/sudo" ;;
      # A user who may not use sudo, or must type a password first.
      password-sudo)
        printf '#!/bin/sh\necho "sudo $*" >>%s/calls\necho "sudo: a password is required" >&2\nexit 1\n' \
          "$work" >"$folder/sudo"
        fake=sudo
        ;;
      # A fresh machine: nothing installed, no foreign architecture.
      dpkg-query) printf '#!/bin/sh\nexit 1\n' >"$folder/dpkg-query" ;;
      dpkg) printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] || echo "dpkg $*" >>%s/calls\n' \
        "$work" >"$folder/dpkg" ;;
    esac
    [ "$fake" = root ] || [ "$fake" = user ] && fake=id
    chmod 755 "$folder/$fake"
  done
  for tool in sh dpkg-query dpkg grep id env; do
    [ -e "$folder/$tool" ] || ln -s "$(command -v "$tool")" "$folder/$tool"
  done
  # The shell's true is a builtin, which sudo cannot run.
  printf '#!/bin/sh\n' >"$folder/true"
  chmod 755 "$folder/true"
  echo "$folder"
}

failures=0
# check NAME HOW PATH EXPECTED_STATUS EXPECTED_OUTPUT EXPECTED_CALLS PACKAGE...
# HOW is "plain", "terminal" (standard input a terminal) or "real-user" (the
# real id of someone other than root: nobody, when this runs as root).
# EXPECTED_OUTPUT is the whole output, standard error included;
# EXPECTED_CALLS the calls, one per line, that the stand-ins must have seen.
check() {
  name=$1 how=$2 path=$3 want_status=$4 want_output=$5 want_calls=$6
  shift 6
  : >"$work/calls"
  chmod 666 "$work/calls"
  rm -f "$work/let-go"
  status=0
  case $how in
    plain) env -i PATH="$path" sh "$script" "$@" >"$work/out" 2>&1 </dev/null || status=$? ;;
    terminal)
      # script gives the command a terminal, and ends its lines with CR LF.
      SHELL=/bin/sh script -qec "env -i PATH='$path' sh '$script' $*" /dev/null </dev/null \
        >"$work/raw" 2>&1 || status=$?
      tr -d '\r' <"$work/raw" >"$work/out"
      ;;
    real-user)
      user_prefix=
      [ "$(id -u)" -eq 0 ] && user_prefix="setpriv --reuid=nobody --regid=nogroup --clear-groups"
      $user_prefix env -i PATH="$path" sh "$script" "$@" >"$work/out" 2>&1 </dev/null || status=$?
      ;;
  esac
  calls=$(cat "$work/calls")
  if [ "$status" -ne "$want_status" ] || [ "$(cat "$work/out")" != "$want_output" ] ||
    [ "$calls" != "$want_calls" ]; then
    echo "FAIL $name: status $status (want $want_status), calls [$calls] (want [$want_calls]), output:"
    cat "$work/out"
    echo "(wanted the output:)"
    echo "$want_output"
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

me=install_packages.sh
install="apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends $absent"
root=$(tools_with root root apt-get)
check "all there: nothing is installed" plain "$root" 0 \
  "$me: every package the tests need is installed" "" cmake
check "root: installs only what is missing" plain "$root" 0 \
  "$me: installing: $absent" "apt-get -q update
$install" cmake "$absent"

with_sudo=$(tools_with with_sudo user apt-get sudo)
check "not root, sudo: installs through sudo, never asking for a password" plain "$with_sudo" 0 \
  "$me: installing: $absent" "sudo -n true
sudo -n apt-get -q update
apt-get -q update
sudo -n env DEBIAN_FRONTEND=noninteractive $install
$install" cmake "$absent"

hint="$me: missing Debian packages: $absent; as root, this installs them:
sh -c 'apt-get update && apt-get install -y --no-install-recommends $absent'"
no_sudo=$(tools_with no_sudo user apt-get)
check "not root, no sudo: names the package and the command" plain "$no_sudo" 1 "$hint" "" \
  cmake "$absent"
password=$(tools_with password user apt-get password-sudo)
check "not root, sudo needs a password: the same" plain "$password" 1 "$hint" "sudo -n true" \
  cmake "$absent"
check "not root, sudo needs a password, at a terminal: says how to run it" terminal "$password" 1 \
  "$me: sudo needs a password here; run \"sudo sh $script\" yourself, then the tests again
$hint" "sudo -n true" cmake "$absent"
real_user=$(tools_with real_user apt-get password-sudo)
check "really not root: the same" real-user "$real_user" 1 "$hint" "sudo -n true" cmake "$absent"

fresh=$(tools_with fresh root apt-get dpkg-query dpkg)
check "root, fresh machine: adds i386 for wine32" plain "$fresh" 0 \
  "$me: installing: wine wine32" "dpkg --add-architecture i386
apt-get -q update
apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends wine wine32" wine wine32
fresh_user=$(tools_with fresh_user user apt-get dpkg-query dpkg)
check "not root, fresh machine: the command adds i386" plain "$fresh_user" 1 \
  "$me: missing Debian packages: wine wine32; as root, this installs them:
sh -c 'dpkg --add-architecture i386 && apt-get update && apt-get install -y --no-install-recommends wine wine32'" \
  "" wine wine32

locked=$(tools_with locked root locked-apt-get sleep)
check "root, apt's lock held: waits and tries again" plain "$locked" 0 \
  "$me: installing: $absent
E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4321 (apt-get)
$me: another apt or dpkg holds the lock; trying again in 5 s" "apt-get -q update
sleep 5
apt-get -q update
$install" cmake "$absent"

no_apt=$work/no_apt
mkdir "$no_apt"
for tool in sh grep id env; do ln -s "$(command -v "$tool")" "$no_apt/$tool"; done
check "not Debian: names every package" plain "$no_apt" 1 \
  "$me: not a Debian system; the tests need these Debian packages (or their equivalents): cmake $absent" \
  "" cmake "$absent"

[ "$failures" -eq 0 ]
