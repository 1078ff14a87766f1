"""End-to-end tests: the built program run in a fresh folder, its dialogue and
clients.txt compared byte for byte with expected files typed from the
dialogue's and the file's texts.

Usage: e2e_test.py PROGRAM [TEST_NAME_PREFIX ...]

A test whose tool is missing here is skipped; the run then exits 77, which
CTest reports as skipped, or fails when CI=true.
"""

import errno
import grp
import os
import pathlib
import pwd
import pty
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

try:
    import vdf
except ImportError:
    vdf = None

CASES = pathlib.Path(__file__).resolve().parent / "cases"
PROGRAM = None  # set from the command line

INPUT_ENDED = b"dornavel: input ended before every answer was given; clients.txt was not written\n"
OLD_FILE = b'"clients.txt"\n{\n\t"version"\t"1"\n}\n// an older list that must survive\n'


def case_file(case, name):
    return (CASES / case / name).read_bytes()


class Folder:
    """A fresh temporary folder, removed afterwards."""

    def __enter__(self):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="dornavel-e2e-"))
        return self.path

    def __exit__(self, *exc):
        for root, dirs, _ in os.walk(self.path):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o700)
        os.chmod(self.path, 0o700)
        shutil.rmtree(self.path)


# Every run's files stay below this, so that a write that runs away fails
# fast instead of filling the disk.
FILE_SIZE_LIMIT = 1 << 20


def run(folder, answers, args=(), command_prefix=(), program=None, in_child=None, **popen):
    """Runs the program (by default the one under test) in folder with answers
    on standard input; in_child, if given, runs in the child just before the
    program starts, in the same process."""
    def set_up_child():
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        limit = FILE_SIZE_LIMIT if hard == resource.RLIM_INFINITY else min(hard, FILE_SIZE_LIMIT)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if in_child is not None:
            in_child()
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run([*command_prefix, program or PROGRAM, *args], input=answers, cwd=folder,
                          timeout=60, preexec_fn=set_up_child, **popen)
    return done.returncode, done.stdout, done.stderr


def listing(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


def read_client_list(test, text, names):
    """Reads text with an independent KeyValues reader, which keeps repeated
    keys and has no escape sequences, and checks the file's structure."""
    if vdf is None:
        test.skipTest("python3-vdf is not installed (apt-get install python3-vdf)")
    tree = vdf.loads(text.decode("latin-1"), mapper=vdf.VDFDict, merge_duplicate_keys=False,
                     escaped=False)
    test.assertEqual(["clients.txt"], list(tree.keys()))
    root = tree["clients.txt"]
    test.assertEqual(["version", "players", "groups"], list(root.keys()))
    test.assertEqual("1", root["version"])
    test.assertEqual(names, list(root["players"].keys()))
    for name, block in root["players"].items():
        test.assertEqual(name, block["name"])
        test.assertIn("groups", block)
    groups = root["groups"]
    test.assertEqual(["Serveradmin", "Clanmember", "Teamadmin", "No Kick Ban", "NoFun"],
                     list(groups["Immunity"].keys()))
    test.assertEqual(["Serveradmin", "Serveradmin", "Clanmember", "Teamadmin",
                      "Level 2 Access", "Level 2 Access",
                      "No Rcon Or Sound", "No Rcon Or Sound", "No Rcon Or Sound"],
                     [key for key, _ in groups["Admin"].items()])


# Runs that write clients.txt: case folder, and the admins' names in order.
WRITING_CASES = [
    ("count_1_bob", ["Bob"]),
    ("count_1_steam", ["Solo"]),
    ("count_2", ["Ann", "Ben"]),
    ("count_10", ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Ho'tel",
                  "IndiaIndiaIndiaIndiaIndiaIndiaI", "Juliet"]),
]

# Counts outside 1 to 10, typed: no interview, no file, no message, status 0.
NO_INTERVIEW_ANSWERS = [b"0\n", b"11\n", b"-3\n", b"2147483648\n", b"abc\n", b"0 Bob 2 1.2.3.4 3 2\n"]


