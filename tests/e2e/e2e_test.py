"""End-to-end tests: the built program run in a fresh folder, its dialogue and
clients.txt compared byte for byte with expected files typed from the
dialogue's and the file's texts.

Usage: e2e_test.py PROGRAM [TEST_NAME_PREFIX ...]

A test whose tool is missing here is skipped; the run then exits 77, which
CTest reports as skipped, or fails when CI=true.
"""

import collections
import contextlib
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


# LeakSanitizer cannot run under strace; the sanitized program then checks
# everything else as always.
TRACED_ASAN_OPTIONS = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))


def traced(*strace_arguments):
    """The command prefix that runs the program under strace."""
    return ["env", "ASAN_OPTIONS=" + TRACED_ASAN_OPTIONS, "strace", *strace_arguments]


def cannot_read(reason):
    return b"dornavel: cannot read the answers: " + reason + b"; clients.txt was not written\n"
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


def bound_file_size():
    """Run in the child before the program starts: its files stay below
    FILE_SIZE_LIMIT."""
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    limit = FILE_SIZE_LIMIT if hard == resource.RLIM_INFINITY else min(hard, FILE_SIZE_LIMIT)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def run(folder, answers, args=(), command_prefix=(), program=None, in_child=None, **popen):
    """Runs the program (by default the one under test) in folder with answers
    on standard input; in_child, if given, runs in the child just before the
    program starts, in the same process."""
    def set_up_child():
        bound_file_size()
        if in_child is not None:
            in_child()
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run([*command_prefix, program or PROGRAM, *args], input=answers, cwd=folder,
                          timeout=60, preexec_fn=set_up_child, **popen)
    return done.returncode, done.stdout, done.stderr


def listing(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


def read_client_list(test, text, names, encoding="latin-1", escaped=False):
    """Reads text with an independent KeyValues reader, which keeps repeated
    keys and by default has no escape sequences, checks the file's structure
    and returns what it read."""
    if vdf is None:
        test.skipTest("python3-vdf is not installed (apt-get install python3-vdf)")
    tree = vdf.loads(text.decode(encoding), mapper=vdf.VDFDict, merge_duplicate_keys=False,
                     escaped=escaped)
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
    return tree


# Runs that write clients.txt: case folder, and the admins' names in order.
WRITING_CASES = [
    ("count_1_bob", ["Bob"]),
    ("count_1_steam", ["Solo"]),
    ("count_2", ["Ann", "Ben"]),
    ("count_10", ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Ho'tel",
                  "IndiaIndiaIndiaIndiaIndiaIndiaI", "Juliet"]),
    ("longest_roster", ["AlphaAlphaAlphaAlphaAlphaAlphaA", "BravoBravoBravoBravoBravoBravoB",
                        "CharlieCharlieCharlieCharlieCha", "DeltaDeltaDeltaDeltaDeltaDeltaD",
                        "EchoEchoEchoEchoEchoEchoEchoEch", "FoxtrotFoxtrotFoxtrotFoxtrotFox",
                        "GolfGolfGolfGolfGolfGolfGolfGol", "Ho'telHo'telHo'telHo'telHo'telH",
                        "IndiaIndiaIndiaIndiaIndiaIndiaI", "JulietJulietJulietJulietJulietJ"]),
]

# Counts outside 1 to 10, typed: no interview, no file, no message, status 0.
NO_INTERVIEW_ANSWERS = [b"0\n", b"11\n", b"-3\n", b"2147483648\n", b"0 Bob 2 1.2.3.4 3 2\n"]


def not_a_count(shown):
    return (b'dornavel: the number of admins is not a number: "' + shown
            + b'"; clients.txt was not written\n')


def bob_answers(name, line_break=b" "):
    """The count_1_bob answers with the admin named name, line_break between
    the answers."""
    return line_break.join([b"1", name, b"2", b"10.0.0.5", b"3", b"2"]) + b"\r\n"


def utf16(text, byte_order):
    """text with its byte-order mark first; unpaired surrogates as given."""
    return ("\ufeff" + text).encode("utf-16-" + byte_order, "surrogatepass")


BOB_TEXT = "1 {} 2 10.0.0.5 3 2\r\n"
UTF8_MARK = b"\xef\xbb\xbf"

# An answers file as an editor or a shell saved it, and what a run of it
# gives: its status, the case whose dialogue it shows, the admin's name in
# clients.txt on Linux and on Windows (None: no file) and the line on
# standard error. With a count of 1 given, no row may end with status 0 and
# no file.
AnswersFile = collections.namedtuple(
    "AnswersFile", "what answers status dialogue name windows_name err")
