"""Builds the release packages of the last commit twice, from two folders of
different path lengths, at different times, with another time zone and umask,
then once more with the compiler and linker flags of the environment set
(CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, RCFLAGS) and the short MinGW-w64 names
(i686-w64-mingw32-g++ and the like) leading to the -posix compiler, as
Debian's alternatives may, and fails when a byte of a package or program
differs. Then runs the count-1
and count-10 end-to-end cases against the program as an operator gets it: the
binary inside the tarball, the .deb installed with dpkg -i (and removed with
dpkg -r, leaving nothing behind), and dornavel.exe inside the zip under Wine.
The tarball's program also runs alone in an empty root directory, as it would
on a Linux with another C library or none.

Usage: check_packages.py [--keep]   (--keep leaves the build folders)
       check_packages.py --installs DIST   (only the tarball's program and the
                                            .deb in DIST, built already)

Installing the .deb needs root, or sudo without a password; without either
it is installed into a root directory of its own, in a user namespace
(unshare -r), as is the empty root directory of the tarball's program. A
missing tool skips its part: the run then exits 77, or fails when CI=true.
"""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from harness import probe  # noqa: E402
from wine_harness import start_server, stop_server  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
CASES = REPO / "tests" / "e2e" / "cases"
E2E_CASES = ["count_1_bob", "count_1_steam", "count_10"]
PRESETS = {  # preset: (packages, program in the build folder)
    "package-linux": (["dornavel-1-linux-x86_64.tar.gz", "dornavel_1_amd64.deb"], "dornavel"),
    "package-windows": (["dornavel-1-win32.zip"], "dornavel.exe"),
}
# Flags that a developer's environment may hold and that would each change the
# program, were they let in: CMake seeds its own flags from them.
ENVIRONMENT_FLAGS = {
    "CFLAGS": "-O0",
    "CXXFLAGS": "-fstack-protector-all -O1",
    "CPPFLAGS": "-DDORNAVEL_FROM_THE_ENVIRONMENT=1 -D_FORTIFY_SOURCE=1",
    "LDFLAGS": "-Wl,--build-id=sha1",
    "RCFLAGS": "--language=0x0407",
}
# How long dpkg may wait for another apt or dpkg (an unattended upgrade on a
# fresh machine) to let go of its lock.
LOCK_WAIT_SECONDS = 300

failures = []
skips = []


def fail(what):
    print(f"FAILED: {what}", flush=True)
    failures.append(what)


def skip(what):
    print(f"skipped: {what}", flush=True)
    skips.append(what)


def step(what):
    print(f"-- {what}", flush=True)


def system_tool(name):
    """The full path of a tool that may be in a folder only root has on its
    PATH (chroot is in /usr/sbin), or None."""
    return shutil.which(name, path=f"{os.environ.get('PATH', '')}:/usr/sbin:/sbin")


_sudo_works = None


def can_be_root():
    """Root, or sudo without a password: a password prompt would stop the
    check for good in CI or a script."""
    global _sudo_works
    if os.geteuid() == 0:
        return True
    if _sudo_works is None:
        _sudo_works = shutil.which("sudo") is not None and probe(["sudo", "-n", "true"])[0] == 0
    return _sudo_works


_user_namespace = None


def user_namespace_missing():
    """None where unshare makes a user namespace in which this user is root;
    else what is missing, in a few words (a chroot or a container may allow
    no user namespace)."""
    global _user_namespace
    if _user_namespace is None:
        if shutil.which("unshare") is None:
            _user_namespace = "unshare is not installed (apt-get install util-linux)"
        else:
            status, said = probe(["unshare", "--map-root-user", "true"])
            _user_namespace = "" if status == 0 else \
                f"unshare cannot make a user namespace here ({said})"
    return _user_namespace or None


def as_root(command):
    """command as root: as it is, through sudo -n, or in a user namespace
    where this user is root (which lets it chroot and own files as root in a
    folder of its own, and nothing else); None when none of them can be had."""
    if os.geteuid() == 0:
        return command
    if can_be_root():
        return ["sudo", "-n", *command]
    if user_namespace_missing() is not None:
        return None
    return ["unshare", "--map-root-user", *command]


def cannot_be_root(what):
    """The one line that says why what, which needs root, cannot run here."""
    return (f"{what} needs root, sudo without a password, or a user namespace: "
            f"{user_namespace_missing()}, and sudo -n cannot run commands as root")


def run_dpkg(command, env=None):
    """dpkg, trying again while another apt or dpkg holds its lock; gives its
    status."""
    end = time.monotonic() + LOCK_WAIT_SECONDS
    while True:
        done = subprocess.run(command, capture_output=True, text=True, env=env)
        sys.stdout.write(done.stdout)
        sys.stdout.write(done.stderr)
        locked = "lock" in done.stderr and "another process" in done.stderr
        if done.returncode == 0 or not locked or time.monotonic() > end:
            sys.stdout.flush()
            return done.returncode
        print("another apt or dpkg holds the lock; trying again in 5 s", flush=True)
        time.sleep(5)


