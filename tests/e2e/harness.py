"""What every end-to-end test file shares: fresh folders, the program run in
them (under strace, as another user, or from a user namespace whose root
can give files to other users), the tools a test needs, and the runner that
gives CTest its exit status.

A test file runs as: python3 FILE PROGRAM [TEST_NAME_PREFIX ...]. A test whose
tool is missing here is skipped; the run then exits 77, which CTest reports
as skipped, or fails when CI=true.
"""

import contextlib
import errno
import os
import pathlib
import pwd
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import typing
import unittest

from answers import CASES, OLD_FILE

PROGRAM = None  # the program under test, set from the command line by main


# LeakSanitizer cannot run under strace; the sanitized program then checks
# everything else as always.
TRACED_ASAN_OPTIONS = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))


def traced(*strace_arguments):
    """The command prefix that runs the program under strace."""
    return ["env", "ASAN_OPTIONS=" + TRACED_ASAN_OPTIONS, "strace", *strace_arguments]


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


def bound_file_size():
    """Run in the child before the program starts: its files stay below
    FILE_SIZE_LIMIT."""
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    limit = FILE_SIZE_LIMIT if hard == resource.RLIM_INFINITY else min(hard, FILE_SIZE_LIMIT)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


# The names of the files a replace writes beside a list: the new list until
# it is complete, and the old one kept during a write in place.
BESIDE = re.compile(r".*\.(tmp|old)[0-9a-f]{16}")
# The start of the line by which a run names a file that an earlier run left.
LEFTOVER_TOLD = re.compile(rb"dornavel: found \S+\.(tmp|old)[0-9a-f]{16}, left by an earlier run ")

# The line of a run whose list was written but whose clients.txt, read back,
# did not give it: the old content is then no longer where it was.
READ_BACK_FAILED = re.compile(rb"dornavel: (cannot read back clients\.txt|cannot replace "
                              rb"clients\.txt: the new list was written, but)")


class ServerView(typing.NamedTuple):
    """What the game server sees of clients.txt in a folder: what opening the
    name gives (its bytes, or why it cannot be read), every link in the
    folder and its target, and the files named as a replace names the files
    it writes beside a list, in the folder and beside the file the name
    leads to."""
    content: typing.Union[bytes, str]
    links: dict
    beside: frozenset


def opened_as_the_server(path):
    """The bytes that opening path gives, as a program that reads it opens
    it (through every link, as the system follows them), or why it gives
    none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return "not a regular file"
        chunks = []
        while chunk := os.read(fd, 1 << 16):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def server_view(folder, name="clients.txt"):
    folder = pathlib.Path(folder)
    links, beside, folders = {}, set(), {os.path.realpath(folder / name) + "/.."}
    for root, dirs, files in os.walk(folder):
        folders.add(root)
        for entry in dirs + files:
            path = os.path.join(root, entry)
            if os.path.islink(path):
                links[path] = os.readlink(path)
    for where in folders:
        with contextlib.suppress(OSError):
            beside.update(os.path.join(os.path.normpath(where), entry)
                          for entry in os.listdir(where) if BESIDE.fullmatch(entry))
    return ServerView(opened_as_the_server(folder / name), links, frozenset(beside))


def check_what_the_server_sees(folder, before, status, err, new_list, line_break=b"\n",
                               seen_as="clients.txt"):
    """After every run of the program: status 0 promises that clients.txt,
    opened as the server opens it, gives exactly new_list (None: the run was
    to write no list, and the name gives what it gave), every link in place
    and no file left beside it; status 1 says why in one line on standard
    error and leaves what the name gave (unless the line is that the list
    was written but the name does not give it) and every link. Raises an
    AssertionError naming what was broken. seen_as is the name by which the
    test sees the program's clients.txt, where the program sees its folder
    through mounts of its own."""
    after = server_view(folder, seen_as)
    problems = []
    if status in (0, 1) and after.links != before.links:
        problems.append(f"the links changed: {before.links} became {after.links}")
    if status == 0:
        expected = before.content if new_list is None else new_list
        if after.content != expected:
            problems.append(f"clients.txt gives {after.content[:200]!r}, not the new list "
                            f"{expected[:200]!r}")
        # A file the run could not remove must be named in its line.
        unnamed = [path for path in sorted(after.beside - before.beside)
                   if err is None or f"; {os.path.basename(path)} could not be removed: ".encode()
                   not in err]
        if unnamed:
            problems.append(f"left beside the list: {unnamed}")
    elif status == 1:
        # Standard error that the test took elsewhere is its own to check;
        # before the line that says why, a run names each file that earlier
        # runs left.
        told = err if err is None else b"".join(
            line for line in err.splitlines(keepends=True) if not LEFTOVER_TOLD.match(line))
        if told is not None and not (told.startswith(b"dornavel: ") and told.endswith(line_break)
                                     and told.count(line_break) == 1):
            problems.append(f"not one line on standard error: {err!r}")
        if after.content != before.content and not READ_BACK_FAILED.match(err or b""):
            problems.append(f"clients.txt gave {before.content[:200]!r} and now gives "
                            f"{after.content[:200]!r}")
    if problems:
        raise AssertionError(f"after a run with status {status}: " + "; ".join(problems))


def case_answers():
    """Each case's answers, and the list it writes (None: none)."""
    cases = {}
    for case in sorted(CASES.iterdir()):
        if (case / "answers.txt").exists():
            written = case / "clients.txt"
            cases[(case / "answers.txt").read_bytes()] = \
                written.read_bytes() if written.exists() else None
    return cases


