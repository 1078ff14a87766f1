"""End-to-end tests of the Windows program, dornavel.exe, under Wine.

Usage: wine_test.py PROGRAM.exe HELPER.exe [TEST_NAME_PREFIX ...]

The expected files are the native tests', each line feed as CR LF: on
Windows the dialogue and clients.txt are text streams. With piped input the
program does not pause, so its standard output is exactly the dialogue.
The console tests run the program in a tmux pane, where Wine gives it a
console of its own, and type at it. HELPER.exe (wine_helper.cpp) reads and
sets file attributes and holds files open as another Windows process.

Without Wine, tmux or the locale tools the tests are skipped: the run exits
77, or fails when CI=true.
"""

import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from e2e_test import (ANSWERS_FILES, INPUT_ENDED, OLD_FILE, Folder, admins_folder,  # noqa: E402
                      case_file, clients_named, listing, run_tests)

PROGRAM = None  # set from the command line
HELPER = None  # likewise
WINE = shutil.which("wine")
OBJDUMP = shutil.which("i686-w64-mingw32-objdump")
TMUX = shutil.which("tmux")
LOCALEDEF = shutil.which("localedef")
PRLIMIT = shutil.which("prlimit")
PREFIX = None  # a Wine prefix of this run's own
# The TMPDIR of every Wine this run starts, for any user: wineserver leaves a
# folder of its own (wine-XXXXXX, with a lock file) there, which goes with it.
WINE_TMP = None
LOCALES = None  # a folder of locales made for this run, or None when none could be made

# The operator's text in the zip, which quotes the failure lines.
README_TXT = (pathlib.Path(__file__).resolve().parents[2] / "packaging/windows/README.txt")

# DLLs that every Windows has; the program needs no other.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "shell32.dll"}


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def wine_environment(**extra):
    return dict(os.environ, WINEDEBUG="-all", WINEPREFIX=PREFIX, TMPDIR=WINE_TMP, **extra)


def program_lines(stderr):
    # Wine may say a word of its own about the prefix; the program's lines are the rest.
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"wine: "))


def run(folder, answers, **extra):
    done = subprocess.run([WINE, PROGRAM], input=answers, cwd=folder, capture_output=True,
                          timeout=300, env=wine_environment(**extra))
    return done.returncode, done.stdout, program_lines(done.stderr)