def case_file(case, name):
    return (CASES / case / name).read_bytes()


def crlf(data):
    return data.replace(b"\n", b"\r\n")


def build_all(work):
    """Each package preset, built in three clones of HEAD: two that differ in
    path length, time, time zone and umask, and a third with the flags of
    ENVIRONMENT_FLAGS set; returns the first clone, whose dist/ the later
    checks use."""
    commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True,
                            text=True, check=True).stdout.strip()
    clones = [work / "a", work / "second-build-in-a-folder-with-a-longer-path" / "b",
              work / "c"]
    # Different time zones and umasks: neither may reach a package. The third
    # build needs no tests of its own: its bytes are compared with the first's.
    settings = [("UTC", 0o022, {}, True), ("Asia/Kathmandu", 0o077, {}, True),
                ("UTC", 0o022, ENVIRONMENT_FLAGS, False)]
    # The short names first on PATH, as links to the -posix tools.
    posix_names = work / "posix-names"
    posix_names.mkdir()
    for tool in pathlib.Path("/usr/bin").glob("i686-w64-mingw32-*-posix"):
        (posix_names / tool.name[:-len("-posix")]).symlink_to(tool)
    for clone, (zone, umask, flags, with_tests) in zip(clones, settings):
        if flags:
            flags = dict(flags, PATH=f"{posix_names}:{os.environ.get('PATH', '')}")
        old_umask = os.umask(umask)
        try:
            subprocess.run(["git", "clone", "-q", "--no-checkout", str(REPO), str(clone)],
                           check=True)
            subprocess.run(["git", "-C", str(clone), "checkout", "-q", "--detach", commit],
                           check=True)
            for preset in PRESETS:
                shown = " ".join(f"{name}='{value}'" for name, value in flags.items()
                                 if name != "PATH")
                if flags:
                    shown += f", the short MinGW-w64 names leading to -posix in {posix_names}"
                step(f"{preset} in {clone} (TZ={zone}, umask {umask:03o}{', ' if flags else ''}"
                     f"{shown}){', with its tests' if with_tests else ''}")
                steps = ([["cmake", "--workflow", "--preset", preset]] if with_tests else
                         [["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset]])
                for command in steps:
                    done = subprocess.run(command, cwd=clone,
                                          env=dict(os.environ, TZ=zone, **flags),
                                          capture_output=True, text=True)
                    if done.returncode != 0:
                        print(done.stdout[-6000:], done.stderr[-3000:])
                        fail(f"{preset} failed in {clone}")
                        break
        finally:
            os.umask(old_umask)
        # Each build starts at least a second later than the one before ended.
        time.sleep(1)

    for preset, (packages, program) in PRESETS.items():
        expected = sorted(packages + [f"{p}.sha256" for p in packages])
        for dist in (clone / "dist" for clone in clones):
            if not dist.is_dir():
                fail(f"no {dist}")
            elif sorted(p.name for p in dist.iterdir() if p.name.startswith(tuple(packages))) \
                    != expected:
                fail(f"{dist} does not hold {expected}")
        first = clones[0]
        for other in clones[1:]:
            pairs = [(first / "dist" / name, other / "dist" / name) for name in expected]
            pairs.append((first / "build" / preset / program, other / "build" / preset / program))
            for a, b in pairs:
                if not (a.exists() and b.exists()):
                    continue  # reported above
                done = subprocess.run(["cmp", str(a), str(b)], capture_output=True, text=True)
                if done.returncode != 0:
                    fail(f"not reproducible: {done.stdout.strip()}")
                else:
                    print(f"identical: {a.relative_to(first)} in {first.name} and "
                          f"{other.name} ({a.stat().st_size} bytes)")
    return first


def check_checksums(dist):
    step("sha256sum -c beside each package")
    for sums in sorted(dist.glob("*.sha256")):
        done = subprocess.run(["sha256sum", "-c", sums.name], cwd=dist, capture_output=True,
                              text=True)
        print(done.stdout.strip())
        if done.returncode != 0:
            fail(f"sha256sum -c {sums.name}: {done.stderr.strip()}")


def run_cases(where, command, *, windows=False, env=None, alone=False):
    """The end-to-end cases against command, each in a fresh folder. With
    alone, the program is copied into the folder and run with the folder as
    its root directory, where there is no C library, no loader, nothing."""
    for case in E2E_CASES:
        with tempfile.TemporaryDirectory(prefix="dornavel-package-") as folder:
            run = command
            expected_listing = ["clients.txt"]
            if alone:
                shutil.copy2(command[0], pathlib.Path(folder, "dornavel"))
                run = as_root([system_tool("chroot"), folder, "/dornavel"])
                expected_listing.append("dornavel")
            done = subprocess.run(run, input=case_file(case, "answers.txt"), cwd=folder,
                                  capture_output=True, timeout=300, env=env)
            out, err = done.stdout, done.stderr
            expected_out = case_file(case, "stdout.txt")
            expected_file = case_file(case, "clients.txt")
            if windows:
                # Wine may say a word of its own about its prefix.
                err = b"".join(line for line in err.splitlines(keepends=True)
                               if not line.startswith(b"wine: "))
                expected_out, expected_file = crlf(expected_out), crlf(expected_file)
                # Piped input may still be followed by the command interpreter's
                # pause prompt, which is its own text; nothing else may follow.
                rest = out[len(expected_out):]
                if out.startswith(expected_out) and rest.strip().startswith(b"Press any key"):
                    out = expected_out
            written = pathlib.Path(folder, "clients.txt")
            problems = []
            if (done.returncode, err) != (0, b""):
                problems.append(f"status {done.returncode}, standard error {err!r}")
            if out != expected_out:
                problems.append("the dialogue differs")
            if not written.is_file() or written.read_bytes() != expected_file:
                problems.append("clients.txt differs")
            if sorted(os.listdir(folder)) != expected_listing:
                problems.append(f"the folder holds {sorted(os.listdir(folder))}")
            if problems:
                fail(f"{where}, {case}: {'; '.join(problems)}")
            else:
                print(f"{where}, {case}: dialogue and clients.txt as expected")


def check_static(program):
    if shutil.which("readelf") is None:
        skip("readelf is not installed (apt-get install binutils)")
        return
    headers = subprocess.run(["readelf", "-lW", str(program)], capture_output=True, text=True,
                             check=True).stdout
    dynamic = subprocess.run(["readelf", "-d", str(program)], capture_output=True, text=True,
                             check=True).stdout
    if "INTERP" in headers or "NEEDED" in dynamic or "no dynamic section" not in dynamic:
        fail(f"{program} is not static: {dynamic.strip()}")
    else:
        print(f"{program}: no program interpreter, no dynamic section")


def check_tarball(dist, work):
    step("the program inside the tarball")
    unpacked = work / "tarball"
    unpacked.mkdir()
    subprocess.run(["tar", "-xzf", str(dist / "dornavel-1-linux-x86_64.tar.gz")], cwd=unpacked,
                   check=True)
    with tarfile.open(dist / "dornavel-1-linux-x86_64.tar.gz") as t:
        print("holds:", " ".join(t.getnames()))
    program = unpacked / "dornavel-1-linux-x86_64" / "dornavel"
    check_static(program)
    run_cases("tarball", [str(program)])
    if system_tool("chroot") is None:
        skip("running in an empty root directory needs chroot (apt-get install coreutils)")
    elif as_root(["true"]) is None:
        skip(cannot_be_root("running in an empty root directory"))
    else:
        run_cases("tarball, in an empty root directory", [str(program)], alone=True)


def installed_status(admin_dir):
    done = subprocess.run(["dpkg-query", f"--admindir={admin_dir}", "-W",
                           "-f=${db:Status-Status}", "dornavel"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else "not-installed"


def check_deb(dist, work):
    """Installs the .deb with dpkg -i, checks what it installed and removes it
    with dpkg -r. As root (or through sudo) that is the system's own dpkg;
    otherwise dpkg installs into a root directory of its own, as root of a
    user namespace, with the same unpacking, file list and removal."""
    if can_be_root():
        root, dpkg, env = pathlib.Path("/"), as_root(["dpkg"]), None
        step("the .deb, installed with dpkg -i and removed with dpkg -r")
    else:
        root = work / "deb-root"
        step(f"the .deb, installed with dpkg -i and removed with dpkg -r in {root}, "
             "in a user namespace (no root, no sudo without a password)")
        if as_root(["true"]) is None:
            skip(cannot_be_root("installing a .deb"))
            return
        for folder in ["info", "updates", "triggers"]:
            (root / "var/lib/dpkg" / folder).mkdir(parents=True)
        for name in ["status", "available"]:
            (root / "var/lib/dpkg" / name).touch()
        dpkg = ["unshare", "--map-root-user", "dpkg", f"--root={root}", "--log=/dev/null"]
        # dpkg run as root looks for the system tools it may need on PATH.
        env = dict(os.environ, PATH=f"{os.environ.get('PATH', '')}:/usr/sbin:/sbin")
    if shutil.which("dpkg") is None:
        skip("dpkg is not installed (a Debian system is needed)")
        return
    admin_dir = root / "var/lib/dpkg"
    if installed_status(admin_dir) != "not-installed":
        fail("a dornavel package is installed already; remove it first (dpkg -r dornavel)")
        return
    if run_dpkg([*dpkg, "-i", str(dist / "dornavel_1_amd64.deb")], env) != 0:
        fail("dpkg -i dornavel_1_amd64.deb failed")
        return
    files = []

    def installed(path):
        return root / path.lstrip("/")

    try:
        files = subprocess.run(["dpkg-query", f"--admindir={admin_dir}", "-L", "dornavel"],
                               capture_output=True, text=True, check=True).stdout.split()
        for path in ["/usr/bin/dornavel", "/usr/share/man/man1/dornavel.1.gz",
                     "/usr/share/doc/dornavel/copyright", "/usr/share/doc/dornavel/README.md",
                     "/usr/share/doc/dornavel/changelog.gz",
                     "/usr/share/lintian/overrides/dornavel"]:
            if path not in files or not installed(path).is_file():
                fail(f"the installed package has no {path}")
        program = installed("/usr/bin/dornavel")
        if root == pathlib.Path("/") and shutil.which("dornavel") != "/usr/bin/dornavel":
            print(f"note: dornavel on PATH is {shutil.which('dornavel')}; "
                  "running /usr/bin/dornavel")
        run_cases("installed .deb", [str(program)])
        if shutil.which("man"):
            page = ["dornavel"] if root == pathlib.Path("/") else \
                ["-l", str(installed("/usr/share/man/man1/dornavel.1.gz"))]
            done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-Tutf8", *page],
                                  capture_output=True, text=True,
                                  env=dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="",
                                           MANWIDTH="80"))
            if done.returncode != 0 or done.stderr or "dornavel" not in done.stdout:
                fail(f"man dornavel: status {done.returncode}, {done.stderr.strip()}")
            else:
                print("man dornavel: renders without warnings")
        else:
            skip("man is not installed (apt-get install man-db)")
    finally:
        if run_dpkg([*dpkg, "-r", "dornavel"], env) != 0:
            fail("dpkg -r dornavel failed")
    ours = ("/usr/bin/dornavel", "/usr/share/man/man1/dornavel", "/usr/share/doc/dornavel",
            "/usr/share/lintian/overrides/dornavel")
    left = [path for path in files if path.startswith(ours) and os.path.lexists(installed(path))]
    if left or installed_status(admin_dir) != "not-installed":
        fail(f"dpkg -r left {left}, status {installed_status(admin_dir)}")
    else:
        print("dpkg -r dornavel: nothing left, the package is not installed")


def check_zip(dist, work):
    step("dornavel.exe inside the zip, under Wine")
    wine = shutil.which("wine")
    if wine is None:
        skip("wine is not installed (apt-get install wine wine32)")
        return
    unpacked = work / "zip"
    with zipfile.ZipFile(dist / "dornavel-1-win32.zip") as z:
        print("holds:", " ".join(z.namelist()))
        z.extractall(unpacked)
    prefix = work / "wine-prefix"
    # wineserver leaves its folder (wine-XXXXXX, with a lock file) in TMPDIR
    # when it ends; here it is removed with the rest.
    wine_tmp = work / "wine-tmp"
    wine_tmp.mkdir()
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=str(prefix), TMPDIR=str(wine_tmp))
    # A new prefix takes some seconds to set up; it is done once, here, and
    # its server lasts until the cases have run.
    print(f"setting up a Wine prefix in {prefix}: some seconds", flush=True)
    start_server(env)
    try:
        run_cases("zip under Wine", [wine, str(unpacked / "dornavel-1-win32" / "dornavel.exe")],
                  windows=True, env=env)
    finally:
        stop_server(env)


def main():
    keep = "--keep" in sys.argv[1:]
    built = sys.argv[2] if sys.argv[1:2] == ["--installs"] else None
    # Ended from outside, it still removes its folders, as at any other end.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, frame: sys.exit(128 + received))
    work = pathlib.Path(tempfile.mkdtemp(prefix="dornavel-packages-"))
    try:
        if built is not None:
            check_tarball(pathlib.Path(built), work)
            check_deb(pathlib.Path(built), work)
        else:
            dist = build_all(work) / "dist"
            if failures:
                print(f"{len(failures)} failed:", *failures, sep="\n  ")
                return 1
            check_checksums(dist)
            check_tarball(dist, work)
            check_deb(dist, work)
            check_zip(dist, work)
    finally:
        if keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failed:", *failures, sep="\n  ")
        return 1
    if skips:
        if os.environ.get("CI") == "true":
            print("skipped parts count as failures under CI=true")
            return 1
        return 77
    print("packages reproducible, and they work unpacked and installed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
