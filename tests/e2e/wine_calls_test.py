"""The interrupts' hold, the pause and whole runs of the Windows program with
stand-ins in its table of Windows calls (wine_calls.cpp,
wine_calls_runs.cpp): the calls that Wine never fails made to fail, those
that Wine answers otherwise than Windows answered as Windows does, and the
console's events delivered at the moment a case needs them. The pause's
cases run at a console in a tmux pane; a whole run's case is checked as
every run of the program is (what the game server sees of clients.txt, the
run's one line), and for what its stand-ins were asked.

Usage: wine_calls_test.py WINE_CALLS.exe HELPER.exe [TEST_NAME_PREFIX ...]
"""

import os
import re
import subprocess
import sys
import typing
import unittest

import wine_harness
from answers import INPUT_ENDED, OLD_FILE, bob_answers, cannot_read, case_file, clients_named
from harness import NO_LIST, Folder
from wine_harness import (ACCESS_DENIED, FILE_EXISTS, WineConsole, check_run, crlf, program_lines,
                          server_view, wine_environment)

# Each needs no console.
HOLD_CASES = ["ctrl-c-held", "ctrl-break-held", "ctrl-c-held-without-an-event",
              "ctrl-c-after-the-hold", "close-during-the-hold"]
# Each at a console.
PAUSE_CASES = ["pause-from-the-system-folder", "pause-waited-for",
               "pause-without-a-system-folder", "pause-from-the-longest-system-folder",
               "pause-from-too-long-a-system-folder"]

# Wine's texts for the reasons the stand-ins give.
NOT_ENOUGH_MEMORY = b"Not enough memory."
DISK_FULL = b"Disk full."
NOT_SAME_DEVICE = b"Not same device."
INVALID_FUNCTION = b"Invalid function."
WRITE_FAULT = b"Write fault."

BOB = case_file("count_1_bob", "answers.txt")
BOB_LIST = crlf(case_file("count_1_bob", "clients.txt"))
# Typed one answer a line, as at a console.
BOB_TYPED = bob_answers(b"Bob", b"\r\n")
# A name typed longer than a console read: its field keeps 31 bytes.
LONG_NAME_TYPED = bob_answers(b"B" * 300, b"\r\n")
LONG_NAME_LIST = crlf(clients_named(b"B" * 31))
# A name of a letter and an emoji, typed as UTF-8 for the stand-in.
EMOJI_NAME_TYPED = bob_answers("Zo\U0001f600".encode(), b"\r\n")
EMOJI_NAME_LIST = crlf(clients_named("Zo\U0001f600".encode()))
PATH_TOO_LONG = b"the path of the file it leads to is longer than the system gives"


class RunCase(typing.NamedTuple):
    """A whole run with the stand-ins of case: its answers on standard input,
    clients.txt before it (None: none), and its status, line and list. With
    a list and an old file, new_file says whether the list is a new file
    put over the old one (True) or the old file written in place (False);
    with leaves, the run leaves a file beside the list, which its line
    names (a pattern); with leftover, such a file is there before the run."""
    case: str
    answers: bytes
    old: typing.Optional[bytes]
    status: int
    line: typing.Union[bytes, re.Pattern] = b""
    new_list: typing.Optional[bytes] = None
    new_file: typing.Optional[bool] = None
    leaves: bool = False
    leftover: bool = False


def left(line, kind):
    """The pattern of line, which names a file of kind beside the list that
    this user may not remove."""
    return re.compile(re.escape(line) + rb"; clients\.txt\." + kind + rb"[0-9a-f]{16} could not be "
                      rb"removed: " + re.escape(ACCESS_DENIED) + b"\r\n")


def cannot(what, reason):
    return b"dornavel: cannot " + what + b" clients.txt: " + reason + b"\r\n"


LEFTOVER = "clients.txt.tmpfedcba9876543210"
LEFTOVER_TOLD = re.compile(rb"dornavel: found clients\.txt\.tmpfedcba9876543210, left by an earlier"
                           rb" run that was cut short or could not remove it \(last written on"
                           rb" \d{4}-\d\d-\d\d at \d\d:\d\d:\d\d UTC\): it holds no whole list,"
                           rb" and it was left as it is\r\n")
