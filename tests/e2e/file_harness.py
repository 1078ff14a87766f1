"""What the file tests share: the names of a replace's files, the calls it
makes, the folders they set up, and the check of a failed run."""

import contextlib
import os
import pathlib
import re
import resource
import time
import unittest

from answers import OLD_FILE, case_file
from harness import Folder, listing, system_calls, traced_run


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


def is_on_temporary(call):
    return re.match(r"\w+\(\d+<[^>]*/" + TEMPORARY + ">", call) is not None


def traced_program(tracer, seconds=30, may_end=False):
    """The process id of the program that the strace process tracer runs:
    its child once that has started the program. strace's first children are
    its own, short-lived, that try what the system lets it trace. With
    may_end, None once the tracer has ended without it being seen."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if may_end and tracer.poll() is not None:
            return None
        try:
            children = pathlib.Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text()
            for child in children.split():
                if os.readlink(f"/proc/{child}/exe") != os.readlink(f"/proc/{tracer.pid}/exe"):
                    return int(child)
        except OSError:
            pass
        time.sleep(0.005)
    raise AssertionError("the traced program did not start")


# The users of the access table, by number, so that they are the same in a
# user namespace and out: the operator who runs the program, the game
# server's user that reads the list, and a stranger. Each has a group of its
# own number; the operator and the server share ADMINS.
OPERATOR, SERVER, STRANGER, ADMINS = 4001, 4002, 4003, 4100


def is_on_clients_txt(call):
    return re.match(r"\w+\(\d+<[^>]*/clients\.txt>", call) is not None


def call_number(trace, name, matches):
    """Which call of name, counted from 1 as strace's when= counts them, is
    the first that matches; None when none does."""
    for number, call in enumerate(system_calls(trace, name), 1):
        if matches(call):
            return number
    return None


def old_list_only(folder):
    (folder / "clients.txt").write_bytes(OLD_FILE)


def matching_call_number(test, answers, name, matches, prepare=old_list_only, options=None):
    """Which call of name, counted as strace's when= counts them, is the first
    that matches, in a traced run in a folder that prepare sets up; options
    are the run's strace options (by default: trace the calls of name)."""
    with Folder() as folder:
        prepare(folder)
        _, _, _, trace = traced_run(test, folder, answers, options or ["-e", f"trace={name}"])
    number = call_number(trace, name, matches)
    test.assertIsNotNone(number, f"no such {name}: {trace}")
    return number


@contextlib.contextmanager
def injected_at_first_match(test, answers, name, injection, matches, prepare=old_list_only):
    """A run in a folder that prepare sets up, in which the first call of
    name that matches gets injection (strace's inject= fault), that call
    found in a run before; checks that that one call, and only it, was
    injected. Gives the folder, still there, the status, standard output and
    error."""
    number = matching_call_number(test, answers, name, matches, prepare)
    with Folder() as folder:
        prepare(folder)
        status, out, err, trace = traced_run(
            test, folder, answers,
            ["-e", f"trace={name}", "-e", f"inject={name}:{injection}:when={number}"])
        injected = [call for call in system_calls(trace, name) if "(INJECTED)" in call]
        test.assertEqual(1, len(injected), trace)
        test.assertTrue(matches(injected[0]), injected)
        yield folder, status, out, err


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


NOT_GIVEN = (b"dornavel: cannot replace clients.txt: the new list was written, but clients.txt "
             b"does not give it when it is opened\n")


class FileTest(unittest.TestCase):
    """The file tests' own checks. Every failure: status 1, one line on
    standard error naming clients.txt, the old file as it was, no temporary
    file, the dialogue as always."""

    # Its tests give files to other users and run the program as them.
    acts_as_other_users = True

    def assert_failed_safely(self, folder, status, out, err, before):
        self.assertEqual(1, status)
        self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
        self.assertTrue(err.startswith(b"dornavel: ") and err.endswith(b"\n"), err)
        self.assertEqual(1, err.count(b"\n"), err)
        self.assertIn(b"clients.txt", err)
        self.assertEqual(before, listing(folder))