JORG = b"J\xc3\xb6rg\xe2\x82\xac"  # Jörg€ in UTF-8
ANSWERS_FILES = [AnswersFile(*row) for row in [
    ("LF", b"1 Bob 2 10.0.0.5 3 2\n", 0, "count_1_bob", b"Bob", b"Bob", b""),
    ("CR LF", bob_answers(b"Bob", b"\r\n"), 0, "count_1_bob", b"Bob", b"Bob", b""),
    ("UTF-8 with a mark, LF", UTF8_MARK + b"1 " + JORG + b" 2 10.0.0.5 3 2\n", 0, "count_1_bob",
     JORG, JORG, b""),
    ("UTF-8 with a mark, CR LF", UTF8_MARK + bob_answers(JORG, b"\r\n"), 0, "count_1_bob",
     JORG, JORG, b""),
    ("UTF-16LE with a mark", utf16(BOB_TEXT.format("J\u00f6rg\u20ac"), "le"), 0, "count_1_bob",
     JORG, JORG, b""),
    ("UTF-16BE with a mark", utf16(BOB_TEXT.format("J\u00f6rg\u20ac"), "be"), 0, "count_1_bob",
     JORG, JORG, b""),
    ("UTF-16LE, a character beyond 16 bits", utf16(BOB_TEXT.format("Zo\U0001f600"), "le"), 0,
     "count_1_bob", b"Zo\xf0\x9f\x98\x80", b"Zo\xf0\x9f\x98\x80", b""),
    ("plain UTF-8", bob_answers(JORG), 0, "count_1_bob", JORG, JORG, b""),
    # Windows reads what is not UTF-8 in the ANSI code page (1252 here),
    # from the first sequence that is not UTF-8 on; Linux keeps the bytes.
    ("ANSI", bob_answers(b"Andr\xe9s"), 0, "count_1_bob", b"Andr\xe9s", b"Andr\xc3\xa9s", b""),
    ("UTF-8, then ANSI", bob_answers(b"J\xc3\xb6rg\xe9"), 0, "count_1_bob",
     b"J\xc3\xb6rg\xe9", b"J\xc3\xb6rg\xc3\xa9", b""),
    ("ANSI, then bytes that are UTF-8 too", bob_answers(b"\xe9\xc3\xb6"), 0, "count_1_bob",
     b"\xe9\xc3\xb6", b"\xc3\xa9\xc3\x83\xc2\xb6", b""),
    ("NUL before a name", bob_answers(b"\0Bob"), 0, "count_1_bob", b"Bob", b"Bob", b""),
    ("NUL alone", bob_answers(b"\0 Bob"), 0, "count_1_bob", b"Bob", b"Bob", b""),
    ("UTF-16, NUL alone", utf16(BOB_TEXT.format("\0 Bob"), "le"), 0, "count_1_bob",
     b"Bob", b"Bob", b""),
    ("a lone surrogate", utf16(BOB_TEXT.format("Bo\ud83db"), "le"), 0, "count_1_bob",
     b"Bo\xef\xbf\xbdb", b"Bo\xef\xbf\xbdb", b""),
    ("an odd byte after the last answer", utf16(BOB_TEXT.format("Bob"), "le") + b"\n", 0,
     "count_1_bob", b"Bob", b"Bob", b""),
    ("an odd byte for the last answer", utf16("1 Bob 2 10.0.0.5 3 ", "be") + b"2", 1,
     "count_1_bob", None, None, INPUT_ENDED),
    ("a UTF-8 mark and nothing else", UTF8_MARK, 1, "no_interview", None, None, INPUT_ENDED),
    ("a UTF-16 mark and nothing else", b"\xff\xfe", 1, "no_interview", None, None, INPUT_ENDED),
    ("a count that is no number", b"abc\n" + bob_answers(b"Bob"), 1, "no_interview", None, None,
     not_a_count(b"abc")),
    ("a second mark in the count", UTF8_MARK * 2 + bob_answers(b"Bob"), 1, "no_interview",
     None, None, not_a_count(b"\\xef\\xbb\\xbf1")),
]]


def clients_named(name):
    """The count_1_bob case's clients.txt with the admin named name."""
    return case_file("count_1_bob", "clients.txt").replace(b'"Bob"', b'"' + name + b'"')


class DialogueTest(unittest.TestCase):

    def run_case(self, folder, case):
        """Runs the case's answers in folder and checks its dialogue and file
        byte for byte; gives the file."""
        status, out, err = run(folder, case_file(case, "answers.txt"))
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(case_file(case, "stdout.txt"), out)
        written = (folder / "clients.txt").read_bytes()
        self.assertEqual(case_file(case, "clients.txt"), written)
        return written

    def test_writes_the_file_for_each_count(self):
        for case, names in WRITING_CASES:
            with self.subTest(case), Folder() as folder:
                written = self.run_case(folder, case)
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

    def test_answers_files_as_editors_save_them(self):
        for row in ANSWERS_FILES:
            for given in ["piped", "redirected"]:
                with self.subTest(row.what, given=given), Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    if given == "piped":
                        status, out, err = run(folder, row.answers)
                    else:
                        (folder / "answers.txt").write_bytes(row.answers)
                        with open(folder / "answers.txt", "rb") as file:
                            status, out, err = run(folder, None, stdin=file)
                    self.assertEqual((row.status, row.err), (status, err))
                    self.assertEqual(case_file(row.dialogue, "stdout.txt"), out)
                    expected = OLD_FILE if row.name is None else clients_named(row.name)
                    self.assertEqual(expected, (folder / "clients.txt").read_bytes())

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

    def test_words_cut_inside_a_character_keep_whole_characters(self):
        with Folder() as folder:
            written = self.run_case(folder, "long_utf8_words")
            # A UTF-8 reader takes the file whole: no character is split.
            tree = read_client_list(self, written, ["Zo" + "a" * 28, "Jo" + "b" * 27], "utf-8")
            players = tree["clients.txt"]["players"]
            self.assertEqual("STEAM_0:1:" + "1" * 18, players["Zo" + "a" * 28]["steam"])
            self.assertEqual("10.0.0." + "\u00fc" * 12, players["Jo" + "b" * 27]["ip"])

    def test_backslashes_read_alike_with_and_without_escapes(self):
        with Folder() as folder:
            written = self.run_case(folder, "backslashes")
            trees = [read_client_list(self, written, ["Bob/", "Al/ex"], escaped=escaped)
                     for escaped in (False, True)]
            self.assertEqual(trees[0], trees[1])
            players = trees[1]["clients.txt"]["players"]
            self.assertEqual("STEAM/0:1:42", players["Bob/"]["steam"])
            self.assertEqual("10.0.0.5/", players["Al/ex"]["ip"])

    def test_a_folder_as_input_cannot_be_read(self):
        for existing in [None, OLD_FILE]:
            with self.subTest(existing=existing), Folder() as folder:
                if existing is not None:
                    (folder / "clients.txt").write_bytes(existing)
                folder_in = os.open(folder, os.O_RDONLY)
                try:
                    done = subprocess.run([PROGRAM], stdin=folder_in, cwd=folder,
                                          capture_output=True, timeout=60,
                                          preexec_fn=bound_file_size)
                finally:
                    os.close(folder_in)
                self.assertEqual((1, cannot_read(b"Is a directory")), (done.returncode, done.stderr))
                self.assertEqual(case_file("no_interview", "stdout.txt"), done.stdout)
                if existing is None:
                    self.assertEqual([], listing(folder))
                else:
                    self.assertEqual(existing, (folder / "clients.txt").read_bytes())

    def test_an_input_error_is_not_the_end_of_input(self):
        need_strace(self)
        # The answers but the last, so the program reads its input twice: the
        # error comes at the first read or at the second.
        answers = b"1 Bob 2 10.0.0.5 3"
        for input_read, expected in [(1, case_file("no_interview", "stdout.txt")),
                                     (2, case_file("count_1_bob", "stdout.txt"))]:
            with self.subTest(input_read=input_read), Folder() as folder:
                (folder / "answers.txt").write_bytes(answers)
                (folder / "clients.txt").write_bytes(OLD_FILE)
                with open(folder / "answers.txt", "rb") as given:
                    first = subprocess.run([*traced("-o", "reads.log", "-e", "trace=read"),
                                            PROGRAM], stdin=given, cwd=folder,
                                           capture_output=True, timeout=60,
                                           preexec_fn=bound_file_size)
                log = (folder / "reads.log").read_text().splitlines()
                (folder / "reads.log").unlink()
                first_input = next(i for i, line in enumerate(log) if line.startswith("read(0,"))
                self.assertEqual(1, first.returncode)
                inject = f"inject=read:error=EIO:when={first_input + input_read}+"
                with open(folder / "answers.txt", "rb") as given:
                    done = subprocess.run([*traced("-o", "/dev/null", "-e", inject), PROGRAM],
                                          stdin=given, cwd=folder, capture_output=True, timeout=60,
                                          preexec_fn=bound_file_size)
                self.assertEqual((1, cannot_read(b"Input/output error")),
                                 (done.returncode, done.stderr))
                self.assertEqual(expected, done.stdout)
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assertEqual(["answers.txt", "clients.txt"], listing(folder))

    def test_input_ending_at_the_last_answer_is_whole(self):
        with Folder() as folder:
            answers = case_file("count_1_bob", "answers.txt").rstrip(b"\n")
            status, out, _ = run(folder, answers)
            self.assertEqual(0, status)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())

    def test_the_rest_of_a_file_of_answers_is_left_for_the_next_reader(self):
        # As `(dornavel; cat) < answers` in a script: what the program read
        # ahead of its last answer goes back to the file, so that the next
        # command reads on from the line break that ended it.
        answers = case_file("count_1_bob", "answers.txt")
        for rest in [b"next line\n", b"".join(b"line %d\n" % n for n in range(2000))]:
            with self.subTest(rest_size=len(rest)), Folder() as folder:
                (folder / "answers.txt").write_bytes(answers + rest)
                with open(folder / "answers.txt", "rb") as given:
                    done = subprocess.run(["sh", "-c", '"$0"; cat', PROGRAM], stdin=given,
                                          cwd=folder, capture_output=True, timeout=60,
                                          preexec_fn=bound_file_size)
                self.assertEqual((0, b""), (done.returncode, done.stderr))
                self.assertEqual(case_file("count_1_bob", "stdout.txt") + b"\n" + rest,
                                 done.stdout)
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


