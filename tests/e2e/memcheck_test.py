"""The program under valgrind's memcheck: nothing it hands the system or
decides on was left unset, through the replace of clients.txt (with its
hold of the signals) and the key wait alike. Valgrind cannot
run a program built with the sanitizers: these run for the ordinary build.

Usage: memcheck_test.py PROGRAM [TEST_NAME_PREFIX ...]
"""

import os
import sys
import tempfile
import termios
import unittest

import harness
from answers import OLD_FILE, case_file
from harness import Folder, listing, need_tool, run
import terminal_test

# A report of any error goes to a file of its own, and the run's status says
# there was one.
ERROR_STATUS = 99


def memcheck(test):
    """The command prefix that runs the program under memcheck, and the file
    its report goes to."""
    need_tool(test, "valgrind", "valgrind")
    handle, report = tempfile.mkstemp(prefix="dornavel-memcheck-")
    os.close(handle)
    test.addCleanup(os.unlink, report)
    return ["valgrind", "-q", f"--error-exitcode={ERROR_STATUS}", "--leak-check=no",
            f"--log-file={report}"], report


def read_report(report):
    with open(report, errors="replace") as text:
        return text.read()


class MemcheckTest(unittest.TestCase):
    interview_up_to_the_key_wait = terminal_test.TerminalTest.interview_up_to_the_key_wait
    assert_a_key_ends_the_wait = terminal_test.TerminalTest.assert_a_key_ends_the_wait

    def test_answers_piped_and_clients_txt_replaced(self):
        prefix, report = memcheck(self)
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   command_prefix=prefix)
            self.assertEqual((0, b""), (status, err), read_report(report))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_the_key_wait_at_a_terminal(self):
        prefix, report = memcheck(self)
        with Folder() as folder:
            with terminal_test.Screen(folder, command_prefix=prefix) as screen:
                before = termios.tcgetattr(screen.slave)
                shown = self.interview_up_to_the_key_wait(screen)
                self.assertIsNone(screen.next_event(1), "ended before a key was pressed")
                self.assert_a_key_ends_the_wait(screen, before, shown)
            self.assertEqual("", read_report(report))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