class DialogueTest(unittest.TestCase):

    def test_writes_the_file_for_each_count(self):
        for case, names in WRITING_CASES:
            with self.subTest(case), Folder() as folder:
                status, out, err = run(folder, case_file(case, "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file(case, "stdout.txt"), out)
                written = (folder / "clients.txt").read_bytes()
                self.assertEqual(case_file(case, "clients.txt"), written)
                read_client_list(self, written, names)
                self.assertEqual(["clients.txt"], listing(folder))

    def test_answers_on_one_line_or_many_give_the_same_run(self):
        with Folder() as folder:
            answers = b" ".join(case_file("count_10", "answers.txt").split()) + b"\n"
            status, out, _ = run(folder, answers)
            self.assertEqual(0, status)
            self.assertEqual(case_file("count_10", "stdout.txt"), out)
            self.assertEqual(case_file("count_10", "clients.txt"),
                             (folder / "clients.txt").read_bytes())

    def test_rerun_replaces_the_older_file_whole(self):
        with Folder() as folder:
            run(folder, case_file("count_10", "answers.txt"))
            status, _, _ = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(0, status)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_arguments_are_ignored(self):
        with Folder() as folder:
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   args=["--help", "-o", "other.txt", "5"])
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())

    def test_count_outside_one_to_ten_writes_nothing(self):
        for answers in NO_INTERVIEW_ANSWERS:
            with self.subTest(answers), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                status, out, err = run(folder, answers)
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("no_interview", "stdout.txt"), out)
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))

    def test_input_ending_part_way_writes_nothing(self):
        for answers, expected in [
            (case_file("input_ends", "answers.txt"), case_file("input_ends", "stdout.txt")),
            (b"", case_file("no_interview", "stdout.txt")),
            (b" \r\n", case_file("no_interview", "stdout.txt")),
        ]:
            for existing in [None, OLD_FILE]:
                with self.subTest(answers=answers, existing=existing), Folder() as folder:
                    if existing is not None:
                        (folder / "clients.txt").write_bytes(existing)
                    status, out, err = run(folder, answers)
                    self.assertEqual((1, INPUT_ENDED), (status, err))
                    self.assertEqual(expected, out)
                    if existing is None:
                        self.assertEqual([], listing(folder))
                    else:
                        self.assertEqual(existing, (folder / "clients.txt").read_bytes())

    def test_input_ending_at_the_last_answer_is_whole(self):
        with Folder() as folder:
            answers = case_file("count_1_bob", "answers.txt").rstrip(b"\n")
            status, out, _ = run(folder, answers)
            self.assertEqual(0, status)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())