CASE_ANSWERS = case_answers()

# Given for a run whose answers write no list.
NO_LIST = "no list"


def expected_list(answers, new_list):
    """The list a run must write: new_list when given, else the list of the
    case whose answers these are; a run of other answers must be told."""
    if new_list is not None:
        return None if new_list is NO_LIST else new_list
    if answers in CASE_ANSWERS:
        return CASE_ANSWERS[answers]
    return UNKNOWN_LIST


# A run whose list is not known: it may succeed only without changing what
# clients.txt gives.
UNKNOWN_LIST = "not known"


def given_answers(answers, popen):
    """The answers of a run: answers, or what the file given as its standard
    input holds."""
    if answers is not None or "stdin" not in popen:
        return answers
    given = popen["stdin"]
    with contextlib.suppress(AttributeError, OSError, TypeError):
        return pathlib.Path(given.name).read_bytes()
    return None


def check_run(folder, before, answers, new_list, status, err, line_break=b"\n", wrap=None,
              seen_as="clients.txt"):
    """Checks what the server sees after a run whose view before it was
    before (server_view) and that ended with status and err
    (check_what_the_server_sees). The list it was to write is new_list, or
    the one of the case whose answers these are, passed through wrap where
    given (the platform's line breaks)."""
    expected = expected_list(answers, new_list)
    if expected is UNKNOWN_LIST:
        expected = None
        if status == 0 and server_view(folder, seen_as).content != before.content:
            raise AssertionError("the run changed clients.txt, and the test did not say which "
                                 "new list it was to write (new_list=)")
    if expected is not None and wrap is not None and new_list is None:
        expected = wrap(expected)
    check_what_the_server_sees(folder, before, status, err, expected, line_break, seen_as)


def checked(folder, answers, new_list, start, line_break=b"\n", wrap=None,
            seen_as="clients.txt"):
    """Runs start(), which gives the completed run, and checks what the server
    sees afterwards (check_run); gives the run."""
    before = server_view(folder, seen_as)
    done = start()
    check_run(folder, before, answers, new_list, done.returncode, done.stderr, line_break, wrap,
              seen_as)
    return done


def run(folder, answers, args=(), command_prefix=(), program=None, in_child=None, new_list=None,
        seen_as="clients.txt", **popen):
    """Runs the program (by default the one under test) in folder with answers
    on standard input; in_child, if given, runs in the child just before the
    program starts, in the same process. Afterwards it checks what the game
    server sees (check_what_the_server_sees): new_list is the list the run
    must write (NO_LIST: none), by default the one of the case whose answers
    these are; seen_as, the name by which the test sees the program's
    clients.txt."""
    def set_up_child():
        bound_file_size()
        if in_child is not None:
            in_child()
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    done = checked(folder, given_answers(answers, popen), new_list, lambda: subprocess.run(
        [*command_prefix, program or PROGRAM, *args], input=answers, cwd=folder, timeout=60,
        preexec_fn=set_up_child, **popen), seen_as=seen_as)
    return done.returncode, done.stdout, done.stderr