def admins_folder(outer, mode):
    """A folder in outer, with mode, that holds the old clients.txt; outer is
    opened to every user, so that another user can reach the folder."""
    folder = pathlib.Path(outer) / "admins"
    folder.mkdir()
    (folder / "clients.txt").write_bytes(OLD_FILE)
    os.chmod(outer, 0o755)
    os.chmod(folder, mode)
    return folder


def lower_file_size_limit(limit):
    def lower():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return lower


def need_tool(test, tool, package):
    if shutil.which(tool) is None:
        test.skipTest(f"{tool} is not installed (apt-get install {package})")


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
        _strace_works = subprocess.run(["strace", "-o", os.devnull, "true"],
                                       capture_output=True).returncode == 0
    if not _strace_works:
        test.skipTest("strace cannot trace here (ptrace is not permitted)")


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

# Every signal whose default ends the program and that comes from outside it
# but SIGXFSZ, which a write past the file-size limit raises.
ENDING_FROM_OUTSIDE = [
    signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
    signal.SIGPIPE, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
    signal.SIGPOLL, signal.SIGPWR, signal.SIGSTKFLT,
    *range(signal.SIGRTMIN, signal.SIGRTMAX + 1)]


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
# runs the test. Expected None: the old file's owner, group, mode and ACL, unchanged, and
# nobody may read the new file.
ACCESS_CASES = [
    # what, old file's mode, owner, setfacl -m entries, folder's default ACL, umask, expected mode
    ("no old file, umask 002", None, None, None, None, 0o002, 0o664),
    ("no old file, umask 077", None, None, None, None, 0o077, 0o600),
    ("the server's own file, for it alone", 0o600, "nobody", None, None, 0o022, None),
    ("the server's own file, its group may read", 0o640, "nobody", None, None, 0o077, None),
    ("the runner's file, an ACL lets the server read", 0o600, None, "u:nobody:r", None, 0o077, None),
    ("no ACL on the old file, one by default in the folder", 0o600, "nobody", None, "u:nobody:rwx",
     0o022, None),
    ("set-user-ID, set-group-ID and sticky bits are dropped", 0o7777, None, None, None, 0o022,
     0o777),
]


# A watcher as another user: it opens each temporary file it sees, as soon
# as it sees it, and once clients.txt has been replaced reads what it can
# through what it opened. It says "tried" when it saw a temporary file, and
# "read" with the bytes when one let it in.
OPEN_EARLY = r"""
import os, sys, time
folder = sys.argv[1]
opened = {}
print("watching", flush=True)
end = time.time() + 20
while time.time() < end:
    names = [name for name in os.listdir(folder) if name.startswith("clients.txt.tmp")]
    for name in names:
        if name not in opened:
            print("tried", flush=True)
            try:
                opened[name] = os.open(os.path.join(folder, name), os.O_RDONLY)
            except OSError:
                opened[name] = None
    if opened and not names:
        break
    time.sleep(0.001)
for handle in opened.values():
    if handle is not None:
        print("read", os.read(handle, 100), flush=True)
"""

# The watcher's own python must be one that any user may run.
WATCHER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# The users of the access table, by number, so that they are the same in a
# user namespace and out: the operator who runs the program, the game
# server's user that reads the list, and a stranger. Each has a group of its
# own number; the operator and the server share ADMINS.
OPERATOR, SERVER, STRANGER, ADMINS = 4001, 4002, 4003, 4100

# Who runs the program: root, or a user with its groups.
RUNNERS = [("root", None), ("operator", OPERATOR), ("server", SERVER)]


def as_user(uid):
    """The command prefix that runs a command as uid, with its own group and
    ADMINS."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", f"--groups={uid},{ADMINS}", "--"]


def read_as_server(path):
    """What the server's user reads at path, or None when it may not."""
    done = subprocess.run([*as_user(SERVER), "cat", "--", path], capture_output=True, timeout=60)
    return done.stdout if done.returncode == 0 else None


# What a run does to clients.txt: puts a new file in its place with the old
# one's access; writes the old file itself; replaces a link with a new file
# of the runner's and leaves the link's target alone; refuses, with the old
# file untouched.
RENAMED, IN_PLACE, LINK_REPLACED, REFUSED = "renamed", "in place", "link replaced", "refused"

