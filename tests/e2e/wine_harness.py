"""What the tests of the Windows program, dornavel.exe, under Wine share: a
Wine prefix of the run's own, the program run in it (piped, redirected by
the command interpreter, with its files' size limited, as another user), the
helper, and the program at a console in a tmux pane.

The expected files are the native tests', each line feed as CR LF: on
Windows the dialogue and clients.txt are text streams. With piped input the
program does not pause, so its standard output is exactly the dialogue.
The console tests run the program in a tmux pane, where Wine gives it a
console of its own, and type at it. HELPER.exe (wine_helper.cpp) reads and
sets file attributes and holds files open as another Windows process.

A test file runs as: python3 FILE PROGRAM.exe HELPER.exe [TEST_NAME_PREFIX
...]. Without Wine, tmux or the locale tools the tests are skipped: the run
exits 77, or fails when CI=true.
"""

import ctypes
import errno
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from answers import case_file

PROGRAM = None  # dornavel.exe, set from the command line by main
HELPER = None  # wine_helper.exe, likewise
WINE = shutil.which("wine")
OBJDUMP = shutil.which("i686-w64-mingw32-objdump")
TMUX = shutil.which("tmux")
LOCALEDEF = shutil.which("localedef")
PRLIMIT = shutil.which("prlimit")
STRACE = shutil.which("strace")
PREFIX = None  # a Wine prefix of this run's own
# The TMPDIR of every Wine this run starts, for any user: wineserver leaves a
# folder of its own (wine-XXXXXX, with a lock file) there, which goes with it.
WINE_TMP = None
LOCALES = None  # a folder of locales made for this run, or None when none could be made

# The operator's text in the zip, which quotes the failure lines: made, as
# the package makes it, from the one text that says what the program does.
# Made when first asked for: a copy of the tests alone (in a chroot) imports
# this file for its other parts.
SOURCE = pathlib.Path(__file__).resolve().parents[2]
_readme_txt = None


def readme_txt():
    global _readme_txt
    if _readme_txt is None:
        sys.path.insert(0, str(SOURCE / "packaging"))
        import documents
        _readme_txt = documents.readme_text((SOURCE / "docs/GUIDE.md").read_text(encoding="utf-8"))
    return _readme_txt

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


def server_view(folder):
    """What the game server sees of clients.txt in folder before a run."""
    return harness.server_view(folder)


def check_run(folder, before, answers, new_list, status, err):
    """After every run of the program: what the game server sees, checked as
    the native tests check it (harness.check_run), the list's and the line's
    breaks CR LF. new_list is the list the run was to write, with its CR
    LFs, where it is not the one of the case whose answers these are."""
    harness.check_run(folder, before, answers, new_list, status, err, line_break=b"\r\n",
                      wrap=crlf)


def run(folder, answers, new_list=None, **extra):
    before = server_view(folder)
    done = subprocess.run([WINE, PROGRAM], input=answers, cwd=folder, capture_output=True,
                          timeout=300, env=wine_environment(**extra))
    err = program_lines(done.stderr)
    check_run(folder, before, answers, new_list, done.returncode, err)
    return done.returncode, done.stdout, err


def read_banner(process):
    """What the program writes up to the end of its banner, read a byte at a
    time, so that nothing after it is taken from the pipe."""
    banner = b""
    while b"Note: Works for 10 admins" not in banner:
        byte = process.stdout.read(1)
        if not byte:
            break
        banner += byte
    return banner


