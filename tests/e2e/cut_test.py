"""Runs cut short and runs at the same time: a run killed at each of its
system calls in turn, on each way the list is replaced, leaves the old list,
the new one, or the old list whole in a copy beside it, and the next run
names every file it left; a second run started while the first is held at
each of its steps in turn never leaves a mix of the two; and a file put in
the list's place while it is written in place is told, as on the rename's
path.

Usage: cut_test.py PROGRAM [TEST_NAME_PREFIX ...]
"""

import fcntl
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import typing
import unittest

import harness
from answers import OLD_FILE, case_file
from file_harness import traced_program
from harness import Folder, bound_file_size, listing, need_strace, traced

BOB = "count_1_bob"
# The other run's list, of another length than Bob's.
OTHER = "count_2"

# Beside clients.txt, or beside a followed link's target.
LEFTOVER = r"[\w.]+\.(?:tmp|old)[0-9a-f]{16}"
LEFTOVER_LINE = (r"dornavel: found (" + LEFTOVER + r"), left by an earlier run that was cut short"
                 r" or could not remove it \(last written on (\d{4}-\d\d-\d\d at \d\d:\d\d:\d\d)"
                 r" UTC\): it (holds a whole list|holds no whole list|could not be read|is not a"
                 r" file), and it was left as it is")
CHANGED = (b"dornavel: cannot replace clients.txt: another program changed it during the run, "
           b"and it was left as that program made it\n")
LOCKED = (b"dornavel: cannot replace clients.txt: another run of this program is replacing it, "
          b"and after 5 seconds still was; it was left to that run\n")

# Shorter than every new list: written in place from memory, the new list
# covers all of it, so that a kill never leaves the old list's tail after the
# new one (which only a copy on disk could undo).
SHORT_OLD_FILE = OLD_FILE


def is_whole_list(content):
    return content.startswith(b'"clients.txt"') and content.endswith(b"\n}")


def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited a minute in vain")
        time.sleep(0.005)


# A way the list is replaced: how its folder is set up, where the list is
# (the name itself, or a link's target), and the old list.
class Way(typing.NamedTuple):
    what: str
    prepare: typing.Callable
    list_path: str = "clients.txt"
    old: bytes = OLD_FILE + b"// " + b"x" * 2000 + b"\n"  # longer than every new list
    # Where the second run of two at once runs: the same folder, or the
    # folder of the link's target.
    second_in: str = "."


def second_name(folder, old):
    (folder / "clients.txt").write_bytes(old)
    os.link(folder / "clients.txt", folder / "second.txt")


def followed_link(folder, old):
    (folder / "lists").mkdir()
    (folder / "lists" / "list.txt").write_bytes(old)
    os.symlink("lists/list.txt", folder / "clients.txt")


def followed_link_to_a_file_of_two_names(folder, old):
    followed_link(folder, old)
    os.link(folder / "lists" / "list.txt", folder / "lists" / "second.txt")


def followed_link_to_a_list(folder, old):
    (folder / "lists").mkdir()
    (folder / "lists" / "clients.txt").write_bytes(old)
    os.symlink("lists/clients.txt", folder / "clients.txt")


def no_new_file(folder, old):
    """A folder that takes no new file: root's is immutable, another user's
    is not writable."""
    (folder / "clients.txt").write_bytes(old)
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i", folder], check=True)
    else:
        os.chmod(folder, 0o555)


def let_go(folder):
    if os.geteuid() == 0 and (folder / "clients.txt").exists():
        subprocess.run(["chattr", "-i", folder], check=True)


class Folders(Folder):
    """A fresh temporary folder for the folders of many runs, some of them
    immutable, all removed afterwards."""

    def __exit__(self, *exc):
        for inner in self.path.iterdir():
            if inner.is_dir():
                let_go(inner)
        return super().__exit__(*exc)


WAYS = [
    Way("rename", lambda folder, old: (folder / "clients.txt").write_bytes(old)),
    Way("write in place, its copy on disk", second_name),
    Way("write in place, the old list in memory", no_new_file, old=SHORT_OLD_FILE),
    Way("rename beside a followed link's target", followed_link, list_path="lists/list.txt"),
    Way("write in place through a followed link", followed_link_to_a_file_of_two_names,
        list_path="lists/list.txt"),
]

