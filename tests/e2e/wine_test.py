"""End-to-end tests of the Windows program, dornavel.exe, under Wine.

Usage: wine_test.py PROGRAM.exe

The expected files are the native tests', each line feed as CR LF: on
Windows the dialogue and clients.txt are text streams. After the closing
lines comes whatever the command interpreter prints for "pause"; that text
is the interpreter's, so only its presence is checked.

Without Wine or the MinGW-w64 tools the tests are skipped: the run exits 77,
or fails when CI=true.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from e2e_test import INPUT_ENDED, OLD_FILE, Folder, case_file, exit_status, listing  # noqa: E402

PROGRAM = None  # set from the command line
WINE = shutil.which("wine")
OBJDUMP = shutil.which("i686-w64-mingw32-objdump")
PREFIX = None  # a Wine prefix of this run's own

# DLLs that every Windows has; the program needs no other.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "shell32.dll"}


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def run(folder, answers):
    environment = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=PREFIX)
    done = subprocess.run([WINE, PROGRAM], input=answers, cwd=folder, capture_output=True,
                          timeout=300, env=environment)
    # Wine may say a word of its own about the prefix; the program's lines are the rest.
    err = b"".join(line for line in done.stderr.splitlines(keepends=True)
                   if not line.startswith(b"wine: "))
    return done.returncode, done.stdout, err


def setUpModule():
    global PREFIX
    if WINE is None:
        raise unittest.SkipTest("wine is not installed (apt-get install wine wine32)")
    PREFIX = tempfile.mkdtemp(prefix="dornavel-wine-")
    # A new prefix takes some seconds to set up; it is done once, here.
    subprocess.run([WINE, "wineboot", "--init"], env=dict(os.environ, WINEDEBUG="-all",
                   WINEPREFIX=PREFIX), capture_output=True, timeout=300)


def tearDownModule():
    if PREFIX is not None:
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=PREFIX),
                       capture_output=True, timeout=60)
        shutil.rmtree(PREFIX, ignore_errors=True)


class WindowsProgramTest(unittest.TestCase):

    def assert_dialogue_then_pause(self, expected, out):
        """The dialogue as expected, then the interpreter's pause prompt."""
        self.assertEqual(crlf(expected), out[:len(crlf(expected))])
        self.assertNotEqual(b"", out[len(crlf(expected)):].strip(), "no pause prompt after the dialogue")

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
        for case in ["count_1_bob", "count_10"]:
            with self.subTest(case), Folder() as folder:
                status, out, err = run(folder, case_file(case, "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assert_dialogue_then_pause(case_file(case, "stdout.txt"), out)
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
            self.assert_dialogue_then_pause(case_file("input_ends", "stdout.txt"), out)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_count_outside_one_to_ten_writes_nothing(self):
        with Folder() as folder:
            status, out, err = run(folder, b"11\n")
            self.assertEqual((0, b""), (status, err))
            self.assert_dialogue_then_pause(case_file("no_interview", "stdout.txt"), out)
            self.assertEqual([], listing(folder))

    def test_failed_replace_leaves_the_old_file(self):
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            (folder / "clients.txt" / "kept.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(1, status)
            self.assertTrue(err.startswith(b"dornavel: cannot replace clients.txt: "), err)
            self.assertTrue(err.endswith(b"\r\n") and err.count(b"\n") == 1, err)
            self.assert_dialogue_then_pause(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(["clients.txt"], listing(folder))
            self.assertEqual(OLD_FILE, (folder / "clients.txt" / "kept.txt").read_bytes())


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    return exit_status(unittest.TextTestRunner(verbosity=2).run(suite))


if __name__ == "__main__":
    sys.exit(main())