def unprivileged_prefix(test):
    """Root ignores folder permissions, so a test of them runs the program as
    nobody; the program and the folder must be reachable for nobody."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        test.skipTest("setpriv is not installed (apt-get install util-linux)")
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


def reachable_program(folder):
    """A copy of the program that any user may run."""
    copy = pathlib.Path(folder) / "program" / "dornavel"
    copy.parent.mkdir()
    shutil.copy(PROGRAM, copy)
    os.chmod(copy.parent, 0o755)
    os.chmod(copy, 0o755)
    return copy


def lower_file_size_limit(limit):
    def lower():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return lower


def need_tool(test, tool, package):
    if shutil.which(tool) is None:
        test.skipTest(f"{tool} is not installed (apt-get install {package})")


def need_root(test, why):
    if os.geteuid() != 0:
        test.skipTest(f"only root can {why}")


_strace_works = None


def need_strace(test):
    """strace, and a system that lets it trace (a container may not)."""
    global _strace_works
    need_tool(test, "strace", "strace")
    if _strace_works is None:
        _strace_works = subprocess.run(["strace", "-o", os.devnull, "true"],
                                       capture_output=True).returncode == 0
    if not _strace_works:
        test.skipTest("strace cannot trace here (ptrace is not permitted)")


def traced_run(test, folder, answers, options, **run_options):
    """Runs the program under strace -f -y (each descriptor shown with its
    file's path) and options; gives the status, standard output and error,
    and the trace's lines."""
    need_strace(test)
    # The sanitizers' leak check cannot run under a tracer, and says so on
    # standard error; the other checks still run.
    sanitizer = os.environ.get("ASAN_OPTIONS", "")
    environment = dict(os.environ, ASAN_OPTIONS=f"{sanitizer}:detect_leaks=0".lstrip(":"))
    handle, trace = tempfile.mkstemp(prefix="dornavel-trace-")
    os.close(handle)
    try:
        status, out, err = run(folder, answers,
                               command_prefix=["strace", "-f", "-y", "-o", trace, *options, "--"],
                               env=environment, **run_options)
        lines = pathlib.Path(trace).read_text(errors="replace").splitlines()
    finally:
        os.unlink(trace)
    return status, out, err, lines


def system_calls(trace, name):
    """The lines of the trace for calls of name, in order, without their
    process ids."""
    calls = (re.sub(r"^\d+ +", "", line) for line in trace)
    return [call for call in calls if call.startswith(name + "(")]


def is_on_temporary(call):
    return re.match(r"\w+\(\d+<[^>]*/clients\.txt\.tmp[0-9-]+>", call) is not None


def first_call_on_temporary(trace, name):
    """Which call of name, counted from 1 as strace's when= counts them, is
    the first on the temporary file; None when none is."""
    for number, call in enumerate(system_calls(trace, name), 1):
        if is_on_temporary(call):
            return number
    return None


# System calls on the temporary file failing as a disk or the system can
# make them fail: the injection, and the reason given (None: the replace
# still succeeds).
FAILING_CALLS = [
    # Interrupted before it wrote a byte: the write is made again.
    ("write", "error=EINTR", None),
    # Nothing written and no error: taken as an I/O error, never a loop.
    ("write", "retval=0", b"Input/output error"),
    ("fsync", "error=EIO", b"Input/output error"),
    ("close", "error=EIO", b"Input/output error"),
]

INTERRUPTS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


def interrupt_acts_by_default(interrupt):
    """The test's own surroundings may ignore an interrupt (a background job
    ignores SIGINT); the program under test meets it at its default."""
    def set_default():
        signal.signal(interrupt, signal.SIG_DFL)
        # SIGQUIT's default dumps core, into the folder under test.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return set_default


def access_of(path):
    """Owner, group, permission bits and access ACL (None: none) of path."""
    info = os.lstat(path)
    try:
        acl = os.getxattr(path, "system.posix_acl_access", follow_symlinks=False)
    except OSError as error:
        if error.errno not in (errno.ENODATA, errno.ENOTSUP):
            raise
        acl = None
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode), acl


def nobody_reads(test, path):
    need_root(test, "read a file as another user")
    need_tool(test, "setpriv", "util-linux")
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           "cat", "--", path], capture_output=True, timeout=60).stdout


# What clients.txt was before the run, and what the new file's access must
# be. Owner "nobody" stands for a game server's own user, None for whoever
# runs the test; "link" is a link to a file of nobody's with mode 0600.
# Expected None: the old file's owner, group, mode and ACL, unchanged, and
# nobody may read the new file.
ACCESS_CASES = [
    # what, old file's mode, owner, setfacl -m entries, folder's default ACL, umask, expected mode
    ("no old file, umask 002", None, None, None, None, 0o002, 0o664),
    ("no old file, umask 077", None, None, None, None, 0o077, 0o600),
    ("a link, not its target", "link", None, None, None, 0o002, 0o664),
    ("the server's own file, for it alone", 0o600, "nobody", None, None, 0o022, None),
    ("the server's own file, its group may read", 0o640, "nobody", None, None, 0o077, None),
    ("the runner's file, an ACL lets the server read", 0o600, None, "u:nobody:r", None, 0o077, None),
    ("no ACL on the old file, one by default in the folder", 0o600, "nobody", None, "u:nobody:rwx",
     0o022, None),
    ("set-user-ID, set-group-ID and sticky bits are dropped", 0o7777, None, None, None, 0o022,
     0o777),
]