# The access cases: the folder's and the old list's owner, group and mode;
# the owner of a link clients.txt -> ../shared/clients.txt (the list is then
# the link's target; a link with no list is dangling); whether the list has a
# second name, shared/clients.txt; an ACL entry on it; the mode of shared;
# and what each runner's run does.
ACCESS_TABLE = [
    ("the shared group's file", (SERVER, ADMINS, 0o2775), (SERVER, ADMINS, 0o660), None, False,
     f"u:{STRANGER}:r", 0o755, {"root": RENAMED, "operator": IN_PLACE, "server": RENAMED}),
    ("another user's 0600 file", (SERVER, ADMINS, 0o2775), (SERVER, SERVER, 0o600), None, False,
     None, 0o755, {"root": RENAMED, "operator": REFUSED, "server": RENAMED}),
    ("the operator's own 0444 file", (OPERATOR, OPERATOR, 0o755), (OPERATOR, OPERATOR, 0o444),
     None, False, None, 0o755, {"root": RENAMED, "operator": REFUSED, "server": REFUSED}),
    ("a writable file in a folder the users may not write", (0, 0, 0o755),
     (OPERATOR, ADMINS, 0o664), None, False, None,
     0o755, {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}),
    ("a stranger's 0666 file in a sticky folder", (0, 0, 0o1777), (STRANGER, STRANGER, 0o666),
     None, False, None, 0o755, {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}),
    ("a file with a second name", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660), None, True, None,
     0o755, {"root": IN_PLACE, "operator": IN_PLACE, "server": IN_PLACE}),
    ("a link of the operator's", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660), OPERATOR, False,
     None, 0o755, {"root": LINK_REPLACED, "operator": IN_PLACE, "server": LINK_REPLACED}),
    ("a link of root's", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660), 0, False, None,
     0o755, {"root": IN_PLACE, "operator": IN_PLACE, "server": IN_PLACE}),
    ("a stranger's link", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660), STRANGER, False, None,
     0o755, {"root": LINK_REPLACED, "operator": LINK_REPLACED, "server": LINK_REPLACED}),
    ("a dangling link of the operator's", (0, ADMINS, 0o2775), None, OPERATOR, False, None,
     0o755, {"root": LINK_REPLACED, "operator": LINK_REPLACED, "server": LINK_REPLACED}),
    ("a link of the operator's through a folder others may not search", (0, ADMINS, 0o2775),
     (SERVER, ADMINS, 0o660), OPERATOR, False, None, 0o700,
     {"root": LINK_REPLACED, "operator": REFUSED, "server": LINK_REPLACED}),
]


def set_up_access_case(outer, folder_access, list_access, link_owner, second_name, acl,
                       shared_mode):
    """Makes outer/admins/clients.txt as a row of ACCESS_TABLE has it; gives
    the folder and the path of the list itself."""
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
        if acl is not None:
            subprocess.run(["setfacl", "-m", acl, target], check=True)
    if second_name:
        os.link(target, shared / "clients.txt")
    if link_owner is not None:
        names.symlink_to("../shared/clients.txt")
        os.lchown(names, link_owner, link_owner)
    os.chown(folder, folder_access[0], folder_access[1])
    os.chmod(folder, folder_access[2])
    os.chmod(shared, shared_mode)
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


def with_second_name(folder, second_name=True):
    """The old clients.txt in folder, with a second name beside it unless
    second_name is False: the list is then written in place."""
    (folder / "clients.txt").write_bytes(OLD_FILE)
    if second_name:
        os.link(folder / "clients.txt", folder / "second.txt")


# Steps of a write in place failing: the call, its injection (on its first
# call on clients.txt; "all": on every call), and the line.
IN_PLACE_FAILURES = [
    # Nothing written.
    ("write", "error=ENOSPC", False,
     b"dornavel: cannot write clients.txt: No space left on device\n"),
    # The new list written, then put back.
    ("ftruncate", "error=EIO", False, b"dornavel: cannot write clients.txt: Input/output error\n"),
    ("fsync", "error=EIO", False, b"dornavel: cannot write clients.txt: Input/output error\n"),
    # The old list written back, but not on disk.
    ("fsync", "error=EIO", True,
     b"dornavel: cannot write clients.txt: Input/output error; its old content could not be put "
     b"back: Input/output error\n"),
]

STALE = b"dornavel: cannot replace clients.txt: Stale file handle\n"

