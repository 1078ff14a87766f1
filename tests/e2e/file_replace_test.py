"""The replace of clients.txt: every way it can fail leaves the old file as it
was (a disk that fails a call, a signal at any step, a swap between the
steps, leftovers of earlier runs), and the new file keeps what the old one
had (owner, group, mode, ACL, other names, links), for root and for the
users that share the file.

Usage: file_replace_test.py PROGRAM [TEST_NAME_PREFIX ...]

Its tests give files to other users and run the program as them: for a user
who is not root they run again as root of a user namespace (see harness).
"""

import codecs
import contextlib
import errno
import grp
import os
import pathlib
import pty
import pwd
import re
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time
import typing
import unittest

import harness
from answers import OLD_FILE, case_file
from harness import (SIGNAL_TABLE, Folder, admins_folder, bound_file_size,
                     interrupt_acts_by_default, listing, mount_namespace, need_root, need_strace,
                     need_tool, reachable_program, run, signal_name, system_calls, traced,
                     traced_run, unprivileged_prefix)


def lower_file_size_limit(limit):
    def lower():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return lower


# The name of a temporary file: 16 hexadecimal digits from the system's
# random source after ".tmp" (".old" for the old list kept during a write in
# place).
TEMPORARY = r"clients\.txt\.tmp[0-9a-f]{16}"
KEPT_COPY = r"clients\.txt\.old[0-9a-f]{16}"


def answer_and_read_dialogue(program, answers, size):
    """Gives program its answers and reads its dialogue, until size bytes of
    it have come or it ends, leaving the program running."""
    program.stdin.write(answers)
    program.stdin.close()
    shown = b""
    while len(shown) < size:
        chunk = program.stdout.read1(4096)
        if not chunk:
            break
        shown += chunk
    return shown


def in_a_group_of_its_own(then):
    """Runs then in a process group of its own, whose parent is the test: the
    system drops a stop signal sent to a group that no parent in its session
    watches (an orphaned one, as the test's own may be when it runs in the
    background), where a shell's job would have stopped."""
    def run():
        os.setpgid(0, 0)
        then()
    return run


# How long the signal test holds up the file's sync.
HELD_SYNC_SECONDS = 6


def process_state(pid):
    """The state of process pid as the system shows it: "T" stopped, "t"
    stopped under a tracer, and so on."""
    with open(f"/proc/{pid}/stat") as stat_file:
        return stat_file.read().rsplit(")", 1)[1].split()[0]


def state_once_settled(pid, seconds=30):
    """The state of process pid once it is stopped, or the last one seen
    within seconds ("gone" once it has ended): a stop that comes during a
    sync acts when the sync returns, which a loaded disk may keep for a
    while."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            state = process_state(pid)
        except FileNotFoundError:
            return "gone"
        if state in "tT" or time.monotonic() >= deadline:
            return state
        time.sleep(0.05)


def is_on_temporary(call):
    return re.match(r"\w+\(\d+<[^>]*/" + TEMPORARY + ">", call) is not None


def traced_program(tracer, seconds=30):
    """The process id of the program that the strace process tracer runs:
    its child once that has started the program. strace's first children are
    its own, short-lived, that try what the system lets it trace."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            children = pathlib.Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text()
            for child in children.split():
                if os.readlink(f"/proc/{child}/exe") != os.readlink(f"/proc/{tracer.pid}/exe"):
                    return int(child)
        except OSError:
            pass
        time.sleep(0.005)
    raise AssertionError("the traced program did not start")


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
class FailingCall(typing.NamedTuple):
    call: str
    injection: str
    reason: typing.Optional[bytes] = None


FAILING_CALLS = [
    # Interrupted before it wrote a byte: the write is made again.
    FailingCall("write", "error=EINTR"),
    # Nothing written and no error: taken as an I/O error, never a loop.
    FailingCall("write", "retval=0", b"Input/output error"),
    FailingCall("fsync", "error=EIO", b"Input/output error"),
    FailingCall("close", "error=EIO", b"Input/output error"),
]

INTERRUPTS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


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
# be: the old file's mode (None: no old file), its owner ("nobody" stands for
# a game server's own user, None for whoever runs the test), setfacl -m
# entries on it, the folder's default ACL, the umask, and the new file's
# mode; None: the old file's owner, group, mode and ACL, unchanged, and
# nobody may read the new file.
class AccessCase(typing.NamedTuple):
    what: str
    mode: typing.Optional[int] = None
    owner: typing.Optional[str] = None
    acl: typing.Optional[str] = None
    default_acl: typing.Optional[str] = None
    umask: int = 0o022
    expected_mode: typing.Optional[int] = None


ACCESS_CASES = [
    AccessCase("no old file, umask 002", umask=0o002, expected_mode=0o664),
    AccessCase("no old file, umask 077", umask=0o077, expected_mode=0o600),
    AccessCase("the server's own file, for it alone", 0o600, "nobody"),
    AccessCase("the server's own file, its group may read", 0o640, "nobody", umask=0o077),
    AccessCase("the runner's file, an ACL lets the server read", 0o600, acl="u:nobody:r",
               umask=0o077),
    AccessCase("no ACL on the old file, one by default in the folder", 0o600, "nobody",
               default_acl="u:nobody:rwx"),
    AccessCase("set-user-ID, set-group-ID and sticky bits are dropped", 0o7777,
               expected_mode=0o777),
]


# A watcher that opens each temporary file as soon as it appears; its text
# is given to the interpreter, so that another user can run it from a clone
# that user may not enter.
OPEN_EARLY = (pathlib.Path(__file__).resolve().parent / "programs" / "open_early.py").read_text()

# The watcher's own python must be one that any user may run.
WATCHER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# The users of the access table, by number, so that they are the same in a
# user namespace and out: the operator who runs the program, the game
# server's user that reads the list, and a stranger. Each has a group of its
# own number; the operator and the server share ADMINS.
OPERATOR, SERVER, STRANGER, ADMINS = 4001, 4002, 4003, 4100

# Who runs the program: root, or a user with its groups.
class Runner(typing.NamedTuple):
    name: str
    uid: typing.Optional[int] = None


RUNNERS = [Runner("root"), Runner("operator", OPERATOR), Runner("server", SERVER)]


def as_user(uid):
    """The command prefix that runs a command as uid, with its own group and
    ADMINS."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", f"--groups={uid},{ADMINS}", "--"]


def read_as_server(path):
    """What the server's user reads at path, or None when it may not."""
    done = subprocess.run([*as_user(SERVER), "cat", "--", path], capture_output=True, timeout=60)
    return done.stdout if done.returncode == 0 else None


# What a run does to clients.txt: puts a new file in its place with the old
# one's access; writes the old file itself; refuses, with the old file
# untouched; does not follow a link of another user, and fails, leaving the
# link and its target as they were; cannot make the missing target of a link
# in its folder.
RENAMED, IN_PLACE, REFUSED = "renamed", "in place", "refused"
NOT_FOLLOWED, NOT_MADE = "not followed", "not made"

# The line of each run that fails.
FAILURE_LINES = {
    REFUSED: b"dornavel: cannot replace clients.txt: Permission denied\n",
    NOT_FOLLOWED: b"dornavel: cannot replace clients.txt: it is a link of another user, which is "
                  b"not followed\n",
    NOT_MADE: b"dornavel: cannot create a temporary file for clients.txt: Permission denied\n",
}

# The access cases: the folder's and the old list's owner, group and mode
# (no list: None); what each runner's run does; the owner of a link
# clients.txt -> ../shared/clients.txt (the list is then the link's target;
# a link with no list is dangling); whether the list has a second name,
# shared/clients.txt; an ACL entry on it; and the mode of shared.
class AccessRow(typing.NamedTuple):
    what: str
    folder_access: tuple
    list_access: typing.Optional[tuple]
    runs: dict
    link_owner: typing.Optional[int] = None
    second_name: bool = False
    acl: typing.Optional[str] = None
    shared_mode: int = 0o755