def run_then_read_on(folder, answers, command, timeout=60, new_list=None, **popen):
    """Runs command in folder with the file answers.txt, holding answers, as
    its standard input, then cat on the same open file, as the next command
    of a script would read on; gives the completed run, whose status is the
    command's and whose output is the command's then what cat read. What the
    server sees is checked afterwards, as run checks it."""
    (pathlib.Path(folder) / "answers.txt").write_bytes(answers)
    with open(pathlib.Path(folder) / "answers.txt", "rb") as given:
        return checked(folder, answers, new_list, lambda: subprocess.run(
            ["sh", "-c", '"$@"; status=$?; cat; exit $status', "sh", *command], stdin=given,
            cwd=folder, capture_output=True, timeout=timeout, preexec_fn=bound_file_size, **popen))


def listing(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


def unprivileged_prefix(test):
    """Root ignores folder permissions, so a test of them runs the program as
    nobody; the program and the folder must be reachable for nobody. Run as
    the user who owns the old file, the program could write it in place."""
    need_root(test, "run the program as a user who does not own the old file")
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


def admins_folder(outer, mode):
    """A folder in outer, with mode, that holds the old clients.txt; outer is
    opened to every user, so that another user can reach the folder."""
    folder = pathlib.Path(outer) / "admins"
    folder.mkdir()
    (folder / "clients.txt").write_bytes(OLD_FILE)
    os.chmod(outer, 0o755)
    os.chmod(folder, mode)
    return folder


def need_tool(test, tool, package):
    if shutil.which(tool) is None:
        test.skipTest(f"{tool} is not installed (apt-get install {package})")


def probe(command, timeout=60):
    """Runs command to learn whether it works here; gives its status (None
    when it did not end within timeout seconds) and what it wrote to
    standard error. Its streams go to a file and to /dev/null, never to a
    pipe: a child that it leaves behind (as unshare leaves the one that
    waits to map the ids of a user namespace that never came) would hold a
    pipe open, and the reader would wait for that child. It runs in a
    process group of its own, which is ended once the command has ended."""
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=errors, start_new_session=True)
        deadline = time.monotonic() + timeout
        # Seen ended but not yet reaped, so that the group's id still
        # names this group alone when its leftovers are ended.
        ended = False
        while not ended and time.monotonic() < deadline:
            ended = os.waitid(os.P_PID, process.pid,
                              os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
            if not ended:
                time.sleep(0.005)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        status = process.wait()
        errors.seek(0)
        said = errors.read().decode(errors="replace").strip()
    return (status if ended else None), said


_mount_namespace = None


def mount_namespace(test):
    """The command prefix that runs a command as root of a mount namespace of
    its own. Root needs no user namespace for that, and a chroot or a
    container may give it none; any other user needs one where it is root.
    Skips the test, saying what is missing, where that cannot be made."""
    global _mount_namespace
    need_tool(test, "unshare", "util-linux")
    if _mount_namespace is None:
        prefix = ["unshare", "--mount"] if os.geteuid() == 0 else \
            ["unshare", "--map-root-user", "--mount"]
        status, said = probe([*prefix, "true"])
        _mount_namespace = (prefix, None) if status == 0 else \
            (None, f"{' '.join(prefix)} cannot make a mount namespace here ({said}): run the"
                   " tests as root, or give the container CAP_SYS_ADMIN (docker run --cap-add"
                   " SYS_ADMIN)")
    prefix, missing = _mount_namespace
    if prefix is None:
        test.skipTest(missing)
    return prefix


# What this run lacks to act as other users when it is not root, and the
# one command that provides it; set by run_tests.
OTHER_USERS_MISSING = "this run is not root and was not started by run_tests"


def need_root(test, why):
    """Giving files to other users and running things as them needs root: the
    root of a user namespace of this user's own (see run_tests) or root."""
    if os.geteuid() != 0:
        test.fail(f"cannot {why}: {OTHER_USERS_MISSING}")


_strace_works = None


def need_strace(test):
    """strace, and a system that lets it trace (a container may not)."""
    global _strace_works
    need_tool(test, "strace", "strace")
    if _strace_works is None:
        _strace_works = probe(["strace", "-o", os.devnull, "true"])[0] == 0
    if not _strace_works:
        test.skipTest("strace cannot trace here (ptrace is not permitted): run the tests outside"
                      " the container, or give it CAP_SYS_PTRACE (docker run --cap-add SYS_PTRACE)")


def communicate_in_time(test, process, failure, seconds=60):
    """Gives the standard output and error of process, started in a session
    of its own, once it ends; one that has not ended within seconds is
    killed, session and all (a tracee outlives its killed tracer), and fails
    test with failure."""
    try:
        return process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        test.fail(failure)


def traced_run(test, folder, answers, options, **run_options):
    """Runs the program under strace -f -y (each descriptor shown with its
    file's path) and options; gives the status, standard output and error,
    and the trace's lines."""
    need_strace(test)
    handle, trace = tempfile.mkstemp(prefix="dornavel-trace-")
    os.close(handle)
    try:
        status, out, err = run(folder, answers,
                               command_prefix=traced("-f", "-y", "-o", trace, *options, "--"),
                               **run_options)
        lines = pathlib.Path(trace).read_text(errors="replace").splitlines()
    finally:
        os.unlink(trace)
    return status, out, err, lines


def system_calls(trace, name):
    """The lines of the trace for calls of name, in order, without their
    process ids."""
    calls = (re.sub(r"^\d+ +", "", line) for line in trace)
    return [call for call in calls if call.startswith(name + "(")]


class SignalRow(typing.NamedTuple):
    """A signal the program handles: what it does when it comes at the key
    wait ("ends": the program ends by it, with the terminal put back and the
    waiting line ended; "stops": it stops, with the terminal put back, and a
    key ends the wait once it goes on; "goes on": the wait goes on), and
    during the replace of clients.txt ("held": it acts once the file is
    replaced; "stops": it stops the program part-way; "goes on": the replace
    goes on; None: not sent there)."""
    number: int
    at_wait: str
    over_replace: typing.Optional[str]


# Every signal the program handles. A write past the file-size limit raises
# SIGXFSZ in the replace itself, whose tests say what it does there.
SIGNAL_TABLE = [
    *(SignalRow(number, "ends", "held") for number in [
        signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
        signal.SIGUSR2, signal.SIGPIPE, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
        signal.SIGXCPU, signal.SIGPOLL, signal.SIGPWR, signal.SIGSTKFLT,
        *range(signal.SIGRTMIN, signal.SIGRTMAX + 1)]),
    SignalRow(signal.SIGXFSZ, "ends", None),
    SignalRow(signal.SIGTSTP, "stops", "stops"),
    SignalRow(signal.SIGTTIN, "stops", "stops"),
    SignalRow(signal.SIGTTOU, "stops", "stops"),
    SignalRow(signal.SIGCONT, "goes on", "goes on"),
]


def signal_name(number):
    if number >= signal.SIGRTMIN:
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"
    return signal.Signals(number).name


def interrupt_acts_by_default(interrupt):
    """The test's own surroundings may ignore an interrupt (a background job
    ignores SIGINT); the program under test meets it at its default."""
    def set_default():
        signal.signal(interrupt, signal.SIG_DFL)
        # SIGQUIT's default dumps core, into the folder under test.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return set_default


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


# The other users' ids that the tests use, inside a user namespace as
# outside: all of them must be mapped there (nobody is 65534).
SUBORDINATE_IDS_NEEDED = 65534


def subordinate_range(kind, user):
    """The first range of subordinate ids (kind "uid" or "gid") of user that
    is large enough, as (start, count), or None."""
    try:
        lines = pathlib.Path(f"/etc/sub{kind}").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        fields = line.strip().split(":")
        if len(fields) == 3 and fields[0] in (user, str(os.geteuid())) and \
                fields[1].isdigit() and fields[2].isdigit() and \
                int(fields[2]) >= SUBORDINATE_IDS_NEEDED:
            return int(fields[1]), int(fields[2])
    return None


def free_subordinate_start():
    """The first id past every range in /etc/subuid and /etc/subgid, and
    at least 100000, as useradd gives them."""
    start = 100000
    for kind in ("uid", "gid"):
        try:
            lines = pathlib.Path(f"/etc/sub{kind}").read_text().splitlines()
        except OSError:
            continue
        for line in lines:
            fields = line.strip().split(":")
            if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
                start = max(start, int(fields[1]) + int(fields[2]))
    return start


def as_root_of_other_users():
    """For a user who is not root: the command prefix that runs a command as
    root of a user namespace where this user is root and its subordinate ids
    are the other users, or else through sudo -n; (None, what is missing and
    the one command that provides it) when neither can be had."""
    user = pwd.getpwuid(os.geteuid()).pw_name
    uids, gids = subordinate_range("uid", user), subordinate_range("gid", user)
    missing = None
    if uids is None or gids is None:
        start = free_subordinate_start()
        last = start + SUBORDINATE_IDS_NEEDED + 1
        missing = (f"{user} has no {SUBORDINATE_IDS_NEEDED} subordinate user and group ids in "
                   f"/etc/subuid and /etc/subgid (as root: usermod --add-subuids "
                   f"{start}-{last} --add-subgids {start}-{last} {user})")
    elif shutil.which("newuidmap") is None or shutil.which("newgidmap") is None:
        missing = ("newuidmap is not installed (as root: apt-get install "
                   "--no-install-recommends uidmap)")
    else:
        prefix = ["unshare", "--user", "--map-user=0", "--map-group=0",
                  f"--map-users={uids[0]},1,{uids[1]}", f"--map-groups={gids[0]},1,{gids[1]}",
                  "--"]
        status, said = probe([*prefix, "true"])
        if status == 0:
            return prefix, None
        missing = f"unshare cannot make a user namespace here: {said}"
    if shutil.which("sudo") is None:
        return None, missing + ", and sudo is not installed"
    if probe(["sudo", "-n", "true"])[0] != 0:
        return None, missing + ", and sudo -n cannot run commands as root"
    kept = [f"{name}={os.environ[name]}" for name in ("CI", "ASAN_OPTIONS", "UBSAN_OPTIONS")
            if name in os.environ]
    return ["sudo", "-n", "--", "env", *kept], None


def loaded(module_name):
    """Every test of the module, one by one."""
    for group in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[module_name]):
        yield from group