# Two runs on one list through two folders: through the link, and in the
# target's own folder.
ACROSS_FOLDERS = Way("write in place through a followed link, the other run in the target's"
                     " folder", followed_link_to_a_list, list_path="lists/clients.txt",
                     second_in="lists")


ALLOCATOR_CALLS = {"mmap", "munmap", "mremap", "madvise", "mprotect", "brk"}


class CutTest(unittest.TestCase):

    def setUp(self):
        need_strace(self)

    def command(self, strace_options):
        return [*traced("-f", *strace_options, "--"), harness.PROGRAM]

    def answers(self, folder, case):
        path = folder.parent / f"{case}.answers"
        path.write_bytes(case_file(case, "answers.txt"))
        return path

    def run_traced(self, way, folder, case, strace_options):
        with open(self.answers(folder, case), "rb") as given:
            done = subprocess.run(self.command(strace_options), stdin=given,
                                  cwd=folder, capture_output=True, timeout=60,
                                  preexec_fn=bound_file_size)
        return done.returncode, done.stdout, done.stderr

    def steps(self, way, outer):
        """The program's system calls from the end of its dialogue on, each as
        (name, which call of that name it is), as strace's when= counts."""
        folder = outer / "counted"
        folder.mkdir()
        way.prepare(folder, way.old)
        trace = outer / "trace"
        try:
            status, _, err = self.run_traced(way, folder, BOB, ["-o", str(trace), "-qq"])
        finally:
            let_go(folder)
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(case_file(BOB, "clients.txt"), (folder / way.list_path).read_bytes())
        calls = []
        seen = {}
        for line in trace.read_text(errors="replace").splitlines():
            found = re.match(r"\d+ +(\w+)\(", line)
            # The memory allocator's calls, whose number a sanitizer's
            # runtime varies from run to run, are no steps of the replace.
            if found and found.group(1) not in ALLOCATOR_CALLS:
                name = found.group(1)
                seen[name] = seen.get(name, 0) + 1
                calls.append((name, seen[name], line))
        # The program has one thread: every line is its own.
        last_dialogue = max(i for i, (name, _, line) in enumerate(calls)
                            if name == "write" and re.search(r"write\(1,", line))
        return [(name, number) for name, number, _ in calls[last_dialogue:]]

    def fresh(self, outer, way, index):
        folder = outer / f"run{index}"
        folder.mkdir()
        way.prepare(folder, way.old)
        return folder

    def left_files(self, folder):
        """The files of the forms a replace makes, beside clients.txt and in
        the folder of a link's target, by their paths in folder."""
        return sorted(str(path.relative_to(folder)) for where in (folder, folder / "lists")
                      if where.exists() for path in where.iterdir()
                      if re.fullmatch(LEFTOVER, path.name))

    def cut_once(self, way, folder, name, number, kinds):
        """Kills a run at the call number of name, checks what it left, and
        runs again."""
        new = case_file(BOB, "clients.txt")
        at = f"{name} {number}"
        self.run_traced(way, folder, BOB,
                        ["-o", os.devnull, "-qq", "-e", f"inject={name}:signal=KILL:when={number}"])
        now = (folder / way.list_path).read_bytes()
        left = self.left_files(folder)
        copies = [entry for entry in left if (folder / entry).read_bytes() == way.old]
        self.assertTrue(now in (way.old, new) or copies, (at, now, listing(folder)))
        kinds.add("old" if now == way.old else "new" if now == new else "copy")
        others = set(listing(folder)) - set(left)
        self.assertEqual({"clients.txt", "second.txt", "lists"} & others, others, at)
        if (folder / "lists").exists():
            self.assertEqual({"list.txt", "second.txt"} & set(listing(folder / "lists")),
                             set(listing(folder / "lists")) - {pathlib.Path(entry).name
                                                               for entry in left}, at)
        facts = {entry: (os.lstat(folder / entry).st_mtime,
                         is_whole_list((folder / entry).read_bytes())) for entry in left}
        # The next run names each, with its time and whether it holds a
        # whole list, and leaves it.
        status, _, err = self.run_traced(way, folder, OTHER, ["-o", os.devnull])
        self.assertEqual(0, status, (at, err))
        self.assertEqual(case_file(OTHER, "clients.txt"), (folder / way.list_path).read_bytes(), at)
        told = {}
        for line in err.decode().splitlines():
            found = re.fullmatch(LEFTOVER_LINE, line)
            self.assertIsNotNone(found, (at, line))
            told[found.group(1)] = (found.group(2), found.group(3))
        self.assertEqual(sorted(pathlib.Path(entry).name for entry in left), sorted(told), at)
        for entry, (mtime, whole) in facts.items():
            when = time.strftime("%Y-%m-%d at %H:%M:%S", time.gmtime(int(mtime)))
            holds = "holds a whole list" if whole else "holds no whole list"
            self.assertEqual((when, holds), told[pathlib.Path(entry).name], (at, entry))
        self.assertEqual(left, self.left_files(folder), at)

    def test_a_kill_at_each_step_leaves_a_whole_list_and_the_next_run_names_what_is_left(self):
        for way in WAYS:
            with self.subTest(way.what), Folders() as outer:
                os.chmod(outer, 0o755)
                steps = self.steps(way, outer)
                self.assertGreater(len(steps), 10, steps)
                kinds = set()
                for index, (name, number) in enumerate(steps):
                    folder = self.fresh(outer, way, index)
                    try:
                        self.cut_once(way, folder, name, number, kinds)
                    finally:
                        let_go(folder)
                # The kills reached before, during and after the replace.
                self.assertIn("old", kinds, way.what)
                self.assertIn("new", kinds, way.what)
                if way.what.startswith("write in place") and way.old != SHORT_OLD_FILE:
                    self.assertIn("copy", kinds, way.what)

    def test_a_second_run_while_the_first_is_held_at_each_step_leaves_no_mix(self):
        first_list = case_file(BOB, "clients.txt")
        second_list = case_file(OTHER, "clients.txt")
        for way in [*WAYS, ACROSS_FOLDERS]:
            with self.subTest(way.what), Folders() as outer:
                os.chmod(outer, 0o755)
                steps = self.steps(way, outer)
                for index, (name, number) in enumerate(steps):
                    at = f"{name} {number}"
                    folder = self.fresh(outer, way, index)
                    second_trace = outer / f"second{index}"
                    second_trace.write_text("")
                    first_trace = outer / f"first{index}"
                    first_trace.write_text("")
                    with open(self.answers(folder, BOB), "rb") as given:
                        first = subprocess.Popen(
                            self.command(["-o", str(first_trace), "-qq", "-e",
                                          f"inject={name}:signal=STOP:when={number}"]),
                            stdin=given, cwd=folder, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=bound_file_size)
                    try:
                        pid = traced_program(first, may_end=True)
                        # Under a tracer a process is seen stopped at each
                        # call: the tracer tells when the stop has taken.
                        wait_until(lambda: first.poll() is not None
                                   or "stopped by SIGSTOP" in first_trace.read_text())
                        held = first.poll() is None
                        # The list as the first left it where it was held.
                        done_first = (folder / way.list_path).read_bytes() == first_list
                        with open(self.answers(folder, OTHER), "rb") as given:
                            second = subprocess.Popen(
                                self.command(["-o", str(second_trace), "-qq", "-e", "trace=flock"]),
                                stdin=given, cwd=folder / way.second_in, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, preexec_fn=bound_file_size)

                        def waits():
                            return "EAGAIN" in second_trace.read_text()
                        wait_until(lambda: second.poll() is not None or waits())
                        waited = second.poll() is None
                        if held:
                            os.kill(pid, signal.SIGCONT)
                        second_err = second.stderr.read()
                        second.wait(60)
                        first_err = first.stderr.read()
                        first.wait(60)
                    finally:
                        for process in (first, second):
                            if process.poll() is None:
                                process.kill()
                                process.wait()
                            process.stderr.close()
                    now = (folder / way.list_path).read_bytes()
                    self.assertEqual([], self.left_files(folder), at)
                    if way.second_in != "." and first.returncode != 0:
                        # Held after its look-up, the first finds that the
                        # second replaced the file it looked up.
                        self.assertEqual((1, CHANGED, second_list, 0),
                                         (first.returncode, first_err, now, second.returncode), at)
                        continue
                    self.assertEqual((0, b""), (first.returncode, first_err), at)
                    if second.returncode == 0:
                        self.assertEqual(b"", second_err, at)
                        # The one that replaced the list last: the second,
                        # when it waited for the first or came after it.
                        self.assertEqual(second_list if waited or done_first else first_list,
                                         now, at)
                    else:
                        # The first held the lock for longer than the wait.
                        self.assertEqual((1, LOCKED), (second.returncode, second_err), at)
                        self.assertEqual(first_list, now, at)

    def test_a_run_that_finds_another_holding_the_list_waits_then_says_so(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(held, fcntl.LOCK_EX)
                began = time.monotonic()
                status, out, err = harness.run(folder, case_file(BOB, "answers.txt"))
                waited = time.monotonic() - began
            finally:
                os.close(held)
            self.assertEqual((1, LOCKED), (status, err))
            self.assertEqual(case_file(BOB, "stdout.txt"), out)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))
            self.assertGreaterEqual(waited, 5)
            # Let go, the list is replaced at once.
            status, _, err = harness.run(folder, case_file(BOB, "answers.txt"))
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file(BOB, "clients.txt"), (folder / "clients.txt").read_bytes())


    def test_a_run_that_waited_for_another_looks_the_list_up_again(self):
        # A run that finds the file, or a followed link's target's folder,
        # locked by another run waits for it, and the other run meanwhile
        # puts its own new file at the name: once it has the lock, the run
        # looks the name up again and replaces that file, rather than take
        # it for another program's. The link at clients.txt (None: the name
        # is the file) and what the other run holds.
        for link, held_path in [(None, "clients.txt"), ("list.txt", "list.txt"),
                                ("./list.txt", "list.txt"), ("sub/list.txt", "sub/list.txt"),
                                ("sub/list.txt", "sub")]:
            with self.subTest(link=link, held=held_path), Folder() as folder:
                need_strace(self)
                (folder / "sub").mkdir()
                target = folder / (link or "clients.txt")
                target.write_bytes(OLD_FILE)
                if link is not None:
                    os.symlink(link, folder / "clients.txt")
                trace = pathlib.Path(f"{folder}.trace")
                trace.write_text("")
                held = os.open(folder / held_path, os.O_RDONLY)
                fcntl.flock(held, fcntl.LOCK_EX)
                run = subprocess.Popen(
                    self.command(["-o", str(trace), "-qq", "-e", "trace=flock"]),
                    stdin=subprocess.PIPE, cwd=folder, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, preexec_fn=bound_file_size)
                try:
                    run.stdin.write(case_file(BOB, "answers.txt"))
                    run.stdin.close()
                    wait_until(lambda: run.poll() is not None or "EAGAIN" in trace.read_text())
                    # The other run's new list, renamed over the file.
                    other = target.with_name("other.new")
                    other.write_bytes(case_file(OTHER, "clients.txt"))
                    os.rename(other, target)
                finally:
                    os.close(held)
                    err = run.stderr.read()
                    run.wait(60)
                    run.stderr.close()
                    trace.unlink()
                self.assertEqual((0, b""), (run.returncode, err))
                self.assertEqual(case_file(BOB, "clients.txt"), target.read_bytes())
                if link is not None:
                    self.assertEqual(link, os.readlink(folder / "clients.txt"))
                self.assertEqual([], [name for _, _, names in os.walk(folder) for name in names
                                      if ".tmp" in name or ".old" in name or ".new" in name])