# Points between the steps of a replace where another user's program puts a
# file of its own in clients.txt's place: the call held up for it, which of
# its calls that is, how many names the old file has (none: there is none;
# two: it is written in place), and the failure line (None: the run writes
# the new list, into the old file).
SWAPS = [
    ("after the look-up", "openat", lambda call: "O_PATH" in call, 1, STALE),
    ("before the rename", "fsync", is_on_temporary, 1, STALE),
    ("before the rename, where there was no file", "fsync", is_on_temporary, 0,
     b"dornavel: cannot replace clients.txt: File exists\n"),
    ("before the write in place", "pread64", is_on_clients_txt, 2, None),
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

    def test_every_ending_signal_waits_until_the_file_is_replaced(self):
        # The file's sync is held up for two seconds, and the signal comes
        # from outside meanwhile; one run for each signal, all at once.
        need_strace(self)
        answers = case_file("count_1_bob", "answers.txt")
        runs = []
        with contextlib.ExitStack() as stack:
            for number in ENDING_FROM_OUTSIDE:
                folder = stack.enter_context(Folder())
                (folder / "clients.txt").write_bytes(OLD_FILE)
                process = subprocess.Popen(
                    traced("-o", os.devnull, "-e", "trace=fsync",
                           "-e", "inject=fsync:delay_enter=2000000:when=1", "--", PROGRAM),
                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=interrupt_acts_by_default(number))
                stack.callback(process.kill)
                process.stdin.write(answers)
                process.stdin.close()
                runs.append((number, folder, process))
            for number, folder, process in runs:
                with self.subTest(signal=signal_name(number)):
                    deadline = time.monotonic() + 30
                    temporary = []
                    while not temporary and time.monotonic() < deadline:
                        temporary = [name for name in listing(folder) if ".tmp" in name]
                        time.sleep(0.01)
                    self.assertTrue(temporary, "no temporary file seen")
                    os.kill(int(temporary[0].split(".tmp")[1].split("-")[0]), number)
            for number, folder, process in runs:
                with self.subTest(signal=signal_name(number)):
                    out, err = process.stdout.read(), process.stderr.read()
                    self.assertEqual(-number, process.wait(60))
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
        for what, folder_access, list_access, link_owner, second_name, acl, shared_mode, runs \
                in ACCESS_TABLE:
            for runner, uid in RUNNERS:
                with self.subTest(what, runner=runner), Folder() as outer:
                    folder, target = set_up_access_case(outer, folder_access, list_access,
                                                        link_owner, second_name, acl, shared_mode)
                    names = folder / "clients.txt"
                    program = reachable_program(outer)
                    kept = file_facts(target) if list_access is not None else None
                    server_read = read_as_server(names)
                    status, out, err = run(folder, answers,
                                           command_prefix=as_user(uid) if uid else (),
                                           program=program, in_child=lambda: os.umask(0o022))
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual(["clients.txt"], listing(folder))
                    expected = runs[runner]
                    if expected == REFUSED:
                        self.assertEqual(
                            (1, b"dornavel: cannot replace clients.txt: Permission denied\n"),
                            (status, err))
                    else:
                        self.assertEqual((0, b""), (status, err))
                    if expected == LINK_REPLACED:
                        self.assertFalse(names.is_symlink())
                        self.assertEqual(new, names.read_bytes())
                        self.assertEqual(uid or 0, os.lstat(names).st_uid)
                        if list_access is not None:
                            self.assertEqual(OLD_FILE, target.read_bytes())
                            self.assertEqual(kept, file_facts(target))
                    else:
                        self.assertEqual(link_owner is not None, names.is_symlink())
                        self.assertEqual(OLD_FILE if expected == REFUSED else new,
                                         target.read_bytes())
                    if expected in (IN_PLACE, REFUSED):
                        self.assertEqual(kept, file_facts(target))
                    elif expected == RENAMED:
                        # A new file, with all the old one had.
                        self.assertNotEqual(kept[1], os.lstat(target).st_ino)
                        self.assertEqual((kept[0], kept[2]),
                                         (access_of(target), os.lstat(target).st_nlink))
                    if second_name:
                        self.assertEqual(new, (outer / "shared" / "clients.txt").read_bytes())
                    if server_read is not None:
                        self.assertEqual(OLD_FILE, server_read)
                        self.assertEqual(OLD_FILE if expected == REFUSED else new,
                                         read_as_server(names))

    def test_a_failing_write_in_place_puts_the_old_list_back(self):
        answers = case_file("count_1_bob", "answers.txt")
        for name, injection, every_call, line in IN_PLACE_FAILURES:
            with self.subTest(call=name, injection=injection, every_call=every_call):
                with Folder() as folder:
                    with_second_name(folder)
                    _, _, _, trace = traced_run(self, folder, answers, ["-e", f"trace={name}"])
                number = call_number(trace, name, is_on_clients_txt)
                self.assertIsNotNone(number, f"no {name} on clients.txt: {trace}")
                when = f"{number}+" if every_call else number
                with Folder() as folder:
                    with_second_name(folder)
                    inode = os.lstat(folder / "clients.txt").st_ino
                    status, out, err, trace = traced_run(
                        self, folder, answers,
                        ["-e", f"trace={name}", "-e", f"inject={name}:{injection}:when={when}"])
                    self.assertEqual((1, line), (status, err))
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                    self.assertEqual(OLD_FILE, (folder / "second.txt").read_bytes())
                    self.assertEqual(inode, os.lstat(folder / "clients.txt").st_ino)
                    self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_an_old_list_too_large_to_keep_is_refused_not_cut(self):
        # A write in place keeps the old content to put back; one larger than
        # it can keep is left whole.
        with Folder() as folder:
            large = OLD_FILE + b"/" * (1 << 20)
            (folder / "clients.txt").write_bytes(large)
            os.link(folder / "clients.txt", folder / "second.txt")
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual((1, b"dornavel: cannot replace clients.txt: File too large\n"),
                             (status, err))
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
        # A bare chroot, or a container without /proc: the old file is opened
        # again by its name, renamed over or written in place all the same.
        # Only the program's own /proc/self/fd is hidden, which is what it
        # would use; the sanitizers need the rest of /proc.
        need_tool(self, "unshare", "util-linux")
        without_proc = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                        'mount -t tmpfs none /proc/$$/fd && exec "$0"']
        for second_name in [False, True]:
            with self.subTest(second_name=second_name), Folder() as folder:
                with_second_name(folder, second_name)
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                     command_prefix=without_proc)
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())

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
                           "-e", f"inject={name}:{delay}=1500000:when={number}", "--", PROGRAM),
                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=bound_file_size)
                try:
                    program.stdin.write(answers)
                    program.stdin.close()
                    shown = b""
                    while len(shown) < len(dialogue):
                        chunk = program.stdout.read1(4096)
                        if not chunk:
                            break
                        shown += chunk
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
                    if old_names:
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


# Runs the program as a shell runs a job in the foreground: the terminal is
# its session's controlling terminal, the program has a process group of its
# own that is the terminal's foreground group, and its parent, in the same
# session, reports on a pipe the program's pid, each stop and its end. So a
# stop signal stops it, as it would under a shell. Told so on another pipe,
# it takes the terminal for itself and puts back the modes it had at the
# start, as a shell does ("b", the program in the background), gives it back
# ("f"), or leaves the session ("o"), so that no one controls the program's
# group any more. The session's leader only holds the session meanwhile.
JOB_CONTROL = r"""
import fcntl, os, resource, select, signal, sys, termios
report, orders = int(sys.argv[1]), int(sys.argv[2])
ignored = [int(number) for number in sys.argv[3].split(",") if number]
command = sys.argv[4:]
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
shell_modes = termios.tcgetattr(0)
if os.fork() != 0:
    os.wait()
    sys.exit(0)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    # The program starts as from a shell: every signal at its default but
    # the ones the test has ignored.
    for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    for number in ignored:
        signal.signal(number, signal.SIG_IGN)
    os.execvp(command[0], command)
try:
    os.setpgid(pid, pid)
except OSError:
    pass  # the program has set it itself and started
os.write(report, b"pid %d\n" % pid)
while True:
    ready, _, _ = select.select([orders], [], [], 0.01)
    if ready:
        for order in os.read(orders, 16):
            if order == ord("o"):
                os.setsid()
            elif order == ord("b"):
                os.tcsetpgrp(0, os.getpgrp())
                termios.tcsetattr(0, termios.TCSANOW, shell_modes)
            else:
                os.tcsetpgrp(0, pid)
    done, status = os.waitpid(pid, os.WUNTRACED | os.WNOHANG)
    if done == 0:
        continue
    if os.WIFSTOPPED(status):
        os.write(report, b"stopped %d\n" % os.WSTOPSIG(status))
    elif os.WIFSIGNALED(status):
        os.write(report, b"signalled %d\n" % os.WTERMSIG(status))
        break
    else:
        os.write(report, b"exited %d\n" % os.WEXITSTATUS(status))
        break
"""


