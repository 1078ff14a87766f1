"""The replace of clients.txt: a new file renamed over the old one once it is
whole and on disk. Every way it can fail (a disk that fails a call, a
folder that takes no new file, names already taken, a swap between the
steps, a read-back that does not give the new list) leaves the old file as
it was, and the leftovers of earlier runs are told of and left alone.

Usage: file_replace_test.py PROGRAM [TEST_NAME_PREFIX ...]

Its tests give files to other users and run the program as them: for a user
who is not root they run again as root of a user namespace (see harness).
"""

import codecs
import os
import pty
import re
import resource
import subprocess
import sys
import tempfile
import time
import typing

import harness
from answers import OLD_FILE, case_file
from file_harness import (lower_file_size_limit, old_list_only, TEMPORARY, answer_and_read_dialogue,
                          is_on_temporary, is_on_clients_txt, injected_at_first_match,
                          matching_call_number,
                          every_temporary_name_taken, taking_names, with_second_name, NOT_GIVEN,
                          FileTest)
from harness import (Folder, admins_folder, bound_file_size, listing, mount_namespace, need_tool,
                     reachable_program, run, system_calls, traced, traced_run, unprivileged_prefix)


# The line that tells of a file an earlier run left: its name, then its time.
LEFTOVER_LINE = (r"dornavel: found (clients\.txt\.(?:tmp|old)[0-9a-f]{16}), left by an earlier run"
                 r" that was cut short or could not remove it \(last written on"
                 r" (\d{4}-\d\d-\d\d at \d\d:\d\d:\d\d) UTC\): it (holds a whole list|holds no"
                 r" whole list|could not be read|is not a file), and it was left as it is")


def is_read_back_open(call):
    return re.search(r'"clients\.txt", O_RDONLY\|O_NOCTTY', call) is not None


CHANGED = (b"dornavel: cannot replace clients.txt: another program changed it during the run, "
           b"and it was left as that program made it\n")


SWAPPED_IN = b"// another file, put in the old one's place\n"