LOCKED = cannot(b"replace", b"another run of this program is replacing it, and after 5 seconds "
                b"still was; it was left to that run")


RUN_CASES = [
    # The console's reads.
    RunCase("console-read-aborted", BOB_TYPED, None, 0, new_list=BOB_LIST),
    RunCase("console-reads-all-aborted", BOB_TYPED, OLD_FILE, 1, crlf(INPUT_ENDED)),
    # The sixth answer is never read, however like the fifth it is.
    RunCase("console-reads-aborted-after-five-lines", b"1\r\nBob\r\n2\r\n10.0.0.5\r\n2\r\n2\r\n",
            OLD_FILE, 1, crlf(INPUT_ENDED)),
    RunCase("console-read-fails", BOB_TYPED, OLD_FILE, 1, crlf(cannot_read(NOT_ENOUGH_MEMORY))),
    # The answers, then more than the rest of the first read on their line.
    RunCase("console-drain-fails", b"1 Bob 2 10.0.0.5 3 2 " + b"x" * 300 + b"\r\n", None, 0,
            new_list=BOB_LIST),
    RunCase("console-read-fails-without-words", BOB_TYPED, OLD_FILE, 1,
            crlf(cannot_read(b"error 536871031"))),
    RunCase("console-read-fills-its-buffer", LONG_NAME_TYPED, None, 0, new_list=LONG_NAME_LIST),
    RunCase("console-reads-one-unit-at-a-time", EMOJI_NAME_TYPED, None, 0,
            new_list=EMOJI_NAME_LIST),
    RunCase("piped-read-fails", BOB, OLD_FILE, 1, crlf(cannot_read(NOT_ENOUGH_MEMORY))),
    # The replace.
    RunCase("temporary-name-pending-deletion", BOB, None, 0, new_list=BOB_LIST),
    RunCase("temporary-name-pending-deletion", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=True),
    RunCase("every-temporary-name-taken", BOB, OLD_FILE, 1,
            cannot(b"create a temporary file for", FILE_EXISTS)),
    RunCase("old-list-not-content-indexed", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=True),
    RunCase("mark-refused", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=True),
    RunCase("flush-refused", BOB, OLD_FILE, 1, cannot(b"write", DISK_FULL)),
    RunCase("flush-and-deletion-mark-refused", BOB, OLD_FILE, 1, cannot(b"write", DISK_FULL)),
    RunCase("temporary-not-removable", BOB, OLD_FILE, 1,
            left(b"dornavel: cannot write clients.txt: " + DISK_FULL, b"tmp"), leaves=True),
    RunCase("move-refused", BOB, OLD_FILE, 1, cannot(b"replace", NOT_SAME_DEVICE)),
    RunCase("move-refused-for-a-moment", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=True),
    RunCase("old-attributes-refused", BOB, OLD_FILE, 1, cannot(b"replace", ACCESS_DENIED)),
    RunCase("final-path-refused", BOB, OLD_FILE, 1, cannot(b"replace", INVALID_FUNCTION)),
    RunCase("final-path-out-of-memory", BOB, OLD_FILE, 1, cannot(b"replace", PATH_TOO_LONG)),
    RunCase("final-path-longer-than-its-buffer", BOB, OLD_FILE, 1,
            cannot(b"replace", PATH_TOO_LONG)),
    RunCase("write-of-nothing", BOB, OLD_FILE, 1, cannot(b"write", WRITE_FAULT)),
    # The write in place.
    RunCase("old-access-unreadable", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=False),
    RunCase("in-place-flush-refused", BOB, OLD_FILE, 1, cannot(b"write", DISK_FULL)),
    RunCase("in-place-copy-flush-refused", BOB, OLD_FILE, 1, cannot(b"keep a copy of", DISK_FULL)),
    RunCase("in-place-copy-rename-refused", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=False),
    RunCase("in-place-cut-refused", BOB, OLD_FILE, 1, cannot(b"write", DISK_FULL)),
    # The new list is in place, but cannot be read back to be sure of it.
    RunCase("read-back-refused", BOB, OLD_FILE, 1, cannot(b"read back", NOT_ENOUGH_MEMORY)),
    RunCase("copy-not-removable", BOB, OLD_FILE, 0,
            left(b"dornavel: clients.txt was replaced", b"old"), new_list=BOB_LIST, new_file=False,
            leaves=True),
    # The lock.
    RunCase("lock-refused-by-the-folder", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=True),
    RunCase("lock-held-for-a-moment", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=True),
    RunCase("lock-held-throughout", BOB, OLD_FILE, 1, LOCKED),
    RunCase("lock-going-for-a-moment", BOB, OLD_FILE, 0, new_list=BOB_LIST, new_file=True),
    # The leftover is told of, and left; it is not held open meanwhile.
    RunCase("leftover-told", BOB, OLD_FILE, 0, LEFTOVER_TOLD, new_list=BOB_LIST, new_file=True,
            leftover=True),
]