class FileFailureTest(unittest.TestCase):
    """Every failure: status 1, one line on standard error naming clients.txt,
    the old file as it was, no temporary file, the dialogue as always."""

    def assert_failed_safely(self, folder, status, out, err, before):
        self.assertEqual(1, status)
        self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
        self.assertTrue(err.startswith(b"dornavel: ") and err.endswith(b"\n"), err)
        self.assertEqual(1, err.count(b"\n"), err)
        self.assertIn(b"clients.txt", err)
        self.assertEqual(before, listing(folder))

    def test_read_only_folder(self):
        prefix = unprivileged_prefix(self)
        with Folder() as outer:
            program = reachable_program(outer)
            folder = outer / "admins"
            folder.mkdir()
            (folder / "clients.txt").write_bytes(OLD_FILE)
            os.chmod(outer, 0o755)
            os.chmod(folder, 0o555)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   command_prefix=prefix, program=program)
            self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
            self.assertIn(b"Permission denied", err)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_write_failing_part_way(self):
        # SIGXFSZ at its default, as a shell leaves it: the program must not
        # die of it. The first write is cut short at the limit, the next fails.
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   in_child=lower_file_size_limit(1000))
            self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
            self.assertIn(b"File too large", err)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_failing_system_calls(self):
        answers = case_file("count_1_bob", "answers.txt")
        for name, injection, reason in FAILING_CALLS:
            with self.subTest(call=name, injection=injection):
                with Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    _, _, _, trace = traced_run(self, folder, answers, ["-e", f"trace={name}"])
                number = first_call_on_temporary(trace, name)
                self.assertIsNotNone(number, f"no {name} on the temporary file: {trace}")
                with Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    status, out, err, trace = traced_run(
                        self, folder, answers,
                        ["-e", f"trace={name}", "-e", f"inject={name}:{injection}:when={number}"])
                    injected = [call for call in system_calls(trace, name) if "(INJECTED)" in call]
                    self.assertEqual(1, len(injected), trace)
                    self.assertTrue(is_on_temporary(injected[0]), injected)
                    if reason is None:
                        self.assertEqual((0, b""), (status, err))
                        self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                        self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                         (folder / "clients.txt").read_bytes())
                        self.assertEqual(["clients.txt"], listing(folder))
                    else:
                        self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
                        self.assertIn(reason, err)
                        self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_rename_over_a_folder(self):
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            (folder / "clients.txt" / "kept.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
            self.assertEqual(["kept.txt"], listing(folder / "clients.txt"))
            self.assertEqual(OLD_FILE, (folder / "clients.txt" / "kept.txt").read_bytes())

    def test_failure_line_follows_the_whole_dialogue_on_one_stream(self):
        # Standard output is buffered and standard error is not: the dialogue
        # must be out before the line is.
        expected = case_file("count_1_bob", "stdout.txt")
        answers = case_file("count_1_bob", "answers.txt")
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            with tempfile.TemporaryFile() as both:
                status, _, _ = run(folder, answers, stdout=both, stderr=both)
                both.seek(0)
                shown = both.read()
            self.assertEqual(1, status)
            self.assert_one_line_after(expected, shown)

            master, slave = pty.openpty()
            try:
                status, _, _ = run(folder, answers, stdout=slave, stderr=slave)
                os.close(slave)
                slave = None
                shown = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: every writer has gone
                        break
                    if not chunk:
                        break
                    shown += chunk
            finally:
                os.close(master)
                if slave is not None:
                    os.close(slave)
            self.assertEqual(1, status)
            self.assert_one_line_after(expected, shown.replace(b"\r\n", b"\n"))

    def assert_one_line_after(self, dialogue, shown):
        self.assertTrue(shown.startswith(dialogue), shown)
        line = shown[len(dialogue):]
        self.assertTrue(line.startswith(b"dornavel: ") and line.endswith(b"\n"), shown)
        self.assertEqual(1, line.count(b"\n"), shown)

    def test_folder_is_synced_after_the_rename(self):
        with Folder() as folder:
            status, _, _, trace = traced_run(self, folder, case_file("count_1_bob", "answers.txt"),
                                             ["-e", "trace=fsync,fdatasync,rename,renameat,renameat2"])
            self.assertEqual(0, status)
            steps = [re.sub(r"\.tmp\d+", ".tmpN", re.sub(r"^\d+ +", "", line).split(" = ")[0])
                     for line in trace if re.match(r"^\d+ +\w+\(", line)]
            place = os.path.realpath(folder)
            self.assertEqual([f"fsync(3<{place}/clients.txt.tmpN>)",
                              'rename("clients.txt.tmpN", "clients.txt")',
                              f"fsync(3<{place}>)"], steps)

    def test_an_interrupt_waits_until_the_file_is_replaced_or_removed(self):
        # The interrupt arrives at the file's sync, between its creation and
        # its rename; when the sync fails too, the replace is undone instead.
        answers = case_file("count_1_bob", "answers.txt")
        for interrupt in INTERRUPTS:
            for injection, expected in [("", case_file("count_1_bob", "clients.txt")),
                                        ("error=EIO:", OLD_FILE)]:
                with self.subTest(interrupt=interrupt.name, injection=injection), \
                        Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    status, _, err, trace = traced_run(
                        self, folder, answers,
                        ["-e", "trace=fsync,rename,unlink",
                         "-e", f"inject=fsync:{injection}signal={interrupt.name}:when=1"],
                        in_child=interrupt_acts_by_default(interrupt))
                    self.assertEqual(-interrupt, status, trace)
                    self.assertEqual(b"", err)
                    self.assertEqual(expected, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt"], listing(folder))
                    # It acts once the replace is over: the rename and the
                    # folder's sync, or the removal, come before it.
                    steps = [re.sub(r"^\d+ +", "", line).split("(")[0] for line in trace]
                    over = ["rename", "fsync"] if injection == "" else ["unlink"]
                    self.assertEqual(["fsync", *over, "---", "+++"],
                                     [step.split(" ")[0] for step in steps], trace)

    def test_leftovers_of_earlier_runs_are_stepped_over_and_left_alone(self):
        # A hundred names of earlier runs that were cut off, and the names
        # this run would take first, left by an earlier run with its process
        # id; one of them a link.
        with Folder() as folder:
            for number in range(100):
                name = "clients.txt.tmp" + (str(number) if number else "")
                (folder / name).write_bytes(name.encode())
            (folder / "elsewhere.txt").write_bytes(OLD_FILE)

            def leave_this_process_names():
                process = os.getpid()
                for attempt in range(150):
                    name = f"clients.txt.tmp{process}" + (f"-{attempt}" if attempt else "")
                    if attempt == 7:
                        os.symlink(folder / "elsewhere.txt", folder / name)
                    elif not (folder / name).exists():
                        (folder / name).write_bytes(name.encode())

            before = listing(folder)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   in_child=leave_this_process_names)
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(OLD_FILE, (folder / "elsewhere.txt").read_bytes())
            leftovers = [name for name in listing(folder) if name.startswith("clients.txt.tmp")]
            self.assertTrue(set(before) - {"elsewhere.txt"} <= set(leftovers))
            self.assertEqual(100 + 150, len(leftovers))
            links = [name for name in leftovers if (folder / name).is_symlink()]
            self.assertEqual(1, len(links), links)
            for name in leftovers:
                if name not in links:
                    self.assertEqual(name.encode(), (folder / name).read_bytes())
            self.assertEqual(sorted(["clients.txt", "elsewhere.txt", *leftovers]), listing(folder))

    def test_new_file_has_the_old_files_access(self):
        answers = case_file("count_1_bob", "answers.txt")
        for what, mode, owner, acl, default_acl, umask, expected_mode in ACCESS_CASES:
            with self.subTest(what), Folder() as folder:
                os.chmod(folder, 0o755)
                old = folder / "clients.txt"
                if owner == "nobody" or mode == "link":
                    need_root(self, "give a file to another user")
                if acl is not None or default_acl is not None:
                    need_tool(self, "setfacl", "acl")
                if mode == "link":
                    target = folder / "elsewhere.txt"
                    target.write_bytes(OLD_FILE)
                    os.chmod(target, 0o600)
                    os.chown(target, pwd.getpwnam("nobody").pw_uid,
                             grp.getgrnam("nogroup").gr_gid)
                    old.symlink_to(target)
                elif mode is not None:
                    old.write_bytes(OLD_FILE)
                    if owner == "nobody":
                        os.chown(old, pwd.getpwnam("nobody").pw_uid,
                                 grp.getgrnam("nogroup").gr_gid)
                    os.chmod(old, mode)
                    if acl is not None:
                        subprocess.run(["setfacl", "-m", acl, old], check=True)
                if default_acl is not None:
                    subprocess.run(["setfacl", "-d", "-m", default_acl, folder], check=True)
                before = access_of(old) if mode not in (None, "link") else None

                status, _, err = run(folder, answers, in_child=lambda: os.umask(umask))
                self.assertEqual((0, b""), (status, err))
                written = case_file("count_1_bob", "clients.txt")
                self.assertFalse(old.is_symlink())
                self.assertEqual(written, old.read_bytes())
                uid, gid, new_mode, new_acl = access_of(old)
                if expected_mode is None:
                    self.assertEqual(before, (uid, gid, new_mode, new_acl))
                    self.assertEqual(written, nobody_reads(self, old))
                elif before is None:
                    # Created as any new file: by whoever ran the program.
                    self.assertEqual((os.geteuid(), expected_mode, None), (uid, new_mode, new_acl))
                else:
                    self.assertEqual(before[:2] + (expected_mode, None),
                                     (uid, gid, new_mode, new_acl))
                if mode == "link":
                    self.assertEqual(OLD_FILE, (folder / "elsewhere.txt").read_bytes())

    def test_a_user_who_may_not_give_files_away_still_writes(self):
        # nobody replaces root's file in a folder it may write: the new file
        # is nobody's, with the old file's mode.
        need_root(self, "run the program as another user")
        prefix = unprivileged_prefix(self)
        with Folder() as outer:
            program = reachable_program(outer)
            folder = outer / "admins"
            folder.mkdir()
            (folder / "clients.txt").write_bytes(OLD_FILE)
            os.chmod(folder / "clients.txt", 0o640)
            os.chmod(outer, 0o755)
            os.chmod(folder, 0o777)
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                 command_prefix=prefix, program=program)
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual((pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid,
                              0o640, None), access_of(folder / "clients.txt"))
            self.assertEqual(["clients.txt"], listing(folder))

    def test_refused_owner_or_acl_still_writes_the_file(self):
        # As for a user who may not give files away, or a system without ACLs:
        # what the system allows is kept and the file is written.
        need_root(self, "give a file to another user")
        need_tool(self, "setfacl", "acl")
        nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        answers = case_file("count_1_bob", "answers.txt")
        for name, error, expected in [("fchown", "EPERM", (0, nogroup, 0o640, True)),
                                      ("fsetxattr", "EOPNOTSUPP", (nobody, nogroup, 0o640, False))]:
            with self.subTest(name), Folder() as folder:
                old = folder / "clients.txt"
                old.write_bytes(OLD_FILE)
                os.chown(old, nobody, nogroup)
                os.chmod(old, 0o600)
                subprocess.run(["setfacl", "-m", "u:daemon:r", old], check=True)
                status, _, err, trace = traced_run(
                    self, folder, answers,
                    ["-e", f"trace={name}", "-e", f"inject={name}:error={error}:when=1"])
                self.assertEqual((0, b""), (status, err))
                self.assertTrue(is_on_temporary(system_calls(trace, name)[0]), trace)
                self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                uid, gid, mode, acl = access_of(old)
                self.assertEqual(expected, (uid, gid, mode, acl is not None))
                self.assertEqual(["clients.txt"], listing(folder))

    def test_link_named_clients_txt_is_replaced_not_followed(self):
        with Folder() as folder:
            target = folder / "elsewhere.txt"
            target.write_bytes(OLD_FILE)
            (folder / "clients.txt").symlink_to(target)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual((0, b""), (status, err))
            self.assertFalse((folder / "clients.txt").is_symlink())
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(OLD_FILE, target.read_bytes())