SWAPPED_IN = b"// another program's file, put in the list's place\n"


def swap_the_name(folder):
    os.rename(folder / "clients.txt", folder / "moved.txt")
    (folder / "clients.txt").write_bytes(SWAPPED_IN)


def move_the_links_folder(folder):
    os.rename(folder / "lists", folder / "moved")
    (folder / "lists").mkdir()
    (folder / "lists" / "list.txt").write_bytes(SWAPPED_IN)


# Another program's file put in the list's place while the list is written
# in place, once the run has cut the file to the new list's length: the
# setting up, the change, and where the old file (with the old list back in
# it) and the other program's file then are.
class SwapInPlace(typing.NamedTuple):
    what: str
    prepare: typing.Callable
    change: typing.Callable
    old_at: typing.Tuple[str, ...]
    swapped_at: str


SWAPS_IN_PLACE = [
    SwapInPlace("the name", second_name, swap_the_name, ("moved.txt", "second.txt"),
                "clients.txt"),
    SwapInPlace("the folder of a followed link", followed_link_to_a_file_of_two_names,
                move_the_links_folder, ("moved/list.txt", "moved/second.txt"), "lists/list.txt"),
]

# The removal of the files a replace makes, refused: the strace options, how
# the folder is set up, the status, and the start of the line before the
# names of the files that stay.
class Refused(typing.NamedTuple):
    what: str
    options: typing.Tuple[str, ...]
    prepare: typing.Callable
    status: int
    line: bytes


