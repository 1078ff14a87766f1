"""Signals during the replace of clients.txt: an interrupt, and every handled
signal, waits until the file is replaced or left as it was, then acts as its
row of the signal table says; signals blocked from the start stay blocked.

Usage: replace_signals_test.py PROGRAM [TEST_NAME_PREFIX ...]

Its tests run as root of a user namespace for a user who is not root, as the
other file tests do (see harness).
"""

import contextlib
import os
import re
import signal
import subprocess
import sys
import time

import harness
from answers import OLD_FILE, case_file
from file_harness import traced_program, FileTest
from harness import (SIGNAL_TABLE, Folder, interrupt_acts_by_default, listing, need_strace, run,
                     signal_name, traced, traced_run)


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


def in_a_group_of_its_own(then):
    """Runs then in a process group of its own, whose parent is the test: the
    system drops a stop signal sent to a group that no parent in its session
    watches (an orphaned one, as the test's own may be when it runs in the
    background), where a shell's job would have stopped."""
    def run():
        os.setpgid(0, 0)
        then()
    return run


class SignalsDuringReplaceTest(FileTest):
    """Signals that arrive while clients.txt is replaced."""

    INTERRUPTS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]

    def test_an_interrupt_waits_until_the_file_is_replaced_or_removed(self):
        # The interrupt arrives at the file's sync, between its creation and
        # its rename; when the sync fails too, the replace is undone instead.
        answers = case_file("count_1_bob", "answers.txt")
        for interrupt in self.INTERRUPTS:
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


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