def run_with_file_size_limit(test, folder, answers, limit, command_prefix=(), environment=None,
                             program=None):
    """Runs the program with its files limited to limit bytes, so that a
    write beyond fails as on a full disk. The limit is set once the program
    asks its first question: by then Wine's server runs, and does not take
    the limit on."""
    if PRLIMIT is None:
        test.skipTest("prlimit is not installed (apt-get install util-linux)")
    # Unbuffered, so that what the banner's reads take is not lost.
    process = subprocess.Popen([*command_prefix, WINE, program or PROGRAM], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder, bufsize=0,
                               env=environment or wine_environment(),
                               # Beyond the limit, a write fails instead of ending Wine.
                               preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
    try:
        banner = b""
        while b"Note: Works for 10 admins" not in banner:
            byte = process.stdout.read(1)
            if not byte:
                break
            banner += byte
        # As the user who runs it: root may not lower another user's limits
        # in every container.
        subprocess.run([*command_prefix, PRLIMIT, f"--pid={process.pid}", f"--fsize={limit}"],
                       check=True, timeout=60)
        out, err = process.communicate(answers, timeout=300)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, banner + out, program_lines(err)


def run_redirected(folder, answers, **extra):
    """Runs the program as an operator does at a command prompt, with
    answers.txt in folder redirected to it by the command interpreter."""
    (folder / "answers.txt").write_bytes(answers)
    windows_path = subprocess.run(["winepath", "-w", PROGRAM], capture_output=True, text=True,
                                  env=wine_environment(), check=True).stdout.strip()
    done = subprocess.run([WINE, "cmd", "/c", f"{windows_path} < answers.txt"], cwd=folder,
                          capture_output=True, timeout=300, env=wine_environment(**extra))
    return done.returncode, done.stdout, program_lines(done.stderr)


# Where Wine's ANSI code page is 1252, as on a Western European Windows.
WESTERN = {"LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8"}


def helper(folder, *args):
    done = subprocess.run([WINE, HELPER, *args], cwd=folder, capture_output=True, timeout=120,
                          env=wine_environment())
    return done.stdout.decode().strip()


def run_after_leftovers(folder, answers, leftovers):
    """Runs the program through the helper, which makes its first leftovers
    temporary names, as a cut-off earlier run with the same process id would
    have left them, before the program can try one. Gives the status, the
    dialogue, the program's standard error and the leftovers' names."""
    done = subprocess.run([WINE, HELPER, "start", str(leftovers), PROGRAM], input=answers,
                          cwd=folder, capture_output=True, timeout=300, env=wine_environment())
    err, _, helper_line = program_lines(done.stderr).rpartition(b"pid ")
    process = int(helper_line)
    names = [f"clients.txt.tmp{process}"] + [f"clients.txt.tmp{process}-{i}"
                                             for i in range(1, leftovers)]
    return done.returncode, done.stdout, err, names


def french(test):
    """The environment in which Wine speaks French, whose system messages have
    accented letters."""
    if LOCALES is None:
        test.skipTest("no French locale could be made (apt-get install locales)")
    return {"LOCPATH": LOCALES, "LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8"}


def bob_renamed(name):
    """The count_1_bob case with the admin named name instead."""
    answers = case_file("count_1_bob", "answers.txt").replace(b"Bob", name)
    clients = crlf(case_file("count_1_bob", "clients.txt")).replace(b'"Bob"', b'"' + name + b'"')
    return answers, clients


# Wine's texts for the reasons a failure line gives; Windows words them its
# own way ("Access is denied.").
ACCESS_DENIED = b"Access denied."
FILE_EXISTS = b"File exists."
# A write beyond the file-size limit: Unix's EFBIG.
WRITE_BEYOND_LIMIT = b"General failure."

# What Windows calls the attributes the replace looks at.
READ_ONLY, HIDDEN, SYSTEM, ARCHIVE, NORMAL = 0x1, 0x2, 0x4, 0x20, 0x80


class WineConsole:
    """The program in a tmux pane, where Wine gives it a console; the pane is
    read as the operator sees it."""

    def __init__(self, test, folder, command=None, keep_screen=False, output="", **extra):
        """Runs command (an argument list for Wine, by default the program
        under test) in the pane, with its standard output to the file output,
        if given; with keep_screen the pane stays, and shows what it last
        showed, after the command has ended."""
        if TMUX is None:
            test.skipTest("tmux is not installed (apt-get install tmux)")
        self.status_folder = tempfile.mkdtemp(prefix="dornavel-status-")
        # tmux's socket goes with the folder: a socket left in tmux's own
        # folder by each console would outlive the run.
        self.socket = os.path.join(self.status_folder, "tmux")
        self.status_file = pathlib.Path(self.status_folder) / "status"
        # The shell writes the exit status outside the folder under test, and
        # outlives the Ctrl-C that the terminal sends it too. Ctrl-Z is a
        # character at a Windows console, not the terminal's suspend key.
        shell = ('stty susp undef; trap : INT; status=$0 output=$1; shift; '
                 'if [ -n "$output" ]; then "$@" > "$output"; else "$@"; fi; echo $? > "$status"')
        if keep_screen:
            shell += "; exec sleep 600"
        self.tmux("new-session", "-d", "-x", "200", "-y", "60", "-c", str(folder), "sh", "-c",
                  shell, str(self.status_file), output, WINE, *(command or [PROGRAM]),
                  env=wine_environment(**extra))

    def tmux(self, *args, env=None):
        return subprocess.run([TMUX, "-S", self.socket, *args], capture_output=True, timeout=60,
                              env=env).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J").decode("utf-8", "replace")

    def wait_for(self, text, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.screen():
                return True
            time.sleep(0.2)
        return False

    def type(self, text):
        self.tmux("send-keys", "-l", text)
        self.tmux("send-keys", "Enter")

    def press(self, key):
        self.tmux("send-keys", key)

    def status(self, seconds=60):
        """The exit status once the program has ended, or None; looked at at
        least once, so that seconds=0 asks whether it has ended by now."""
        deadline = time.monotonic() + seconds
        while True:
            if self.status_file.exists() and self.status_file.read_text().strip():
                return int(self.status_file.read_text())
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.2)

    def close(self):
        self.tmux("kill-server")
        shutil.rmtree(self.status_folder, ignore_errors=True)


def setUpModule():
    global PREFIX, LOCALES, WINE_TMP
    if WINE is None:
        raise unittest.SkipTest("wine is not installed (apt-get install wine wine32)")
    WINE_TMP = tempfile.mkdtemp(prefix="dornavel-wine-tmp-")
    os.chmod(WINE_TMP, 0o1777)
    PREFIX = tempfile.mkdtemp(prefix="dornavel-wine-")
    # A new prefix takes some seconds to set up; it is done once, here.
    subprocess.run([WINE, "wineboot", "--init"], env=wine_environment(), capture_output=True,
                   timeout=300)
    if LOCALEDEF is not None:
        LOCALES = tempfile.mkdtemp(prefix="dornavel-locales-")
        made = subprocess.run([LOCALEDEF, "-i", "fr_FR", "-f", "UTF-8",
                               os.path.join(LOCALES, "fr_FR.UTF-8")], capture_output=True)
        if made.returncode not in (0, 1):  # 1: made, with warnings
            shutil.rmtree(LOCALES)
            LOCALES = None


def tearDownModule():
    remove_other_prefix()
    if LOCALES is not None:
        shutil.rmtree(LOCALES, ignore_errors=True)
    if PREFIX is not None:
        subprocess.run(["wineserver", "-k"],
                       env=dict(os.environ, WINEPREFIX=PREFIX, TMPDIR=WINE_TMP),
                       capture_output=True, timeout=60)
        shutil.rmtree(PREFIX, ignore_errors=True)
    if WINE_TMP is not None:
        shutil.rmtree(WINE_TMP, ignore_errors=True)


def wait_until(condition, seconds=30, pause=0.05):
    """Whether condition() came true within seconds."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def hold_files(test, folder, milliseconds):
    """Starts the helper that, as a virus scanner might, holds clients.txt
    open and tries to open the temporary file as soon as it appears, neither
    sharing delete, until milliseconds after it appeared; it is waited for
    when the test ends. Gives the helper, whose standard output then says
    what it could open."""
    holder = subprocess.Popen([WINE, HELPER, "hold", "clients.txt", "clients.txt.tmp*",
                               str(milliseconds)],
                              cwd=folder, stdout=subprocess.PIPE, env=wine_environment())
    test.addCleanup(holder.wait, 60)
    test.addCleanup(holder.stdout.close)
    test.assertEqual(b"ready", holder.stdout.readline().strip())
    return holder


class WindowsProgramTest(unittest.TestCase):

    def assert_dialogue(self, expected, out):
        """Exactly the dialogue: with piped input nothing pauses."""
        self.assertEqual(crlf(expected), out)

    def assert_quoted_in_readme(self, err):
        line = f"    {err.decode().strip()}\n"
        self.assertTrue(line in README_TXT.read_text(), f"README.txt does not quote {line!r}")

    def test_is_a_self_contained_32_bit_console_program(self):
        if OBJDUMP is None:
            self.skipTest("i686-w64-mingw32-objdump is not installed (apt-get install binutils-mingw-w64-i686)")
        headers = subprocess.run([OBJDUMP, "-p", PROGRAM], capture_output=True, check=True,
                                 text=True).stdout
        self.assertIn("file format pei-i386", headers)
        self.assertIn("Subsystem\t\t00000003\t(Windows CUI)", headers)
        dlls = {line.split(":", 1)[1].strip().lower() for line in headers.splitlines()
                if line.strip().startswith("DLL Name:")}
        self.assertTrue(dlls, "no imports found")
        self.assertLessEqual(dlls, SYSTEM_DLLS)

    def test_writes_the_file_with_crlf_line_breaks(self):
        # longest_roster's file is longer than the 4 KiB written at a time.
        for case in ["count_1_bob", "count_10", "longest_roster"]:
            with self.subTest(case), Folder() as folder:
                status, out, err = run(folder, case_file(case, "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assert_dialogue(case_file(case, "stdout.txt"), out)
                self.assertEqual(crlf(case_file(case, "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))

    def test_rerun_replaces_an_existing_file(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE * 20)
            status, _, _ = run(folder, case_file("count_10", "answers.txt"))
            self.assertEqual(0, status)
            status, _, _ = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(0, status)
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_input_ending_part_way_writes_nothing(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("input_ends", "answers.txt"))
            self.assertEqual(1, status)
            self.assertEqual(crlf(INPUT_ENDED), err)
            self.assert_quoted_in_readme(err)
            self.assert_dialogue(case_file("input_ends", "stdout.txt"), out)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_count_outside_one_to_ten_writes_nothing(self):
        with Folder() as folder:
            status, out, err = run(folder, b"11\n")
            self.assertEqual((0, b""), (status, err))
            self.assert_dialogue(case_file("no_interview", "stdout.txt"), out)
            self.assertEqual([], listing(folder))

    def test_failed_replace_leaves_the_old_file(self):
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            (folder / "clients.txt" / "kept.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(1, status)
            # The whole line: the system's reason ends it, with nothing after.
            self.assertEqual(b"dornavel: cannot replace clients.txt: " + ACCESS_DENIED + b"\r\n", err)
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(["clients.txt"], listing(folder))
            self.assertEqual(OLD_FILE, (folder / "clients.txt" / "kept.txt").read_bytes())

    def test_write_failing_part_way_leaves_the_old_file(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            # The first 4 KiB are written; the rest fails.
            status, out, err = run_with_file_size_limit(
                self, folder, case_file("longest_roster", "answers.txt"), 4096)
            self.assertEqual(1, status)
            self.assertEqual(b"dornavel: cannot write clients.txt: " + WRITE_BEYOND_LIMIT + b"\r\n",
                             err)
            self.assert_dialogue(case_file("longest_roster", "stdout.txt"), out)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_leftover_temporary_files_are_stepped_over(self):
        # Leftovers at the first two names, and at every name.
        for leftovers, written in [(2, True), (1000, False)]:
            with self.subTest(leftovers=leftovers), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                status, out, err, names = run_after_leftovers(
                    folder, case_file("count_1_bob", "answers.txt"), leftovers)
                if written:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                     (folder / "clients.txt").read_bytes())
                else:
                    self.assertEqual(1, status)
                    self.assertEqual(b"dornavel: cannot create a temporary file for clients.txt: "
                                     + FILE_EXISTS + b"\r\n", err)
                    self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(sorted(["clients.txt", *names]), listing(folder))
                for number, name in enumerate(names):
                    self.assertEqual(f"leftover {number}\n".encode(), (folder / name).read_bytes())

    def test_access_set_on_the_old_file_is_kept(self):
        # Wine keeps a file's access only as its Unix permissions: the DACL it
        # shows grants the owner and everyone what the mode bits say, and one
        # that a mode cannot hold is dropped. What it can hold is kept here:
        # an old file that everyone may not read, by its mode and by a DACL
        # set through Windows, where a new file would let everyone read.
        owner_only = "D:P(A;;FA;;;SY)(A;;FRFW;;;S-1-5-21-0-0-0-1000)"
        for mode, dacl in [(0o600, None), (0o640, None), (0o644, owner_only)]:
            with self.subTest(mode=oct(mode), dacl=dacl), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                os.chmod(folder / "clients.txt", mode)
                if dacl is not None:
                    helper(folder, "access", "clients.txt", dacl)
                before = helper(folder, "access", "clients.txt")
                self.assertTrue(before.startswith("D:"), before)
                self.assertNotIn(";WD)", before, "everyone may read the old file")
                kept_mode = os.stat(folder / "clients.txt").st_mode
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(before, helper(folder, "access", "clients.txt"))
                self.assertEqual(oct(kept_mode), oct(os.stat(folder / "clients.txt").st_mode))
                self.assertEqual(["clients.txt"], listing(folder))

    def test_piped_input_left_open_does_not_wait_for_a_key(self):
        # The writer keeps the pipe open: a pause would wait for its next byte.
        with Folder() as folder:
            process = subprocess.Popen([WINE, PROGRAM], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder,
                                       env=wine_environment())
            try:
                process.stdin.write(case_file("count_1_bob", "answers.txt"))
                process.stdin.flush()
                status = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                status = None
            finally:
                if process.poll() is None:
                    process.kill()
                out, err = process.communicate(timeout=60)
            self.assertEqual(0, status, "still waiting with the pipe open")
            self.assertEqual(b"", program_lines(err))
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)

    def test_every_byte_of_piped_input_is_a_byte(self):
        # 0x1A is not the end of a piped answers file, nor a CR its line break.
        for name, line_break in [(b"Jo\x1ae", b"\n"), (b"\x1aBob", b"\r\n"), (b"J\xc3\xb6rg", b"\n")]:
            with self.subTest(name=name, line_break=line_break), Folder() as folder:
                answers, clients = bob_renamed(name)
                status, out, err = run(folder, answers.replace(b"\n", line_break))
                self.assertEqual((0, b""), (status, err))
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(clients, (folder / "clients.txt").read_bytes())

    def test_answers_files_as_windows_tools_save_them(self):
        for row in ANSWERS_FILES:
            for given, run_with in [("piped", run), ("redirected", run_redirected)]:
                with self.subTest(row.what, given=given), Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    status, out, err = run_with(folder, row.answers, **WESTERN)
                    self.assertEqual((row.status, crlf(row.err)), (status, err))
                    self.assert_dialogue(case_file(row.dialogue, "stdout.txt"), out)
                    expected = (OLD_FILE if row.windows_name is None
                                else crlf(clients_named(row.windows_name)))
                    self.assertEqual(expected, (folder / "clients.txt").read_bytes())
                    if row.what == "a count that is no number":
                        self.assert_quoted_in_readme(err)

    def test_answers_file_in_a_double_byte_code_page(self):
        # A Japanese Windows' ANSI code page, 932, has characters of two bytes
        # whose second byte may be an ASCII letter or sign; a blank after a
        # first byte is still the end of the answer.
        for name, stored in [(b"\x93\xfa\x96\x7b", b"\xe6\x97\xa5\xe6\x9c\xac"),  # 日本
                             (b"x\x93", b"x\xef\xbf\xbd")]:
            with self.subTest(name=name), Folder() as folder:
                status, out, err = run(folder, b"1 " + name + b" 2 10.0.0.5 3 2\r\n",
                                       LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")
                self.assertEqual((0, b""), (status, err))
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(crlf(clients_named(stored)), (folder / "clients.txt").read_bytes())

    def test_a_number_glued_to_the_next_answer(self):
        # The byte after the count is given back and begins the name.
        with Folder() as folder:
            status, out, err = run(folder, b"1Bob 2 10.0.0.5 3 2\r\n")
            self.assertEqual((0, b""), (status, err))
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())

    def test_failure_line_is_utf8_on_one_line_when_redirected(self):
        environment = french(self)
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"), **environment)
            self.assertEqual(1, status)
            line = err.decode("utf-8")  # the ANSI code page's accents are not UTF-8
            self.assertTrue(line.startswith("dornavel: cannot replace clients.txt: "), line)
            self.assertTrue(line.endswith("\r\n") and line.count("\n") == 1, line)
            self.assertTrue(any(ord(c) > 127 for c in line), f"not the French message: {line!r}")

    def test_hidden_and_system_marks_are_kept(self):
        for marks in [HIDDEN, SYSTEM, HIDDEN | SYSTEM]:
            with self.subTest(marks=hex(marks)), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                self.assertEqual(f"{marks | ARCHIVE:08x}",
                                 helper(folder, "attributes", "clients.txt", f"{marks | ARCHIVE:x}"))
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(f"{marks | ARCHIVE:08x}",
                                 helper(folder, "attributes", "clients.txt"))
                self.assertEqual(["clients.txt"], listing(folder))

    def test_read_only_file_is_refused(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            self.assertEqual(f"{READ_ONLY | ARCHIVE:08x}",
                             helper(folder, "attributes", "clients.txt", f"{READ_ONLY | ARCHIVE:x}"))
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(1, status)
            self.assertTrue(err.startswith(b"dornavel: cannot replace clients.txt: "), err)
            self.assertTrue(err.endswith(b"\r\n") and err.count(b"\n") == 1, err)
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assert_quoted_in_readme(err)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_temporary_file_held_by_another_process_is_still_removed(self):
        # The other process holds clients.txt, so the move fails, and tries to
        # hold the temporary file too, neither sharing delete.
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            holder = hold_files(self, folder, 3000)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            held = holder.stdout.read().decode().split()
            self.assertEqual(["clients.txt"], listing(folder))
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual("opened", held[0], held)
            self.assertEqual("0", held[1], "the temporary file was opened without sharing delete")
            self.assertEqual(1, status)
            self.assertTrue(err.startswith(b"dornavel: cannot replace clients.txt: "), err)
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)

    def test_retried_move_succeeds_once_the_other_process_lets_go(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            # The holder lets go a moment after the temporary file appears.
            hold_files(self, folder, 300)
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())


# The exit status that Wine gives a program ended by ExitProcess(0xC000013A),
# the status of a Windows program ended by Ctrl-C: its low byte.
CONTROL_C_EXIT = 0xC000013A & 0xFF

# What the console shows after the answers: the closing lines, then the
# command interpreter's pause prompt, whose words are its own.
CLOSING_SEEN = "Email me at vorande@example.com for suggestions/corrections"


class ConsoleTest(unittest.TestCase):
    """The program at a console, as an operator types at it."""

    def start(self, folder, **extra):
        console = WineConsole(self, folder, **extra)
        self.addCleanup(console.close)
        self.assertTrue(console.wait_for("Note: Works for 10 admins"), console.screen())
        return console

    def test_pause_only_with_the_console_on_both_ends(self):
        # Standard output to a file: no prompt in it and no pause, from a
        # command line whose window stays open.
        with Folder() as folder:
            console = WineConsole(self, folder, output="out.txt")
            self.addCleanup(console.close)
            out = folder / "out.txt"
            self.assertTrue(wait_until(lambda: out.exists() and b"Note" in out.read_bytes(), 60),
                            console.screen())
            # Wine takes the terminal for the console a moment after the
            # program starts; nothing on the screen shows when.
            time.sleep(3)
            console.type("1 Bob 2 10.0.0.5 3 2")
            self.assertEqual(0, console.status(), console.screen())
            self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")),
                             (folder / "out.txt").read_bytes())

    def test_pause_runs_the_system_folders_command_interpreter(self):
        # Without COMSPEC, a search for cmd.exe would find the one planted in
        # the folder the program runs in.
        with Folder() as folder:
            shutil.copy(HELPER, folder / "cmd.exe")
            console = self.start(folder, command=[HELPER, "launch", PROGRAM])
            console.type("1 Bob 2 10.0.0.5 3 2")
            self.assertTrue(wait_until(lambda: (folder / "clients.txt").exists()),
                            console.screen())
            time.sleep(1)
            self.assertFalse((folder / "planted-cmd-ran.txt").exists(), "the planted cmd.exe ran")
            self.assertIsNone(console.status(seconds=0), "ended before a key was pressed")
            self.assertIn(CLOSING_SEEN, console.screen())
            console.press("Enter")
            self.assertEqual(0, console.status(), console.screen())
            self.assertEqual(["clients.txt", "cmd.exe"], listing(folder))

    def test_typed_name_is_stored_as_utf8(self):
        # The same keys at a Linux terminal give these bytes. After the count
        # and 254 blanks, the two halves of the emoji's surrogate pair come in
        # two reads of the console.
        for before, name in [(" ", "Jörg€"), (" ", "Zoë😀"), (" " * 254, "😀")]:
            with self.subTest(name=name, before=len(before)), Folder() as folder:
                console = self.start(folder, LANG="C.UTF-8")
                console.type(f"1{before}{name} 2 10.0.0.5 3 2")
                self.assertTrue(console.wait_for(CLOSING_SEEN), console.screen())
                _, clients = bob_renamed(name.encode("utf-8"))
                # The closing lines are on screen before the file is written.
                self.assertTrue(wait_until(lambda: (folder / "clients.txt").exists()),
                                console.screen())
                self.assertEqual(clients, (folder / "clients.txt").read_bytes())
                console.press("Enter")
                self.assertEqual(0, console.status())

    def test_ctrl_c_at_the_pause_ends_the_wait_with_the_runs_status(self):
        # A run that could not write clients.txt, and one that wrote it.
        for blocked, expected in [(True, 1), (False, 0)]:
            with self.subTest(blocked=blocked), Folder() as folder:
                if blocked:
                    (folder / "clients.txt").mkdir()
                console = self.start(folder)
                console.type("1 Bob 2 10.0.0.5 3 2")
                self.assertTrue(console.wait_for(CLOSING_SEEN), console.screen())
                # The replace is over, and the pause has begun, a little after.
                if blocked:
                    self.assertTrue(console.wait_for("dornavel: cannot"), console.screen())
                else:
                    self.assertTrue(wait_until(lambda: (folder / "clients.txt").exists()),
                                    console.screen())
                time.sleep(1)
                self.assertIsNone(console.status(seconds=0), "ended before a key was pressed")
                console.press("C-c")
                self.assertEqual(expected, console.status(), console.screen())

    def test_words_after_the_last_answer_do_not_end_the_pause(self):
        # More than one read of the console follows the last answer on its
        # line; at a Linux terminal the whole line is read at once and the
        # key wait still waits.
        # Nor does a key typed ahead, such as Enter pressed twice.
        for line, ahead, clients in [("1 Bob 2 10.0.0.5 3 2 " + "x" * 400, [], True),
                                     ("11 " + "y " * 300, [], False),
                                     ("1 Bob 2 10.0.0.5 3 2", ["Enter"], True)]:
            with self.subTest(line=line[:24], ahead=ahead), Folder() as folder:
                console = self.start(folder)
                # In one go, so that the keys typed ahead are there first.
                console.tmux("send-keys", "-l", line)
                console.tmux("send-keys", "Enter", *ahead)
                # Ended at once, the program takes its screen with it.
                deadline = time.monotonic() + 60
                while CLOSING_SEEN not in console.screen():
                    self.assertIsNone(console.status(seconds=0), "ended without a key")
                    self.assertLess(time.monotonic(), deadline, console.screen())
                    time.sleep(0.2)
                time.sleep(1)
                self.assertIsNone(console.status(seconds=0), "ended without a key")
                console.press("Enter")
                self.assertEqual(0, console.status(), console.screen())
                expected = [crlf(case_file("count_1_bob", "clients.txt"))] if clients else []
                self.assertEqual(expected, [path.read_bytes() for path in folder.iterdir()])

    def test_ctrl_z_ends_the_input_where_it_is_typed(self):
        # As Ctrl-D at a Linux terminal: the text before it on its line is
        # still an answer, and the input ends there. Rows: what is typed at the
        # count question, the prompt then waited for, what is typed before
        # Ctrl-Z there, and whether clients.txt is written.
        for count_line, prompt, before, written in [
            ("1 Bob", "1=by STEAMID, 2=by IP address", "", False),
            ("1", "Enter your name:", "Bob", False),
            ("1", "Enter your name:", " ", False),
            ("1 Bob 2 10.0.0.5 3", "1=Yes, 2=No", "2", True),
        ]:
            with self.subTest(count_line=count_line, before=before), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                console = self.start(folder)
                console.type(count_line)
                self.assertTrue(console.wait_for(prompt), console.screen())
                console.tmux("send-keys", "-l", before)
                console.press("C-z")
                console.press("Enter")
                if written:
                    self.assertTrue(console.wait_for(CLOSING_SEEN), console.screen())
                    self.assertTrue(wait_until(lambda: (folder / "clients.txt").read_bytes()
                                               != OLD_FILE), console.screen())
                    self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                     (folder / "clients.txt").read_bytes())
                else:
                    self.assertTrue(console.wait_for(INPUT_ENDED.decode().strip()),
                                    console.screen())
                    self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                console.press("Enter")
                self.assertEqual(0 if written else 1, console.status(), console.screen())

    def test_a_console_that_cannot_be_read_is_not_the_end_of_input(self):
        # The console's output buffer as the input: a console, but one whose
        # reads fail.
        windows_path = subprocess.run(["winepath", "-w", PROGRAM], capture_output=True,
                                      text=True, env=wine_environment(), check=True).stdout.strip()
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            console = WineConsole(self, folder, ["cmd", "/c", f"{windows_path} < CONOUT$"],
                                  keep_screen=True)
            self.addCleanup(console.close)
            self.assertTrue(console.wait_for("dornavel: cannot read the answers: "),
                            console.screen())
            self.assertIn(CLOSING_SEEN, console.screen())
            # The pause reads the same input, so it ends at once.
            self.assertEqual(1, console.status(), console.screen())
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_a_long_line_keeps_a_character_split_across_reads_whole(self):
        # The console is read 256 characters at a time: the emoji's surrogate
        # pair is split between the first two reads, the answers after it come
        # in a third, and the answers on the next line in a fourth.
        with Folder() as folder:
            console = self.start(folder, LANG="C.UTF-8")
            console.type("1" + " " * 252 + "Zo\U0001f600" + " " * 300 + "2")
            self.assertTrue(console.wait_for("Enter your IP address:"), console.screen())
            console.type("10.0.0.5 3 2")
            self.assertTrue(console.wait_for(CLOSING_SEEN), console.screen())
            _, clients = bob_renamed("Zo\U0001f600".encode("utf-8"))
            self.assertTrue(wait_until(lambda: (folder / "clients.txt").exists()),
                            console.screen())
            self.assertEqual(clients, (folder / "clients.txt").read_bytes())
            console.press("Enter")
            self.assertEqual(0, console.status())

    def test_failure_line_reads_correctly_at_the_console(self):
        environment = french(self)
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            _, redirected = run(folder, case_file("count_1_bob", "answers.txt"), **environment)[1:]
            console = self.start(folder, **environment)
            console.type("1 Bob 2 10.0.0.5 3 2")
            # The console shows the very line that goes to a file as UTF-8.
            line = redirected.decode("utf-8").strip()
            self.assertTrue(console.wait_for(line), f"{line!r} not in {console.screen()!r}")
            console.press("Enter")
            self.assertEqual(1, console.status())

    def test_ctrl_c_during_the_replace_waits_until_it_is_done(self):
        # Another process holds clients.txt, so the replace retries its move
        # for about a second; Ctrl-C comes in the middle of that, once or
        # twice.
        for presses in [1, 2]:
            with self.subTest(presses=presses), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                hold_files(self, folder, 3000)
                console = self.start(folder)
                console.type("1 Bob 2 10.0.0.5 3 2")
                self.assertTrue(wait_until(lambda: any(p.name.startswith("clients.txt.tmp")
                                                       for p in folder.iterdir()), seconds=30,
                                           pause=0.01), "no temporary file seen")
                for _ in range(presses):
                    console.press("C-c")
                    time.sleep(0.1)
                self.assertEqual(CONTROL_C_EXIT, console.status(), console.screen())
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))


# The Wine prefix of the user who is not root, made on first use: Wine runs
# only in a prefix of the user's own.
OTHER_USER = "nobody"
OTHER_PREFIX = None


def as_other_user(test):
    """The command prefix and environment that run Wine as a user whom a
    folder can refuse, whose folder permissions Wine turns into what Windows
    would refuse: OTHER_USER, when this is root, whose Wine would be refused
    nothing; else the user who runs this, whose own folders refuse it by
    their mode."""
    global OTHER_PREFIX
    if os.geteuid() != 0:
        return [], wine_environment()
    if shutil.which("setpriv") is None:
        test.skipTest("setpriv is not installed (apt-get install util-linux)")
    prefix = ["setpriv", f"--reuid={OTHER_USER}", "--regid=nogroup", "--clear-groups", "--"]
    if OTHER_PREFIX is None:
        home = tempfile.mkdtemp(prefix="dornavel-wine-other-")
        os.chmod(home, 0o755)
        OTHER_PREFIX = os.path.join(home, "prefix")
        os.mkdir(OTHER_PREFIX)
        shutil.chown(OTHER_PREFIX, OTHER_USER)
    environment = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=OTHER_PREFIX, HOME=OTHER_PREFIX,
                       TMPDIR=WINE_TMP)
    return prefix, environment


def remove_other_prefix():
    if OTHER_PREFIX is None:
        return
    subprocess.run(["setpriv", f"--reuid={OTHER_USER}", "--regid=nogroup", "--clear-groups", "--",
                    "wineserver", "-k"], env=dict(os.environ, WINEPREFIX=OTHER_PREFIX,
                                                  TMPDIR=WINE_TMP),
                   capture_output=True, timeout=60)
    shutil.rmtree(os.path.dirname(OTHER_PREFIX), ignore_errors=True)


class OtherUserTest(unittest.TestCase):
    """The program run by a user whom the folder refuses new files."""

    def setUp(self):
        self.prefix, self.environment = as_other_user(self)
        self.outer = Folder()
        self.addCleanup(self.outer.__exit__, None, None, None)
        outer = self.outer.__enter__()
        # A copy of the program that the other user may run.
        (outer / "program").mkdir()
        self.program = outer / "program" / "dornavel.exe"
        shutil.copy(PROGRAM, self.program)
        os.chmod(outer / "program", 0o755)
        os.chmod(self.program, 0o755)
        # A folder the user may not write, with a clients.txt the user may not
        # write either: root's, 0755 and 0644, as the other user; else the
        # user's own, 0555 and 0464 (a file with no write bit at all would be
        # a read-only file to Windows, which is refused on its own grounds).
        if os.geteuid() == 0:
            self.folder = admins_folder(outer, 0o755)
        else:
            self.folder = admins_folder(outer, 0o555)
            os.chmod(self.folder / "clients.txt", 0o464)

    def remove_old_file(self):
        mode = stat.S_IMODE(os.stat(self.folder).st_mode)
        os.chmod(self.folder, 0o755)
        (self.folder / "clients.txt").unlink(missing_ok=True)
        os.chmod(self.folder, mode)

    def run_as_other_user(self, answers):
        done = subprocess.run([*self.prefix, WINE, self.program], input=answers, cwd=self.folder,
                              capture_output=True, timeout=300, env=self.environment)
        return done.returncode, done.stdout, program_lines(done.stderr)

    def test_folder_refusing_new_files_fails_with_access_denied(self):
        # With a clients.txt that this user may not write, and without one.
        for old_file in [True, False]:
            with self.subTest(old_file=old_file):
                if not old_file:
                    self.remove_old_file()
                status, out, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
                self.assertEqual(1, status)
                self.assertEqual(b"dornavel: cannot create a temporary file for clients.txt: "
                                 + ACCESS_DENIED + b"\r\n", err)
                # README.txt quotes the line as Windows words it.
                WindowsProgramTest.assert_quoted_in_readme(
                    self, err.replace(ACCESS_DENIED, b"Access is denied."))
                self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")), out)
                self.assertEqual(["clients.txt"] if old_file else [], listing(self.folder))
                if old_file:
                    self.assertEqual(OLD_FILE, (self.folder / "clients.txt").read_bytes())

    def test_writable_file_in_a_folder_refusing_new_files_is_written_in_place(self):
        os.chmod(self.folder / "clients.txt", 0o666)
        before = os.stat(self.folder / "clients.txt")
        status, out, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")), out)
        self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                         (self.folder / "clients.txt").read_bytes())
        after = os.stat(self.folder / "clients.txt")
        self.assertEqual((before.st_ino, before.st_uid, before.st_gid, before.st_mode),
                         (after.st_ino, after.st_uid, after.st_gid, after.st_mode))
        self.assertEqual(["clients.txt"], listing(self.folder))

    def test_file_too_large_to_keep_a_copy_of_is_not_written_in_place(self):
        # The old content is kept to be put back; up to 1 MiB fits.
        for size, written in [(1 << 20, True), ((1 << 20) + 1, False)]:
            with self.subTest(size=size):
                old = (OLD_FILE * (size // len(OLD_FILE) + 1))[:size]
                os.chmod(self.folder / "clients.txt", 0o666)
                (self.folder / "clients.txt").write_bytes(old)
                status, _, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
                if written:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                     (self.folder / "clients.txt").read_bytes())
                else:
                    self.assertEqual(1, status)
                    self.assertEqual(b"dornavel: cannot replace clients.txt: the file is over 1024 KiB,"
                                     b" too large to keep a copy of while it is written in place\r\n",
                                     err)
                    self.assertEqual(old, (self.folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(self.folder))

    def test_write_in_place_failing_part_way_puts_the_old_content_back(self):
        os.chmod(self.folder / "clients.txt", 0o666)
        inode = os.stat(self.folder / "clients.txt").st_ino
        status, out, err = run_with_file_size_limit(
            self, self.folder, case_file("longest_roster", "answers.txt"), 4096,
            command_prefix=self.prefix, environment=self.environment, program=self.program)
        self.assertEqual(1, status)
        self.assertEqual(b"dornavel: cannot write clients.txt: " + WRITE_BEYOND_LIMIT + b"\r\n", err)
        self.assertEqual(crlf(case_file("longest_roster", "stdout.txt")), out)
        self.assertEqual(OLD_FILE, (self.folder / "clients.txt").read_bytes())
        self.assertEqual(inode, os.stat(self.folder / "clients.txt").st_ino)
        self.assertEqual(["clients.txt"], listing(self.folder))


def main():
    global PROGRAM, HELPER
    PROGRAM = os.path.abspath(sys.argv[1])
    HELPER = os.path.abspath(sys.argv[2])
    return run_tests(__name__, sys.argv[3:])


if __name__ == "__main__":
    sys.exit(main())
