"""The interrupts' hold and the pause of the Windows program with stand-ins
in its table of Windows calls (wine_calls.cpp): the calls that Wine never
fails made to fail, and the console's events delivered at the moment a case
needs them. The pause's cases run at a console in a tmux pane.

Usage: wine_calls_test.py WINE_CALLS.exe HELPER.exe [TEST_NAME_PREFIX ...]
"""

import subprocess
import sys
import unittest

import wine_harness
from harness import Folder
from wine_harness import WineConsole, wine_environment

# Each needs no console.
HOLD_CASES = ["ctrl-c-held", "ctrl-break-held", "ctrl-c-held-without-an-event",
              "ctrl-c-after-the-hold", "close-during-the-hold"]
# Each at a console.
PAUSE_CASES = ["pause-from-the-system-folder", "pause-waited-for",
               "pause-without-a-system-folder", "pause-from-the-longest-system-folder",
               "pause-from-too-long-a-system-folder"]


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
