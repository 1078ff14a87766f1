"""Runs the file tests, or the checks of the installed packages, in a chroot,
as root and as a user who is not root. The chroot is the machine's own root
bound into a folder (mount --rbind / in a mount namespace of its own) and
entered with chroot: the kernel counts it as a chroot as any other, and
refuses user namespaces there.

Usage: chroot_test.py files PROGRAM SOURCE_DIR
       chroot_test.py packages DIST SOURCE_DIR

files: the file tests (tests/e2e/file_replace_test.py, replace_signals_test.py,
access_kept_test.py, links_test.py, write_in_place_test.py) against PROGRAM. As root every row
passes. The user is given subordinate ids in the chroot alone, so that the
harness's look for a user namespace meets unshare failing at once and
leaving behind a child that waits for good: the look must come back at
once, leave no process behind and try sudo -n next; without sudo, each row
that needs root or a mount namespace says so in one line and the others
pass.

packages: tests/package/check_packages.py --installs DIST. As root every
part passes; as the user, each part that needs root says so in one line and
is skipped, and the others pass.

Making a chroot needs root: another user runs this through sudo -n, or it is
skipped (a failure under CI=true).
"""

import json
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

# The look for a user namespace, as the user, with the processes it leaves
# behind coming to this process (a subreaper), which reports them.
PROBE = r"""
import ctypes, json, os, sys, time
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
sys.path.insert(0, sys.argv[1])
import harness
start = time.monotonic()
try:
    prefix, missing = harness.as_root_of_other_users()
    problem = None
except Exception as error:
    prefix, missing, problem = None, None, repr(error)
took = time.monotonic() - start
left = []
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # A child that has ended waits here to be reaped.
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            left.append(open(f"/proc/{entry}/cmdline").read().replace("\0", " "))
print(json.dumps({"prefix": prefix, "missing": missing, "problem": problem, "took": took,
                  "left": left}))
"""

# A sudo that lets this user run anything without a password (as the user,
# which is all the look needs to see).
STAND_IN_SUDO = '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n'

failures = []


def check(condition, what, detail=""):
    if condition:
        print(f"ok   {what}")
    else:
        print(f"FAIL {what}\n{detail}")
        failures.append(what)


def skip(why):
    print(f"skipped: {why}")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def other_user():
    """A user who is not root: the first ordinary one, else nobody."""
    ordinary = sorted((entry for entry in pwd.getpwall() if 1000 <= entry.pw_uid < 65534),
                      key=lambda entry: entry.pw_uid)
    return ordinary[0] if ordinary else pwd.getpwnam("nobody")


def in_chroot(command, user=None, binds=(), env=None):
    """command run in a chroot of the machine's root (as user, if given),
    with binds (file, target) made there alone; the completed run."""
    with tempfile.TemporaryDirectory(prefix="dornavel-chroot-") as root:
        mounts = " && ".join(['mount --rbind / "$0"'] +
                             [f'mount --bind {source} "$0"{target}' for source, target in binds])
        as_user = [] if user is None else \
            ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
        started = time.monotonic()
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             mounts + ' && exec chroot "$0" "$@"', root, *as_user, "env", "-i",
             *(f"{name}={value}" for name, value in (env or {}).items()), *command],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=900)
        print(f"-- {' '.join(command[:2])} as {'root' if user is None else user.pw_name}: "
              f"status {done.returncode}, {time.monotonic() - started:.1f} s")
    return done.returncode, done.stdout.decode(errors="replace")