class Screen:
    """The program on a pseudo-terminal, read as the operator sees it."""

    def __init__(self, folder, ignored=(), command_prefix=()):
        self.master, slave = pty.openpty()
        # As a terminal's usual modes have it, a BREAK sends SIGINT.
        modes = termios.tcgetattr(slave)
        modes[0] |= termios.BRKINT
        termios.tcsetattr(slave, termios.TCSANOW, modes)
        events, report = os.pipe()
        orders, self.orders = os.pipe()
        ignored = ",".join(str(int(number)) for number in ignored)
        self.process = subprocess.Popen([sys.executable, "-c", JOB_CONTROL, str(report),
                                         str(orders), ignored, *command_prefix, PROGRAM],
                                        cwd=folder, stdin=slave, stdout=slave, stderr=slave,
                                        pass_fds=[report, orders], start_new_session=True,
                                        preexec_fn=bound_file_size)
        os.close(report)
        os.close(orders)
        self.events = os.fdopen(events, "rb", buffering=0)
        # Kept open so that the terminal's settings can be read after the run.
        self.slave = slave
        self.seen = b""
        self.pending = b""
        self.ended = False
        kind, self.pid = self.next_event(10)
        assert kind == "pid", kind

    def next_event(self, seconds):
        """The next report of the program's parent: ("stopped", signal),
        ("signalled", signal), ("exited", status), or None after seconds."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.events], [], [], max(left, 0))
            if not ready:
                return None
            chunk = self.events.read(256)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        kind, number = line.split()
        if kind in (b"exited", b"signalled"):
            self.ended = True
        return kind.decode(), int(number)

    def end(self, seconds=10):
        """How the program ended: its exit status, or minus the signal."""
        event = self.next_event(seconds)
        if event is None:
            return None
        kind, number = event
        return {"exited": number, "signalled": -number}.get(kind, event)

    def signal(self, signal_number):
        os.kill(self.pid, signal_number)

    def to_background(self):
        os.write(self.orders, b"b")

    def to_foreground(self):
        os.write(self.orders, b"f")

    def orphan(self):
        os.write(self.orders, b"o")

    def settings(self):
        """The terminal's settings as stty -g shows them."""
        return subprocess.run(["stty", "-g"], stdin=self.slave, capture_output=True,
                              check=True).stdout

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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if not self.ended:
            os.kill(self.pid, signal.SIGKILL)
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.events.close()
        os.close(self.orders)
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


def wait_mode(before):
    """The terminal's settings during the key wait: bytes one at a time, not
    echoed, no signal keys (nor a BREAK that sends one) and no flow control."""
    raw = [list(field) if isinstance(field, list) else field for field in before]
    raw[0] &= ~(termios.IXON | termios.BRKINT)
    raw[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG)
    raw[6][termios.VMIN] = 1
    raw[6][termios.VTIME] = 0
    return raw


# Signals that end the program by default, sent during the key wait.
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE, signal.SIGVTALRM, signal.SIGXCPU,
                  signal.SIGRTMIN]


def signal_set_holds(text, name):
    """Whether a signal set as strace shows it ("[HUP TERM]", or "~[KILL
    STOP]" for all but those) holds the signal name."""
    names = text.lstrip("~").strip("[]").split()
    return (name in names) != text.startswith("~")


def term_blocked_throughout_the_wait(test, log):
    """Follows the signal mask through a trace of the key wait and checks that
    SIGTERM is blocked from before its catcher is set until its handling is
    put back, but for each pselect6, whose mask lets it through, and for each
    setting of the terminal, which any caught signal may interrupt: nothing
    else happens while it is let through."""
    blocked = False
    catching = False
    waits = 0
    for line in log.splitlines():
        if line.startswith("rt_sigprocmask("):
            how, new = line[len("rt_sigprocmask("):].split(", ", 2)[:2]
            if new != "NULL":
                holds = signal_set_holds(new, "TERM")
                blocked = {"SIG_BLOCK": blocked or holds, "SIG_UNBLOCK": blocked and not holds,
                           "SIG_SETMASK": holds}[how]
        elif catching and not blocked:
            # The C library reads the settings back around the setting.
            test.assertRegex(line, r"^ioctl\(\d+, (TCGETS|\S.* TCSETS)",
                             "SIGTERM let through meanwhile")
        elif line.startswith("rt_sigaction(SIGTERM, {"):
            if not catching:
                test.assertTrue(blocked, f"SIGTERM caught without being blocked first: {line}")
            catching = not catching
        elif line.startswith("pselect6("):
            test.assertTrue(catching and blocked, f"a wait outside the catching: {line}")
            mask = line.split("sigmask=", 1)[1].split(",", 1)[0]
            test.assertFalse(signal_set_holds(mask, "TERM"), f"SIGTERM blocked in {line}")
            waits += 1
    test.assertFalse(catching, "SIGTERM's handling was not put back")
    test.assertGreater(waits, 0, "no pselect6 in the trace")


# What the shell has been typed while it holds the terminal, and must still
# read once the program has gone to the background or ended.
SHELL_TYPED = b"ls\n"


def stopped_by(test, screen, signal_number):
    screen.signal(signal_number)
    test.assertEqual(("stopped", signal_number), screen.next_event(10))


def stopped_then_shell_types(test, screen, *orders):
    """A stop from outside, the shell taking the terminal (with "b") or not,
    and typing at it."""
    stopped_by(test, screen, signal.SIGTSTP)
    for order in orders:
        order(screen)
    time.sleep(0.1)
    screen.type(SHELL_TYPED)


def kill_job(screen):
    # As bash's kill %1 does for a stopped job.
    screen.signal(signal.SIGTERM)
    screen.signal(signal.SIGCONT)


def stopped_then_killed_in_background(test, screen):
    stopped_then_shell_types(test, screen, Screen.to_background)
    kill_job(screen)


def stopped_then_killed_in_foreground(test, screen):
    stopped_then_shell_types(test, screen)
    kill_job(screen)