class Screen:
    """The program on a pseudo-terminal, read as the operator sees it."""

    def __init__(self, folder):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen([PROGRAM], cwd=folder, stdin=slave, stdout=slave,
                                        stderr=slave, start_new_session=True)
        # Kept open so that the terminal's settings can be read after the run.
        self.slave = slave
        self.seen = b""

    def wait_for(self, expected, seconds=10):
        """Waits until the screen shows exactly expected; line breaks as typed."""
        deadline = time.monotonic() + seconds
        while self.seen.replace(b"\r\n", b"\n") != expected:
            left = deadline - time.monotonic()
            if left <= 0 or not expected.startswith(self.seen.replace(b"\r\n", b"\n")):
                return False
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    return False
        return True

    def type(self, text):
        os.write(self.master, text)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        os.close(self.master)
        os.close(self.slave)


# Count 1, Bob: each prompt up to its read, then the answer typed there.
BOB_STEPS = [
    (b"Dornavel Version 1\n\nHow many admins do you wish to set up?\n1=one admin, 2= two admins...\nNote: Works for 10 admins\n\n", b"1"),
    (b"\n\nEnter your name: ", b"Bob"),
    (b"\n\nAdd admin by STEAMID or IP address?\n1=by STEAMID, 2=by IP address\n", b"2"),
    (b"\n\nEnter your IP address: ", b"10.0.0.5"),
    (b"\nEnter the Group type this admin will be in: \n1=Serveradmin, 2=Clanmember, 3=Teamadmin\n4=Level 2 Access, 5=No Rcon Or Sound\n", b"3"),
    (b"\nWould you like to give this admin Immunity?\n1=Yes, 2=No\n", b"2"),
]
CLOSING = (b"\n\nLook for you clients.txt file in the same folder as the Dornavel\n\n\nCREATED BY VORANDE"
           b"\n\nEmail me at vorande@example.com for suggestions/corrections\n\n")
