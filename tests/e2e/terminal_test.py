"""The program at a terminal, as an operator types at it: each prompt on
screen before its answer is read, and the key wait at the end, with the
terminal's modes set for it and put back whatever happens meanwhile (a key,
a signal, a stop, the shell taking the terminal, output held by Ctrl-S).

Usage: terminal_test.py PROGRAM [TEST_NAME_PREFIX ...]
"""

import contextlib
import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import time
import typing
import unittest

import harness
from answers import case_file
from harness import SIGNAL_TABLE, Folder, bound_file_size, need_strace, signal_name, traced


# Runs the program as a shell runs a job in the foreground, and reports on
# it; see the program itself.
JOB_CONTROL = pathlib.Path(__file__).resolve().parent / "programs" / "job_control.py"


class Screen:
    """The program on a pseudo-terminal, read as the operator sees it."""

    def __init__(self, folder, ignored=(), command_prefix=(), controlling=True):
        """With controlling false, the terminal is not the program's
        controlling terminal: its session has none."""
        self.master, slave = pty.openpty()
        # As a terminal's usual modes have it, a BREAK sends SIGINT.
        modes = termios.tcgetattr(slave)
        modes[0] |= termios.BRKINT
        termios.tcsetattr(slave, termios.TCSANOW, modes)
        events, report = os.pipe()
        orders, self.orders = os.pipe()
        ignored = ",".join(str(int(number)) for number in ignored)
        self.process = subprocess.Popen([sys.executable, str(JOB_CONTROL),
                                         *([] if controlling else ["--not-controlling"]),
                                         str(report), str(orders), ignored, *command_prefix,
                                         harness.PROGRAM],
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
        self.events_seen = []
        self.ended = False
        kind, self.pid = self.next_event(10)
        assert kind == "pid", kind

    def next_event(self, seconds):
        """The next report of the program's parent: ("stopped", signal),
        ("signalled", signal), ("exited", status), or None after seconds."""
        if self.events_seen:
            return self.events_seen.pop(0)
        return self.next_report(seconds)

    def next_report(self, seconds):
        """The next line on the report pipe, an event or an order done."""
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

    def order(self, letter):
        """Gives the program's parent an order, and waits until it is done;
        the events reported meanwhile are kept for next_event."""
        os.write(self.orders, letter)
        while True:
            report = self.next_report(10)
            assert report is not None, f"order {letter!r} not done"
            if report == ("done", ord(letter)):
                return
            self.events_seen.append(report)

    def to_background(self):
        self.order(b"b")

    def to_foreground(self):
        self.order(b"f")

    def hang_up(self):
        """Hangs the terminal up, as a line that drops does: its other end
        closes, and the screen is no longer seen."""
        os.close(self.master)
        self.master = None

    def orphan(self):
        self.order(b"o")

    def settings(self):
        """The terminal's settings as stty -g shows them."""
        return subprocess.run(["stty", "-g"], stdin=self.slave, capture_output=True,
                              check=True).stdout

    def read_until(self, reached, seconds, hopeless=lambda shown: False):
        """Reads the screen until reached holds of what it shows, line breaks
        as typed; False once seconds have passed first, once hopeless holds
        of it, or when the terminal is gone."""
        deadline = time.monotonic() + seconds
        while not reached(self.seen.replace(b"\r\n", b"\n")):
            left = deadline - time.monotonic()
            if left <= 0 or hopeless(self.seen.replace(b"\r\n", b"\n")):
                return False
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    return False
        return True

    def wait_for(self, expected, seconds=10):
        """Waits until the screen shows exactly expected; line breaks as typed."""
        return self.read_until(lambda shown: shown == expected, seconds,
                               hopeless=lambda shown: not expected.startswith(shown))

    def type(self, text):
        os.write(self.master, text)

    def wait_for_echo(self, text, seconds=10):
        """Waits until the screen ends with text as the terminal echoes it:
        the terminal takes what is typed, and echoes it, in a step of its
        own, which a program writing meanwhile may overtake."""
        return self.read_until(lambda shown: shown.endswith(text), seconds)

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
        if self.master is not None:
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
    """The terminal's settings during the key wait: bytes as they come, a read
    never waiting for one, not echoed, no signal keys (nor a BREAK that sends
    one) and no flow control."""
    raw = [list(field) if isinstance(field, list) else field for field in before]
    raw[0] &= ~(termios.IXON | termios.BRKINT)
    raw[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG)
    raw[6][termios.VMIN] = 0
    raw[6][termios.VTIME] = 0
    return raw


def blocked_and_pending(*numbers):
    """A command prefix that starts the program with numbers blocked and
    already pending, as a parent may start it."""
    return [sys.executable, "-c",
            "import os, signal, sys\n"
            f"numbers = {[int(number) for number in numbers]}\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, numbers)\n"
            "for number in numbers: os.kill(os.getpid(), number)\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n"]


def trace_shows(trace, pattern, seconds=10):
    """Whether a line of the trace, as strace writes it while the program
    runs, matches pattern within seconds."""
    deadline = time.monotonic() + seconds
    while True:
        lines = trace.read_text(errors="replace").splitlines() if trace.exists() else []
        if any(re.match(pattern, line) for line in lines):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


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


def stopped_then_continued_in_background(stop, sent=True):
    """A stop (sent here, or already on its way when sent is false), the
    shell taking the terminal and typing at it, the program going on there
    (bg), then in the foreground (fg)."""
    def act(test, screen):
        if sent:
            stopped_by(test, screen, stop)
        else:
            test.assertEqual(("stopped", stop), screen.next_event(10))
        screen.to_background()
        time.sleep(0.1)
        screen.type(SHELL_TYPED)
        # The prompt that the program writes in the background must follow
        # the echo.
        test.assertTrue(screen.wait_for_echo(SHELL_TYPED), f"saw {screen.seen!r}")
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


def prompted_again(action):
    """action, after which the program is back in the foreground, where it
    shows its prompt again, after what the shell printed meanwhile."""
    def act(test, screen):
        return (action(test, screen) or b"") + KEY_WAIT
    return act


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
# when SHELL_TYPED is expected, and whether the terminal is the program's
# controlling terminal. An action gives what it added to the screen.
class KeyWaitCase(typing.NamedTuple):
    what: str
    ignored: tuple = ()
    typed: str = "prompted"
    action: typing.Optional[typing.Callable] = None
    expected: typing.Union[int, str] = "waits"
    shell_typed: typing.Optional[bytes] = None
    controlling: bool = True


KEY_WAIT_CASES = [
    KeyWaitCase("a line typed ahead", typed="ahead"),
    KeyWaitCase("standard output to a file", typed="blind", expected=0),
    KeyWaitCase("stopped, then kill %1", action=stopped_then_killed_in_background,
                expected=-signal.SIGTERM, shell_typed=SHELL_TYPED),
    KeyWaitCase("stopped, then TERM and CONT in the foreground",
                action=stopped_then_killed_in_foreground, expected=-signal.SIGTERM,
                shell_typed=SHELL_TYPED),
    KeyWaitCase("SIGSTOP, then bg, then fg",
                action=prompted_again(stopped_then_continued_in_background(signal.SIGSTOP))),
    KeyWaitCase("SIGTTOU ignored, stopped, then bg", ignored=(signal.SIGTTOU,),
                action=continued_in_background, expected=0),
    KeyWaitCase("SIGCONT ignored, stopped, then bg, then fg", ignored=(signal.SIGCONT,),
                action=prompted_again(stopped_then_continued_in_background(signal.SIGTSTP))),
    KeyWaitCase("Ctrl-S while stopped, then continued",
                action=prompted_again(output_held_by_ctrl_s_while_stopped)),
    KeyWaitCase("a stop in a background group that no shell controls",
                action=stop_in_a_group_no_shell_controls, expected=0),
    KeyWaitCase("a terminal that is not the program's controlling terminal", controlling=False),
]


# Runs whose list is reached in each way there is of locking its folder, and
# runs whose replace fails part-way, which then wait for a key like every
# other: the link at clients.txt (None: clients.txt is the file), what
# strace injects (None: the run is not traced), and the line said before the
# key wait and the status the run ends with, where it fails.
class HeldCase(typing.NamedTuple):
    what: str
    link: typing.Optional[str]
    injected: typing.Optional[list] = None
    failure: bytes = b""


# The lock of the current folder is the first flock; the next, the target
# folder's (or the file's, where that folder is the current one), is refused
# as one another run holds for as many turns as the run waits, each pause cut
# short.
HELD_ELSEWHERE = ["-e", "inject=flock:error=EAGAIN:when=2+",
                  "-e", "inject=clock_nanosleep,nanosleep:retval=0"]
HELD = (b"dornavel: cannot replace clients.txt: another run of this program is replacing it, "
        b"and after 5 seconds still was; it was left to that run\n")
HELD_CASES = [
    HeldCase("clients.txt itself", None),
    HeldCase("a relative link beside its target", "list.txt"),
    HeldCase("a link by ./", "./list.txt"),
    HeldCase("a link into a subfolder", "sub/list.txt"),
    HeldCase("a link into a subfolder that another run holds", "sub/list.txt", HELD_ELSEWHERE, HELD),
    HeldCase("a link by ./ to a file that another run holds", "./list.txt", HELD_ELSEWHERE, HELD),
    # Only the calls on clients.txt (its full path given for "-P" below) are
    # traced: the first look at the file once it is open.
    HeldCase("a file whose facts cannot be read once it is opened", None,
             ["-P", "-e", "trace=newfstatat,fstat",
              "-e", "inject=newfstatat,fstat:error=EIO:when=1"],
             b"dornavel: cannot replace clients.txt: Input/output error\n"),
]


def descriptors_in(pid, folder):
    """The descriptors that the process pid has open of folder or of anything
    in it, with what they are of."""
    folder = os.path.realpath(folder)
    held = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target == folder or target.startswith(folder + "/"):
                held[int(fd)] = target
    return held


class TerminalTest(unittest.TestCase):

    def interview_up_to_the_key_wait(self, screen, after_last=b"", key_wait=KEY_WAIT):
        """Types each answer only once its prompt is on screen, and after_last
        with the last; the terminal echoes the answer and its line break. With
        key_wait empty, it returns once the closing lines are on screen."""
        shown = b""
        for number, (prompt, answer) in enumerate(BOB_STEPS, 1):
            shown += prompt
            self.assertTrue(screen.wait_for(shown), f"not on screen: {prompt!r}; saw {screen.seen!r}")
            typed = answer + b"\n" + (after_last if number == len(BOB_STEPS) else b"")
            screen.type(typed)
            shown += typed
        shown += CLOSING + key_wait
        self.assertTrue(screen.wait_for(shown), f"saw {screen.seen!r}")
        return shown

    @contextlib.contextmanager
    def at_the_key_wait(self, *screen_args, **screen_options):
        """A run on a terminal made with screen_args and screen_options,
        answered up to its key wait: gives the screen, the terminal's settings
        from before the run, and what the run has shown."""
        with Folder() as folder, Screen(folder, *screen_args, **screen_options) as screen:
            before = termios.tcgetattr(screen.slave)
            yield screen, before, self.interview_up_to_the_key_wait(screen)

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

    def test_no_file_of_the_folder_is_held_open_while_the_key_wait_waits(self):
        # However long the wait, the program holds no descriptor of
        # clients.txt, of a file beside it or of its folder: after a rename
        # over the old file, and after the old file was written in place (an
        # attribute a new file could not be given keeps it).
        for attribute, in_place in [(None, False), ("user.origin", True)]:
            with self.subTest(attribute=attribute), Folder() as folder:
                old = folder / "clients.txt"
                old.write_bytes(b"// an older list\n")
                if attribute is not None:
                    try:
                        os.setxattr(old, attribute, b"hand-edited")
                    except OSError as error:
                        self.skipTest(f"{folder} takes no {attribute}: {error}")
                inode = os.lstat(old).st_ino
                with Screen(folder) as screen:
                    self.interview_up_to_the_key_wait(screen)
                    self.assertIsNone(screen.next_event(0.3), "ended before a key was pressed")
                    self.assertEqual({}, descriptors_in(screen.pid, folder))
                    self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                    self.assertEqual(in_place, os.lstat(old).st_ino == inode)
                    screen.type(b"x")
                    self.assertEqual(0, screen.end())

    def test_answers_typed_ahead_on_one_line_show_their_prompts_at_once(self):
        # The program waits only where the typed lines hold no more answers:
        # each prompt whose answer was typed ahead comes out with the rest,
        # and the prompt of the answer it waits for is on screen first.
        for groups in [[3, 1, 2], [1, 5], [6]]:
            with self.subTest(groups=groups), Folder() as folder, Screen(folder) as screen:
                shown, at = BOB_STEPS[0][0], 0
                for size in groups:
                    self.assertTrue(screen.wait_for(shown), f"saw {screen.seen!r}")
                    line = b" ".join(answer for _, answer in BOB_STEPS[at:at + size]) + b"\n"
                    screen.type(line)
                    shown += line + b"".join(prompt for prompt, _ in BOB_STEPS[at + 1:at + size + 1])
                    at += size
                shown += CLOSING + KEY_WAIT
                self.assertTrue(screen.wait_for(shown), f"saw {screen.seen!r}")
                screen.type(b"x")
                self.assertEqual(0, screen.end())
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())

    def test_every_handled_signal_during_the_wait_acts_as_its_row_says(self):
        for row in SIGNAL_TABLE:
            with self.subTest(signal=signal_name(row.number)), \
                    self.at_the_key_wait() as (screen, before, shown):
                self.assert_in_wait_mode(screen, before)
                screen.signal(row.number)
                if row.at_wait == "ends":
                    # It ends by the signal itself, as it would have
                    # without the wait, with the terminal as before and
                    # its line ended.
                    self.assertEqual(-row.number, screen.end())
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                    self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")
                    continue
                if row.at_wait == "stops":
                    self.assertEqual(("stopped", row.number), screen.next_event(10))
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                    screen.signal(signal.SIGCONT)
                    # Back from the stop, it shows its prompt again.
                    shown += KEY_WAIT
                self.assertIsNone(screen.next_event(0.3), "ended before a key was pressed")
                self.assert_in_wait_mode(screen, before)
                self.assert_a_key_ends_the_wait(screen, before, shown)

    def test_signals_blocked_from_the_start_stay_blocked(self):
        # One that ends the program, one that stops it, and one left to its
        # own handling, each pending from the start: the wait is as any other.
        numbers = [signal.SIGUSR1, signal.SIGTSTP, signal.SIGSYS]
        with self.at_the_key_wait(command_prefix=blocked_and_pending(*numbers)) as (
                screen, before, shown):
            self.assert_in_wait_mode(screen, before)
            self.assertIsNone(screen.next_event(0.3), "a blocked signal acted")
            self.assert_a_key_ends_the_wait(screen, before, shown)

    def test_a_terminal_that_hangs_up_ends_the_wait(self):
        # With SIGHUP ignored, as nohup starts a program: a hung-up terminal
        # reads as empty for ever, and the wait ends rather than spin.
        with Folder() as folder:
            with Screen(folder, (signal.SIGHUP,)) as screen:
                before = termios.tcgetattr(screen.slave)
                self.interview_up_to_the_key_wait(screen)
                self.assert_in_wait_mode(screen, before)
                screen.hang_up()
                self.assertEqual(0, screen.end(5))

    def test_a_key_another_reader_takes_first_leaves_the_wait_waiting(self):
        # The wait's first pselect6 sees the key and returns some seconds
        # late; another reader of the terminal takes the key meanwhile: the
        # wait's read finds nothing and the wait goes on, where a signal
        # still ends it. So too at a terminal that is not the program's
        # controlling terminal, whose foreground the wait asks for in vain
        # each turn.
        need_strace(self)
        for controlling in [True, False]:
            with self.subTest(controlling=controlling), Folder() as folder:
                trace = folder / "wait.log"
                # Run by strace from a process of its own, so that the
                # program is the one the signals go to.
                with Screen(folder, controlling=controlling, command_prefix=traced(
                        "-D", "-o", str(trace), "-e", "trace=pselect6,read",
                        "-e", "inject=pselect6:delay_exit=3000000:when=1", "--")) as screen:
                    before = termios.tcgetattr(screen.slave)
                    shown = self.interview_up_to_the_key_wait(screen)
                    self.assert_in_wait_mode(screen, before)
                    screen.type(b"x")
                    self.assertTrue(trace_shows(trace, r"pselect6\(.*\) = 1 \(in \[0\]\)"),
                                    "the wait did not see the key")
                    ready, _, _ = select.select([screen.slave], [], [], 1)
                    self.assertTrue(ready, "the key did not come")
                    self.assertEqual(b"x", os.read(screen.slave, 10))
                    self.assertTrue(trace_shows(trace, r'read\(0, "", 1\) += 0$'),
                                    "the wait did not read after the key had gone")
                    self.assertIsNone(screen.next_event(1.5), "ended without a key")
                    self.assert_in_wait_mode(screen, before)
                    screen.signal(signal.SIGTERM)
                    self.assertEqual(-signal.SIGTERM, screen.end(5))
                    self.assertEqual(before, termios.tcgetattr(screen.slave))
                    self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")

    def test_a_signal_ignored_from_the_start_stays_ignored(self):
        ignored = [signal.SIGHUP, signal.SIGUSR1, signal.SIGTSTP, signal.SIGCONT]
        with self.at_the_key_wait(ignored) as (screen, before, shown):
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
        with self.at_the_key_wait() as (screen, before, shown):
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
            # Back in the foreground, it shows its prompt again.
            shown += KEY_WAIT
            self.assert_a_key_ends_the_wait(screen, before, shown)

    def test_a_signal_as_the_wait_begins_is_not_lost(self):
        # Sent as soon as the prompt is on screen, after a varying pause.
        for attempt in range(20):
            with self.subTest(attempt=attempt), self.at_the_key_wait() as (screen, before, shown):
                time.sleep(attempt * 0.0002)
                screen.signal(signal.SIGTERM)
                self.assertEqual(-signal.SIGTERM, screen.end())
                self.assertEqual(before, termios.tcgetattr(screen.slave))
                self.assertTrue(screen.wait_for(shown + b"\n"), f"saw {screen.seen!r}")

    def test_the_wait_as_operators_meet_it(self):
        for what, ignored, typed, action, expected, shell_typed, controlling in KEY_WAIT_CASES:
            with self.subTest(what), Folder() as folder:
                prefix = ["sh", "-c", 'exec "$0" > out.txt'] if typed == "blind" else []
                with Screen(folder, ignored, command_prefix=prefix,
                            controlling=controlling) as screen:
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
                        self.assertEqual(expected, screen.end())
                    self.assertEqual(before, screen.settings())
                    if shell_typed is not None:
                        shell_still_has(self, screen)
                if typed == "blind":
                    # No prompt to wait for in the file, and no wait.
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"),
                                     (folder / "out.txt").read_bytes())

    def test_stopped_just_before_the_wait_then_bg_stops_again_in_the_background(self):
        # SIGSTOP, which no catcher notes, comes once the wait has found the
        # program in the foreground, before it waits: the system sends it as
        # the look starts, and it acts as the look returns. The shell takes
        # the terminal and is typed at, and the program goes on in the
        # background, where what was typed is the shell's: it stops as from
        # there, leaving that alone, and waits once in the foreground again.
        need_strace(self)
        with Folder() as folder:
            trace = folder / "wait.log"
            with Screen(folder, command_prefix=traced(
                    "-D", "-o", str(trace), "-e", "trace=getpgrp",
                    "-e", "inject=getpgrp:signal=STOP:when=2", "--")) as screen:
                before = termios.tcgetattr(screen.slave)
                shown = self.interview_up_to_the_key_wait(screen, key_wait=b"")
                # strace's own SIGSTOP, as the second look returns.
                self.assertTrue(trace_shows(trace, r"--- SIGSTOP \{si_signo=SIGSTOP, si_code=SI_KERNEL"),
                                "the wait did not look for the foreground")
                shown += stopped_then_continued_in_background(signal.SIGSTOP, sent=False)(self,
                                                                                       screen)
                # The prompt came out in the background, after what the shell
                # was typed, and again once back in the foreground.
                shown += KEY_WAIT + KEY_WAIT
                self.assert_in_wait_mode(screen, before)
                self.assertIsNone(screen.next_event(0.3), "ended before a key was pressed")
                self.assert_a_key_ends_the_wait(screen, before, shown)

    def test_a_stop_puts_the_terminal_back_and_going_on_sets_the_wait_again(self):
        with self.at_the_key_wait() as (screen, before, shown):
            for _ in range(2):
                self.assert_in_wait_mode(screen, before)
                screen.signal(signal.SIGTSTP)
                self.assertEqual(("stopped", signal.SIGTSTP), screen.next_event(10))
                self.assertEqual(before, termios.tcgetattr(screen.slave))
                screen.signal(signal.SIGCONT)
                self.assert_in_wait_mode(screen, before)
                self.assertIsNone(screen.next_event(0.2), "ended before a key was pressed")
                shown += KEY_WAIT
            self.assert_a_key_ends_the_wait(screen, before, shown)

    def test_the_prompt_is_shown_again_on_every_return_to_the_foreground(self):
        # Stopped at the wait, sent on in the background, where it stops
        # again, and brought back: each time the prompt is the last line.
        with self.at_the_key_wait() as (screen, before, shown):
            for turn in range(2):
                shown += stopped_then_continued_in_background(signal.SIGTSTP)(self, screen)
                shown += KEY_WAIT
                self.assertTrue(screen.wait_for(shown), f"turn {turn}: saw {screen.seen!r}")
                self.assert_in_wait_mode(screen, before)
            self.assert_a_key_ends_the_wait(screen, before, shown)


    def test_no_file_or_folder_stays_open_through_the_key_wait(self):
        # Every descriptor of a folder locked or a file looked at is closed
        # once the replace is done or has failed, whichever way it went: the
        # operator may take the key wait's time to move or remove them.
        for what, link, injected, failure in HELD_CASES:
            with self.subTest(what), Folder() as folder:
                (folder / "sub").mkdir()
                target = folder / (link or "clients.txt")
                target.write_bytes(case_file("count_1_bob", "clients.txt"))
                if link is not None:
                    os.symlink(link, folder / "clients.txt")
                prefix = ()
                if injected is not None:
                    need_strace(self)
                    # strace resolves "-P"'s path, telling so unless it is full.
                    injected = [part if part != "-P" else "-P" + str(os.path.realpath(target))
                                for part in injected]
                    prefix = traced("-o", os.devnull, *injected, "--")
                with Screen(folder, command_prefix=prefix) as screen:
                    self.interview_up_to_the_key_wait(screen, key_wait=failure + KEY_WAIT)
                    pid = screen.pid
                    if injected is not None:
                        # The program is strace's child.
                        children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text()
                        pid = int(children.split()[0])
                    self.assertEqual({}, descriptors_in(pid, folder), screen.seen)
                    screen.type(b"x")
                    self.assertEqual(1 if failure else 0, screen.end())

if __name__ == "__main__":
    sys.exit(harness.main(__name__))