ACCESS_TABLE = [
    AccessRow("the shared group's file", (SERVER, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
              {"root": RENAMED, "operator": IN_PLACE, "server": RENAMED}, acl=f"u:{STRANGER}:r"),
    AccessRow("another user's 0600 file", (SERVER, ADMINS, 0o2775), (SERVER, SERVER, 0o600),
              {"root": RENAMED, "operator": REFUSED, "server": RENAMED}),
    AccessRow("the operator's own 0444 file", (OPERATOR, OPERATOR, 0o755),
              (OPERATOR, OPERATOR, 0o444),
              {"root": RENAMED, "operator": REFUSED, "server": REFUSED}),
    AccessRow("a writable file in a folder the users may not write", (0, 0, 0o755),
              (OPERATOR, ADMINS, 0o664),
              {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}),
    AccessRow("a stranger's 0666 file in a sticky folder", (0, 0, 0o1777),
              (STRANGER, STRANGER, 0o666),
              {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}),
    AccessRow("a file with a second name", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
              {"root": IN_PLACE, "operator": IN_PLACE, "server": IN_PLACE}, second_name=True),
    # The target's folder takes no new file from the operator or the server:
    # only root renames a new file over the target there.
    AccessRow("a link of the operator's", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
              {"root": NOT_FOLLOWED, "operator": IN_PLACE, "server": NOT_FOLLOWED},
              link_owner=OPERATOR),
    AccessRow("a link of root's", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
              {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}, link_owner=0),
    AccessRow("a stranger's link", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
              {"root": NOT_FOLLOWED, "operator": NOT_FOLLOWED, "server": NOT_FOLLOWED},
              link_owner=STRANGER),
    AccessRow("a dangling link of the operator's", (0, ADMINS, 0o2775), None,
              {"root": NOT_FOLLOWED, "operator": NOT_MADE, "server": NOT_FOLLOWED},
              link_owner=OPERATOR),
    AccessRow("a link of the operator's through a folder others may not search",
              (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
              {"root": NOT_FOLLOWED, "operator": REFUSED, "server": NOT_FOLLOWED},
              link_owner=OPERATOR, shared_mode=0o700),
]


# The file steps of a replace, slowed so that a kill can land in each.
FILE_STEPS = "openat,pread64,pwrite64,ftruncate,fsync,rename,renameat2,unlink,link"

# Ways to clients.txt through links: the files (None: a folder, FIFO: a
# named pipe), the links (path, target, owner: None for whoever runs the
# test, a target beginning with "/" taken from the test's folder), and what
# the run does: follows the links and renames a new file over the file
# named, makes the missing file named, or refuses with the reason given,
# leaving every link and file as it was.
FIFO = "a named pipe"
NOT_FOLLOWED_LINE = b"it is a link of another user, which is not followed"


class LinkCase(typing.NamedTuple):
    what: str
    files: dict
    links: list
    outcome: str
    detail: typing.Any = None  # the file followed to, or the reason refused


LINK_CASES = [
    LinkCase("a folder link of a stranger's on the way",
             {"real/clients.txt": OLD_FILE}, [("srv/cfg", "../real", STRANGER),
                                              ("clients.txt", "srv/cfg/clients.txt", None)],
             "refused", NOT_FOLLOWED_LINE),
    LinkCase("a folder link of the runner's on the way",
             {"real/clients.txt": OLD_FILE}, [("srv/cfg", "../real", None),
                                              ("clients.txt", "srv/cfg/clients.txt", None)],
             "followed", "real/clients.txt"),
    LinkCase("a stranger's link after one of the runner's",
             {"list.txt": OLD_FILE}, [("clients.txt", "middle", None), ("middle", "list.txt", STRANGER)],
             "refused", NOT_FOLLOWED_LINE),
    LinkCase("40 links in all, as many as the system follows",
             {"f0": OLD_FILE}, [*((f"f{n}", f"f{n - 1}", None) for n in range(1, 40)),
                                ("clients.txt", "f39", None)],
             "followed", "f0"),
    LinkCase("41 links in all",
             {"f0": OLD_FILE}, [*((f"f{n}", f"f{n - 1}", None) for n in range(1, 41)),
                                ("clients.txt", "f40", None)],
             "refused", b"Too many levels of symbolic links"),
    LinkCase("a link ending in / to a folder",
             {"sub/kept.txt": OLD_FILE}, [("clients.txt", "sub/", None)], "refused",
             b"it is a link to a folder"),
    LinkCase("a link ending in / to a file",
             {"list.txt": OLD_FILE}, [("clients.txt", "list.txt/", None)], "refused",
             b"Not a directory"),
    LinkCase("a dangling link through a missing folder, a file of its last name here",
             {"list.txt": OLD_FILE}, [("clients.txt", "missing/list.txt", None)], "refused",
             b"it is a link into a folder that does not exist"),
    LinkCase("two links, the second's target shorter than the first's",
             {"f": OLD_FILE}, [("clients.txt", "a-rather-long-name-for-a-link", None),
                               ("a-rather-long-name-for-a-link", "f", None)],
             "followed", "f"),
    LinkCase("a link by its full path, through .. and .",
             {"real/list.txt": OLD_FILE, "other/": None},
             [("clients.txt", "/other/../real/./list.txt", None)], "followed", "real/list.txt"),
    LinkCase("a link in a folder, its target named from that folder",
             {"real/list.txt": OLD_FILE, "list.txt": OLD_FILE},
             [("srv/link", "../real/list.txt", None), ("clients.txt", "srv/link", None)],
             "followed", "real/list.txt"),
    LinkCase("a link through a file as if it were a folder",
             {"list.txt": OLD_FILE}, [("clients.txt", "list.txt/clients.txt", None)], "refused",
             b"Not a directory"),
    LinkCase("40 links, each in a folder of its own and aimed by its full path",
             {"list.txt": OLD_FILE}, [("clients.txt", "d1/link", None),
                                      *((f"d{n}/link", f"/d{n + 1}/link", None) for n in range(1, 39)),
                                      ("d39/link", "/list.txt", None)],
             "followed", "list.txt"),
    # As tab completion writes a folder link: its target's trailing slash and
    # the rest of the way make "//", which is no way back to the root.
    LinkCase("a folder link written with a trailing slash, a link through it",
             {"srv/game/cfg/clients.txt": OLD_FILE},
             [("cfgdir", "/srv/game/cfg/", None), ("clients.txt", "cfgdir/clients.txt", None)],
             "followed", "srv/game/cfg/clients.txt"),
    LinkCase("a folder link by a relative way with a trailing slash",
             {"cfg/list.txt": OLD_FILE},
             [("cfgdir", "./cfg//", None), ("clients.txt", "cfgdir/list.txt", None)],
             "followed", "cfg/list.txt"),
    LinkCase("// in the middle of a link",
             {"sub/x.txt": OLD_FILE}, [("clients.txt", "sub//x.txt", None)],
             "followed", "sub/x.txt"),
    LinkCase("// and ./ after a full path",
             {"sub/deeper/x.txt": OLD_FILE}, [("clients.txt", "/sub//.//deeper///x.txt", None)],
             "followed", "sub/deeper/x.txt"),
    LinkCase("a link of the operator's to a file not yet made, in a folder that is there",
             {"sub/": None}, [("clients.txt", "sub//new.txt", None)], "made", "sub/new.txt"),
    LinkCase("clients.txt a stranger's link",
             {"list.txt": OLD_FILE}, [("clients.txt", "list.txt", STRANGER)],
             "refused", NOT_FOLLOWED_LINE),
    LinkCase("a stranger's link to a file not yet made",
             {"sub/": None}, [("clients.txt", "sub/new.txt", STRANGER)],
             "refused", NOT_FOLLOWED_LINE),
    LinkCase("a link to a folder",
             {"sub/kept.txt": OLD_FILE}, [("clients.txt", "sub", None)], "refused",
             b"it is a link to a folder"),
    LinkCase("a link to a named pipe",
             {"pipe": FIFO}, [("clients.txt", "pipe", None)], "refused",
             b"it is a link to something that is not a regular file"),
]

# Each step of a way through links gives its descriptors back: under this
# limit of open files, a way of as many links as the system follows is
# followed all the same.
LINK_CASE_OPEN_FILES = 16


def set_up_access_case(outer, row):
    """Makes outer/admins/clients.txt as a row of ACCESS_TABLE has it; gives
    the folder and the path of the list itself."""
    folder_access, list_access, link_owner = row.folder_access, row.list_access, row.link_owner
    os.chmod(outer, 0o755)
    folder, shared = outer / "admins", outer / "shared"
    folder.mkdir()
    shared.mkdir()
    os.chmod(shared, 0o755)
    names = folder / "clients.txt"
    target = shared / "clients.txt" if link_owner is not None else names
    if list_access is not None:
        target.write_bytes(OLD_FILE)
        os.chown(target, list_access[0], list_access[1])
        os.chmod(target, list_access[2])
        if row.acl is not None:
            subprocess.run(["setfacl", "-m", row.acl, target], check=True)
    if row.second_name:
        os.link(target, shared / "clients.txt")
    if link_owner is not None:
        names.symlink_to("../shared/clients.txt")
        os.lchown(names, link_owner, link_owner)
    os.chown(folder, folder_access[0], folder_access[1])
    os.chmod(folder, folder_access[2])
    os.chmod(shared, row.shared_mode)
    return folder, target


def file_facts(path):
    """Access, inode and link count of path itself."""
    info = os.lstat(path)
    return access_of(path), info.st_ino, info.st_nlink


def is_on_clients_txt(call):
    return re.match(r"\w+\(\d+<[^>]*/clients\.txt>", call) is not None


def call_number(trace, name, matches):
    """Which call of name, counted from 1 as strace's when= counts them, is
    the first that matches; None when none does."""
    for number, call in enumerate(system_calls(trace, name), 1):
        if matches(call):
            return number
    return None


def every_temporary_name_taken(test, prepare, answers=None, files=1):
    """The strace options under which every new file that the program opens
    finds its name taken, as in a folder where another user planted every
    name: each openat from the first on a temporary file fails with EEXIST,
    as many as the names tried for that many new files (100 each: the new list,
    then a copy of the old one where it is written in place after that), and
    not the read-back of clients.txt after them.
    The calls are counted in a run in a folder that prepare sets up."""
    with Folder() as folder:
        prepare(folder)
        _, _, _, trace = traced_run(test, folder, answers or case_file("count_1_bob", "answers.txt"),
                                    ["-e", "trace=openat"])
    # The files at such names that earlier runs left are opened to be read
    # before: only the openings that create one count.
    number = call_number(trace, "openat",
                         lambda call: re.search(TEMPORARY, call) is not None and "O_CREAT" in call)
    test.assertIsNotNone(number, trace)
    last = number + NAMES_TRIED * files - 1
    return ["-e", "trace=openat", "-e", f"inject=openat:error=EEXIST:when={number}..{last}"]


# The names a replace tries for each new file.
NAMES_TRIED = 100


def taking_names(options, first_name, count):
    """The options of every_temporary_name_taken with count names taken, from
    the first_name-th name on (1: the first)."""
    first = int(re.search(r"when=(\d+)", options[-1]).group(1)) + first_name - 1
    return [*options[:-1], re.sub(r"when=.*", f"when={first}..{first + count - 1}", options[-1])]


def with_second_name(folder, second_name=True, old=OLD_FILE):
    """The old clients.txt in folder, with a second name beside it unless
    second_name is False: the list is then written in place."""
    (folder / "clients.txt").write_bytes(old)
    if second_name:
        os.link(folder / "clients.txt", folder / "second.txt")


# Steps of a write in place failing: the call, its injection, the line, and
# whether the injection is on every call on clients.txt from the first on
# (else on the first only).
class InPlaceFailure(typing.NamedTuple):
    call: str
    injection: str
    line: bytes
    every_call: bool = False
    old: bytes = OLD_FILE  # the old list
    # Which calls of it are counted: those on clients.txt, or another's.
    matches: typing.Callable = is_on_clients_txt
    # Whether the folder takes no new file (every name taken), so that the
    # old list is kept in memory.
    in_memory: bool = False


# Longer than the new list: cut to the new one's length, it loses its tail.
LONGER_OLD_FILE = OLD_FILE + b"// " + b"-" * 2000 + b"\n"


IN_PLACE_FAILURES = [
    # The old list cannot be read for its copy, or into memory: nothing
    # written.
    InPlaceFailure("pread64", "error=EIO", b"dornavel: cannot read clients.txt: Input/output error\n"),
    InPlaceFailure("pread64", "error=EIO", b"dornavel: cannot read clients.txt: Input/output error\n",
                   in_memory=True),
    # The copy, read whole, cannot be put on disk: nothing written. (One that
    # cannot be named is kept in memory instead: COPY_NOT_NAMED.)
    InPlaceFailure("fsync", "error=EIO",
                   b"dornavel: cannot keep a copy of clients.txt: Input/output error\n",
                   matches=is_on_temporary),
    # Nothing written.
    InPlaceFailure("pwrite64", "error=ENOSPC",
                   b"dornavel: cannot write clients.txt: No space left on device\n"),
    # The new list written, then put back.
    InPlaceFailure("ftruncate", "error=EIO",
                   b"dornavel: cannot write clients.txt: Input/output error\n"),
    InPlaceFailure("fsync", "error=EIO",
                   b"dornavel: cannot write clients.txt: Input/output error\n"),
    InPlaceFailure("fsync", "error=EIO",
                   b"dornavel: cannot write clients.txt: Input/output error\n",
                   old=LONGER_OLD_FILE),
    # The old list written back, but not on disk: its copy stays, named at
    # the line's end.
    InPlaceFailure("fsync", "error=EIO",
                   b"dornavel: cannot write clients.txt: Input/output error; its old content could "
                   b"not be put back: Input/output error; it is kept in clients.txt.old",
                   every_call=True),
]

# A system call failing at the links or the rename: the call, its error,
# what clients.txt is ("file": the old list; "link": a link to list.txt,
# the old list; "two links": clients.txt -> middle -> list.txt; None: there
# is none), the failure line (None: the new list is written, into the old
# list where there is one), and which of the call's calls fails.
class LinkOrRenameFault(typing.NamedTuple):
    call: str
    error: str
    old: typing.Optional[str]
    line: typing.Optional[bytes] = None
    when: int = 1


LINK_AND_RENAME_FAULTS = [
    LinkOrRenameFault("readlinkat", "EIO", "link",
                      b"dornavel: cannot replace clients.txt: Input/output error\n"),
    # The second link of the way, the last name of it.
    LinkOrRenameFault("readlinkat", "EIO", "two links",
                      b"dornavel: cannot replace clients.txt: Input/output error\n", when=2),
    *(LinkOrRenameFault("rename", error, "file") for error in ["EPERM", "EACCES", "EBUSY", "EXDEV"]),
    LinkOrRenameFault("renameat2", "EPERM", None,
                      b"dornavel: cannot replace clients.txt: Operation not permitted\n"),
    # A file system without a rename that never replaces its target.
    LinkOrRenameFault("renameat2", "EINVAL", None),
]

def is_read_back_open(call):
    return re.search(r'"clients\.txt", O_RDONLY\|O_NOCTTY', call) is not None


NOT_GIVEN = (b"dornavel: cannot replace clients.txt: the new list was written, but clients.txt "
             b"does not give it when it is opened\n")

# Once the list is written, clients.txt is opened and read back as the
# server would: a system call of that failing as a disk or the system can
# make it fail. The call, its injection, which of its calls it is, and the
# line (None: the run succeeds).
class ReadBackFault(typing.NamedTuple):
    call: str
    injection: str
    matches: typing.Callable
    line: typing.Optional[bytes]


READ_BACK_FAULTS = [
    ReadBackFault("openat", "error=ENOENT", is_read_back_open,
                  b"dornavel: cannot read back clients.txt: No such file or directory\n"),
    # This user may not read the file: that it is the file written, and its
    # size, are what can be checked.
    ReadBackFault("openat", "error=EACCES", is_read_back_open, None),
    ReadBackFault("read", "error=EIO", is_on_clients_txt,
                  b"dornavel: cannot read back clients.txt: Input/output error\n"),
    # The file gives nothing, or less than the new list.
    ReadBackFault("read", "retval=0", is_on_clients_txt, NOT_GIVEN),
    ReadBackFault("read", "retval=100", is_on_clients_txt, NOT_GIVEN),
]

# Where no new file can be named beside clients.txt: the random source
# refuses (as a container's filter of system calls may), or the names drawn
# are taken, 100 in a row being as many as are tried. Whether there is an
# old list, how many names are taken (None: the random source refuses), and
# the failure line (None: the new list is written, into the old list where
# there is one).
class Unnamed(typing.NamedTuple):
    what: str
    old: bool
    taken: typing.Optional[int]
    line: typing.Optional[bytes] = None


UNNAMED = [
    Unnamed("99 names taken, the hundredth free", False, 99),
    Unnamed("100 names taken", False, 100,
            b"dornavel: cannot create a temporary file for clients.txt: File exists\n"),
    Unnamed("the random source refused", False, None,
            b"dornavel: cannot create a temporary file for clients.txt: Function not implemented\n"),
    Unnamed("the random source refused, an old list", True, None),
]

# Extended attributes on the old list: the name, its value, and whether the
# list is written in place (else a new file is renamed over it).
def is_the_systems_root():
    """Root, and not only of a user namespace, where the tests of a user who
    is not root may run."""
    with open("/proc/self/uid_map", encoding="ascii") as uid_map:
        return os.geteuid() == 0 and uid_map.read().split() == ["0", "0", "4294967295"]


ATTRIBUTES = [
    ("user.origin", b"hand-edited", True),
    ("security.selinux", b"system_u:object_r:etc_t:s0", False),
    # Root's own namespace, which only the system's root may set: for any
    # other user the user.* row stands for it.
    *([("trusted.origin", b"hand-edited", True)] if is_the_systems_root() else []),
]

# The line that tells of a file an earlier run left: its name, then its time.
LEFTOVER_LINE = (r"dornavel: found (clients\.txt\.(?:tmp|old)[0-9a-f]{16}), left by an earlier run"
                 r" that was cut short or could not remove it \(last written on"
                 r" (\d{4}-\d\d-\d\d at \d\d:\d\d:\d\d) UTC\): it (holds a whole list|holds no"
                 r" whole list|could not be read|is not a file), and it was left as it is")

CHANGED = (b"dornavel: cannot replace clients.txt: another program changed it during the run, "
           b"and it was left as that program made it\n")

# Points between the steps of a replace where another user's program puts a
# file of its own in clients.txt's place: the call held up for it, which of
# its calls that is, how many names the old file has (none: there is none;
# two: it is written in place), and the failure line (None: the run writes
# the new list, into the old file).
class Swap(typing.NamedTuple):
    what: str
    call: str
    matches: typing.Callable
    old_names: int
    line: typing.Optional[bytes] = None


SWAPS = [
    Swap("after the look-up", "openat", lambda call: "O_PATH" in call, 1, CHANGED),
    Swap("before the rename", "fsync", is_on_temporary, 1, CHANGED),
    Swap("before the rename, where there was no file", "fsync", is_on_temporary, 0,
         b"dornavel: cannot replace clients.txt: File exists\n"),
    # Seen before the old file is written, which keeps its old list.
    Swap("before the write in place", "pread64", is_on_clients_txt, 2, CHANGED),
]

SWAPPED_IN = b"// another file, put in the old one's place\n"


class FileFailureTest(unittest.TestCase):
    """Every failure: status 1, one line on standard error naming clients.txt,
    the old file as it was, no temporary file, the dialogue as always."""

    # Its tests give files to other users and run the program as them.
    acts_as_other_users = True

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
            folder = admins_folder(outer, 0o555)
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
            self.assertEqual(b"dornavel: cannot replace clients.txt: Is a directory\n", err)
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
            steps = [re.sub(TEMPORARY, "clients.txt.tmpN", re.sub(r"^\d+ +", "", line).split(" = ")[0])
                     for line in trace if re.match(r"^\d+ +\w+\(", line)]
            place = os.path.realpath(folder)
            # The folder is open from the run's lock on.
            self.assertEqual([f"fsync(4<{place}/clients.txt.tmpN>)",
                              f'renameat2(AT_FDCWD<{place}>, "clients.txt.tmpN", '
                              f'AT_FDCWD<{place}>, "clients.txt", RENAME_NOREPLACE)',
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
                    status, out, err, trace = traced_run(
                        self, folder, answers,
                        ["-e", "trace=fsync,rename,unlink",
                         "-e", f"inject=fsync:{injection}signal={interrupt.name}:when=1"],
                        in_child=interrupt_acts_by_default(interrupt))
                    self.assertEqual(-interrupt, status, trace)
                    # A failed replace says why before the interrupt acts.
                    self.assertEqual(b"dornavel: cannot write clients.txt: Input/output error\n"
                                     if injection else b"", err)
                    # The closing lines were on screen before the replace.
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual(expected, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt"], listing(folder))
                    # It acts once the replace is over: the rename and the
                    # folder's sync, or the removal, come before it.
                    steps = [re.sub(r"^\d+ +", "", line).split("(")[0] for line in trace]
                    over = ["rename", "fsync"] if injection == "" else ["unlink"]
                    self.assertEqual(["fsync", *over, "---", "+++"],
                                     [step.split(" ")[0] for step in steps], trace)

    def test_every_handled_signal_during_the_replace_acts_as_its_row_says(self):
        # The file's sync is held up for some seconds, and the signal comes
        # from outside meanwhile; one run for each signal, all at once, the
        # hold long enough for the last run to be signalled within it on a
        # loaded machine. An ending signal acts once the file is replaced; a
        # stop stops the program there, part-way, and it goes on when
        # continued.
        need_strace(self)
        answers = case_file("count_1_bob", "answers.txt")
        runs = []
        started = time.monotonic()
        with contextlib.ExitStack() as stack:
            for row in [row for row in SIGNAL_TABLE if row.over_replace is not None]:
                folder = stack.enter_context(Folder())
                (folder / "clients.txt").write_bytes(OLD_FILE)
                process = subprocess.Popen(
                    traced("-o", os.devnull, "-e", "trace=fsync",
                           "-e", f"inject=fsync:delay_enter={HELD_SYNC_SECONDS * 10**6}:when=1",
                           "--", harness.PROGRAM),
                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=in_a_group_of_its_own(interrupt_acts_by_default(row.number)))
                stack.callback(process.kill)
                process.stdin.write(answers)
                process.stdin.close()
                runs.append((row, folder, process))
            pids = {}
            for row, folder, process in runs:
                with self.subTest(signal=signal_name(row.number)):
                    deadline = time.monotonic() + 30
                    temporary = []
                    while not temporary and time.monotonic() < deadline:
                        temporary = [name for name in listing(folder) if ".tmp" in name]
                        time.sleep(0.01)
                    self.assertTrue(temporary, "no temporary file seen")
                    pids[row] = traced_program(process)
                    os.kill(pids[row], row.number)
            # Every held-up sync is over, a second ago.
            time.sleep(max(0.0, started + HELD_SYNC_SECONDS + 1 - time.monotonic()))
            for row, folder, process in runs:
                if row.over_replace != "stops" or row not in pids:
                    continue
                with self.subTest(signal=signal_name(row.number)):
                    try:
                        self.assertIn(state_once_settled(pids[row]), "tT", "not stopped")
                        self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                        self.assertEqual(2, len(listing(folder)), "not stopped part-way")
                    finally:
                        os.kill(pids[row], signal.SIGCONT)
            for row, folder, process in runs:
                with self.subTest(signal=signal_name(row.number)):
                    out, err = process.stdout.read(), process.stderr.read()
                    expected = -row.number if row.over_replace == "held" else 0
                    self.assertEqual(expected, process.wait(60))
                    self.assertEqual((case_file("count_1_bob", "stdout.txt"), b""), (out, err))
                    self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                     (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt"], listing(folder))

    def test_signals_blocked_from_the_start_stay_blocked(self):
        # Started with the signal blocked and already pending, as a parent
        # may start it: the run is as any other, and the signal never acts.
        for number in [signal.SIGUSR1, signal.SIGXFSZ]:
            def blocked_and_pending(number=number):
                signal.pthread_sigmask(signal.SIG_BLOCK, {number})
                os.kill(os.getpid(), number)
            with self.subTest(signal=signal_name(number)), Folder() as folder:
                status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                       in_child=blocked_and_pending)
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())

    def test_taken_names_are_stepped_over_and_left_alone(self):
        # Leftovers of earlier runs, one of them a link, and the first names
        # this run draws found taken: each attempt draws a name of its own
        # from the random source (its number is the 8 bytes that getrandom
        # gave, nothing of the process id), and no name that was taken is
        # opened or removed.
        answers = case_file("count_1_bob", "answers.txt")

        def prepare(folder):
            for number in range(100):
                name = f"clients.txt.tmp{number:016x}"
                (folder / name).write_bytes(name.encode())
            (folder / "elsewhere.txt").write_bytes(OLD_FILE)
            os.symlink(folder / "elsewhere.txt", folder / "clients.txt.tmp4321")
        options = taking_names(every_temporary_name_taken(self, prepare), 1, 5)
        options[1] += ",getrandom"
        with Folder() as folder:
            prepare(folder)
            before = listing(folder)
            status, out, err, trace = traced_run(self, folder, answers, options)
            # Each left file of the form a replace makes is told, the link
            # of another form is not.
            self.assertEqual(0, status)
            told = sorted(re.fullmatch(LEFTOVER_LINE, line).group(1)
                          for line in err.decode().splitlines())
            self.assertEqual([f"clients.txt.tmp{number:016x}" for number in range(100)], told)
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(OLD_FILE, (folder / "elsewhere.txt").read_bytes())
            self.assertEqual(sorted(["clients.txt", *before]), listing(folder))
            for name in before:
                if name.startswith("clients.txt.tmp0"):
                    self.assertEqual(name.encode(), (folder / name).read_bytes())
            tried = [re.search(TEMPORARY, call).group(0) for call in system_calls(trace, "openat")
                     if re.search(TEMPORARY, call) and "O_CREAT" in call]
            self.assertEqual(6, len(set(tried)), tried)
            # strace shows each buffer as a C string.
            drawn = [codecs.escape_decode(re.match(r'getrandom\("((?:[^"\\]|\\.)*)"',
                                                   call)[1])[0]
                     for call in system_calls(trace, "getrandom")]
            numbers = {f"{int.from_bytes(number, order):016x}" for number in drawn
                       if len(number) == 8 for order in ("little", "big")}
            self.assertEqual([], [name for name in tried if name[-16:] not in numbers],
                             (tried, drawn))

    def test_new_file_has_the_old_files_access(self):
        answers = case_file("count_1_bob", "answers.txt")
        for what, mode, owner, acl, default_acl, umask, expected_mode in ACCESS_CASES:
            with self.subTest(what), Folder() as folder:
                os.chmod(folder, 0o755)
                old = folder / "clients.txt"
                if owner == "nobody":
                    need_root(self, "give a file to another user")
                if acl is not None or default_acl is not None:
                    need_tool(self, "setfacl", "acl")
                if mode is not None:
                    old.write_bytes(OLD_FILE)
                    if owner == "nobody":
                        os.chown(old, pwd.getpwnam("nobody").pw_uid,
                                 grp.getgrnam("nogroup").gr_gid)
                    os.chmod(old, mode)
                    if acl is not None:
                        subprocess.run(["setfacl", "-m", acl, old], check=True)
                if default_acl is not None:
                    subprocess.run(["setfacl", "-d", "-m", default_acl, folder], check=True)
                before = access_of(old) if mode is not None else None

                status, _, err = run(folder, answers, in_child=lambda: os.umask(umask))
                self.assertEqual((0, b""), (status, err))
                written = case_file("count_1_bob", "clients.txt")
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

    def test_each_user_keeps_what_the_old_file_had(self):
        need_root(self, "give files to other users and run the program as them")
        need_tool(self, "setpriv", "util-linux")
        need_tool(self, "setfacl", "acl")
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for row in ACCESS_TABLE:
            list_access, link_owner = row.list_access, row.link_owner
            for runner, uid in RUNNERS:
                with self.subTest(row.what, runner=runner), Folder() as outer:
                    folder, target = set_up_access_case(outer, row)
                    names = folder / "clients.txt"
                    program = reachable_program(outer)
                    kept = file_facts(target) if list_access is not None else None
                    server_read = read_as_server(names)
                    status, out, err = run(folder, answers,
                                           command_prefix=as_user(uid) if uid else (),
                                           program=program, in_child=lambda: os.umask(0o022))
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual(["clients.txt"], listing(folder))
                    expected = row.runs[runner]
                    failed = expected in FAILURE_LINES
                    if failed:
                        self.assertEqual((1, FAILURE_LINES[expected]), (status, err))
                    else:
                        self.assertEqual((0, b""), (status, err))
                    self.assertEqual(link_owner is not None, names.is_symlink())
                    if link_owner is not None:
                        self.assertEqual(link_owner, os.lstat(names).st_uid)
                    if list_access is not None:
                        self.assertEqual(OLD_FILE if failed else new, target.read_bytes())
                    else:
                        self.assertFalse(target.exists())
                    if expected in (IN_PLACE, REFUSED, NOT_FOLLOWED) and list_access is not None:
                        self.assertEqual(kept, file_facts(target))
                    elif expected == RENAMED:
                        # A new file, with all the old one had.
                        self.assertNotEqual(kept[1], os.lstat(target).st_ino)
                        self.assertEqual((kept[0], kept[2]),
                                         (access_of(target), os.lstat(target).st_nlink))
                    if row.second_name:
                        self.assertEqual(new, (outer / "shared" / "clients.txt").read_bytes())
                    if server_read is not None:
                        self.assertEqual(OLD_FILE, server_read)
                        self.assertEqual(OLD_FILE if failed else new, read_as_server(names))

    def test_a_failing_write_in_place_puts_the_old_list_back(self):
        answers = case_file("count_1_bob", "answers.txt")
        for name, injection, line, every_call, old, matches, in_memory in IN_PLACE_FAILURES:
            with self.subTest(call=name, injection=injection, every_call=every_call,
                              old_size=len(old), in_memory=in_memory):
                traced_calls, taken = name, []
                if in_memory:
                    def prepare(folder, old=old):
                        with_second_name(folder, old=old)
                    traced_calls = f"openat,{name}"
                    taken = ["-e", every_temporary_name_taken(self, prepare)[-1]]
                with Folder() as folder:
                    with_second_name(folder, old=old)
                    _, _, _, trace = traced_run(self, folder, answers,
                                                ["-e", f"trace={traced_calls}", *taken])
                number = call_number(trace, name, matches)
                self.assertIsNotNone(number, f"no such {name}: {trace}")
                when = f"{number}+" if every_call else number
                with Folder() as folder:
                    with_second_name(folder, old=old)
                    inode = os.lstat(folder / "clients.txt").st_ino
                    status, out, err, trace = traced_run(
                        self, folder, answers,
                        ["-e", f"trace={traced_calls}", *taken,
                         "-e", f"inject={name}:{injection}:when={when}"])
                    copies = [name for name in listing(folder) if re.fullmatch(KEPT_COPY, name)]
                    if every_call:
                        # The copy that the line names is the old list, whole.
                        self.assertEqual(1, len(copies), listing(folder))
                        self.assertEqual((1, line + copies[0].encode()[len("clients.txt.old"):]
                                          + b"\n"), (status, err))
                        self.assertEqual(old, (folder / copies[0]).read_bytes())
                    else:
                        self.assertEqual((1, line), (status, err))
                    self.assertEqual(old, (folder / "clients.txt").read_bytes())
                    self.assertEqual(old, (folder / "second.txt").read_bytes())
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual(inode, os.lstat(folder / "clients.txt").st_ino)
                    self.assertEqual(sorted(["clients.txt", "second.txt", *copies]),
                                     listing(folder))

    def test_the_old_list_is_on_disk_beside_the_file_before_it_is_written(self):
        # The copy is synced, named as a finished copy and the name synced,
        # all before the first write to clients.txt; and it goes only once
        # the new list is on disk.
        with Folder() as folder:
            with_second_name(folder)
            status, _, err, trace = traced_run(
                self, folder, case_file("count_1_bob", "answers.txt"),
                ["-e", "trace=pwrite64,ftruncate,fsync,rename,renameat2,unlink"])
            self.assertEqual((0, b""), (status, err))
            place = os.path.realpath(folder)
            steps = []
            for line in trace:
                if not re.match(r"^\d+ +\w+\(", line):
                    continue
                step = re.sub(r"^\d+ +", "", line).split(" = ")[0]
                step = re.sub(TEMPORARY, "clients.txt.tmpN", re.sub(KEPT_COPY, "clients.txt.oldN", step))
                # Descriptors by their files only, and the bytes written left out.
                step = re.sub(r"^(pwrite64\(<[^>]*>), .*", r"\1",
                              re.sub(r"\(\d+<", "(<", step))
                steps.append(step)
            new_size = len(case_file("count_1_bob", "clients.txt"))
            self.assertEqual([f"pwrite64(<{place}/clients.txt.tmpN>",
                              f"fsync(<{place}/clients.txt.tmpN>)",
                              f'renameat2(AT_FDCWD<{place}>, "clients.txt.tmpN", '
                              f'AT_FDCWD<{place}>, "clients.txt.oldN", RENAME_NOREPLACE)',
                              f"fsync(<{place}>)",
                              f"pwrite64(<{place}/clients.txt>",
                              f"ftruncate(<{place}/clients.txt>, {new_size})",
                              f"fsync(<{place}/clients.txt>)",
                              'unlink("clients.txt.oldN")'], steps)
            self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_an_old_list_of_any_size_is_written_in_place_where_a_copy_can_be_kept(self):
        # The copy of the old list goes on disk, whatever its size, down to
        # a single byte; only in a folder that takes no new file (every name
        # taken, here) is it kept in memory, and one over 1024 KiB is refused
        # and left whole.
        large = OLD_FILE + b"/" * (1 << 20)
        answers = case_file("count_1_bob", "answers.txt")
        for old in [b"\n", large]:
            def prepare(folder, old=old):
                (folder / "clients.txt").write_bytes(old)
                os.link(folder / "clients.txt", folder / "second.txt")
            for takes_new_files in [True, False]:
                with self.subTest(takes_new_files=takes_new_files, old_size=len(old)), \
                        Folder() as folder:
                    prepare(folder)
                    options = [] if takes_new_files else every_temporary_name_taken(self, prepare)
                    # Room for the copy: the file-size limit of every other run
                    # is below the large old list's size.
                    before = harness.server_view(folder)
                    done = subprocess.run(traced("-o", os.devnull, *options, "--", harness.PROGRAM),
                                          input=answers, cwd=folder, capture_output=True,
                                          timeout=60, preexec_fn=lower_file_size_limit(4 << 20))
                    status, err = done.returncode, done.stderr
                    harness.check_run(folder, before, answers, None, status, err)
                    if takes_new_files or old != large:
                        self.assertEqual((0, b""), (status, err))
                        self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                         (folder / "second.txt").read_bytes())
                    else:
                        self.assertEqual(
                            (1, b"dornavel: cannot replace clients.txt: its folder takes no new "
                                b"file for a copy of it, and it is over 1024 KiB, too large to "
                                b"keep in memory while it is written in place\n"), (status, err))
                        self.assertEqual(large, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_a_small_stack_is_enough(self):
        need_tool(self, "prlimit", "util-linux")
        for second_name in [False, True]:
            with self.subTest(second_name=second_name), Folder() as folder:
                with_second_name(folder, second_name)
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                     command_prefix=["prlimit", "--stack=32768", "--"])
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())

    def test_an_old_file_is_replaced_where_proc_is_not_mounted(self):
        # A bare chroot, or a container without /proc: the old file, or the
        # target of the operator's own link, is opened from its folder,
        # renamed over or written in place all the same. Only the program's
        # own /proc/self/fd is hidden, which is what it could use; the
        # sanitizers need the rest of /proc.
        without_proc = [*mount_namespace(self), "sh", "-c",
                        'mount -t tmpfs none /proc/$$/fd && exec "$0"']
        for second_name, linked in [(False, False), (True, False), (False, True)]:
            with self.subTest(second_name=second_name, linked=linked), Folder() as folder:
                with_second_name(folder, second_name)
                target = folder / "clients.txt"
                if linked:
                    target = folder / "list.txt"
                    (folder / "clients.txt").rename(target)
                    os.symlink("list.txt", folder / "clients.txt")
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                     command_prefix=without_proc)
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "clients.txt"), target.read_bytes())
                self.assertEqual(linked, (folder / "clients.txt").is_symlink())

    def test_a_swap_between_the_steps_leaves_one_whole_file(self):
        # The run is held up at one step while clients.txt is swapped for
        # another file: the new list must go into the file that was looked
        # at, or nowhere, never over the file that took its place.
        answers = case_file("count_1_bob", "answers.txt")
        dialogue = case_file("count_1_bob", "stdout.txt")
        new = case_file("count_1_bob", "clients.txt")
        for what, name, matches, old_names, line in SWAPS:
            with self.subTest(what), Folder() as folder:
                if old_names:
                    with_second_name(folder, old_names == 2)
                _, _, _, trace = traced_run(self, folder, answers, ["-e", f"trace={name}"])
                number = call_number(trace, name, matches)
                self.assertIsNotNone(number, f"no such {name}: {trace}")
            with self.subTest(what), Folder() as folder:
                if old_names:
                    with_second_name(folder, old_names == 2)
                (folder / "swapped.txt").write_bytes(SWAPPED_IN)
                delay = "delay_exit" if name == "openat" else "delay_enter"
                program = subprocess.Popen(
                    traced("-o", os.devnull, "-e", f"trace={name}",
                           "-e", f"inject={name}:{delay}=1500000:when={number}", "--", harness.PROGRAM),
                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=bound_file_size)
                try:
                    shown = answer_and_read_dialogue(program, answers, len(dialogue))
                    # The dialogue is out before the replace starts.
                    time.sleep(0.5)
                    if old_names:
                        os.rename(folder / "clients.txt", folder / "moved.txt")
                    os.rename(folder / "swapped.txt", folder / "clients.txt")
                    rest, err = program.stdout.read(), program.stderr.read()
                    program.wait(timeout=60)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                self.assertEqual(dialogue, shown + rest)
                self.assertEqual(SWAPPED_IN, (folder / "clients.txt").read_bytes())
                if line is None:
                    self.assertEqual((0, b""), (program.returncode, err))
                    self.assertEqual(new, (folder / "moved.txt").read_bytes())
                    self.assertEqual(new, (folder / "second.txt").read_bytes())
                else:
                    self.assertEqual((1, line), (program.returncode, err))
                    if line == NOT_GIVEN:
                        self.assertEqual(new, (folder / "moved.txt").read_bytes())
                    elif old_names:
                        self.assertEqual(OLD_FILE, (folder / "moved.txt").read_bytes())
                self.assertEqual(["clients.txt", "moved.txt", "second.txt"][:old_names + 1],
                                 listing(folder))

    def test_no_one_the_old_file_shuts_out_can_open_the_new_one_early(self):
        # Another user who opens the temporary file before it has the old
        # file's access could read the new list through it afterwards. The
        # change of owner is held up, so that such a user surely tries, and
        # the umask lets anyone read a new file.
        need_root(self, "run a watcher as another user")
        need_tool(self, "setpriv", "util-linux")
        for owner in [None, "nobody"]:
            with self.subTest(owner=owner), Folder() as folder:
                os.chmod(folder, 0o755)
                old = folder / "clients.txt"
                old.write_bytes(OLD_FILE)
                os.chmod(old, 0o600)
                # daemon stands for any other user on the machine.
                if owner == "nobody":
                    os.chown(old, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
                watcher = subprocess.Popen(
                    ["setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups",
                     WATCHER_PYTHON, "-c", OPEN_EARLY, str(folder)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertEqual(b"watching\n", watcher.stdout.readline())
                    status, _, err, _ = traced_run(
                        self, folder, case_file("count_1_bob", "answers.txt"),
                        ["-e", "trace=fchown", "-e", "inject=fchown:delay_enter=1000000:when=1"],
                        in_child=lambda: os.umask(0o022))
                    self.assertEqual((0, b""), (status, err))
                finally:
                    seen, problems = watcher.communicate(timeout=60)
                self.assertEqual(b"", problems)
                self.assertIn(b"tried", seen)
                self.assertNotIn(b"read", seen)
                self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())

    def test_owner_or_acl_refused_to_the_new_file_writes_the_old_one_in_place(self):
        # As for a user who may not give files away, or a file system that
        # takes no ACL on the new file: the old file keeps all it had.
        need_root(self, "give a file to another user")
        need_tool(self, "setfacl", "acl")
        answers = case_file("count_1_bob", "answers.txt")
        for name, error in [("fchown", "EPERM"), ("fsetxattr", "EOPNOTSUPP")]:
            with self.subTest(name), Folder() as folder:
                old = folder / "clients.txt"
                old.write_bytes(OLD_FILE)
                os.chown(old, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
                os.chmod(old, 0o600)
                subprocess.run(["setfacl", "-m", "u:daemon:r", old], check=True)
                before, inode = access_of(old), os.lstat(old).st_ino
                status, _, err, trace = traced_run(
                    self, folder, answers,
                    ["-e", f"trace={name}", "-e", f"inject={name}:error={error}:when=1"])
                self.assertEqual((0, b""), (status, err))
                self.assertTrue(is_on_temporary(system_calls(trace, name)[0]), trace)
                self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                self.assertEqual((before, inode), (access_of(old), os.lstat(old).st_ino))
                self.assertIsNotNone(before[3])
                self.assertEqual(["clients.txt"], listing(folder))


    def test_a_file_bound_over_clients_txt_is_written_in_place(self):
        # As a container is handed its config file: clients.txt is a mount
        # point, which no rename may replace, so the file bound there is
        # written in place.
        bound = [*mount_namespace(self), "sh", "-c",
                 'mount --bind handed.txt clients.txt && exec "$0"']
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(b"// under the mount\n")
            (folder / "handed.txt").write_bytes(OLD_FILE)
            # The program's clients.txt is handed.txt, seen from here.
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   command_prefix=bound, seen_as="handed.txt")
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "handed.txt").read_bytes())
            self.assertEqual(b"// under the mount\n", (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt", "handed.txt"], listing(folder))

    def test_each_way_through_links(self):
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for case in LINK_CASES:
            what, files, links, kind, detail = case
            with self.subTest(what), Folder() as folder:
                for path, content in files.items():
                    (folder / path).parent.mkdir(parents=True, exist_ok=True)
                    if content is None:
                        (folder / path).mkdir(exist_ok=True)
                    elif content == FIFO:
                        os.mkfifo(folder / path)
                    else:
                        (folder / path).write_bytes(content)
                for path, target, owner in links:
                    (folder / path).parent.mkdir(parents=True, exist_ok=True)
                    os.symlink(os.path.join(folder, target[1:]) if target.startswith("/") else target,
                               folder / path)
                    if owner is not None:
                        need_root(self, "give a link to another user")
                        os.lchown(folder / path, owner, owner)
                # The answers come from a file in the folder, as an operator
                # redirects them.
                (folder / "answers.txt").write_bytes(answers)
                before = {path: (folder / path).read_bytes() for path, content in files.items()
                          if content not in (None, FIFO)}
                inodes = {path: os.lstat(folder / path).st_ino for path in before}
                aimed = {path: os.readlink(folder / path) for path, _, _ in links}
                def bound_files():
                    resource.setrlimit(resource.RLIMIT_NOFILE,
                                       (LINK_CASE_OPEN_FILES, LINK_CASE_OPEN_FILES))
                with open(folder / "answers.txt", "rb") as given:
                    done = subprocess.CompletedProcess(
                        [], *run(folder, None, stdin=given, in_child=bound_files))
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), done.stdout)
                self.assertEqual(answers, (folder / "answers.txt").read_bytes())
                if kind in ("followed", "made"):
                    self.assertEqual((0, b""), (done.returncode, done.stderr))
                    self.assertEqual(new, (folder / detail).read_bytes())
                    self.assertEqual(new, (folder / "clients.txt").read_bytes())
                    if kind == "followed":
                        # A new file renamed over the target, beside it.
                        before.pop(detail)
                        self.assertNotEqual(inodes.pop(detail), os.lstat(folder / detail).st_ino)
                else:
                    self.assertEqual((1, b"dornavel: cannot replace clients.txt: " + detail + b"\n"),
                                     (done.returncode, done.stderr))
                # Every link as it was.
                self.assertEqual(aimed, {path: os.readlink(folder / path) for path in aimed})
                for path, content in before.items():
                    self.assertEqual(content, (folder / path).read_bytes(), path)
                    self.assertEqual(inodes[path], os.lstat(folder / path).st_ino, path)
                self.assertFalse([name for _, _, names in os.walk(folder) for name in names
                                  if ".tmp" in name or ".old" in name])

    def test_each_extended_attribute_keeps_the_old_file_as_its_row_says(self):
        # An attribute that a new file could not be given keeps the old file,
        # written in place; the security label, which the system gives every
        # new file by its own rules, does not.
        for name, value, in_place in ATTRIBUTES:
            with self.subTest(name), Folder() as folder:
                old = folder / "clients.txt"
                old.write_bytes(OLD_FILE)
                try:
                    os.setxattr(old, name, value)
                except OSError as error:
                    if error.errno not in (errno.ENOTSUP, errno.EPERM, errno.EINVAL):
                        raise
                    self.skipTest(f"this file system or user may not set {name}")
                inode = os.lstat(old).st_ino
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                if in_place:
                    self.assertEqual(inode, os.lstat(old).st_ino)
                    self.assertEqual(value, os.getxattr(old, name))
                else:
                    self.assertNotEqual(inode, os.lstat(old).st_ino)
                self.assertEqual(["clients.txt"], listing(folder))

    def test_injected_faults_of_the_link_and_the_rename(self):
        # A link that cannot be read is refused, its target untouched; a
        # rename refused after the new file was given the old one's access
        # (a sticky folder, a mount point, another file system) writes the
        # old file in place instead; where there was no old file, a refused
        # rename is the run's failure, and a file system without the rename
        # that never replaces takes the new file all the same.
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for name, error, old, line, when in LINK_AND_RENAME_FAULTS:
            with self.subTest(call=name, error=error, old=old, when=when), Folder() as folder:
                target = folder / "clients.txt"
                names = ["clients.txt"]
                if old in ("link", "two links"):
                    target = folder / "list.txt"
                    target.write_bytes(OLD_FILE)
                    if old == "link":
                        os.symlink("list.txt", folder / "clients.txt")
                    else:
                        os.symlink("middle", folder / "clients.txt")
                        os.symlink("list.txt", folder / "middle")
                        names.append("middle")
                    names.append("list.txt")
                elif old == "file":
                    target.write_bytes(OLD_FILE)
                inode = os.lstat(target).st_ino if old is not None else None
                status, out, err, trace = traced_run(
                    self, folder, answers,
                    ["-e", f"trace={name}", "-e", f"inject={name}:error={error}:when={when}"])
                self.assertEqual(1, len([c for c in system_calls(trace, name)
                                         if "(INJECTED)" in c]), trace)
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                if line is None:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(new, target.read_bytes())
                else:
                    self.assertEqual((1, line), (status, err))
                    if old is not None:
                        self.assertEqual(OLD_FILE, target.read_bytes())
                    else:
                        names = []
                if old is not None:
                    self.assertEqual(inode, os.lstat(target).st_ino)
                self.assertEqual(sorted(names), listing(folder))

    def test_a_run_succeeds_only_when_clients_txt_read_back_gives_the_new_list(self):
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for name, injection, matches, line in READ_BACK_FAULTS:
            with self.subTest(call=name, injection=injection):
                with Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    _, _, _, trace = traced_run(self, folder, answers, ["-e", f"trace={name}"])
                number = call_number(trace, name, matches)
                self.assertIsNotNone(number, trace)
                with Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    status, out, err, trace = traced_run(
                        self, folder, answers,
                        ["-e", f"trace={name}", "-e", f"inject={name}:{injection}:when={number}"])
                    injected = [call for call in system_calls(trace, name) if "(INJECTED)" in call]
                    self.assertEqual(1, len(injected), trace)
                    self.assertTrue(matches(injected[0]), injected)
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual((0, b"") if line is None else (1, line), (status, err))
                    # The list was written all the same: only the run's
                    # promise failed.
                    self.assertEqual(new, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt"], listing(folder))

    def test_a_file_this_user_may_write_but_not_read(self):
        # As truncating it would, the run writes a file that it may not
        # read: by a rename, which keeps all it had. Where only a write in
        # place would keep it, that write's copy would need it read: refused.
        prefix = unprivileged_prefix(self)
        answers = case_file("count_1_bob", "answers.txt")
        for second_name in [False, True]:
            with self.subTest(second_name=second_name), Folder() as outer:
                program = reachable_program(outer)
                folder = admins_folder(outer, 0o777)
                old = folder / "clients.txt"
                if prefix:
                    os.chown(old, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
                if second_name:
                    os.link(old, folder / "second.txt")
                os.chmod(old, 0o200)
                status, out, err = run(folder, answers, command_prefix=prefix, program=program)
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                os.chmod(old, 0o600)
                if second_name:
                    self.assertEqual(
                        (1, b"dornavel: cannot replace clients.txt: it can only be written in "
                            b"place, which keeps a copy of it first, and this user may not read "
                            b"it\n"), (status, err))
                    self.assertEqual(OLD_FILE, old.read_bytes())
                else:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                self.assertEqual(sorted(["clients.txt", *(["second.txt"] if second_name else [])]),
                                 listing(folder))

    def test_a_folder_where_every_name_is_taken_writes_the_old_file_in_place(self):
        answers = case_file("count_1_bob", "answers.txt")

        def prepare(folder):
            (folder / "clients.txt").write_bytes(OLD_FILE)
        # The new list, then a copy of the old one.
        options = every_temporary_name_taken(self, prepare, files=2)
        with Folder() as folder:
            prepare(folder)
            inode = os.lstat(folder / "clients.txt").st_ino
            status, out, err, _ = traced_run(self, folder, answers, options)
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(inode, os.lstat(folder / "clients.txt").st_ino)
            self.assertEqual(["clients.txt"], listing(folder))

    def test_a_list_that_grows_while_it_is_read_into_memory_is_put_back_whole(self):
        # Another program appends to the old list between the reads that take
        # it into memory (every name taken, so no copy on disk); the new list's
        # write then fails, and the list is put back with what was appended.
        answers = case_file("count_1_bob", "answers.txt")
        appended = b"// appended by another program\n"

        def prepare(folder):
            with_second_name(folder)
        taken = every_temporary_name_taken(self, prepare)[-1]
        traced_calls = ["-e", "trace=openat,pread64,ftruncate", "-e", taken]
        with Folder() as folder:
            prepare(folder)
            _, _, _, trace = traced_run(self, folder, answers, traced_calls)
        reads = [call for call in system_calls(trace, "pread64") if is_on_clients_txt(call)]
        self.assertEqual(2, len(reads), trace)
        second = call_number(trace, "pread64", is_on_clients_txt) + 1
        with Folder() as folder:
            prepare(folder)
            program = subprocess.Popen(
                traced("-o", os.devnull, *traced_calls,
                       "-e", f"inject=pread64:delay_enter=3000000:when={second}",
                       "-e", "inject=ftruncate:error=EIO:when=1", "--", harness.PROGRAM),
                cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, preexec_fn=bound_file_size)
            try:
                program.stdin.write(answers)
                program.stdin.close()
                pid = traced_program(program)
                # Held at the second read, the one at the old list's end.
                deadline = time.monotonic() + 30
                held = False
                while not held and time.monotonic() < deadline:
                    with contextlib.suppress(OSError):
                        call = pathlib.Path(f"/proc/{pid}/syscall").read_text().split()
                        held = call[0] == "17" and int(call[4], 16) == len(OLD_FILE)
                    time.sleep(0.001)
                self.assertTrue(held, "the second read was not seen held")
                with open(folder / "clients.txt", "ab") as grown:
                    grown.write(appended)
                out, err = program.stdout.read(), program.stderr.read()
                program.wait(60)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()
            self.assertEqual((1, b"dornavel: cannot write clients.txt: Input/output error\n"),
                             (program.returncode, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(OLD_FILE + appended, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_where_no_new_file_can_be_named(self):
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for what, old, taken, line in UNNAMED:
            with self.subTest(what), Folder() as folder:
                def prepare(folder, old=old):
                    if old:
                        (folder / "clients.txt").write_bytes(OLD_FILE)
                if taken is None:
                    options = ["-e", "trace=getrandom", "-e", "inject=getrandom:error=ENOSYS"]
                else:
                    options = taking_names(every_temporary_name_taken(self, prepare), 1, taken)
                prepare(folder)
                inode = os.lstat(folder / "clients.txt").st_ino if old else None
                status, out, err, trace = traced_run(self, folder, answers, options)
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                if line is None:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(new, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt"], listing(folder))
                    if old:
                        self.assertEqual(inode, os.lstat(folder / "clients.txt").st_ino)
                else:
                    self.assertEqual((1, line), (status, err))
                    self.assertEqual([], listing(folder))
                if taken is None:
                    self.assertTrue([call for call in system_calls(trace, "getrandom")
                                     if "(INJECTED)" in call])
                else:
                    self.assertEqual(taken, len([call for call in system_calls(trace, "openat")
                                                 if "(INJECTED)" in call]))

    def test_a_write_cut_short_by_the_file_size_limit_says_what_is_so(self):
        # An old list longer than the limit: the write of the new one stops
        # at the limit, and what lies beyond it is still the old list. Where
        # a copy can be kept, the copy stops there too, before the file is
        # touched; in memory, only what the write reached is put back, down
        # to its first byte alone.
        answers = case_file("count_1_bob", "answers.txt")
        longer = OLD_FILE + b"/" * 1200
        # Its first byte is not the new list's.
        by_hand = b"// kept by hand\n" + longer
        for takes_new_files, limit, old, line in [
                (True, 1000, longer, b"dornavel: cannot keep a copy of clients.txt: File too large\n"),
                (False, 1000, longer, b"dornavel: cannot write clients.txt: File too large\n"),
                (False, 1, by_hand, b"dornavel: cannot write clients.txt: File too large\n")]:
            def prepare(folder, old=old):
                (folder / "clients.txt").write_bytes(old)
                os.link(folder / "clients.txt", folder / "second.txt")
            with self.subTest(takes_new_files=takes_new_files, limit=limit), Folder() as folder:
                prepare(folder)
                options = [] if takes_new_files else every_temporary_name_taken(self, prepare)
                # strace's own trace would meet the limit too: none is kept.
                status, out, err = run(folder, answers,
                                       command_prefix=traced("-o", os.devnull, *options, "--"),
                                       in_child=lower_file_size_limit(limit))
                self.assertEqual((1, line), (status, err))
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(old, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_a_kill_at_any_moment_of_a_write_in_place_leaves_a_whole_list(self):
        # The run is killed at each system call of the replace in turn, from
        # the first after the dialogue to the program's exit, just as the
        # call starts: clients.txt is then the old list or the new one, or
        # the old list is whole in the copy beside it, and which of them
        # goes only forward from kill to kill. The old list is the longer,
        # so a new list written over it without its tail cut would show.
        need_strace(self)
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        old = OLD_FILE + b"// " + b"x" * 2000 + b"\n"

        def prepare(folder):
            (folder / "clients.txt").write_bytes(old)
            os.link(folder / "clients.txt", folder / "second.txt")
        with Folder() as folder:
            prepare(folder)
            status, _, err, trace = traced_run(self, folder, answers, [])
            self.assertEqual((0, b"", new), (status, err, (folder / "second.txt").read_bytes()))
        calls = [re.sub(r"^\d+ +", "", line) for line in trace]
        calls = [call.split("(", 1)[0] for call in calls if re.match(r"\w+\(", call)]
        dialogue_end = max(number for number, name in enumerate(calls) if name == "write")
        kills = []
        for number, name in enumerate(calls):
            # The memory allocator's calls are not the replace's, and a
            # sanitizer's runtime makes a number of them that varies from run
            # to run, so that their count would not name the same moment.
            if number > dialogue_end and name not in ("mmap", "munmap", "mprotect", "madvise",
                                                      "brk", "mremap"):
                kills.append((name, calls[:number + 1].count(name)))
        self.assertIn("exit_group", calls[dialogue_end:], trace)
        order = ["old", "copy", "new"]
        seen = []
        for name, when in kills:
            with self.subTest(kill=f"{name} {when}"), Folder() as folder:
                prepare(folder)
                status, out, _ = run(folder, answers, command_prefix=traced(
                    "-o", os.devnull, "-e", f"trace={name}",
                    "-e", f"inject={name}:signal=KILL:when={when}", "--"))
                self.assertEqual((-signal.SIGKILL, case_file("count_1_bob", "stdout.txt")),
                                 (status, out))
                now = (folder / "clients.txt").read_bytes()
                copies = [name for name in listing(folder) if re.fullmatch(KEPT_COPY, name)]
                if now not in (old, new):
                    self.assertEqual(1, len(copies), (now, listing(folder)))
                for copy in copies:
                    self.assertEqual(old, (folder / copy).read_bytes())
                seen.append("copy" if copies else "old" if now == old else "new")
                self.assertTrue(all(re.fullmatch(TEMPORARY + "|" + KEPT_COPY, name)
                                    for name in listing(folder)
                                    if name not in ("clients.txt", "second.txt")), listing(folder))
        # Some kills came before the replace, some while the copy was there,
        # some after; never back.
        self.assertEqual(order, sorted(set(seen), key=order.index), seen)
        self.assertEqual(sorted(seen, key=order.index), seen, list(zip(kills, seen)))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
