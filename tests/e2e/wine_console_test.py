"""The Windows program at a console under Wine, in a tmux pane, as an
operator types at it: the pause at the end and what ends it, Ctrl-Z and
Ctrl-C, characters typed and split across the console's reads.

Usage: wine_console_test.py PROGRAM.exe HELPER.exe [TEST_NAME_PREFIX ...]
"""

import os
import shutil
import sys
import tempfile
import time
import typing
import unittest

import wine_harness
from answers import INPUT_ENDED, OLD_FILE, case_file
from harness import Folder, listing
from wine_harness import (WineConsole, bob_renamed, crlf, french, helper, hold_files, run,
                          wait_until, windows_path)


CONTROL_C_EXIT = 0xC000013A & 0xFF

# What the console shows after the answers: the closing lines, then the
# command interpreter's pause prompt, whose words are its own.
CLOSING_SEEN = "Email me at vorande@example.com for suggestions/corrections"


# Ctrl-Z typed at a question: what is typed at the count question, the
# prompt then waited for, what is typed before Ctrl-Z there, whether
# clients.txt is written, and the lines typed before the Ctrl-Z, each after
# the prompt before it, with the prompt it is followed by.
class CtrlZCase(typing.NamedTuple):
    count_line: str
    prompt: str
    before: str = ""
    written: bool = False
    then: tuple = ()


CTRL_Z_CASES = [
    CtrlZCase("1 Bob", "1=by STEAMID, 2=by IP address"),
    CtrlZCase("1", "Enter your name:", "Bob"),
    CtrlZCase("1", "Enter your name:", " "),
    CtrlZCase("1 Bob 2 10.0.0.5 3", "1=Yes, 2=No", "2", written=True),
    # Alone on a line of its own, after a line of one answer: nothing of
    # that line is read again.
    CtrlZCase("1 Bob 2 10.0.0.5", "4=Level 2 Access, 5=No Rcon Or Sound",
              then=(("3", "1=Yes, 2=No"),)),
]