class WindowsCallsTest(unittest.TestCase):

    def assert_passed(self, case, status, folder, screen=""):
        report = (folder / "report.txt").read_text() if (folder / "report.txt").exists() else ""
        self.assertEqual((0, f"{case}: passed\n"), (status, report), screen)

    def test_interrupts_during_and_after_the_hold(self):
        for case in HOLD_CASES:
            with self.subTest(case), Folder() as folder:
                done = subprocess.run([wine_harness.WINE, wine_harness.PROGRAM, case], cwd=folder,
                                      capture_output=True, timeout=300, env=wine_environment())
                self.assert_passed(case, done.returncode, folder)

    def test_the_pause_and_the_calls_it_makes(self):
        for case in PAUSE_CASES:
            with self.subTest(case), Folder() as folder:
                console = WineConsole(self, folder, command=[wine_harness.PROGRAM, case])
                self.addCleanup(console.close)
                self.assert_passed(case, console.status(), folder, console.screen())

    def test_whole_runs(self):
        for one in RUN_CASES:
            with self.subTest(one.case, old=one.old is not None), Folder() as folder:
                if one.old is not None:
                    (folder / "clients.txt").write_bytes(one.old)
                    old_file = os.stat(folder / "clients.txt").st_ino
                if one.leftover:
                    (folder / LEFTOVER).write_bytes(b"half a list")
                before = server_view(folder)
                done = subprocess.run([wine_harness.WINE, wine_harness.PROGRAM, one.case],
                                      input=one.answers, cwd=folder, capture_output=True,
                                      timeout=300, env=wine_environment())
                err = program_lines(done.stderr)
                report = (folder / "report.txt").read_text()
                (folder / "report.txt").unlink()
                # A line of the pattern counts as the pattern.
                line = one.line if isinstance(one.line, re.Pattern) and one.line.fullmatch(err) \
                    else err
                self.assertEqual((one.status, one.line, f"{one.case}: passed\n"),
                                 (done.returncode, line, report))
                check_run(folder, before, one.answers, one.new_list or NO_LIST, done.returncode,
                          err)
                # Nothing left beside the list, whatever the status, but for
                # the one file named.
                self.assertEqual(one.leaves, before.beside != server_view(folder).beside)
                if one.new_file is not None:
                    self.assertEqual(one.new_file,
                                     os.stat(folder / "clients.txt").st_ino != old_file)

    def test_an_unknown_case_fails(self):
        with Folder() as folder:
            done = subprocess.run([wine_harness.WINE, wine_harness.PROGRAM, "no-such-case"],
                                  cwd=folder, capture_output=True, timeout=300,
                                  env=wine_environment())
            self.assertEqual(2, done.returncode)


setUpModule = wine_harness.set_up_module
tearDownModule = wine_harness.tear_down_module

if __name__ == "__main__":
    sys.exit(wine_harness.main(__name__))