def environment(home, **extra):
    kept = {name: os.environ[name] for name in ("CI", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG")
            if name in os.environ}
    return dict(kept, PATH="/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", HOME=home,
                TMPDIR="/tmp", **extra)


def unittest_report(output):
    """The rows' outcomes: (failure messages, skip reasons, passed, errors)."""
    failed = re.findall(r"^AssertionError: (.*)$", output, re.M)
    for name in sorted(set(re.findall(r"^(?:FAIL|ERROR): (\w+)", output, re.M))):
        print(f"  not passed: {name}")
    skipped = re.findall(r"\.\.\. skipped '(.*)'$", output, re.M)
    passed = re.findall(r"\.\.\. ok$", output, re.M)
    errors = re.findall(r"^ERROR: (.*)$", output, re.M)
    return failed, skipped, passed, errors


# The file tests, a file for each concern.
FILE_TESTS = ["file_replace_test.py", "replace_signals_test.py", "access_kept_test.py",
              "links_test.py", "write_in_place_test.py"]


def file_tests_in_chroot(e2e, program, user=None, binds=(), env=None):
    """Runs every file test in the chroot: the first status that is not 0
    (else 0), and their outputs one after another."""
    status, output = 0, ""
    for name in FILE_TESTS:
        done_status, done_output = in_chroot([PYTHON, str(e2e / name), program], user, binds, env)
        status, output = status or done_status, output + done_output
    return status, output


def check_files(work, user, program):
    e2e = work / "tests" / "e2e"
    status, output = file_tests_in_chroot(e2e, program, env=environment(str(work)))
    check(status == 0 and re.search(r"^OK", output, re.M), "as root, every file test passes",
          output[-6000:])

    # The user's subordinate ids, in the chroot alone.
    ids = work / "subordinate"
    ids.write_text(f"{user.pw_name}:100000:65536\n")
    binds = [(ids, "/etc/subuid"), (ids, "/etc/subgid")]
    if not all(os.path.isfile(target) for _, target in binds):
        skip("the machine has no /etc/subuid or /etc/subgid to bind the user's ids over")
    home = work / "home"
    sudo_folder = work / "stand-in"
    sudo_folder.mkdir()
    (sudo_folder / "sudo").write_text(STAND_IN_SUDO)
    os.chmod(sudo_folder / "sudo", 0o755)
    for stand_in in (False, True):
        env = environment(str(home))
        if stand_in:
            env["PATH"] = f"{sudo_folder}:{env['PATH']}"
        _, output = in_chroot([PYTHON, "-c", PROBE, str(e2e)], user, binds, env)
        try:
            seen = json.loads(output.strip().splitlines()[-1])
        except (ValueError, IndexError):
            check(False, "the look for a user namespace reports", output)
            continue
        print(f"the look took {seen['took']:.3f} s")
        what = "with a sudo that needs no password" if stand_in else "with the machine's sudo"
        check(seen["problem"] is None and seen["left"] == [],
              f"as the user in a chroot, {what}: the look comes back at once and leaves no"
              " process behind", json.dumps(seen))
        if stand_in:
            check((seen["prefix"] or [])[:2] == ["sudo", "-n"],
                  "... and takes sudo -n once unshare has failed", json.dumps(seen))
        elif seen["prefix"] is None:
            missing = seen["missing"] or ""
            check("unshare cannot make a user namespace here" in missing and "sudo" in missing,
                  "... and says that unshare failed and sudo cannot help", missing)
    if seen_sudo_works():
        print("note: sudo -n works for this user here; its rows run as root")
        return
    status, output = file_tests_in_chroot(e2e, program, user, binds, environment(str(home)))
    failed, skipped, passed, errors = unittest_report(output)
    print(f"as the user: {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
    check(not errors and re.search(r"^Ran \d+ tests", output, re.M),
          "as the user in a chroot, every file test runs to its end", output[-6000:])
    check(passed, "... some pass there", output[-6000:])
    lines = set(failed) | set(skipped)
    check(all(re.match(r"cannot [^:]+: unshare cannot make a user namespace here: .*sudo", line)
              or "cannot make a mount namespace here" in line for line in lines),
          "... and each of the others says in one line what is missing", "\n".join(lines))


def seen_sudo_works():
    return shutil.which("sudo") is not None and subprocess.run(
        ["sudo", "-n", "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL).returncode == 0 and os.geteuid() != 0


def check_packages(work, user, dist):
    command = [PYTHON, str(work / "tests" / "package" / "check_packages.py"), "--installs", dist]
    status, output = in_chroot(command, env=environment(str(work)))
    check(status == 0 and "FAILED" not in output and "skipped" not in output,
          "as root, every package check passes", output[-6000:])
    env = environment(str(work / "home"))
    env.pop("CI", None)
    status, output = in_chroot(command, user, env=env)
    skipped = re.findall(r"^skipped: (.*)$", output, re.M)
    check(status == 77 and "FAILED" not in output and len(skipped) == 2 and
          all("needs root, sudo without a password, or a user namespace: unshare cannot make a"
              " user namespace here" in line for line in skipped),
          "as the user in a chroot, the two parts that need root each say so in one line",
          output[-6000:])
    check(re.search(r"^tarball, count_10: dialogue and clients.txt as expected", output, re.M),
          "... and the others pass", output[-6000:])


def main():
    kind, given, source = sys.argv[1:4]
    if os.geteuid() != 0:
        if shutil.which("sudo") and subprocess.run(
                ["sudo", "-n", "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            kept = [f"CI={os.environ['CI']}"] if "CI" in os.environ else []
            os.execvp("sudo", ["sudo", "-n", "env", *kept, PYTHON, *sys.argv])
        # Root of a user namespace of this user's own, its subordinate ids
        # the other users, may make a chroot too, and the kernel refuses a
        # user namespace in that chroot as in any other.
        sys.path.insert(0, str(pathlib.Path(source) / "tests" / "e2e"))
        import harness
        prefix, missing = harness.as_root_of_other_users()
        # Installing a package needs the real root, whose database that
        # namespace's root may not write.
        if prefix is None or prefix[0] != "unshare" or kind != "files":
            skip(f"a chroot is made as root: run this as root, or where sudo -n works ({missing})")
        os.execvp(prefix[0], [*prefix, PYTHON, *sys.argv])
    for tool in ("unshare", "setpriv"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (apt-get install util-linux)")
    user = other_user()
    # A copy of the tests (and what they run) that the user may read, as a
    # clone in root's home is not.
    work = pathlib.Path(tempfile.mkdtemp(prefix="dornavel-chroot-work-"))
    try:
        os.chmod(work, 0o755)
        shutil.copytree(pathlib.Path(source) / "tests", work / "tests")
        # Whatever umask the clone was made with.
        for folder, _, files in os.walk(work / "tests"):
            os.chmod(folder, 0o755)
            for name in files:
                path = os.path.join(folder, name)
                os.chmod(path, os.stat(path).st_mode | 0o444)
        (work / "home").mkdir()
        os.chown(work / "home", user.pw_uid, user.pw_gid)
        if kind == "files":
            program = work / "program" / "dornavel"
            program.parent.mkdir()
            shutil.copy(given, program)
            os.chmod(program.parent, 0o755)
            os.chmod(program, 0o755)
            check_files(work, user, str(program))
        else:
            dist = work / "dist"
            dist.mkdir()
            os.chmod(dist, 0o755)
            for package in pathlib.Path(given).glob("dornavel*"):
                shutil.copy(package, dist)
                os.chmod(dist / package.name, 0o644)
            check_packages(work, user, str(dist))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