REFUSED_REMOVALS = [
    # The copy of the old list, once the new one is on disk.
    Refused("the copy's removal", ("-e", "inject=unlink:error=EIO"), second_name, 0,
            b"dornavel: clients.txt was replaced"),
    # The new list's temporary file, after its sync failed.
    Refused("the temporary file's removal after a failure",
            ("-e", "inject=unlink:error=EIO", "-e", "inject=fsync:error=EIO:when=1"),
            lambda folder, old: (folder / "clients.txt").write_bytes(old), 1,
            b"dornavel: cannot write clients.txt: Input/output error"),
    # Neither a rename nor a removal where the folder is append-only: the new
    # list is written in place from memory, and both files the run made stay.
    # Only the system's root may make a folder append-only; the system's
    # refusals are given to anyone's run as a stand-in.
    Refused("an append-only folder", (), lambda folder, old: append_only(folder, old), 0,
            b"dornavel: clients.txt was replaced"),
    Refused("an append-only folder's refusals", ("-e", "inject=unlink,rename,renameat2:error=EPERM"),
            lambda folder, old: (folder / "clients.txt").write_bytes(old), 0,
            b"dornavel: clients.txt was replaced"),
]


def chattr_works(folder):
    """Whether this run may make a folder append-only: the system's root, on
    a file system that has the attribute."""
    probe = folder / "probe"
    probe.mkdir()
    works = subprocess.run(["chattr", "+a", probe], capture_output=True).returncode == 0
    subprocess.run(["chattr", "-a", probe], capture_output=True)
    probe.rmdir()
    return works