class ReplaceTest(FileTest):
    """The replace by a rename, and every way it fails."""

    def test_read_only_folder(self):
        prefix = unprivileged_prefix(self)
        with Folder() as outer:
            program = reachable_program(outer)
            folder = admins_folder(outer, 0o555)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   command_prefix=prefix, program=program)
            self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
            self.assertIn(b"Permission denied", err)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_write_failing_part_way(self):
        # SIGXFSZ at its default, as a shell leaves it: the program must not
        # die of it. The first write is cut short at the limit, the next fails.
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   in_child=lower_file_size_limit(1000))
            self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
            self.assertIn(b"File too large", err)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    # System calls on the temporary file failing as a disk or the system can
    # make them fail: the injection, and the reason given (None: the replace
    # still succeeds).
    class FailingCall(typing.NamedTuple):
        call: str
        injection: str
        reason: typing.Optional[bytes] = None

    FAILING_CALLS = [
        # Interrupted before it wrote a byte: the write is made again.
        FailingCall("write", "error=EINTR"),
        # Nothing written and no error: taken as an I/O error, never a loop.
        FailingCall("write", "retval=0", b"Input/output error"),
        FailingCall("fsync", "error=EIO", b"Input/output error"),
        FailingCall("close", "error=EIO", b"Input/output error"),
    ]

    def test_failing_system_calls(self):
        answers = case_file("count_1_bob", "answers.txt")
        for name, injection, reason in self.FAILING_CALLS:
            with self.subTest(call=name, injection=injection):
                with injected_at_first_match(self, answers, name, injection,
                                             is_on_temporary) as (folder, status, out, err):
                    if reason is None:
                        self.assertEqual((0, b""), (status, err))
                        self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                        self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                         (folder / "clients.txt").read_bytes())
                        self.assertEqual(["clients.txt"], listing(folder))
                    else:
                        self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
                        self.assertIn(reason, err)
                        self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_a_file_system_without_locks_is_replaced_unlocked(self):
        # Where the file system takes no flock (NFS without a lock manager,
        # some FUSE ones), every lock fails with a reason other than another
        # holder: the run goes on unlocked rather than failing.
        answers = case_file("count_1_bob", "answers.txt")
        for error in ("ENOLCK", "EINVAL", "EOPNOTSUPP"):
            with self.subTest(error=error), Folder() as folder:
                old_list_only(folder)
                status, out, err, trace = traced_run(
                    self, folder, answers, ["-e", "trace=flock", "-e", f"inject=flock:error={error}"])
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))
                self.assertTrue([call for call in system_calls(trace, "flock")
                                 if "(INJECTED)" in call], trace)

    def test_a_link_that_cannot_be_looked_at_is_left_as_it_is(self):
        # The link at clients.txt is opened as a link, then looked at: where
        # that look fails, the run fails, and the link and its target stay.
        answers = case_file("count_1_bob", "answers.txt")

        def linked(folder):
            (folder / "list.txt").write_bytes(OLD_FILE)
            os.symlink("list.txt", folder / "clients.txt")
        with injected_at_first_match(self, answers, "newfstatat", "error=EIO", is_on_clients_txt,
                                     linked) as (folder, status, out, err):
            self.assert_failed_safely(folder, status, out, err, ["clients.txt", "list.txt"])
            self.assertIn(b"Input/output error", err)
            self.assertEqual("list.txt", os.readlink(folder / "clients.txt"))
            self.assertEqual(OLD_FILE, (folder / "list.txt").read_bytes())

    def test_a_target_folder_that_cannot_be_opened_is_replaced_in_unlocked(self):
        # The folder of a link's target is opened to be locked; where that
        # open fails, as a lock that fails for any reason but a holder, the
        # run goes on unlocked there.
        answers = case_file("count_1_bob", "answers.txt")

        def linked(folder):
            (folder / "sub").mkdir()
            (folder / "sub" / "list.txt").write_bytes(OLD_FILE)
            os.symlink("sub/list.txt", folder / "clients.txt")

        def is_target_folder_open(call):
            return re.match(r'openat\(\d+<[^>]*/sub>, "\.", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\)', call) is not None
        with injected_at_first_match(self, answers, "openat", "error=EACCES", is_target_folder_open,
                                     linked) as (folder, status, out, err):
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "sub" / "list.txt").read_bytes())
            self.assertEqual("sub/list.txt", os.readlink(folder / "clients.txt"))
            self.assertEqual(["list.txt"], listing(folder / "sub"))

    def test_a_new_file_without_an_acl_to_remove_is_renamed_over(self):
        # The new file's ACL is removed, as the old file had none; a file
        # system that says there was none to remove, or that has no ACLs,
        # leaves it as wanted, and the new file is renamed over the old.
        answers = case_file("count_1_bob", "answers.txt")
        for error in ("ENODATA", "EOPNOTSUPP"):
            with self.subTest(error=error), Folder() as folder:
                old_list_only(folder)
                old_inode = os.stat(folder / "clients.txt").st_ino
                status, out, err, trace = traced_run(
                    self, folder, answers,
                    ["-e", "trace=fremovexattr", "-e", f"inject=fremovexattr:error={error}"])
                self.assertEqual((0, b""), (status, err))
                self.assertTrue([call for call in system_calls(trace, "fremovexattr")
                                 if "(INJECTED)" in call], trace)
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())
                self.assertNotEqual(old_inode, os.stat(folder / "clients.txt").st_ino)
                self.assertEqual(["clients.txt"], listing(folder))

    def test_a_folder_that_cannot_be_opened_to_be_locked_is_replaced_in_unlocked(self):
        # The current folder is opened to be locked; where that open fails,
        # as a lock that fails for any reason but a holder, the run goes on
        # unlocked.
        answers = case_file("count_1_bob", "answers.txt")

        def is_folder_open(call):
            return re.match(r'openat\(AT_FDCWD<[^>]*>, "\.", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\)',
                            call) is not None
        with injected_at_first_match(self, answers, "openat", "error=EACCES",
                                     is_folder_open) as (folder, status, out, err):
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_rename_over_a_folder(self):
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            (folder / "clients.txt" / "kept.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assert_failed_safely(folder, status, out, err, ["clients.txt"])
            self.assertEqual(b"dornavel: cannot replace clients.txt: Is a directory\n", err)
            self.assertEqual(["kept.txt"], listing(folder / "clients.txt"))
            self.assertEqual(OLD_FILE, (folder / "clients.txt" / "kept.txt").read_bytes())

    def test_failure_line_follows_the_whole_dialogue_on_one_stream(self):
        # Standard output is buffered and standard error is not: the dialogue
        # must be out before the line is.
        expected = case_file("count_1_bob", "stdout.txt")
        answers = case_file("count_1_bob", "answers.txt")
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            with tempfile.TemporaryFile() as both:
                status, _, _ = run(folder, answers, stdout=both, stderr=both)
                both.seek(0)
                shown = both.read()
            self.assertEqual(1, status)
            self.assert_one_line_after(expected, shown)

            master, slave = pty.openpty()
            try:
                status, _, _ = run(folder, answers, stdout=slave, stderr=slave)
                os.close(slave)
                slave = None
                shown = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: every writer has gone
                        break
                    if not chunk:
                        break
                    shown += chunk
            finally:
                os.close(master)
                if slave is not None:
                    os.close(slave)
            self.assertEqual(1, status)
            self.assert_one_line_after(expected, shown.replace(b"\r\n", b"\n"))

    def assert_one_line_after(self, dialogue, shown):
        self.assertTrue(shown.startswith(dialogue), shown)
        line = shown[len(dialogue):]
        self.assertTrue(line.startswith(b"dornavel: ") and line.endswith(b"\n"), shown)
        self.assertEqual(1, line.count(b"\n"), shown)

    def test_folder_is_synced_after_the_rename(self):
        with Folder() as folder:
            status, _, _, trace = traced_run(self, folder, case_file("count_1_bob", "answers.txt"),
                                             ["-e", "trace=fsync,fdatasync,rename,renameat,renameat2"])
            self.assertEqual(0, status)
            steps = [re.sub(TEMPORARY, "clients.txt.tmpN", re.sub(r"^\d+ +", "", line).split(" = ")[0])
                     for line in trace if re.match(r"^\d+ +\w+\(", line)]
            place = os.path.realpath(folder)
            # The folder is open from the run's lock on.
            self.assertEqual([f"fsync(4<{place}/clients.txt.tmpN>)",
                              f'renameat2(AT_FDCWD<{place}>, "clients.txt.tmpN", '
                              f'AT_FDCWD<{place}>, "clients.txt", RENAME_NOREPLACE)',
                              f"fsync(3<{place}>)"], steps)

    def test_taken_names_are_stepped_over_and_left_alone(self):
        # Leftovers of earlier runs, one of them a link, and the first names
        # this run draws found taken: each attempt draws a name of its own
        # from the random source (its number is the 8 bytes that getrandom
        # gave, nothing of the process id), and no name that was taken is
        # opened or removed.
        answers = case_file("count_1_bob", "answers.txt")

        def prepare(folder):
            for number in range(100):
                name = f"clients.txt.tmp{number:016x}"
                (folder / name).write_bytes(name.encode())
            (folder / "elsewhere.txt").write_bytes(OLD_FILE)
            os.symlink(folder / "elsewhere.txt", folder / "clients.txt.tmp4321")
        options = taking_names(every_temporary_name_taken(self, prepare), 1, 5)
        options[1] += ",getrandom"
        with Folder() as folder:
            prepare(folder)
            before = listing(folder)
            status, out, err, trace = traced_run(self, folder, answers, options)
            # Each left file of the form a replace makes is told, the link
            # of another form is not.
            self.assertEqual(0, status)
            told = sorted(re.fullmatch(LEFTOVER_LINE, line).group(1)
                          for line in err.decode().splitlines())
            self.assertEqual([f"clients.txt.tmp{number:016x}" for number in range(100)], told)
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(OLD_FILE, (folder / "elsewhere.txt").read_bytes())
            self.assertEqual(sorted(["clients.txt", *before]), listing(folder))
            for name in before:
                if name.startswith("clients.txt.tmp0"):
                    self.assertEqual(name.encode(), (folder / name).read_bytes())
            tried = [re.search(TEMPORARY, call).group(0) for call in system_calls(trace, "openat")
                     if re.search(TEMPORARY, call) and "O_CREAT" in call]
            self.assertEqual(6, len(set(tried)), tried)
            # strace shows each buffer as a C string.
            drawn = [codecs.escape_decode(re.match(r'getrandom\("((?:[^"\\]|\\.)*)"',
                                                   call)[1])[0]
                     for call in system_calls(trace, "getrandom")]
            numbers = {f"{int.from_bytes(number, order):016x}" for number in drawn
                       if len(number) == 8 for order in ("little", "big")}
            self.assertEqual([], [name for name in tried if name[-16:] not in numbers],
                             (tried, drawn))

    def test_each_leftover_told_gives_its_descriptor_back(self):
        # Many left files, told one by one, under a limit of open files far
        # below their number: each is closed once read, and the replace
        # after them still has descriptors to work with.
        answers = case_file("count_1_bob", "answers.txt")
        with Folder() as folder:
            old_list_only(folder)
            names = [f"clients.txt.old{number:016x}" for number in range(200)]
            for name in names:
                (folder / name).write_bytes(OLD_FILE)

            def few_files():
                resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
            status, out, err = run(folder, answers, in_child=few_files)
            self.assertEqual(0, status, err)
            told = sorted(re.fullmatch(LEFTOVER_LINE, line).group(1)
                          for line in err.decode().splitlines())
            self.assertEqual(names, told)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(sorted(["clients.txt", *names]), listing(folder))

    def test_a_small_stack_is_enough(self):
        need_tool(self, "prlimit", "util-linux")
        for second_name in [False, True]:
            with self.subTest(second_name=second_name), Folder() as folder:
                with_second_name(folder, second_name)
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                     command_prefix=["prlimit", "--stack=32768", "--"])
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())

    def test_an_old_file_is_replaced_where_proc_is_not_mounted(self):
        # A bare chroot, or a container without /proc: the old file, or the
        # target of the operator's own link, is opened from its folder,
        # renamed over or written in place all the same. Only the program's
        # own /proc/self/fd is hidden, which is what it could use; the
        # sanitizers need the rest of /proc.
        without_proc = [*mount_namespace(self), "sh", "-c",
                        'mount -t tmpfs none /proc/$$/fd && exec "$0"']
        for second_name, linked in [(False, False), (True, False), (False, True)]:
            with self.subTest(second_name=second_name, linked=linked), Folder() as folder:
                with_second_name(folder, second_name)
                target = folder / "clients.txt"
                if linked:
                    target = folder / "list.txt"
                    (folder / "clients.txt").rename(target)
                    os.symlink("list.txt", folder / "clients.txt")
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                     command_prefix=without_proc)
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "clients.txt"), target.read_bytes())
                self.assertEqual(linked, (folder / "clients.txt").is_symlink())

    # Points between the steps of a replace where another user's program puts a
    # file of its own in clients.txt's place: the call held up for it, which of
    # its calls that is, how many names the old file has (none: there is none;
    # two: it is written in place), and the failure line (None: the run writes
    # the new list, into the old file).
    class Swap(typing.NamedTuple):
        what: str
        call: str
        matches: typing.Callable
        old_names: int
        line: typing.Optional[bytes] = None

    SWAPS = [
        # The look-up is the first open of the name.
        Swap("after the look-up", "openat", lambda call: '"clients.txt"' in call, 1, CHANGED),
        Swap("before the rename", "fsync", is_on_temporary, 1, CHANGED),
        Swap("before the rename, where there was no file", "fsync", is_on_temporary, 0,
             b"dornavel: cannot replace clients.txt: File exists\n"),
        # Seen before the old file is written, which keeps its old list.
        Swap("before the write in place", "pread64", is_on_clients_txt, 2, CHANGED),
    ]

    def test_a_swap_between_the_steps_leaves_one_whole_file(self):
        # The run is held up at one step while clients.txt is swapped for
        # another file: the new list must go into the file that was looked
        # at, or nowhere, never over the file that took its place.
        answers = case_file("count_1_bob", "answers.txt")
        dialogue = case_file("count_1_bob", "stdout.txt")
        new = case_file("count_1_bob", "clients.txt")
        for what, name, matches, old_names, line in self.SWAPS:
            def prepare(folder, old_names=old_names):
                if old_names:
                    with_second_name(folder, old_names == 2)
            with self.subTest(what):
                number = matching_call_number(self, answers, name, matches, prepare)
            with self.subTest(what), Folder() as folder:
                prepare(folder)
                (folder / "swapped.txt").write_bytes(SWAPPED_IN)
                delay = "delay_exit" if name == "openat" else "delay_enter"
                program = subprocess.Popen(
                    traced("-o", os.devnull, "-e", f"trace={name}",
                           "-e", f"inject={name}:{delay}=1500000:when={number}", "--", harness.PROGRAM),
                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=bound_file_size)
                try:
                    shown = answer_and_read_dialogue(program, answers, len(dialogue))
                    # The dialogue is out before the replace starts.
                    time.sleep(0.5)
                    if old_names:
                        os.rename(folder / "clients.txt", folder / "moved.txt")
                    os.rename(folder / "swapped.txt", folder / "clients.txt")
                    rest, err = program.stdout.read(), program.stderr.read()
                    program.wait(timeout=60)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                self.assertEqual(dialogue, shown + rest)
                self.assertEqual(SWAPPED_IN, (folder / "clients.txt").read_bytes())
                if line is None:
                    self.assertEqual((0, b""), (program.returncode, err))
                    self.assertEqual(new, (folder / "moved.txt").read_bytes())
                    self.assertEqual(new, (folder / "second.txt").read_bytes())
                else:
                    self.assertEqual((1, line), (program.returncode, err))
                    if line == NOT_GIVEN:
                        self.assertEqual(new, (folder / "moved.txt").read_bytes())
                    elif old_names:
                        self.assertEqual(OLD_FILE, (folder / "moved.txt").read_bytes())
                self.assertEqual(["clients.txt", "moved.txt", "second.txt"][:old_names + 1],
                                 listing(folder))

    # A system call failing at the links or the rename: the call, its error,
    # what clients.txt is ("file": the old list; "link": a link to list.txt,
    # the old list; "two links": clients.txt -> middle -> list.txt; None: there
    # is none), the failure line (None: the new list is written, into the old
    # list where there is one), and which of the call's calls fails.
    class LinkOrRenameFault(typing.NamedTuple):
        call: str
        error: str
        old: typing.Optional[str]
        line: typing.Optional[bytes] = None
        when: int = 1

    LINK_AND_RENAME_FAULTS = [
        LinkOrRenameFault("readlinkat", "EIO", "link",
                          b"dornavel: cannot replace clients.txt: Input/output error\n"),
        # The second link of the way, the last name of it.
        LinkOrRenameFault("readlinkat", "EIO", "two links",
                          b"dornavel: cannot replace clients.txt: Input/output error\n", when=2),
        LinkOrRenameFault("rename", "EPERM", "file"),
        LinkOrRenameFault("rename", "EACCES", "file"),
        LinkOrRenameFault("rename", "EBUSY", "file"),
        LinkOrRenameFault("rename", "EXDEV", "file"),
        LinkOrRenameFault("renameat2", "EPERM", None,
                          b"dornavel: cannot replace clients.txt: Operation not permitted\n"),
        # A file system without a rename that never replaces its target.
        LinkOrRenameFault("renameat2", "EINVAL", None),
    ]

    def test_injected_faults_of_the_link_and_the_rename(self):
        # A link that cannot be read is refused, its target untouched; a
        # rename refused after the new file was given the old one's access
        # (a sticky folder, a mount point, another file system) writes the
        # old file in place instead; where there was no old file, a refused
        # rename is the run's failure, and a file system without the rename
        # that never replaces takes the new file all the same.
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for name, error, old, line, when in self.LINK_AND_RENAME_FAULTS:
            with self.subTest(call=name, error=error, old=old, when=when), Folder() as folder:
                target = folder / "clients.txt"
                names = ["clients.txt"]
                if old in ("link", "two links"):
                    target = folder / "list.txt"
                    target.write_bytes(OLD_FILE)
                    if old == "link":
                        os.symlink("list.txt", folder / "clients.txt")
                    else:
                        os.symlink("middle", folder / "clients.txt")
                        os.symlink("list.txt", folder / "middle")
                        names.append("middle")
                    names.append("list.txt")
                elif old == "file":
                    target.write_bytes(OLD_FILE)
                inode = os.lstat(target).st_ino if old is not None else None
                status, out, err, trace = traced_run(
                    self, folder, answers,
                    ["-e", f"trace={name}", "-e", f"inject={name}:error={error}:when={when}"])
                self.assertEqual(1, len([c for c in system_calls(trace, name)
                                         if "(INJECTED)" in c]), trace)
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                if line is None:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(new, target.read_bytes())
                else:
                    self.assertEqual((1, line), (status, err))
                    if old is not None:
                        self.assertEqual(OLD_FILE, target.read_bytes())
                    else:
                        names = []
                if old is not None:
                    self.assertEqual(inode, os.lstat(target).st_ino)
                self.assertEqual(sorted(names), listing(folder))

    # Once the list is written, clients.txt is opened and read back as the
    # server would: a system call of that failing as a disk or the system can
    # make it fail. The call, its injection, which of its calls it is, and the
    # line (None: the run succeeds).
    class ReadBackFault(typing.NamedTuple):
        call: str
        injection: str
        matches: typing.Callable
        line: typing.Optional[bytes]

    # The line of a read-back that failed, after the new list was written.
    @staticmethod
    def unread(reason):
        return (b"dornavel: cannot read back clients.txt: the new list was written, but reading "
                b"it as the server would failed: " + reason + b"\n")

    READ_BACK_FAULTS = [
        ReadBackFault("openat", "error=ENOENT", is_read_back_open,
                      unread(b"No such file or directory")),
        # An interrupted call is made again.
        ReadBackFault("openat", "error=EINTR", is_read_back_open, None),
        ReadBackFault("read", "error=EINTR", is_on_clients_txt, None),
        # This user may not read the file: that it is the file written, and its
        # size, are what can be checked.
        ReadBackFault("openat", "error=EACCES", is_read_back_open, None),
        ReadBackFault("read", "error=EIO", is_on_clients_txt, unread(b"Input/output error")),
        # The file gives nothing, or less than the new list.
        ReadBackFault("read", "retval=0", is_on_clients_txt, NOT_GIVEN),
        ReadBackFault("read", "retval=100", is_on_clients_txt, NOT_GIVEN),
    ]

    def test_a_run_succeeds_only_when_clients_txt_read_back_gives_the_new_list(self):
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for name, injection, matches, line in self.READ_BACK_FAULTS:
            with self.subTest(call=name, injection=injection):
                with injected_at_first_match(self, answers, name, injection,
                                             matches) as (folder, status, out, err):
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual((0, b"") if line is None else (1, line), (status, err))
                    # The list was written all the same: only the run's
                    # promise failed.
                    self.assertEqual(new, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt"], listing(folder))

    # Where no new file can be named beside clients.txt: the random source
    # refuses (as a container's filter of system calls may), or the names drawn
    # are taken, 100 in a row being as many as are tried. Whether there is an
    # old list, how many names are taken (None: the random source refuses), and
    # the failure line (None: the new list is written, into the old list where
    # there is one).
    class Unnamed(typing.NamedTuple):
        what: str
        old: bool
        taken: typing.Optional[int]
        line: typing.Optional[bytes] = None

    UNNAMED = [
        Unnamed("99 names taken, the hundredth free", False, 99),
        Unnamed("100 names taken", False, 100,
                b"dornavel: cannot create a temporary file for clients.txt: File exists\n"),
        Unnamed("the random source refused", False, None,
                b"dornavel: cannot create a temporary file for clients.txt: Function not implemented\n"),
        Unnamed("the random source refused, an old list", True, None),
    ]

    def test_where_no_new_file_can_be_named(self):
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for what, old, taken, line in self.UNNAMED:
            with self.subTest(what), Folder() as folder:
                def prepare(folder, old=old):
                    if old:
                        (folder / "clients.txt").write_bytes(OLD_FILE)
                if taken is None:
                    options = ["-e", "trace=getrandom", "-e", "inject=getrandom:error=ENOSYS"]
                else:
                    options = taking_names(every_temporary_name_taken(self, prepare), 1, taken)
                prepare(folder)
                inode = os.lstat(folder / "clients.txt").st_ino if old else None
                status, out, err, trace = traced_run(self, folder, answers, options)
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                if line is None:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(new, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt"], listing(folder))
                    if old:
                        self.assertEqual(inode, os.lstat(folder / "clients.txt").st_ino)
                else:
                    self.assertEqual((1, line), (status, err))
                    self.assertEqual([], listing(folder))
                if taken is None:
                    self.assertTrue([call for call in system_calls(trace, "getrandom")
                                     if "(INJECTED)" in call])
                else:
                    self.assertEqual(taken, len([call for call in system_calls(trace, "openat")
                                                 if "(INJECTED)" in call]))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
