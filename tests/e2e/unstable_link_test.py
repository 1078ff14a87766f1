"""Links whose way is not fixed: those of /proc, which the system follows to
an object of whichever process opens them rather than by their text, and
links changed while a run replaces the file they lead to. Either way the
run fails in one line and writes nothing anywhere.

Usage: unstable_link_test.py PROGRAM [TEST_NAME_PREFIX ...]
"""

import os
import pathlib
import signal
import subprocess
import sys
import time
import typing
import unittest

import harness
from answers import OLD_FILE, case_file
from harness import Folder, listing, mount_namespace, need_strace, run, traced

THROUGH_PROC = (b"dornavel: cannot replace clients.txt: it leads through a link in /proc, whose "
                b"target depends on the process that opens it\n")
CHANGED = (b"dornavel: cannot replace clients.txt: another program changed it during the run, "
           b"and it was left as that program made it\n")


# Ways from clients.txt into /proc: the link's target, given the test's
# folder and the descriptor of a file of the folder that the program has
# open as 9 (None: the program's standard input is the answers file).
class ProcWay(typing.NamedTuple):
    what: str
    target: typing.Callable
    as_fd_9: typing.Optional[str] = None


PROC_WAYS = [
    ProcWay("the program's own root", lambda folder, _: f"/proc/self/root{folder}/list.txt"),
    ProcWay("the program's current folder", lambda *_: "/proc/self/cwd/list.txt"),
    ProcWay("its standard input, the answers file", lambda *_: "/dev/stdin"),
    ProcWay("an open file by /dev/fd", lambda *_: "/dev/fd/9", "list.txt"),
    ProcWay("an open file by /proc/self/fd", lambda *_: "/proc/self/fd/9", "list.txt"),
    ProcWay("a descriptor the program does not have", lambda *_: "/proc/self/fd/200"),
    # A file that is open and has no name any more: its link's text is its
    # old name and " (deleted)".
    ProcWay("a deleted file another process has open",
            lambda _, deleted: f"/proc/{os.getpid()}/fd/{deleted}"),
    ProcWay("a link to a folder of /proc/self, then a name in it",
            lambda *_: "proc-fd/9", "list.txt"),
]


# Changes another program makes to the way from clients.txt while a run
# has the new list written beside the file the way led to, before the
# rename: the files (a path ending in "/": a folder), the links, the change,
# and the files there are afterwards, untouched by the run.
class WayChange(typing.NamedTuple):
    what: str
    files: dict
    links: list
    change: typing.Callable
    after: dict


def aim(link, target):
    """Aims link at target in one step, as `ln -sfn target new && mv -T
    new link` does."""
    os.symlink(target, link.with_name(link.name + ".new"))
    os.rename(link.with_name(link.name + ".new"), link)


def move_and_replace_folder(folder):
    os.rename(folder / "a", folder / "moved")
    (folder / "a").mkdir()
    (folder / "a" / "t").write_bytes(OTHER_FILE)


OTHER_FILE = b"// a list of another file\n"

WAY_CHANGES = [
    WayChange("the link aimed at another file", {"a/t": OLD_FILE, "b/t": OTHER_FILE},
              [("clients.txt", "a/t")], lambda folder: aim(folder / "clients.txt", "b/t"),
              {"a/t": OLD_FILE, "b/t": OTHER_FILE}),
    WayChange("a folder link on the way aimed at another folder",
              {"a/t": OLD_FILE, "b/t": OTHER_FILE}, [("d", "a"), ("clients.txt", "d/t")],
              lambda folder: aim(folder / "d", "b"), {"a/t": OLD_FILE, "b/t": OTHER_FILE}),
    WayChange("the target's folder moved away", {"a/t": OLD_FILE}, [("clients.txt", "a/t")],
              lambda folder: os.rename(folder / "a", folder / "moved"), {"moved/t": OLD_FILE}),
    WayChange("the target's folder moved and another made in its place with a file of the name",
              {"a/t": OLD_FILE}, [("clients.txt", "a/t")], move_and_replace_folder,
              {"moved/t": OLD_FILE, "a/t": OTHER_FILE}),
    WayChange("a link to a file not yet made aimed into another folder", {"a/": None, "b/": None},
              [("clients.txt", "a/new")], lambda folder: aim(folder / "clients.txt", "b/new"), {}),
]


