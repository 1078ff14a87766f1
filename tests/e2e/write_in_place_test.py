"""The write of clients.txt in place, where a new file could not keep what
the old one had: a copy of the old list on disk beside it (or in memory)
first, the old list put back after any failure, and a whole list after a
kill at any moment.

Usage: write_in_place_test.py PROGRAM [TEST_NAME_PREFIX ...]

Its tests give files to other users and run the program as them: for a user
who is not root they run again as root of a user namespace (see harness).
"""

import contextlib
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import typing

import harness
from answers import OLD_FILE, case_file
from file_harness import (lower_file_size_limit, TEMPORARY, KEPT_COPY, is_on_temporary,
                          traced_program, is_on_clients_txt, call_number, matching_call_number,
                          every_temporary_name_taken, with_second_name, FileTest)
from harness import (Folder, bound_file_size, listing, mount_namespace, need_strace, run,
                     system_calls, traced, traced_run)


# Longer than the new list: cut to the new one's length, it loses its tail.
LONGER_OLD_FILE = OLD_FILE + b"// " + b"-" * 2000 + b"\n"


class WriteInPlaceTest(FileTest):
    """The write in place and its undoing."""

    # Steps of a write in place failing: the call, its injection, the line, and
    # whether the injection is on every call on clients.txt from the first on
    # (else on the first only).
    class InPlaceFailure(typing.NamedTuple):
        call: str
        injection: str
        line: bytes
        every_call: bool = False
        old: bytes = OLD_FILE  # the old list
        # Which calls of it are counted: those on clients.txt, or another's.
        matches: typing.Callable = is_on_clients_txt
        # Whether the folder takes no new file (every name taken), so that the
        # old list is kept in memory.
        in_memory: bool = False

    IN_PLACE_FAILURES = [
        # The old list cannot be read for its copy, or into memory: nothing
        # written.
        InPlaceFailure("pread64", "error=EIO", b"dornavel: cannot read clients.txt: Input/output error\n"),
        InPlaceFailure("pread64", "error=EIO", b"dornavel: cannot read clients.txt: Input/output error\n",
                       in_memory=True),
        # The copy, read whole, cannot be put on disk: nothing written. (One that
        # cannot be named is kept in memory instead: COPY_NOT_NAMED.)
        InPlaceFailure("fsync", "error=EIO",
                       b"dornavel: cannot keep a copy of clients.txt: Input/output error\n",
                       matches=is_on_temporary),
        # Nothing written.
        InPlaceFailure("pwrite64", "error=ENOSPC",
                       b"dornavel: cannot write clients.txt: No space left on device\n"),
        # The new list written, then put back.
        InPlaceFailure("ftruncate", "error=EIO",
                       b"dornavel: cannot write clients.txt: Input/output error\n"),
        InPlaceFailure("fsync", "error=EIO",
                       b"dornavel: cannot write clients.txt: Input/output error\n"),
        InPlaceFailure("fsync", "error=EIO",
                       b"dornavel: cannot write clients.txt: Input/output error\n",
                       old=LONGER_OLD_FILE),
        # The old list written back, but not on disk: its copy stays, named at
        # the line's end.
        InPlaceFailure("fsync", "error=EIO",
                       b"dornavel: cannot write clients.txt: Input/output error; its old content could "
                       b"not be put back: Input/output error; it is kept in clients.txt.old",
                       every_call=True),
    ]

    def test_a_failing_write_in_place_puts_the_old_list_back(self):
        answers = case_file("count_1_bob", "answers.txt")
        for name, injection, line, every_call, old, matches, in_memory in self.IN_PLACE_FAILURES:
            with self.subTest(call=name, injection=injection, every_call=every_call,
                              old_size=len(old), in_memory=in_memory):
                def prepare(folder, old=old):
                    with_second_name(folder, old=old)
                traced_calls, taken = name, []
                if in_memory:
                    traced_calls = f"openat,{name}"
                    taken = ["-e", every_temporary_name_taken(self, prepare)[-1]]
                number = matching_call_number(self, answers, name, matches, prepare,
                                              ["-e", f"trace={traced_calls}", *taken])
                when = f"{number}+" if every_call else number
                with Folder() as folder:
                    with_second_name(folder, old=old)
                    inode = os.lstat(folder / "clients.txt").st_ino
                    status, out, err, trace = traced_run(
                        self, folder, answers,
                        ["-e", f"trace={traced_calls}", *taken,
                         "-e", f"inject={name}:{injection}:when={when}"])
                    copies = [name for name in listing(folder) if re.fullmatch(KEPT_COPY, name)]
                    if every_call:
                        # The copy that the line names is the old list, whole.
                        self.assertEqual(1, len(copies), listing(folder))
                        self.assertEqual((1, line + copies[0].encode()[len("clients.txt.old"):]
                                          + b"\n"), (status, err))
                        self.assertEqual(old, (folder / copies[0]).read_bytes())
                    else:
                        self.assertEqual((1, line), (status, err))
                    self.assertEqual(old, (folder / "clients.txt").read_bytes())
                    self.assertEqual(old, (folder / "second.txt").read_bytes())
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual(inode, os.lstat(folder / "clients.txt").st_ino)
                    self.assertEqual(sorted(["clients.txt", "second.txt", *copies]),
                                     listing(folder))

    def test_the_old_list_is_on_disk_beside_the_file_before_it_is_written(self):
        # The copy is synced, named as a finished copy and the name synced,
        # all before the first write to clients.txt; and it goes only once
        # the new list is on disk.
        with Folder() as folder:
            with_second_name(folder)
            status, _, err, trace = traced_run(
                self, folder, case_file("count_1_bob", "answers.txt"),
                ["-e", "trace=pwrite64,ftruncate,fsync,rename,renameat2,unlink"])
            self.assertEqual((0, b""), (status, err))
            place = os.path.realpath(folder)
            steps = []
            for line in trace:
                if not re.match(r"^\d+ +\w+\(", line):
                    continue
                step = re.sub(r"^\d+ +", "", line).split(" = ")[0]
                step = re.sub(TEMPORARY, "clients.txt.tmpN", re.sub(KEPT_COPY, "clients.txt.oldN", step))
                # Descriptors by their files only, and the bytes written left out.
                step = re.sub(r"^(pwrite64\(<[^>]*>), .*", r"\1",
                              re.sub(r"\(\d+<", "(<", step))
                steps.append(step)
            new_size = len(case_file("count_1_bob", "clients.txt"))
            self.assertEqual([f"pwrite64(<{place}/clients.txt.tmpN>",
                              f"fsync(<{place}/clients.txt.tmpN>)",
                              f'renameat2(AT_FDCWD<{place}>, "clients.txt.tmpN", '
                              f'AT_FDCWD<{place}>, "clients.txt.oldN", RENAME_NOREPLACE)',
                              f"fsync(<{place}>)",
                              f"pwrite64(<{place}/clients.txt>",
                              f"ftruncate(<{place}/clients.txt>, {new_size})",
                              f"fsync(<{place}/clients.txt>)",
                              'unlink("clients.txt.oldN")'], steps)
            self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_an_old_list_of_any_size_is_written_in_place_where_a_copy_can_be_kept(self):
        # The copy of the old list goes on disk, whatever its size, down to
        # a single byte; only in a folder that takes no new file (every name
        # taken, here) is it kept in memory, and one over 1024 KiB is refused
        # and left whole.
        large = OLD_FILE + b"/" * (1 << 20)
        answers = case_file("count_1_bob", "answers.txt")
        for old in [b"\n", large]:
            def prepare(folder, old=old):
                (folder / "clients.txt").write_bytes(old)
                os.link(folder / "clients.txt", folder / "second.txt")
            for takes_new_files in [True, False]:
                with self.subTest(takes_new_files=takes_new_files, old_size=len(old)), \
                        Folder() as folder:
                    prepare(folder)
                    options = [] if takes_new_files else every_temporary_name_taken(self, prepare)
                    # Room for the copy: the file-size limit of every other run
                    # is below the large old list's size.
                    before = harness.server_view(folder)
                    done = subprocess.run(traced("-o", os.devnull, *options, "--", harness.PROGRAM),
                                          input=answers, cwd=folder, capture_output=True,
                                          timeout=60, preexec_fn=lower_file_size_limit(4 << 20))
                    status, err = done.returncode, done.stderr
                    harness.check_run(folder, before, answers, None, status, err)
                    if takes_new_files or old != large:
                        self.assertEqual((0, b""), (status, err))
                        self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                         (folder / "second.txt").read_bytes())
                    else:
                        self.assertEqual(
                            (1, b"dornavel: cannot replace clients.txt: its folder takes no new "
                                b"file for a copy of it, and it is over 1024 KiB, too large to "
                                b"keep in memory while it is written in place\n"), (status, err))
                        self.assertEqual(large, (folder / "clients.txt").read_bytes())
                    self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_a_file_bound_over_clients_txt_is_written_in_place(self):
        # As a container is handed its config file: clients.txt is a mount
        # point, which no rename may replace, so the file bound there is
        # written in place.
        bound = [*mount_namespace(self), "sh", "-c",
                 'mount --bind handed.txt clients.txt && exec "$0"']
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(b"// under the mount\n")
            (folder / "handed.txt").write_bytes(OLD_FILE)
            # The program's clients.txt is handed.txt, seen from here.
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   command_prefix=bound, seen_as="handed.txt")
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "handed.txt").read_bytes())
            self.assertEqual(b"// under the mount\n", (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt", "handed.txt"], listing(folder))

    def test_a_folder_where_every_name_is_taken_writes_the_old_file_in_place(self):
        answers = case_file("count_1_bob", "answers.txt")

        def prepare(folder):
            (folder / "clients.txt").write_bytes(OLD_FILE)
        # The new list, then a copy of the old one.
        options = every_temporary_name_taken(self, prepare, files=2)
        with Folder() as folder:
            prepare(folder)
            inode = os.lstat(folder / "clients.txt").st_ino
            status, out, err, _ = traced_run(self, folder, answers, options)
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(inode, os.lstat(folder / "clients.txt").st_ino)
            self.assertEqual(["clients.txt"], listing(folder))

    def test_a_list_that_grows_while_it_is_read_into_memory_is_put_back_whole(self):
        # Another program appends to the old list between the reads that take
        # it into memory (every name taken, so no copy on disk). A little: the
        # new list's write then fails, and the list is put back with what was
        # appended. Over 1024 KiB: the list no longer fits in memory, and is
        # refused and left as the other program made it.
        answers = case_file("count_1_bob", "answers.txt")
        small = b"// appended by another program\n"
        large = b"// " + b"-" * (1 << 20) + b"\n"
        too_large = (b"dornavel: cannot replace clients.txt: its folder takes no new file for a "
                     b"copy of it, and it is over 1024 KiB, too large to keep in memory while it "
                     b"is written in place\n")

        def prepare(folder):
            with_second_name(folder)
        taken = every_temporary_name_taken(self, prepare)[-1]
        traced_calls = ["-e", "trace=openat,pread64,ftruncate", "-e", taken]
        with Folder() as folder:
            prepare(folder)
            _, _, _, trace = traced_run(self, folder, answers, traced_calls)
        reads = [call for call in system_calls(trace, "pread64") if is_on_clients_txt(call)]
        self.assertEqual(2, len(reads), trace)
        second = call_number(trace, "pread64", is_on_clients_txt) + 1
        for appended, line in [
                (small, b"dornavel: cannot write clients.txt: Input/output error\n"),
                (large, too_large)]:
            with self.subTest(appended=len(appended)), Folder() as folder:
                prepare(folder)
                program = subprocess.Popen(
                    traced("-o", os.devnull, *traced_calls,
                           "-e", f"inject=pread64:delay_enter=3000000:when={second}",
                           "-e", "inject=ftruncate:error=EIO:when=1", "--", harness.PROGRAM),
                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=bound_file_size)
                try:
                    program.stdin.write(answers)
                    program.stdin.close()
                    pid = traced_program(program)
                    # Held at the second read, the one at the old list's end.
                    deadline = time.monotonic() + 30
                    held = False
                    while not held and time.monotonic() < deadline:
                        with contextlib.suppress(OSError):
                            call = pathlib.Path(f"/proc/{pid}/syscall").read_text().split()
                            held = call[0] == "17" and int(call[4], 16) == len(OLD_FILE)
                        time.sleep(0.001)
                    self.assertTrue(held, "the second read was not seen held")
                    with open(folder / "clients.txt", "ab") as grown:
                        grown.write(appended)
                    out, err = program.stdout.read(), program.stderr.read()
                    program.wait(60)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                self.assertEqual((1, line), (program.returncode, err))
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(OLD_FILE + appended, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_a_write_cut_short_by_the_file_size_limit_says_what_is_so(self):
        # An old list longer than the limit: the write of the new one stops
        # at the limit, and what lies beyond it is still the old list. Where
        # a copy can be kept, the copy stops there too, before the file is
        # touched; in memory, only what the write reached is put back, down
        # to its first byte alone.
        answers = case_file("count_1_bob", "answers.txt")
        longer = OLD_FILE + b"/" * 1200
        # Its first byte is not the new list's.
        by_hand = b"// kept by hand\n" + longer
        for takes_new_files, limit, old, line in [
                (True, 1000, longer, b"dornavel: cannot keep a copy of clients.txt: File too large\n"),
                (False, 1000, longer, b"dornavel: cannot write clients.txt: File too large\n"),
                (False, 1, by_hand, b"dornavel: cannot write clients.txt: File too large\n")]:
            def prepare(folder, old=old):
                (folder / "clients.txt").write_bytes(old)
                os.link(folder / "clients.txt", folder / "second.txt")
            with self.subTest(takes_new_files=takes_new_files, limit=limit), Folder() as folder:
                prepare(folder)
                options = [] if takes_new_files else every_temporary_name_taken(self, prepare)
                # strace's own trace would meet the limit too: none is kept.
                status, out, err = run(folder, answers,
                                       command_prefix=traced("-o", os.devnull, *options, "--"),
                                       in_child=lower_file_size_limit(limit))
                self.assertEqual((1, line), (status, err))
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(old, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt", "second.txt"], listing(folder))

    def test_a_kill_at_any_moment_of_a_write_in_place_leaves_a_whole_list(self):
        # The run is killed at each system call of the replace in turn, from
        # the first after the dialogue to the program's exit, just as the
        # call starts: clients.txt is then the old list or the new one, or
        # the old list is whole in the copy beside it, and which of them
        # goes only forward from kill to kill. The old list is the longer,
        # so a new list written over it without its tail cut would show.
        need_strace(self)
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        old = OLD_FILE + b"// " + b"x" * 2000 + b"\n"

        def prepare(folder):
            (folder / "clients.txt").write_bytes(old)
            os.link(folder / "clients.txt", folder / "second.txt")
        with Folder() as folder:
            prepare(folder)
            status, _, err, trace = traced_run(self, folder, answers, [])
            self.assertEqual((0, b"", new), (status, err, (folder / "second.txt").read_bytes()))
        calls = [re.sub(r"^\d+ +", "", line) for line in trace]
        calls = [call.split("(", 1)[0] for call in calls if re.match(r"\w+\(", call)]
        dialogue_end = max(number for number, name in enumerate(calls) if name == "write")
        kills = []
        for number, name in enumerate(calls):
            # The memory allocator's calls are not the replace's, and a
            # sanitizer's runtime makes a number of them that varies from run
            # to run, so that their count would not name the same moment.
            if number > dialogue_end and name not in ("mmap", "munmap", "mprotect", "madvise",
                                                      "brk", "mremap"):
                kills.append((name, calls[:number + 1].count(name)))
        self.assertIn("exit_group", calls[dialogue_end:], trace)
        order = ["old", "copy", "new"]
        seen = []
        for name, when in kills:
            with self.subTest(kill=f"{name} {when}"), Folder() as folder:
                prepare(folder)
                status, out, _ = run(folder, answers, command_prefix=traced(
                    "-o", os.devnull, "-e", f"trace={name}",
                    "-e", f"inject={name}:signal=KILL:when={when}", "--"))
                self.assertEqual((-signal.SIGKILL, case_file("count_1_bob", "stdout.txt")),
                                 (status, out))
                now = (folder / "clients.txt").read_bytes()
                copies = [name for name in listing(folder) if re.fullmatch(KEPT_COPY, name)]
                if now not in (old, new):
                    self.assertEqual(1, len(copies), (now, listing(folder)))
                for copy in copies:
                    self.assertEqual(old, (folder / copy).read_bytes())
                seen.append("copy" if copies else "old" if now == old else "new")
                self.assertTrue(all(re.fullmatch(TEMPORARY + "|" + KEPT_COPY, name)
                                    for name in listing(folder)
                                    if name not in ("clients.txt", "second.txt")), listing(folder))
        # Some kills came before the replace, some while the copy was there,
        # some after; never back.
        self.assertEqual(order, sorted(set(seen), key=order.index), seen)
        self.assertEqual(sorted(seen, key=order.index), seen, list(zip(kills, seen)))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