def run_with_file_size_limit(test, folder, answers, limit, command_prefix=(), environment=None,
                             program=None, new_list=None):
    """Runs the program with its files limited to limit bytes, so that a
    write beyond fails as on a full disk. The limit is set once the program
    asks its first question: by then Wine's server runs, and does not take
    the limit on."""
    if PRLIMIT is None:
        test.skipTest("prlimit is not installed (apt-get install util-linux)")
    before = server_view(folder)
    # Unbuffered, so that what the banner's reads take is not lost.
    process = subprocess.Popen([*command_prefix, WINE, program or PROGRAM], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder, bufsize=0,
                               env=environment or wine_environment(),
                               # Beyond the limit, a write fails instead of ending Wine.
                               preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
    try:
        banner = read_banner(process)
        # As the user who runs it: root may not lower another user's limits
        # in every container.
        subprocess.run([*command_prefix, PRLIMIT, f"--pid={process.pid}", f"--fsize={limit}"],
                       check=True, timeout=60)
        out, err = process.communicate(answers, timeout=300)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    check_run(folder, before, answers, new_list, process.returncode, program_lines(err))
    return process.returncode, banner + out, program_lines(err)


def run_with_a_short_write(test, folder, answers, limit, command_prefix=(), environment=None,
                           program=None, new_list=None):
    """Runs the program so that one of its writes to folder's clients.txt
    comes back short and the next one succeeds. Its files are limited to
    limit bytes (the soft limit only, which the user may raise again), and
    each write to clients.txt is held for two seconds on its way back (strace).
    Wine writes on after a short write and gives the program the bytes
    written only when that fails: the limit is lifted while that failed write
    is held, a second after the one that reached the limit came back."""
    if PRLIMIT is None or STRACE is None:
        test.skipTest("prlimit or strace is not installed (apt-get install util-linux strace)")
    target = os.path.realpath(folder / "clients.txt")
    before = server_view(folder)
    process = subprocess.Popen([*command_prefix, WINE, program or PROGRAM], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder, bufsize=0,
                               env=environment or wine_environment(),
                               preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
    tracer = None
    try:
        banner = read_banner(process)
        # Only the writes to clients.txt are held, not those of the dialogue
        # or of Wine's requests to its server.
        tracer = subprocess.Popen([STRACE, "-p", str(process.pid), "-P", target, "-e",
                                   "trace=write", "-e", "inject=write:delay_exit=2s", "-o",
                                   os.devnull], stderr=subprocess.PIPE)
        test.assertIn(b"attached", tracer.stderr.readline())
        subprocess.run([*command_prefix, PRLIMIT, f"--pid={process.pid}", f"--fsize={limit}:"],
                       check=True, timeout=60)
        process.stdin.write(answers)
        process.stdin.close()
        reached = wait_until(lambda: os.path.getsize(target) >= limit, seconds=120, pause=0.01)
        time.sleep(3)
        subprocess.run([*command_prefix, PRLIMIT, f"--pid={process.pid}", "--fsize=unlimited:"],
                       check=True, timeout=60)
        test.assertTrue(reached, "no write reached the limit")
        out = process.stdout.read()
        err = process.stderr.read()
        process.wait(timeout=300)
    finally:
        end_held_run(process, tracer)
    check_run(folder, before, answers, new_list, process.returncode, program_lines(err))
    return process.returncode, banner + out, program_lines(err)


def end_held_run(process, tracer):
    """Ends a run that a tracer held: kills the program if it still runs,
    waits for the tracer (None where it never started), which leaves when
    the program does, and closes their streams."""
    if process.poll() is None:
        process.kill()
        process.wait()
    if tracer is not None:
        tracer.wait(timeout=60)
        tracer.stderr.close()
    process.stdout.close()
    process.stderr.close()


def windows_path(path):
    """The name Windows programs under Wine know path by."""
    return subprocess.run(["winepath", "-w", path], capture_output=True, text=True,
                          env=wine_environment(), check=True).stdout.strip()


def run_redirected(folder, answers, new_list=None, **extra):
    """Runs the program as an operator does at a command prompt, with
    answers.txt in folder redirected to it by the command interpreter."""
    (folder / "answers.txt").write_bytes(answers)
    before = server_view(folder)
    done = subprocess.run([WINE, "cmd", "/c", f"{windows_path(PROGRAM)} < answers.txt"], cwd=folder,
                          capture_output=True, timeout=300, env=wine_environment(**extra))
    err = program_lines(done.stderr)
    check_run(folder, before, answers, new_list, done.returncode, err)
    return done.returncode, done.stdout, err


# Where Wine's ANSI code page is 1252, as on a Western European Windows.
WESTERN = {"LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8"}


def helper(folder, *args):
    done = subprocess.run([WINE, HELPER, *args], cwd=folder, capture_output=True, timeout=120,
                          env=wine_environment())
    return done.stdout.decode().strip()


def run_after_leftovers(folder, answers, leftovers, new_list=None):
    """Runs the program through the helper, which makes its first leftovers
    temporary names, as a cut-off earlier run with the same process id would
    have left them, before the program can try one. Gives the status, the
    dialogue, the program's standard error and the leftovers' names."""
    before = server_view(folder)
    done = subprocess.run([WINE, HELPER, "start", str(leftovers), PROGRAM], input=answers,
                          cwd=folder, capture_output=True, timeout=300, env=wine_environment())
    err, _, helper_line = program_lines(done.stderr).rpartition(b"pid ")
    process = int(helper_line)
    # The process id's 8 hexadecimal digits, then the attempt's.
    names = [f"clients.txt.tmp{process:08x}{attempt:08x}" for attempt in range(leftovers)]
    # The helper's leftovers are not the run's.
    planted = {os.path.join(os.path.normpath(folder), name) for name in names}
    check_run(folder, before._replace(beside=before.beside | planted), answers, new_list,
              done.returncode, err)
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
FILE_EXISTS = b"File exists."
# A name the system cannot follow to its end, such as a link to itself.
CANNOT_RESOLVE = b"The filename cannot be resolved."
# A file that this user may not open as asked.
ACCESS_DENIED = b"Access denied."
# A write beyond the file-size limit: Unix's EFBIG.
WRITE_BEYOND_LIMIT = b"General failure."

# What Windows calls the attributes the replace looks at.
READ_ONLY, HIDDEN, SYSTEM, ARCHIVE, NORMAL = 0x1, 0x2, 0x4, 0x20, 0x80


# How long a console test waits for what it needs to see, at most: only a
# program that hangs takes that long, as each wait ends as soon as what it
# waits for is there, however slow a loaded machine is to get there.
PATIENCE = 300

# The command interpreter's pause prompt, in English (Wine's "..." and
# Windows' " . . ." after it) and in French.
PAUSE_PROMPTS = ["Press any key to continue", "Appuyez sur une touche"]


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

    def wait_for(self, text, seconds=PATIENCE):
        """Whether text (or one of a list of texts) comes on screen: waits
        until it does, or until the command has ended without showing it."""
        texts = [text] if isinstance(text, str) else text
        deadline = time.monotonic() + seconds
        while True:
            ended = self.ended()
            screen = self.screen()
            if any(one in screen for one in texts):
                return True
            if ended or time.monotonic() >= deadline:
                return False
            time.sleep(0.1)

    def wait_for_console(self):
        """Waits until Wine has taken the pane's terminal for the console, or
        the command has ended: until then the terminal's own line editing
        reads what is typed."""
        tty = self.tmux("display-message", "-p", "#{pane_tty}").decode().strip()

        def taken():
            modes = subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True,
                                   timeout=60).stdout.split()
            return "-icanon" in modes or self.ended()
        return wait_until(taken, PATIENCE)

    def wait_for_pause(self):
        """Whether the pause prompt comes on screen: what is typed before it
        is the program's to drop."""
        return self.wait_for(PAUSE_PROMPTS)

    def ended(self):
        return self.status_file.exists() and bool(self.status_file.read_text().strip())

    def type(self, text):
        self.tmux("send-keys", "-l", text)
        self.tmux("send-keys", "Enter")

    def press(self, key):
        self.tmux("send-keys", key)

    def type_keys(self, keys):
        """Types each of keys: a tmux key name for those that start with
        "C-" (a control key), the text itself for the others."""
        for key in keys:
            if key.startswith("C-"):
                self.press(key)
            else:
                self.tmux("send-keys", "-l", key)

    def status(self, seconds=PATIENCE):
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


# Wine's standard streams, for the calls that nothing reads.
QUIET = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}