def combined_status(statuses):
    """One exit status for several runs: a failure, else a skip, else 0."""
    if any(status not in (0, 77) for status in statuses):
        return 1
    return 77 if 77 in statuses else 0


def run_tests(module_name, arguments, prefixes):
    """Runs the tests of a module whose names (Class.test_name) start with one
    of prefixes, or all of them; gives the exit status. For a user who is not
    root, the tests of classes that act as other users run again in a process
    of their own as root of a user namespace (or through sudo -n): the
    module's file, given arguments (the programs under test) and their
    names."""
    global OTHER_USERS_MISSING
    here, as_root = unittest.TestSuite(), []
    for single in loaded(module_name):
        name = single.id().split(".", 1)[1]
        if prefixes and not any(name.startswith(prefix) for prefix in prefixes):
            continue
        if os.geteuid() != 0 and getattr(single, "acts_as_other_users", False):
            as_root.append(name)
        else:
            here.addTest(single)
    statuses = []
    if here.countTestCases() or not as_root:
        statuses.append(exit_status(unittest.TextTestRunner(verbosity=2).run(here)))
    if as_root:
        prefix, missing = as_root_of_other_users()
        if prefix is None:
            # Run here all the same: the tests that need other users fail
            # naming what is missing.
            OTHER_USERS_MISSING = missing
            selected = unittest.TestSuite(single for single in loaded(module_name)
                                          if single.id().split(".", 1)[1] in as_root)
            statuses.append(exit_status(unittest.TextTestRunner(verbosity=2).run(selected)))
        else:
            groups = sorted({name.split(".")[0] for name in as_root})
            print(f"{', '.join(groups)}: as root of other users, through {prefix[0]}", flush=True)
            test_file = os.path.abspath(sys.modules[module_name].__file__)
            statuses.append(subprocess.run([*prefix, sys.executable, test_file, *arguments,
                                            *as_root]).returncode)
    return combined_status(statuses)


def main(module_name):
    """A test file's main: python3 FILE PROGRAM [TEST_NAME_PREFIX ...]."""
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv[1])
    return run_tests(module_name, [PROGRAM], sys.argv[2:])
