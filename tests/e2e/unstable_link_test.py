"""Links whose way is not fixed: those of /proc, which the system follows to
an object of whichever process opens them rather than by their text, and
links changed while a run replaces the file they lead to. Either way the
run fails in one line and writes nothing anywhere.

Usage: unstable_link_test.py PROGRAM [TEST_NAME_PREFIX ...]
"""

import os
import pathlib
import subprocess
import sys
import typing
import unittest

import harness
from answers import OLD_FILE, case_file
from harness import Folder, listing, mount_namespace, need_root, need_strace, run, traced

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
        need_root(self, "mount a file system in a namespace of its own")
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


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