def start_server(environment, command_prefix=()):
    """Makes the environment's prefix, then starts its server for the whole
    suite and the prefix's services with it. A server that Wine starts itself
    ends as soon as no program runs (Debian's wineserver runs it with -p0),
    and the next call of Wine starts one again and boots the services again,
    seconds each time; this one stays until stop_server. The prefix is made
    with a server of its own, which is let go first: the services of a
    prefix made under the lasting server would not all start. The server and
    the services, which last as long as it does, have their standard streams
    on /dev/null: on a test's pipes they would hold them open, and the test
    would wait for them."""
    subprocess.run([*command_prefix, WINE, "wineboot", "--init"], env=environment, timeout=300,
                   **QUIET)
    subprocess.run([*command_prefix, "wineserver", "-w"], env=environment, timeout=300, **QUIET)
    # It returns once the server takes calls.
    subprocess.run([*command_prefix, "wineserver", "-p"], env=environment, timeout=60,
                   check=True, **QUIET)
    subprocess.run([*command_prefix, WINE, "wineboot"], env=environment, timeout=300, **QUIET)


def stop_server(environment, command_prefix=()):
    """Ends the server of the environment's prefix and every program of it,
    and waits until it has gone."""
    for option in ["-k", "-w"]:
        subprocess.run([*command_prefix, "wineserver", option], env=environment, timeout=60,
                       **QUIET)


def set_up_module():
    """Each test file's setUpModule: a Wine prefix of its own, made once."""
    global PREFIX, LOCALES, WINE_TMP
    if WINE is None:
        raise unittest.SkipTest("wine is not installed (apt-get install wine wine32)")
    WINE_TMP = tempfile.mkdtemp(prefix="dornavel-wine-tmp-")
    os.chmod(WINE_TMP, 0o1777)
    PREFIX = tempfile.mkdtemp(prefix="dornavel-wine-")
    # A new prefix takes some seconds to set up; it is done once, here.
    start_server(wine_environment())
    if LOCALEDEF is not None:
        LOCALES = tempfile.mkdtemp(prefix="dornavel-locales-")
        made = subprocess.run([LOCALEDEF, "-i", "fr_FR", "-f", "UTF-8",
                               os.path.join(LOCALES, "fr_FR.UTF-8")], capture_output=True)
        if made.returncode not in (0, 1):  # 1: made, with warnings
            shutil.rmtree(LOCALES)
            LOCALES = None