class ConsoleTest(unittest.TestCase):
    """The program at a console, as an operator types at it."""

    def start(self, folder, **extra):
        console = WineConsole(self, folder, **extra)
        self.addCleanup(console.close)
        self.assertTrue(console.wait_for("Note: Works for 10 admins"), console.screen())
        self.assertTrue(console.wait_for_console(), console.screen())
        return console

    def start_with_events(self, folder):
        """The program at the console, run by the helper, which leaves its
        process id where deliver can find it; the screen stays once it has
        ended."""
        where = tempfile.mkdtemp(prefix="dornavel-pid-")
        self.addCleanup(shutil.rmtree, where, True)
        self.pid_file = os.path.join(where, "pid")
        command = [wine_harness.HELPER, "child", windows_path(self.pid_file), wine_harness.PROGRAM]
        return self.start(folder, command=command, keep_screen=True)

    def deliver(self, event):
        """A console control event (c, break or close) for the program, on a
        thread of its own as the console starts one."""
        self.assertTrue(wait_until(lambda: os.path.exists(self.pid_file)), "no process id")
        with open(self.pid_file, encoding="ascii") as f:
            pid = f.read().strip()
        return helper(os.path.dirname(self.pid_file), "event", pid, event)

    def assert_bob_named(self, console, folder, name):
        """The closing lines come, then clients.txt as Bob's with name for
        his, and a key ends the pause with status 0."""
        self.assertTrue(console.wait_for(CLOSING_SEEN), console.screen())
        _, clients = bob_renamed(name.encode("utf-8"))
        # The closing lines are on screen before the file is written.
        self.assertTrue(wait_until(lambda: (folder / "clients.txt").exists()), console.screen())
        self.assertEqual(clients, (folder / "clients.txt").read_bytes())
        self.assertTrue(console.wait_for_pause(), console.screen())
        console.press("Enter")
        self.assertEqual(0, console.status())

    def test_each_prompt_shows_before_its_answer_is_typed(self):
        # Typed one answer at a time, each only once its prompt is on the
        # screen: the program writes what it holds before it waits.
        steps = [("Enter your name:", "Bob"), ("1=by STEAMID, 2=by IP address", "2"),
                 ("Enter your IP address:", "10.0.0.5"), ("5=No Rcon Or Sound", "3"),
                 ("1=Yes, 2=No", "2"), (CLOSING_SEEN, None)]
        with Folder() as folder:
            console = self.start(folder)
            console.type("1")
            for prompt, answer in steps:
                self.assertTrue(console.wait_for(prompt, 30), console.screen())
                if answer is not None:
                    console.type(answer)
            # A key pressed before the pause is typed ahead, and dropped.
            self.assertTrue(console.wait_for_pause(), console.screen())
            console.press("x")
            self.assertEqual(0, console.status(), console.screen())
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())

    def test_pause_only_with_the_console_on_both_ends(self):
        # Standard output to a file: no prompt in it and no pause, from a
        # command line whose window stays open.
        with Folder() as folder:
            console = WineConsole(self, folder, output="out.txt")
            self.addCleanup(console.close)
            out = folder / "out.txt"
            self.assertTrue(wait_until(lambda: out.exists() and b"Note" in out.read_bytes()),
                            console.screen())
            # Wine takes the terminal for the console a moment after the
            # program starts; nothing on the screen shows when.
            self.assertTrue(console.wait_for_console(), console.screen())
            console.type("1 Bob 2 10.0.0.5 3 2")
            self.assertEqual(0, console.status(), console.screen())
            self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")),
                             (folder / "out.txt").read_bytes())

    def test_pause_runs_the_system_folders_command_interpreter(self):
        # Without COMSPEC, a search for cmd.exe would find the one planted in
        # the folder the program runs in.
        with Folder() as folder:
            shutil.copy(wine_harness.HELPER, folder / "cmd.exe")
            console = self.start(folder, command=[wine_harness.HELPER, "launch", wine_harness.PROGRAM])
            console.type("1 Bob 2 10.0.0.5 3 2")
            self.assertTrue(wait_until(lambda: (folder / "clients.txt").exists()),
                            console.screen())
            paused = console.wait_for_pause()
            self.assertFalse((folder / "planted-cmd-ran.txt").exists(), "the planted cmd.exe ran")
            self.assertTrue(paused, console.screen())
            self.assertIsNone(console.status(seconds=0), "ended before a key was pressed")
            self.assertIn(CLOSING_SEEN, console.screen())
            console.press("Enter")
            self.assertEqual(0, console.status(), console.screen())
            self.assertEqual(["clients.txt", "cmd.exe"], listing(folder))

    def test_typed_name_is_stored_as_utf8(self):
        # The same keys at a Linux terminal give these bytes. After the count
        # and 254 blanks, the two halves of a surrogate pair come in two reads
        # of the console, U+10FFFD's too, whose first half (U+DBFF) is the
        # highest; after 253, the pair ends the first read.
        for before, name in [(" ", "Jörg€"), (" ", "Zoë😀"), (" " * 254, "😀"),
                             (" " * 254, "\U0010fffd"), (" " * 253, "😀")]:
            with self.subTest(name=name, before=len(before)), Folder() as folder:
                console = self.start(folder, LANG="C.UTF-8")
                console.type(f"1{before}{name} 2 10.0.0.5 3 2")
                self.assert_bob_named(console, folder, name)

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
                self.assertTrue(console.wait_for_pause(), console.screen())
                self.assertIsNone(console.status(seconds=0), "ended before a key was pressed")
                console.press("C-c")
                self.assertEqual(expected, console.status(), console.screen())

    def test_events_at_the_pause(self):
        # Ctrl-Break is a key there, as Ctrl-C is; a closed window ends the
        # program at once, with clients.txt already written. A close that
        # waited for a replace long over would keep the window until the
        # system's timeout.
        for event, ends in [("break", False), ("close", True)]:
            with self.subTest(event), Folder() as folder:
                console = self.start_with_events(folder)
                console.type("1 Bob 2 10.0.0.5 3 2")
                self.assertTrue(console.wait_for(CLOSING_SEEN), console.screen())
                self.assertTrue(console.wait_for_pause(), console.screen())
                self.assertEqual("delivered", self.deliver(event))
                if ends:
                    self.assertEqual(CONTROL_C_EXIT, console.status(seconds=10), console.screen())
                else:
                    time.sleep(1)
                    self.assertIsNone(console.status(seconds=0), "ended without a key")
                    console.press("Enter")
                    self.assertEqual(0, console.status(), console.screen())
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())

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
                deadline = time.monotonic() + wine_harness.PATIENCE
                while CLOSING_SEEN not in console.screen():
                    self.assertIsNone(console.status(seconds=0), "ended without a key")
                    self.assertLess(time.monotonic(), deadline, console.screen())
                    time.sleep(0.2)
                self.assertTrue(console.wait_for_pause(), console.screen())
                # Still waiting a moment after the pause has begun.
                time.sleep(1)
                self.assertIsNone(console.status(seconds=0), "ended without a key")
                console.press("Enter")
                self.assertEqual(0, console.status(), console.screen())
                expected = [crlf(case_file("count_1_bob", "clients.txt"))] if clients else []
                self.assertEqual(expected, [path.read_bytes() for path in folder.iterdir()])

    def test_ctrl_z_ends_the_input_where_it_is_typed(self):
        # As Ctrl-D at a Linux terminal: the text before it on its line is
        # still an answer, and the input ends there.
        for count_line, prompt, before, written, then in CTRL_Z_CASES:
            with self.subTest(count_line=count_line, before=before), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                console = self.start(folder)
                console.type(count_line)
                self.assertTrue(console.wait_for(prompt), console.screen())
                for line, line_prompt in then:
                    console.type(line)
                    self.assertTrue(console.wait_for(line_prompt), console.screen())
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
                self.assertTrue(console.wait_for_pause(), console.screen())
                console.press("Enter")
                self.assertEqual(0 if written else 1, console.status(), console.screen())

    def test_nothing_typed_into_the_program_reaches_the_command_interpreter(self):
        # The program run from an interactive cmd, with a line longer than
        # one read of the console: the rest of it is the program's, whatever
        # ended its reading, and neither ends the pause nor runs as a command
        # once the program has ended.
        program = windows_path(wine_harness.PROGRAM)
        # What cmd would show if it ran the rest of the line.
        leaked = "1234000"
        tail = " " + "x" * 280 + " & set /a 1234*1000"
        for what, line, status in [
            ("a Ctrl-Z in the first piece", ["1 Bob", "C-z", tail], 1),
            ("the last answer in the first piece", ["1 Bob 2 10.0.0.5 3 2" + tail], 0),
        ]:
            with self.subTest(what), Folder() as folder:
                console = WineConsole(self, folder, ["cmd"], keep_screen=True)
                self.addCleanup(console.close)
                self.assertTrue(console.wait_for(">"), console.screen())
                console.type(program)
                self.assertTrue(console.wait_for("Note: Works for 10 admins"), console.screen())
                console.type_keys(line)
                console.press("Enter")
                self.assertTrue(console.wait_for(CLOSING_SEEN), console.screen())
                self.assertTrue(console.wait_for("Press any key"), console.screen())
                time.sleep(1)
                screen = console.screen()
                self.assertEqual("", screen.split("Press any key", 1)[1].split("\n", 1)[1].strip(),
                                 f"the pause ended without a key: {screen!r}")
                console.press("Enter")
                console.type("echo ended %ERRORLEVEL%")
                self.assertTrue(console.wait_for(f"\nended {status}"), console.screen())
                self.assertNotIn(leaked, console.screen())

    def test_the_rest_of_a_typed_line_is_drained_at_every_ending_whatever_the_output(self):
        # In an interactive cmd, a line of answers, 240 blanks and a command:
        # the console hands the line over in pieces, and whatever ends the
        # reading, the rest is the program's, whether the dialogue goes to
        # the console, a file or a pipe (where there is no key wait). After
        # the program, cmd must not run the command.
        program = windows_path(wine_harness.PROGRAM)

        def tail(before):
            # At least 240 blanks, and the command beyond the first 256
            # characters the console hands over.
            return " " * max(240, 260 - len(before)) + "echo LEAKED"
        answers = "1 Bob 2 10.0.0.5 3 2"
        endings = [
            # what ends the reading, the keys typed, the status, whether
            # clients.txt is held so that a Ctrl-C comes during the replace
            ("the last answer", [answers + tail(answers)], 0, False),
            ("a count outside 1 to 10", ["11" + tail("11")], 0, False),
            ("Ctrl-Z", ["1 Bob", "C-z", tail("1 Bob")], 1, False),
            ("a count that is no number", ["abc" + tail("abc")], 1, False),
            ("Ctrl-C during the replace", [answers + tail(answers)], None, True),
        ]
        outputs = [("the console", ""), ("a file", " > out.txt"), ("a pipe", ' | find "Email"')]
        for what, keys, status, held in endings:
            for where, redirection in outputs:
                with self.subTest(what, output=where), Folder() as folder:
                    if held:
                        (folder / "clients.txt").write_bytes(OLD_FILE)
                        hold_files(self, folder, 3000)
                    console = WineConsole(self, folder, ["cmd"], keep_screen=True)
                    self.addCleanup(console.close)
                    self.assertTrue(console.wait_for(">"), console.screen())
                    if held:
                        # Wine's cmd, unlike Windows', ends at a Ctrl-C typed
                        # while its child runs: the event goes to the program
                        # alone, as the console delivers it, through the
                        # helper, which hands on its status.
                        where = tempfile.mkdtemp(prefix="dornavel-pid-")
                        self.addCleanup(shutil.rmtree, where, True)
                        self.pid_file = os.path.join(where, "pid")
                        console.type(f"{windows_path(wine_harness.HELPER)} child "
                                     f"{windows_path(self.pid_file)} {program}{redirection}")
                    else:
                        console.type(program + redirection)
                    if not redirection:
                        self.assertTrue(console.wait_for("Note: Works for 10 admins"),
                                        console.screen())
                    else:
                        self.assertTrue(console.wait_for_console(), console.screen())
                        # The program reads the console once its banner is out.
                        time.sleep(1)
                    console.type_keys(keys)
                    console.press("Enter")
                    if held:
                        self.assertTrue(wait_until(lambda: any(
                            p.name.startswith("clients.txt.tmp") for p in folder.iterdir()),
                            pause=0.01), "no temporary file seen")
                        self.assertEqual("delivered", self.deliver("c"))
                    elif not redirection:
                        self.assertTrue(console.wait_for("Press any key"), console.screen())
                        console.press("Enter")
                    console.type("echo ended %ERRORLEVEL%")
                    # A pipe's status is its last command's.
                    expected = ("" if redirection.startswith(" |") else
                                str(status) if status is not None else "-1073741510")
                    self.assertTrue(console.wait_for(f"\nended {expected}"), console.screen())
                    # The typed line shows "echo LEAKED"; cmd's output of it,
                    # after a prompt, would be "LEAKED" alone.
                    screen = console.screen()
                    self.assertNotIn("LEAKED", screen.replace("echo LEAKED", ""), screen)

    def test_a_console_that_cannot_be_read_is_not_the_end_of_input(self):
        # The console's output buffer as the input: a console, but one whose
        # reads fail.
        program = windows_path(wine_harness.PROGRAM)
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            console = WineConsole(self, folder, ["cmd", "/c", f"{program} < CONOUT$"],
                                  keep_screen=True)
            self.addCleanup(console.close)
            self.assertTrue(console.wait_for("dornavel: cannot read the answers: "),
                            console.screen())
            self.assertIn(CLOSING_SEEN, console.screen())
            # The pause reads the same input, so it ends at once.
            self.assertEqual(1, console.status(), console.screen())
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_a_long_line_keeps_a_character_split_across_reads_whole(self):
        # The console is read 256 characters at a time. First: the emoji's
        # surrogate pair is split between the first two reads, the answers
        # after it come in a third, and the answers on the next line in a
        # fourth. Then a first read of characters of 3 bytes of UTF-8 each,
        # all of it, whose name keeps the 10 characters that fit in 31 bytes;
        # and the most UTF-8 one read can give: the second half of a pair
        # carried from the first read, and 255 characters of 3 bytes.
        rows = [
            ("1" + " " * 252 + "Zo\U0001f600" + " " * 300 + "2", "Zo\U0001f600"),
            ("1 " + "\u540d" * 300 + " 2", "\u540d" * 10),
            ("1 " + "\u540d" * 253 + "\U0001f600" + "\u540d" * 300 + " 2", "\u540d" * 10),
        ]
        for line, name in rows:
            with self.subTest(name=name), Folder() as folder:
                console = self.start(folder, LANG="C.UTF-8")
                console.type(line)
                self.assertTrue(console.wait_for("Enter your IP address:"), console.screen())
                console.type("10.0.0.5 3 2")
                self.assert_bob_named(console, folder, name)

    def test_failure_line_reads_correctly_at_the_console(self):
        environment = french(self)
        with Folder() as folder:
            # A link to itself, which the system's own message is about.
            os.symlink("clients.txt", folder / "clients.txt")
            _, redirected = run(folder, case_file("count_1_bob", "answers.txt"), **environment)[1:]
            console = self.start(folder, **environment)
            console.type("1 Bob 2 10.0.0.5 3 2")
            # The console shows the very line that goes to a file as UTF-8.
            line = redirected.decode("utf-8").strip()
            self.assertTrue(console.wait_for(line), f"{line!r} not in {console.screen()!r}")
            self.assertTrue(console.wait_for_pause(), console.screen())
            console.press("Enter")
            self.assertEqual(1, console.status())

    def test_no_temporary_file_is_left_while_the_pause_waits(self):
        # A replace that gives up its temporary file has removed it by the
        # time the pause waits for a key, however long that is: when the new
        # file cannot be given the old one's access (the old file is then
        # written in place), and when another process holds clients.txt
        # past the move's retries.
        for mode, held, status, written in [(0o600, False, 0, True), (0o644, True, 1, False)]:
            with self.subTest(mode=oct(mode), held=held), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                os.chmod(folder / "clients.txt", mode)
                if held:
                    hold_files(self, folder, 3000)
                console = self.start(folder)
                console.type("1 Bob 2 10.0.0.5 3 2")
                self.assertTrue(console.wait_for_pause(), console.screen())
                self.assertEqual(["clients.txt"], listing(folder))
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")) if written
                                 else OLD_FILE, (folder / "clients.txt").read_bytes())
                console.press("Enter")
                self.assertEqual(status, console.status(), console.screen())

    def test_interrupts_during_the_replace_wait_until_it_is_done(self):
        # Another process holds clients.txt, so the replace retries its move
        # for about a second. Ctrl-C typed once or twice in the middle of
        # that, or delivered as the console delivers it (twice), Ctrl-Break
        # and a closed window each wait until the replace is undone and its
        # failure told, then end the program before the pause.
        for keys, events in [(["C-c"], []), (["C-c", "C-c"], []), ([], ["break"]),
                             ([], ["c", "c"]), ([], ["close"])]:
            with self.subTest(keys=keys, events=events), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                hold_files(self, folder, 3000)
                console = self.start_with_events(folder) if events else self.start(folder)
                console.type("1 Bob 2 10.0.0.5 3 2")
                self.assertTrue(wait_until(lambda: any(p.name.startswith("clients.txt.tmp")
                                                       for p in folder.iterdir()), pause=0.01),
                                "no temporary file seen")
                for key in keys:
                    console.press(key)
                    time.sleep(0.1)
                for event in events:
                    self.deliver(event)
                self.assertEqual(CONTROL_C_EXIT, console.status(), console.screen())
                if events:
                    self.assertIn("dornavel: cannot replace clients.txt: it is in use",
                                  console.screen())
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))


setUpModule = wine_harness.set_up_module
tearDownModule = wine_harness.tear_down_module

if __name__ == "__main__":
    sys.exit(wine_harness.main(__name__))