def shell_still_has(test, screen):
    ready, _, _ = select.select([screen.slave], [], [], 1)
    test.assertTrue(ready, "what the shell was typed is gone")
    test.assertEqual(SHELL_TYPED, os.read(screen.slave, 100))


def stopped_then_continued_in_background(stop):
    """A stop, the shell taking the terminal and typing at it, the program
    going on there (bg), then in the foreground (fg)."""
    def act(test, screen):
        stopped_by(test, screen, stop)
        screen.to_background()
        time.sleep(0.1)
        screen.type(SHELL_TYPED)
        screen.signal(signal.SIGCONT)
        # Setting the terminal from there would stop it: it stops first, and
        # leaves the terminal and what the shell was typed alone.
        test.assertEqual(("stopped", signal.SIGTTOU), screen.next_event(10))
        shell_still_has(test, screen)
        screen.to_foreground()
        time.sleep(0.1)
        screen.signal(signal.SIGCONT)
        return SHELL_TYPED  # as the terminal echoed it
    return act


def continued_in_background(test, screen):
    stopped_by(test, screen, signal.SIGTSTP)
    screen.to_background()
    time.sleep(0.1)
    screen.signal(signal.SIGCONT)


def output_held_by_ctrl_s_while_stopped(test, screen):
    # Another writer to the terminal is held back by Ctrl-S, so the output
    # never drains until the wait's mode lets it flow.
    stopped_by(test, screen, signal.SIGTSTP)
    screen.type(b"\x13")
    time.sleep(0.1)
    writer = subprocess.Popen([sys.executable, "-c", "import os; os.write(1, b'z')"],
                              stdout=screen.slave)
    test.addCleanup(writer.wait)
    test.addCleanup(writer.kill)
    time.sleep(0.5)
    test.assertIsNone(writer.poll(), "the other writer was not held back")
    screen.signal(signal.SIGCONT)
    try:
        status = writer.wait(10)
    except subprocess.TimeoutExpired:
        status = None
    test.assertEqual(0, status, "the wait's mode did not let the output flow")
    return b"z"


def stop_in_a_group_no_shell_controls(test, screen):
    screen.to_background()
    screen.orphan()
    time.sleep(0.2)
    screen.signal(signal.SIGTSTP)


# The key wait at a pseudo-terminal: what is ignored from the start, how the
# dialogue is typed ("prompted": each answer once its prompt is shown;
# "ahead": a line typed ahead after the last answer; "blind": every answer at
# once, with standard output to a file), what happens at the wait, and how it
# turns out ("waits": still waiting half a second later, and a key ends it;
# or the end within a second), with what the shell was typed still there
# when SHELL_TYPED is expected. An action gives what it added to the screen.
KEY_WAIT_CASES = [
    ("a line typed ahead", (), "ahead", None, "waits", None),
    ("standard output to a file", (), "blind", None, 0, None),
    ("stopped, then kill %1", (), "prompted", stopped_then_killed_in_background, -signal.SIGTERM,
     SHELL_TYPED),
    ("stopped, then TERM and CONT in the foreground", (), "prompted",
     stopped_then_killed_in_foreground, -signal.SIGTERM, SHELL_TYPED),
    ("SIGSTOP, then bg, then fg", (), "prompted", stopped_then_continued_in_background(signal.SIGSTOP),
     "waits", None),
    ("SIGTTOU ignored, stopped, then bg", (signal.SIGTTOU,), "prompted", continued_in_background,
     0, None),
    ("SIGCONT ignored, stopped, then bg, then fg", (signal.SIGCONT,), "prompted",
     stopped_then_continued_in_background(signal.SIGTSTP), "waits", None),
    ("Ctrl-S while stopped, then continued", (), "prompted", output_held_by_ctrl_s_while_stopped,
     "waits", None),
    ("a stop in a background group that no shell controls", (), "prompted",
     stop_in_a_group_no_shell_controls, 0, None),
]