def tear_down_module():
    remove_other_prefix()
    if LOCALES is not None:
        shutil.rmtree(LOCALES, ignore_errors=True)
    if PREFIX is not None:
        stop_server(wine_environment())
        shutil.rmtree(PREFIX, ignore_errors=True)
    if WINE_TMP is not None:
        shutil.rmtree(WINE_TMP, ignore_errors=True)


def wait_until(condition, seconds=PATIENCE, pause=0.05):
    """Whether condition() came true within seconds."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def hold_files(test, folder, milliseconds, pattern="clients.txt.tmp*", command_prefix=(),
               environment=None, program_folder=None):
    """Starts the helper that, as a virus scanner might, holds clients.txt
    open and tries to open the temporary file (a file that pattern matches)
    as soon as it appears, neither sharing delete, until milliseconds after
    it appeared; it is waited for when the test ends. Gives the helper, whose
    standard output then says what it could open. Run with command_prefix and
    environment, as another user, the helper is a copy in program_folder."""
    helper_program = HELPER
    if program_folder is not None:
        helper_program = os.path.join(program_folder, "wine_helper.exe")
        shutil.copy(HELPER, helper_program)
        os.chmod(helper_program, 0o755)
    holder = subprocess.Popen([*command_prefix, WINE, helper_program, "hold", "clients.txt",
                               pattern, str(milliseconds)],
                              cwd=folder, stdout=subprocess.PIPE,
                              env=environment or wine_environment())
    test.addCleanup(holder.wait, 60)
    test.addCleanup(holder.stdout.close)
    test.assertEqual(b"ready", holder.stdout.readline().strip())
    return holder


class OpenedForWriting:
    """Tells when some process has opened path to write it and closed it
    again, whether or not it wrote: Wine's server opens the file itself
    before it sees whether another handle's sharing refuses the opening,
    so a refused opening is seen too (inotify's IN_CLOSE_WRITE)."""

    IN_CLOSE_WRITE = 0x8

    def __init__(self, test, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            test.skipTest(f"no inotify here: {os.strerror(ctypes.get_errno())}")
        test.addCleanup(os.close, self.fd)
        if libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch", str(path))

    def wait(self, seconds=PATIENCE):
        """Whether such an opening has come, within seconds."""
        return bool(select.select([self.fd], [], [], seconds)[0])


def owner_only_for_new_files(test, folder):
    """Gives folder a default ACL by which a file made in it is for its
    owner alone, whatever the umask of the process that makes it."""
    def entry(tag, permissions):
        return struct.pack("<HHI", tag, permissions, 0xFFFFFFFF)
    # Version 2; the owner may read and write, the group and others nothing.
    acl = struct.pack("<I", 2) + entry(0x01, 6) + entry(0x04, 0) + entry(0x20, 0)
    try:
        os.setxattr(folder, "system.posix_acl_default", acl)
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            raise
        test.skipTest(f"{folder} takes no default ACL")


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
    if OTHER_PREFIX is None:
        home = tempfile.mkdtemp(prefix="dornavel-wine-other-")
        os.chmod(home, 0o755)
        OTHER_PREFIX = os.path.join(home, "prefix")
        os.mkdir(OTHER_PREFIX)
        shutil.chown(OTHER_PREFIX, OTHER_USER)
        start_server(other_environment(), AS_OTHER_USER)
    return AS_OTHER_USER, other_environment()


AS_OTHER_USER = ["setpriv", f"--reuid={OTHER_USER}", "--regid=nogroup", "--clear-groups", "--"]


def other_environment():
    return dict(os.environ, WINEDEBUG="-all", WINEPREFIX=OTHER_PREFIX, HOME=OTHER_PREFIX,
                TMPDIR=WINE_TMP)


def remove_other_prefix():
    if OTHER_PREFIX is None:
        return
    stop_server(other_environment(), AS_OTHER_USER)
    shutil.rmtree(os.path.dirname(OTHER_PREFIX), ignore_errors=True)


class WindowsChecks:
    """Checks of the Windows tests' runs, for a TestCase."""

    def assert_dialogue(self, expected, out):
        """Exactly the dialogue: with piped input nothing pauses."""
        self.assertEqual(crlf(expected), out)

    def assert_quoted_in_readme(self, err):
        line = f"    {err.decode().strip()}\n"
        self.assertTrue(line in readme_txt(), f"README.txt does not quote {line!r}")


def main(module_name):
    """A Windows test file's main: python3 FILE PROGRAM.exe HELPER.exe
    [TEST_NAME_PREFIX ...]."""
    global PROGRAM, HELPER
    PROGRAM = os.path.abspath(sys.argv[1])
    HELPER = os.path.abspath(sys.argv[2])
    return harness.run_tests(module_name, [PROGRAM, HELPER], sys.argv[3:])