KEY_WAIT = b"Press any key to continue . . . "


class TerminalTest(unittest.TestCase):

    def interview_up_to_the_key_wait(self, screen):
        """Types each answer only once its prompt is on screen; the terminal
        echoes the answer and its line break."""
        shown = b""
        for prompt, answer in BOB_STEPS:
            shown += prompt
            self.assertTrue(screen.wait_for(shown), f"not on screen: {prompt!r}; saw {screen.seen!r}")
            screen.type(answer + b"\n")
            shown += answer + b"\n"
        shown += CLOSING + KEY_WAIT
        self.assertTrue(screen.wait_for(shown), f"saw {screen.seen!r}")
        return shown

    def test_each_prompt_is_shown_before_its_answer_and_a_key_ends_the_wait(self):
        # Ctrl-C is a key like any other while the program waits.
        for key in [b"x", b"\x03", b" "]:
            with self.subTest(key=key), Folder() as folder:
                screen = Screen(folder)
                try:
                    before = termios.tcgetattr(screen.slave)
                    shown = self.interview_up_to_the_key_wait(screen)
                    time.sleep(0.3)
                    self.assertIsNone(screen.process.poll(), "ended before a key was pressed")
                    self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                     (folder / "clients.txt").read_bytes())
                    screen.type(key)
                    self.assertEqual(0, screen.process.wait(timeout=10))
                    # The key is not echoed; the wait ends its line.
                    self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                finally:
                    screen.close()

    def test_a_signal_during_the_wait_restores_the_terminal(self):
        with Folder() as folder:
            screen = Screen(folder)
            try:
                before = termios.tcgetattr(screen.slave)
                self.interview_up_to_the_key_wait(screen)
                time.sleep(0.2)
                screen.process.send_signal(signal.SIGTERM)
                self.assertEqual(-signal.SIGTERM, screen.process.wait(timeout=10))
                self.assertEqual(before, termios.tcgetattr(screen.slave))
            finally:
                screen.close()


def exit_status(result):
    """0 when every test passed; 77, which CTest reports as skipped, when one
    was skipped, except under CI=true, where a skip fails like a failure."""
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no test ran")
        return 1
    if result.skipped:
        if os.environ.get("CI") == "true":
            print("skipped tests count as failures under CI=true")
            return 1
        return 77
    return 0


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv[1])
    prefixes = sys.argv[2:]
    suite = unittest.TestSuite()
    for group in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]):
        for single in group:
            name = single.id().split(".", 1)[1]
            if not prefixes or any(name.startswith(prefix) for prefix in prefixes):
                suite.addTest(single)
    return exit_status(unittest.TextTestRunner(verbosity=2).run(suite))


if __name__ == "__main__":
    sys.exit(main())