def append_only(folder, old):
    (folder / "clients.txt").write_bytes(old)
    subprocess.run(["chattr", "+a", folder], check=True)


class RowTest(unittest.TestCase):

    def setUp(self):
        need_strace(self)

    def test_a_file_put_in_the_lists_place_during_a_write_in_place_is_told(self):
        answers = case_file(BOB, "answers.txt")
        for row in SWAPS_IN_PLACE:
            with self.subTest(row.what), Folder() as folder:
                row.prepare(folder, OLD_FILE)
                trace = folder.parent / (folder.name + ".trace")
                self.addCleanup(lambda path=trace: path.unlink(missing_ok=True))
                program = subprocess.Popen(
                    traced("-f", "-qq", "-o", str(trace), "-e", "trace=ftruncate",
                           "-e", "inject=ftruncate:signal=STOP:when=1", "--", harness.PROGRAM),
                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, preexec_fn=bound_file_size)
                try:
                    program.stdin.write(answers)
                    program.stdin.close()
                    pid = traced_program(program, may_end=True)
                    wait_until(lambda: "stopped by SIGSTOP" in trace.read_text())
                    row.change(folder)
                    os.kill(pid, signal.SIGCONT)
                    err = program.stderr.read()
                    program.wait(60)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                    program.stderr.close()
                self.assertEqual((1, CHANGED), (program.returncode, err))
                self.assertEqual(SWAPPED_IN, (folder / row.swapped_at).read_bytes())
                for path in row.old_at:
                    self.assertEqual(OLD_FILE, (folder / path).read_bytes(), path)
                self.assertEqual([], [entry for entry in listing(folder)
                                      if re.fullmatch(LEFTOVER, entry)])

    def test_a_file_the_run_could_not_remove_is_named(self):
        answers = case_file(BOB, "answers.txt")
        for row in REFUSED_REMOVALS:
            with self.subTest(row.what), Folder() as folder:
                if not row.options and not chattr_works(folder):
                    continue
                row.prepare(folder, OLD_FILE)
                try:
                    status, out, err = harness.run(
                        folder, answers, command_prefix=traced("-f", "-qq", "-o", os.devnull,
                                                               *row.options, "--"))
                    left = [entry for entry in listing(folder) if re.fullmatch(LEFTOVER, entry)]
                finally:
                    subprocess.run(["chattr", "-a", folder], capture_output=True)
                self.assertEqual(row.status, status, err)
                self.assertEqual(case_file(BOB, "stdout.txt"), out)
                expected = (case_file(BOB, "clients.txt") if row.status == 0 else OLD_FILE)
                self.assertEqual(expected, (folder / "clients.txt").read_bytes())
                # Each file that stays is named, and only those.
                self.assertTrue(left, listing(folder))
                self.assertTrue(err.startswith(row.line + b"; "), err)
                named = re.findall(rb"; (clients\.txt\.\w+) could not be removed: ", err)
                self.assertEqual(sorted(left), sorted(name.decode() for name in named), err)
                self.assertEqual(1, err.count(b"\n"), err)

    def test_a_copy_that_cannot_be_named_is_kept_in_memory(self):
        # The copy of the old list is made and synced, but its rename to the
        # name of a finished copy fails: it is removed, and the old list is
        # kept in memory instead, as where no copy can be made.
        with Folder() as folder:
            second_name(folder, OLD_FILE)
            status, out, err = harness.run(
                folder, case_file(BOB, "answers.txt"),
                command_prefix=traced("-f", "-qq", "-o", os.devnull,
                                      "-e", "inject=renameat2:error=EIO:when=1", "--"))
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file(BOB, "stdout.txt"), out)
            for name in ("clients.txt", "second.txt"):
                self.assertEqual(case_file(BOB, "clients.txt"), (folder / name).read_bytes())
            self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_a_lower_layer_file_copied_up_by_an_overlay_is_not_another_programs(self):
        need_tool_here = shutil.which("unshare")
        if need_tool_here is None:
            self.skipTest("unshare is not installed (apt-get install util-linux)")
        with Folder() as outer:
            for layer in ("lower", "upper", "work", "merged"):
                (outer / layer).mkdir()
            (outer / "lower" / "clients.txt").write_bytes(OLD_FILE)
            os.link(outer / "lower" / "clients.txt", outer / "lower" / "second.txt")
            script = ('mount -t overlay overlay -o lowerdir="$1/lower,upperdir=$1/upper,'
                      'workdir=$1/work" "$1/merged" || exit 99; cd "$1/merged" && exec "$2"')
            namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
            # The test sees the list where the overlay puts what is written.
            status, out, err = harness.run(outer, case_file(BOB, "answers.txt"),
                                           command_prefix=[*namespace, "sh", "-c", script, "sh",
                                                           str(outer)],
                                           seen_as="upper/clients.txt")
            if status == 99:
                self.skipTest(f"no overlay mount here: {err.decode(errors='replace').strip()}")
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file(BOB, "stdout.txt"), out)
            self.assertEqual(case_file(BOB, "clients.txt"),
                             (outer / "upper" / "clients.txt").read_bytes())
            self.assertEqual(OLD_FILE, (outer / "lower" / "clients.txt").read_bytes())


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