def regular_files(folder):
    """Every regular file under folder, by its path there, and its content."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = pathlib.Path(root) / name
            if path.is_file() and not path.is_symlink():
                found[str(path.relative_to(folder))] = path.read_bytes()
    return found


def answers_file(folder):
    answers = case_file("count_1_bob", "answers.txt")
    (folder / "answers.txt").write_bytes(answers)
    return answers


class UnstableLinkTest(unittest.TestCase):

    def assert_nothing_written(self, folder, done, files):
        status, out, err = done
        self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
        self.assertEqual((1, THROUGH_PROC), (status, err))
        for path, content in files.items():
            self.assertEqual(content, path.read_bytes(), path)

    def test_a_way_through_a_link_of_proc_is_not_followed(self):
        for way in PROC_WAYS:
            with self.subTest(way.what), Folder() as folder:
                answers = answers_file(folder)
                (folder / "list.txt").write_bytes(OLD_FILE)
                (folder / "gone.txt").write_bytes(b"deleted\n")
                deleted = os.open(folder / "gone.txt", os.O_RDONLY)
                os.unlink(folder / "gone.txt")
                os.symlink("/proc/self/fd", folder / "proc-fd")
                os.symlink(way.target(folder, deleted), folder / "clients.txt")
                nine = os.open(folder / way.as_fd_9, os.O_RDWR) if way.as_fd_9 else None
                try:
                    with open(folder / "answers.txt", "rb") as given:
                        done = run(folder, None, stdin=given, new_list=harness.NO_LIST,
                                   pass_fds=() if nine is None else (9,),
                                   in_child=None if nine is None else lambda: os.dup2(nine, 9))
                    self.assertEqual(b"deleted\n", os.pread(deleted, 100, 0))
                finally:
                    os.close(deleted)
                    if nine is not None:
                        os.close(nine)
                    # Links that may lead to a folder, which the folder's
                    # removal would follow.
                    os.unlink(folder / "proc-fd")
                    os.unlink(folder / "clients.txt")
                self.assert_nothing_written(folder, done, {folder / "list.txt": OLD_FILE,
                                                           folder / "answers.txt": answers})
                self.assertEqual(["answers.txt", "list.txt"], listing(folder))

    def test_another_mount_namespaces_file_is_not_reached_nor_the_hosts_written(self):
        # The link's text names a file of this mount namespace; the system
        # would open the one at that name in the other process's.
        prefix = mount_namespace(self)
        with Folder() as folder:
            answers = answers_file(folder)
            (folder / "m").mkdir()
            (folder / "m" / "t").write_bytes(OLD_FILE)
            (folder / "w").mkdir()
            inner = subprocess.Popen(
                [*prefix, "--propagation", "private", "sh", "-c",
                 f'mount -t tmpfs tmpfs "$1" && echo inner > "$1/t" && echo ready && exec sleep 60',
                 "sh", str(folder / "m")], stdout=subprocess.PIPE)
            try:
                self.assertEqual(b"ready\n", inner.stdout.readline())
                # unshare runs the shell in its own process, which becomes
                # sleep.
                other = f"/proc/{inner.pid}/root"
                self.assertEqual(b"inner\n", pathlib.Path(f"{other}{folder}/m/t").read_bytes())
                os.symlink(f"{other}{folder}/m/t", folder / "w" / "clients.txt")
                with open(folder / "answers.txt", "rb") as given:
                    done = run(folder / "w", None, stdin=given, new_list=harness.NO_LIST)
                inside = pathlib.Path(f"{other}{folder}/m/t").read_bytes()
            finally:
                inner.kill()
                inner.wait()
            self.assert_nothing_written(folder, done, {folder / "m" / "t": OLD_FILE,
                                                       folder / "answers.txt": answers})
            self.assertEqual(b"inner\n", inside)
            self.assertEqual(["t"], listing(folder / "m"))

    def test_a_way_changed_before_the_rename_leaves_every_file_as_it_was(self):
        # The run is stopped at the sync of its new file, before the rename,
        # while another program changes the way; it goes on only once the
        # change is made.
        need_strace(self)
        answers = case_file("count_1_bob", "answers.txt")
        dialogue = case_file("count_1_bob", "stdout.txt")
        for change in WAY_CHANGES:
            with self.subTest(change.what), Folder() as folder:
                (folder / "w").mkdir()
                for path, content in change.files.items():
                    (folder / "w" / path).parent.mkdir(parents=True, exist_ok=True)
                    if content is None:
                        (folder / "w" / path).mkdir()
                    else:
                        (folder / "w" / path).write_bytes(content)
                for path, target in change.links:
                    os.symlink(target, folder / "w" / path)
                (folder / "answers.txt").write_bytes(answers)
                # Which sync is the new file's, in a run of the same files.
                subprocess.run(["cp", "-a", folder / "w", folder / "first"], check=True)
                with open(folder / "answers.txt", "rb") as given:
                    subprocess.run(traced("-f", "-y", "-o", folder / "first.trace", "-e",
                                          "trace=fsync", "--", harness.PROGRAM),
                                   cwd=folder / "first", stdin=given, capture_output=True,
                                   check=True)
                syncs = [line for line in (folder / "first.trace").read_text().splitlines()
                         if " fsync(" in line]
                number = next(n for n, line in enumerate(syncs, 1) if ".tmp" in line)
                trace = folder / "stopped.trace"
                with open(folder / "answers.txt", "rb") as given:
                    program = subprocess.Popen(
                        traced("-f", "-o", trace, "-e", "trace=fsync",
                               "-e", f"inject=fsync:signal=STOP:when={number}", "--",
                               harness.PROGRAM),
                        cwd=folder / "w", stdin=given, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
                try:
                    stopped = None
                    for _ in range(600):
                        lines = trace.read_text().splitlines() if trace.exists() else []
                        stopped = next((line.split()[0] for line in lines
                                        if "--- stopped by SIGSTOP ---" in line), None)
                        if stopped is not None or program.poll() is not None:
                            break
                        time.sleep(0.1)
                    self.assertIsNotNone(stopped, "the run was not stopped at its sync")
                    change.change(folder / "w")
                    os.kill(int(stopped), signal.SIGCONT)
                    out, err = program.communicate(timeout=60)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                self.assertEqual(dialogue, out)
                self.assertEqual((1, CHANGED), (program.returncode, err))
                self.assertEqual(change.after, regular_files(folder / "w"))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