class TerminalTest(unittest.TestCase):

    def interview_up_to_the_key_wait(self, screen, after_last=b""):
        """Types each answer only once its prompt is on screen, and after_last
        with the last; the terminal echoes the answer and its line break."""
        shown = b""
        for number, (prompt, answer) in enumerate(BOB_STEPS, 1):
            shown += prompt
            self.assertTrue(screen.wait_for(shown), f"not on screen: {prompt!r}; saw {screen.seen!r}")
            typed = answer + b"\n" + (after_last if number == len(BOB_STEPS) else b"")
            screen.type(typed)
            shown += typed
        shown += CLOSING + KEY_WAIT
        self.assertTrue(screen.wait_for(shown), f"saw {screen.seen!r}")
        return shown

    def assert_a_key_ends_the_wait(self, screen, before, shown):
        """A key ends the wait: status 0, the terminal as before and the
        waiting line ended."""
        screen.type(b"x")
        self.assertEqual(0, screen.end())
        self.assertEqual(before, termios.tcgetattr(screen.slave))
        self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")

    def assert_in_wait_mode(self, screen, before):
        deadline = time.monotonic() + 5
        while termios.tcgetattr(screen.slave) != wait_mode(before) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(wait_mode(before), termios.tcgetattr(screen.slave))

    def test_each_prompt_is_shown_before_its_answer_and_a_key_ends_the_wait(self):
        # Ctrl-C, Ctrl-Z, Ctrl-S and Ctrl-Q are keys like any other while the
        # program waits, and so is an arrow key, all of whose bytes go.
        for key in [b"x", b"\x03", b" ", b"\x1a", b"\x13", b"\x11", b"\x1b[A", b"\x1b[3~"]:
            with self.subTest(key=key), Folder() as folder:
                with Screen(folder) as screen:
                    before = termios.tcgetattr(screen.slave)
                    shown = self.interview_up_to_the_key_wait(screen)
                    self.assertIsNone(screen.next_event(0.3), "ended before a key was pressed")
                    self.assert_in_wait_mode(screen, before)
                    self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                     (folder / "clients.txt").read_bytes())
                    screen.type(key)
                    self.assertEqual(0, screen.end())
                    # The key is not echoed; the wait ends its line.
                    self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                    # Nothing of the key is left for whatever reads the terminal next.
                    screen.type(b"\n")
                    ready, _, _ = select.select([screen.slave], [], [], 5)
                    self.assertTrue(ready)
                    self.assertEqual(b"\n", os.read(screen.slave, 100))

    def test_a_signal_during_the_wait_restores_the_terminal_then_acts(self):
        for signal_number in ENDING_SIGNALS:
            with self.subTest(signal=signal_number), Folder() as folder:
                with Screen(folder) as screen:
                    before = termios.tcgetattr(screen.slave)
                    shown = self.interview_up_to_the_key_wait(screen)
                    self.assert_in_wait_mode(screen, before)
                    screen.signal(signal_number)
                    # It ends by the signal itself, as it would have without
                    # the wait, with the terminal as before and its line ended.
                    self.assertEqual(-signal_number, screen.end())
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                    self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")

    def test_a_signal_ignored_from_the_start_stays_ignored(self):
        ignored = [signal.SIGHUP, signal.SIGUSR1, signal.SIGTSTP, signal.SIGCONT]
        with Folder() as folder:
            with Screen(folder, ignored) as screen:
                before = termios.tcgetattr(screen.slave)
                shown = self.interview_up_to_the_key_wait(screen)
                self.assert_in_wait_mode(screen, before)
                for signal_number in ignored:
                    screen.signal(signal_number)
                self.assertIsNone(screen.next_event(0.3), "a signal acted")
                self.assert_in_wait_mode(screen, before)
                self.assert_a_key_ends_the_wait(screen, before, shown)

    def test_the_wait_lets_signals_through_only_while_it_waits(self):
        # A signal that came between a check for one and the wait itself
        # would be caught and then not looked at: the program would wait on.
        need_strace(self)
        with Folder() as folder:
            trace = folder / "signals.log"
            with Screen(folder, command_prefix=traced(
                "-o", str(trace), "-e", "trace=rt_sigprocmask,rt_sigaction,pselect6,ioctl")) as screen:
                self.interview_up_to_the_key_wait(screen)
                time.sleep(0.2)
                screen.type(b"x")
                self.assertEqual(0, screen.end())
            term_blocked_throughout_the_wait(self, trace.read_text())

    def test_going_on_in_the_background_stops_again_without_touching_the_terminal(self):
        with Folder() as folder:
            with Screen(folder) as screen:
                before = termios.tcgetattr(screen.slave)
                shown = self.interview_up_to_the_key_wait(screen)
                self.assert_in_wait_mode(screen, before)
                screen.signal(signal.SIGTSTP)
                self.assertEqual(("stopped", signal.SIGTSTP), screen.next_event(10))
                screen.to_background()
                time.sleep(0.1)
                screen.signal(signal.SIGCONT)
                # Setting the terminal there would stop it: it stops first.
                self.assertEqual(("stopped", signal.SIGTTOU), screen.next_event(10))
                self.assertEqual(before, termios.tcgetattr(screen.slave))
                screen.to_foreground()
                time.sleep(0.1)
                screen.signal(signal.SIGCONT)
                self.assert_in_wait_mode(screen, before)
                self.assert_a_key_ends_the_wait(screen, before, shown)

    def test_a_signal_as_the_wait_begins_is_not_lost(self):
        # Sent as soon as the prompt is on screen, after a varying pause.
        for attempt in range(20):
            with self.subTest(attempt=attempt), Folder() as folder:
                with Screen(folder) as screen:
                    before = termios.tcgetattr(screen.slave)
                    shown = self.interview_up_to_the_key_wait(screen)
                    time.sleep(attempt * 0.0002)
                    screen.signal(signal.SIGTERM)
                    self.assertEqual(-signal.SIGTERM, screen.end())
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                    self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")

    def test_the_wait_as_operators_meet_it(self):
        for what, ignored, typed, action, expected, shell_typed in KEY_WAIT_CASES:
            with self.subTest(what), Folder() as folder:
                prefix = ["sh", "-c", 'exec "$0" > out.txt'] if typed == "blind" else []
                with Screen(folder, ignored, command_prefix=prefix) as screen:
                    before = screen.settings()
                    modes = termios.tcgetattr(screen.slave)
                    shown = b""
                    if typed == "blind":
                        screen.type(b"".join(answer + b"\n" for _, answer in BOB_STEPS))
                    else:
                        shown = self.interview_up_to_the_key_wait(
                            screen, b"y\n" if typed == "ahead" else b"")
                    if action is not None:
                        shown += action(self, screen) or b""
                    if expected == "waits":
                        self.assertIsNone(screen.next_event(0.5), "ended before a key was pressed")
                        self.assert_in_wait_mode(screen, modes)
                        screen.type(b"x")
                        self.assertEqual(0, screen.end(5))
                        self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")
                    else:
                        self.assertEqual(expected, screen.end(1))
                    self.assertEqual(before, screen.settings())
                    if shell_typed is not None:
                        shell_still_has(self, screen)
                if typed == "blind":
                    # No prompt to wait for in the file, and no wait.
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"),
                                     (folder / "out.txt").read_bytes())

    def test_a_stop_puts_the_terminal_back_and_going_on_sets_the_wait_again(self):
        with Folder() as folder:
            with Screen(folder) as screen:
                before = termios.tcgetattr(screen.slave)
                shown = self.interview_up_to_the_key_wait(screen)
                for _ in range(2):
                    self.assert_in_wait_mode(screen, before)
                    screen.signal(signal.SIGTSTP)
                    self.assertEqual(("stopped", signal.SIGTSTP), screen.next_event(10))
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                    screen.signal(signal.SIGCONT)
                    self.assert_in_wait_mode(screen, before)
                    self.assertIsNone(screen.next_event(0.2), "ended before a key was pressed")
                self.assert_a_key_ends_the_wait(screen, before, shown)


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
        tried = subprocess.run([*prefix, "true"], capture_output=True, timeout=60)
        if tried.returncode == 0:
            return prefix, None
        missing = ("unshare cannot make a user namespace here: "
                   + tried.stderr.decode(errors="replace").strip())
    if shutil.which("sudo") is None:
        return None, missing + ", and sudo is not installed"
    if subprocess.run(["sudo", "-n", "true"], capture_output=True, timeout=60).returncode != 0:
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


def run_tests(module_name, prefixes):
    """Runs the tests of a module whose names (Class.test_name) start with one
    of prefixes, or all of them; gives the exit status. For a user who is not
    root, the tests of classes that act as other users run again in a process
    of their own as root of a user namespace (or through sudo -n)."""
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
            statuses.append(subprocess.run([*prefix, sys.executable, os.path.abspath(__file__),
                                            PROGRAM, *as_root]).returncode)
    return combined_status(statuses)


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv[1])
    return run_tests(__name__, sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
