"""The Windows program's replace of clients.txt under Wine: every failure
leaves the old file, marks and access are kept, another process holding the
files is waited for, and each failure is said in words that fit it; and a
user whom the folder refuses new files.

Usage: wine_file_replace_test.py PROGRAM.exe HELPER.exe [TEST_NAME_PREFIX ...]
"""

import os
import re
import shutil
import signal
import stat
import time
import subprocess
import sys
import unittest

import wine_harness
from answers import OLD_FILE, case_file
from harness import Folder, admins_folder, listing
from wine_harness import (ACCESS_DENIED, ARCHIVE, CANNOT_RESOLVE, FILE_EXISTS, HIDDEN, READ_ONLY,
                          SYSTEM, WINE, WRITE_BEYOND_LIMIT, OpenedForWriting, WineConsole,
                          WindowsChecks,
                          as_other_user, crlf, french, helper, hold_files,
                          owner_only_for_new_files, program_lines, run, run_after_leftovers,
                          run_with_a_short_write, run_with_file_size_limit)


LOCKED = (b"dornavel: cannot replace clients.txt: another run of this program is replacing it, "
          b"and after 5 seconds still was; it was left to that run\r\n")
LEFTOVER_LINE = (rb"dornavel: found (clients\.txt\.(?:tmp|old)[0-9a-f]{16}), left by an earlier run"
                 rb" that was cut short or could not remove it \(last written on"
                 rb" (\d{4}-\d\d-\d\d at \d\d:\d\d:\d\d) UTC\): it (holds a whole list|holds no"
                 rb" whole list), and it was left as it is")
# Ways to clients.txt through Unix links in Wine's drive, which Wine shows
# as the file they lead to (a link to a file), as a folder that is a
# reparse point (a link to a folder), or not at all (a link that leads
# nowhere): the files (None: a folder), the links (path, target; a target
# beginning with "/" taken from the test's folder), and what the run does:
# follows the links to the file named, or fails with the reason given,
# leaving every link and file as it was.
ANOTHER_FILES_PATH = b"the path the system gives for the file it leads to names another file"
LINK_CASES = [
    ("a link to a file beside it", {"list.txt": OLD_FILE}, [("clients.txt", "list.txt")],
     "followed", "list.txt"),
    ("a link into a folder, with // in it", {"sub/x.txt": OLD_FILE},
     [("clients.txt", "sub//x.txt")], "followed", "sub/x.txt"),
    ("a link by its full path", {"sub/x.txt": OLD_FILE}, [("clients.txt", "/sub/x.txt")],
     "followed", "sub/x.txt"),
    ("a link through a folder link written with a trailing slash", {"real/list.txt": OLD_FILE},
     [("cfg", "real/"), ("clients.txt", "cfg/list.txt")], "followed", "real/list.txt"),
    ("a link to a folder", {"sub/kept.txt": OLD_FILE}, [("clients.txt", "sub")], "refused",
     b"it is a link to a folder"),
    ("a link that leads nowhere", {"list.txt": OLD_FILE}, [("clients.txt", "missing.txt")],
     "refused", b"it is a link to a file that is not there"),
    ("a link into a folder that is not there", {"list.txt": OLD_FILE},
     [("clients.txt", "missing/list.txt")], "refused", b"it is a link to a file that is not there"),
    # Wine gives the path of a Unix name that ends in a dot or a blank
    # without them, which is the path of another file: neither is written.
    ("a link to a name ending in a dot", {"s/t.": OLD_FILE, "s/t": b"GOOD\n"},
     [("clients.txt", "s/t.")], "refused", ANOTHER_FILES_PATH),
    ("a link to a name ending in a blank", {"s/t ": OLD_FILE, "s/t": b"GOOD\n"},
     [("clients.txt", "s/t ")], "refused", ANOTHER_FILES_PATH),
    # The name differs from the file's only in case: it is a link all the
    # same, and its target is written.
    ("a link to the name in other case", {"Clients.txt": OLD_FILE},
     [("clients.txt", "Clients.txt")], "followed", "Clients.txt"),
    # Longer than a path of 260 characters of 4 bytes each: Wine gives no
    # path longer than 260 characters, and the name is not taken for the
    # file itself for want of one.
    ("a link to a file whose path is longer than 1040 bytes",
     {"/".join(["d" * 200] * 6) + "/list.txt": OLD_FILE},
     [("clients.txt", "/".join(["d" * 200] * 6) + "/list.txt")], "refused",
     b"the path of the file it leads to is longer than the system gives"),
]


class WindowsFileReplaceTest(WindowsChecks, unittest.TestCase):
    """The replace of clients.txt, and its failures, for the user who runs the tests."""

    def test_a_run_waits_for_another_holding_the_lock_then_says_so(self):
        # The other process holds clients.txt.lock as a run does, for longer
        # than a run waits; a lock file left over is no lock.
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            (folder / "clients.txt.lock").write_bytes(b"")
            holder = subprocess.Popen([WINE, wine_harness.HELPER, "hold", "clients.txt.lock",
                                       "clients.txt", "7000"], cwd=folder,
                                      stdout=subprocess.PIPE, env=wine_harness.wine_environment())
            try:
                self.assertEqual(b"ready", holder.stdout.readline().strip())
                began = time.monotonic()
                status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
                waited = time.monotonic() - began
            finally:
                holder.wait(60)
                holder.stdout.close()
            self.assertEqual((1, LOCKED), (status, err))
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assertGreaterEqual(waited, 5)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_files_that_earlier_runs_left_are_named_and_left(self):
        left = {"clients.txt.old0123456789abcdef": crlf(case_file("count_2", "clients.txt")),
                "clients.txt.tmpfedcba9876543210": b'"clients.txt"\r\n{\r\n',
                # Not a name a replace makes.
                "clients.txt.tmp1": b"x"}
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            for name, content in left.items():
                (folder / name).write_bytes(content)
            os.utime(folder / "clients.txt.old0123456789abcdef", (0, 1798675550))
            cut_time = time.strftime("%Y-%m-%d at %H:%M:%S", time.gmtime(int(os.stat(
                folder / "clients.txt.tmpfedcba9876543210").st_mtime))).encode()
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(0, status, err)
            lines = err.split(b"\r\n")
            self.assertEqual(b"", lines[-1], err)
            told = sorted(re.fullmatch(LEFTOVER_LINE, line).groups() for line in lines[:-1])
            self.assertEqual([(b"clients.txt.old0123456789abcdef", b"2026-12-31 at 00:05:50",
                               b"holds a whole list"),
                              (b"clients.txt.tmpfedcba9876543210", cut_time,
                               b"holds no whole list")], told)
            for name, content in left.items():
                self.assertEqual(content, (folder / name).read_bytes())
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())

    def held_at_the_first_write(self, folder, while_held):
        """Runs the program in folder until its first write to clients.txt,
        which it writes in place, runs while_held(), then lets it go on;
        gives its status, its standard error and what while_held gave."""
        if wine_harness.STRACE is None:
            self.skipTest("strace is not installed (apt-get install strace)")
        trace = folder.parent / (folder.name + ".trace")
        self.addCleanup(lambda: trace.unlink(missing_ok=True))
        process = subprocess.Popen([WINE, wine_harness.PROGRAM], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder,
                                   bufsize=0, env=wine_harness.wine_environment())
        tracer = None
        try:
            wine_harness.read_banner(process)
            tracer = subprocess.Popen(
                [wine_harness.STRACE, "-p", str(process.pid), "-P",
                 os.path.realpath(folder / "clients.txt"), "-e", "trace=write,pwrite64",
                 "-e", "inject=write,pwrite64:signal=STOP:when=1", "-o", str(trace)],
                stderr=subprocess.PIPE)
            self.assertIn(b"attached", tracer.stderr.readline())
            process.stdin.write(case_file("count_1_bob", "answers.txt"))
            process.stdin.close()
            self.assertTrue(wine_harness.wait_until(
                lambda: "stopped by SIGSTOP" in trace.read_text(), seconds=120), "not held")
            seen = while_held()
            os.kill(process.pid, signal.SIGCONT)
            err = process.stderr.read()
            process.wait(timeout=300)
        finally:
            wine_harness.end_held_run(process, tracer)
        return process.returncode, program_lines(err), seen

    def test_the_copy_of_the_old_list_is_for_this_user_alone(self):
        # Written in place, as where the old file's access cannot be given
        # to a new one; held at its first write to clients.txt, when the copy
        # is on disk.
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            os.chmod(folder / "clients.txt", 0o666)

            def look():
                copies = [name for name in listing(folder) if name.startswith("clients.txt.old")]
                return [(stat.S_IMODE(os.stat(folder / name).st_mode),
                         helper(folder, "access", name)) for name in copies]
            status, err, copies = self.held_at_the_first_write(folder, look)
            self.assertEqual(1, len(copies), listing(folder))
            mode, access = copies[0]
            # Granted to this user (and, as Wine shows it, the system), not
            # to everyone the folder lets read.
            users = set(re.findall(r"\(A;[^()]*;;;([^()]+)\)", access)) - {"SY"}
            self.assertEqual(1, len(users), access)
            self.assertRegex(users.pop(), r"^S-1-5-21-[0-9-]+$")
            self.assertEqual(0, mode & 0o007, oct(mode))
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_a_file_put_in_the_lists_place_during_a_write_in_place_is_told(self):
        # Windows lets no one move a file that a run writes in place; Linux
        # programs beside Wine may.
        swapped_in = b"// another program's file\n"
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            os.chmod(folder / "clients.txt", 0o666)

            def swap():
                os.rename(folder / "clients.txt", folder / "moved.txt")
                (folder / "clients.txt").write_bytes(swapped_in)
            status, err, _ = self.held_at_the_first_write(folder, swap)
            self.assertEqual((1, b"dornavel: cannot replace clients.txt: another program changed"
                                 b" it during the run, and it was left as that program made"
                                 b" it\r\n"), (status, err))
            self.assertEqual(swapped_in, (folder / "clients.txt").read_bytes())
            self.assertEqual(OLD_FILE, (folder / "moved.txt").read_bytes())
            self.assertEqual(["clients.txt", "moved.txt"], listing(folder))

    def test_rerun_replaces_an_existing_file(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE * 20)
            status, _, _ = run(folder, case_file("count_10", "answers.txt"))
            self.assertEqual(0, status)
            status, _, _ = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(0, status)
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_each_way_through_links(self):
        # Never the link itself replaced with status 0: the file it leads to
        # gets the new list, by a new file moved over it beside it, or the
        # run fails with one line.
        answers = case_file("count_1_bob", "answers.txt")
        new = crlf(case_file("count_1_bob", "clients.txt"))
        for what, files, links, outcome, detail in LINK_CASES:
            with self.subTest(what), Folder() as folder:
                for path, content in files.items():
                    (folder / path).parent.mkdir(parents=True, exist_ok=True)
                    if content is None:
                        (folder / path).mkdir(exist_ok=True)
                    else:
                        (folder / path).write_bytes(content)
                for path, target in links:
                    os.symlink(os.path.join(folder, target[1:]) if target.startswith("/")
                               else target, folder / path)
                kept = {path: ((folder / path).read_bytes(), os.lstat(folder / path).st_ino)
                        for path, content in files.items() if content is not None}
                status, out, err = run(folder, answers)
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
                if outcome == "followed":
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(new, (folder / detail).read_bytes())
                    self.assertNotEqual(kept.pop(detail)[1], os.lstat(folder / detail).st_ino)
                else:
                    self.assertEqual(
                        (1, b"dornavel: cannot replace clients.txt: " + detail + b"\r\n"),
                        (status, err))
                    self.assert_quoted_in_readme(err)
                self.assertEqual(links, [(path, target) for path, target in links
                                         if os.readlink(folder / path) ==
                                         (os.path.join(folder, target[1:])
                                          if target.startswith("/") else target)])
                for path, (content, inode) in kept.items():
                    self.assertEqual((content, inode),
                                     ((folder / path).read_bytes(), os.lstat(folder / path).st_ino))

    def test_failed_replace_leaves_the_old_file(self):
        with Folder() as folder:
            (folder / "clients.txt").mkdir()
            (folder / "clients.txt" / "kept.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(1, status)
            # The whole line, in the program's words: to Windows a folder in
            # the way is only "access denied".
            self.assertEqual(b"dornavel: cannot replace clients.txt: it is a folder\r\n", err)
            self.assert_quoted_in_readme(err)
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(["clients.txt"], listing(folder))
            self.assertEqual(OLD_FILE, (folder / "clients.txt" / "kept.txt").read_bytes())

    def test_write_failing_part_way_leaves_the_old_file(self):
        # The first 4 KiB are written and the rest fails; the first 4 KiB
        # fail part-way, with more of the list still to come; and every byte
        # but the last, which a write of the whole file gets only partly down.
        rows = [("longest_roster", 4096), ("longest_roster", 2048),
                ("count_1_bob", len(crlf(case_file("count_1_bob", "clients.txt"))) - 1)]
        for case, limit in rows:
            with self.subTest(case=case, limit=limit), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                status, out, err = run_with_file_size_limit(
                    self, folder, case_file(case, "answers.txt"), limit)
                self.assertEqual(1, status)
                self.assertEqual(b"dornavel: cannot write clients.txt: " + WRITE_BEYOND_LIMIT
                                 + b"\r\n", err)
                self.assert_dialogue(case_file(case, "stdout.txt"), out)
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))

    def test_leftover_temporary_files_are_stepped_over(self):
        # Leftovers at the first two names, and at every name.
        for leftovers, written in [(2, True), (1000, False)]:
            with self.subTest(leftovers=leftovers), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                status, out, err, names = run_after_leftovers(
                    folder, case_file("count_1_bob", "answers.txt"), leftovers)
                # Each is named first, and left.
                lines = err.split(b"\r\n")
                told = [re.fullmatch(LEFTOVER_LINE, line) for line in lines[:leftovers]]
                self.assertTrue(all(told), err[:1000])
                self.assertEqual(sorted(names), sorted(found.group(1).decode() for found in told))
                err = b"\r\n".join(lines[leftovers:])
                if written:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                     (folder / "clients.txt").read_bytes())
                else:
                    self.assertEqual(1, status)
                    self.assertEqual(b"dornavel: cannot create a temporary file for clients.txt: "
                                     + FILE_EXISTS + b"\r\n", err)
                    self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(sorted(["clients.txt", *names]), listing(folder))
                for number, name in enumerate(names):
                    self.assertEqual(f"leftover {number}\n".encode(), (folder / name).read_bytes())

    def test_access_set_on_the_old_file_is_kept(self):
        # Wine keeps a file's access only as its Unix permissions: the DACL it
        # shows grants the owner and everyone what the mode bits say, and one
        # that a mode cannot hold is dropped. What it can hold is kept here:
        # an old file that everyone may not read, by its mode and by a DACL
        # set through Windows, where a new file would let everyone read.
        owner_only = "D:P(A;;FA;;;SY)(A;;FRFW;;;S-1-5-21-0-0-0-1000)"
        for mode, dacl in [(0o600, None), (0o640, None), (0o644, owner_only)]:
            with self.subTest(mode=oct(mode), dacl=dacl), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                os.chmod(folder / "clients.txt", mode)
                if dacl is not None:
                    helper(folder, "access", "clients.txt", dacl)
                before = helper(folder, "access", "clients.txt")
                self.assertTrue(before.startswith("D:"), before)
                self.assertNotIn(";WD)", before, "everyone may read the old file")
                kept_mode = os.stat(folder / "clients.txt").st_mode
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(before, helper(folder, "access", "clients.txt"))
                self.assertEqual(oct(kept_mode), oct(os.stat(folder / "clients.txt").st_mode))
                self.assertEqual(["clients.txt"], listing(folder))

    def test_access_differing_from_a_new_files_is_kept(self):
        # Everyone is granted more or other than a new file would grant:
        # where the DACL has a new file's entries, the system's and the
        # owner's, and as many, every entry is compared, not the first ones
        # alone; where the folder gives a new file access for its owner
        # alone, the new file's entries are the old one's first ones, and
        # the old one has one more.
        for mode, owner_only in [(0o666, False), (0o602, False), (0o644, True), (0o666, True)]:
            with self.subTest(mode=oct(mode), owner_only=owner_only), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                os.chmod(folder / "clients.txt", mode)
                if owner_only:
                    owner_only_for_new_files(self, folder)
                before = helper(folder, "access", "clients.txt")
                self.assertIn(";WD)", before, "everyone has an entry of its own")
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(before, helper(folder, "access", "clients.txt"))
                self.assertEqual(oct(mode),
                                 oct(stat.S_IMODE(os.stat(folder / "clients.txt").st_mode)))
                self.assertEqual(["clients.txt"], listing(folder))

    def test_a_clients_txt_that_cannot_be_looked_at_is_not_taken_for_none(self):
        # A link to itself: the system can neither say what it is nor that it
        # is not there. A new file put in its place would drop whatever the
        # old one had.
        with Folder() as folder:
            os.symlink("clients.txt", folder / "clients.txt")
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(1, status)
            self.assertEqual(b"dornavel: cannot replace clients.txt: " + CANNOT_RESOLVE + b"\r\n",
                             err)
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual("clients.txt", os.readlink(folder / "clients.txt"))
            self.assertEqual(["clients.txt"], listing(folder))

    def test_failure_line_is_utf8_on_one_line_when_redirected(self):
        environment = french(self)
        with Folder() as folder:
            os.symlink("clients.txt", folder / "clients.txt")
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"), **environment)
            self.assertEqual(1, status)
            # Wine's French message, whose accent the ANSI code page would not
            # give as UTF-8.
            self.assertEqual("dornavel: cannot replace clients.txt: "
                             "Impossible de résoudre le nom de fichier.\r\n".encode("utf-8"), err)

    def test_hidden_and_system_marks_are_kept(self):
        for marks in [HIDDEN, SYSTEM, HIDDEN | SYSTEM]:
            with self.subTest(marks=hex(marks)), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                self.assertEqual(f"{marks | ARCHIVE:08x}",
                                 helper(folder, "attributes", "clients.txt", f"{marks | ARCHIVE:x}"))
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(f"{marks | ARCHIVE:08x}",
                                 helper(folder, "attributes", "clients.txt"))
                self.assertEqual(["clients.txt"], listing(folder))

    def test_read_only_file_is_refused(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            self.assertEqual(f"{READ_ONLY | ARCHIVE:08x}",
                             helper(folder, "attributes", "clients.txt", f"{READ_ONLY | ARCHIVE:x}"))
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(1, status)
            self.assertTrue(err.startswith(b"dornavel: cannot replace clients.txt: "), err)
            self.assertTrue(err.endswith(b"\r\n") and err.count(b"\n") == 1, err)
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assert_quoted_in_readme(err)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_temporary_file_held_by_another_process_is_still_removed(self):
        # The other process holds clients.txt, so the move fails, and tries to
        # hold the temporary file too, neither sharing delete.
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            holder = hold_files(self, folder, 3000)
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"))
            held = holder.stdout.read().decode().split()
            self.assertEqual(["clients.txt"], listing(folder))
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual("opened", held[0], held)
            self.assertEqual("0", held[1], "the temporary file was opened without sharing delete")
            self.assertEqual(1, status)
            # Windows' words for the refused move would be "access denied".
            self.assertEqual(b"dornavel: cannot replace clients.txt: it is in use by another program"
                             b"\r\n", err)
            self.assert_quoted_in_readme(err)
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)

    def test_retried_move_succeeds_once_the_other_process_lets_go(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            # The holder lets go a moment after the temporary file appears.
            hold_files(self, folder, 300)
            status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())


# The exit status that Wine gives a program ended by ExitProcess(0xC000013A),


    def test_clients_txt_is_let_go_of_while_the_pause_waits(self):
        # While the window waits for a key, another program (the server) may
        # open the new clients.txt to itself: the program holds no handle to
        # it. The old file's mode decides the way: the new file can be given
        # 0644's access, and is moved over the old one; 0600's it cannot, and
        # the old file is written in place, the same file afterwards.
        for mode, in_place in [(0o644, False), (0o600, True)]:
            with self.subTest(mode=oct(mode)), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                os.chmod(folder / "clients.txt", mode)
                before = os.stat(folder / "clients.txt").st_ino
                console = WineConsole(self, folder)
                self.addCleanup(console.close)
                self.assertTrue(console.wait_for("Note: Works for 10 admins"), console.screen())
                self.assertTrue(console.wait_for_console(), console.screen())
                console.type("1 Bob 2 10.0.0.5 3 2")
                self.assertTrue(console.wait_for_pause(), console.screen())
                self.assertEqual("opened", helper(folder, "exclusive", "clients.txt"))
                self.assertIsNone(console.status(seconds=0), "ended before a key was pressed")
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(in_place, os.stat(folder / "clients.txt").st_ino == before)
                console.press("Enter")
                self.assertEqual(0, console.status(), console.screen())


class OtherUserTest(WindowsChecks, unittest.TestCase):
    """The program run by a user whom the folder refuses new files."""

    def setUp(self):
        self.prefix, self.environment = as_other_user(self)
        self.outer = Folder()
        self.addCleanup(self.outer.__exit__, None, None, None)
        outer = self.outer.__enter__()
        # A copy of the program that the other user may run.
        (outer / "program").mkdir()
        self.program = outer / "program" / "dornavel.exe"
        shutil.copy(wine_harness.PROGRAM, self.program)
        os.chmod(outer / "program", 0o755)
        os.chmod(self.program, 0o755)
        # A folder the user may not write, with a clients.txt the user may not
        # write either: root's, 0755 and 0644, as the other user; else the
        # user's own, 0555 and 0464 (a file with no write bit at all would be
        # a read-only file to Windows, which is refused on its own grounds).
        if os.geteuid() == 0:
            self.folder = admins_folder(outer, 0o755)
        else:
            self.folder = admins_folder(outer, 0o555)
            os.chmod(self.folder / "clients.txt", 0o464)

    def remove_old_file(self):
        mode = stat.S_IMODE(os.stat(self.folder).st_mode)
        os.chmod(self.folder, 0o755)
        (self.folder / "clients.txt").unlink(missing_ok=True)
        os.chmod(self.folder, mode)

    def run_as_other_user(self, answers):
        before = wine_harness.server_view(self.folder)
        done = subprocess.run([*self.prefix, WINE, self.program], input=answers, cwd=self.folder,
                              capture_output=True, timeout=300, env=self.environment)
        err = program_lines(done.stderr)
        wine_harness.check_run(self.folder, before, answers, None, done.returncode, err)
        return done.returncode, done.stdout, err

    def test_folder_refusing_new_files_says_so(self):
        # With a clients.txt that this user may not write, and without one.
        for old_file, expected in [
                (True, b"dornavel: cannot replace clients.txt: the folder does not allow new files,"
                       b" and the file may not be written\r\n"),
                (False, b"dornavel: cannot create clients.txt: the folder does not allow new files"
                        b"\r\n")]:
            with self.subTest(old_file=old_file):
                if not old_file:
                    self.remove_old_file()
                status, out, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
                self.assertEqual((1, expected), (status, err))
                self.assert_quoted_in_readme(err)
                self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")), out)
                self.assertEqual(["clients.txt"] if old_file else [], listing(self.folder))
                if old_file:
                    self.assertEqual(OLD_FILE, (self.folder / "clients.txt").read_bytes())

    def test_file_whose_access_cannot_be_read_is_refused_in_the_systems_words(self):
        # This user may not even read clients.txt, so its access cannot be
        # read to be given a new file: the old file itself would be written,
        # and the system refuses that.
        os.chmod(self.folder / "clients.txt", 0o200)
        status, out, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
        self.assertEqual((1, b"dornavel: cannot replace clients.txt: " + ACCESS_DENIED + b"\r\n"),
                         (status, err))
        self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")), out)
        # Readable again for the test, which need not be root.
        os.chmod(self.folder / "clients.txt", 0o600)
        self.assertEqual(OLD_FILE, (self.folder / "clients.txt").read_bytes())
        self.assertEqual(["clients.txt"], listing(self.folder))

    def test_writable_file_in_a_folder_refusing_new_files_is_written_in_place(self):
        os.chmod(self.folder / "clients.txt", 0o666)
        before = os.stat(self.folder / "clients.txt")
        status, out, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")), out)
        self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                         (self.folder / "clients.txt").read_bytes())
        after = os.stat(self.folder / "clients.txt")
        self.assertEqual((before.st_ino, before.st_uid, before.st_gid, before.st_mode),
                         (after.st_ino, after.st_uid, after.st_gid, after.st_mode))
        self.assertEqual(["clients.txt"], listing(self.folder))

    def test_file_held_open_by_another_program_is_not_written_in_place(self):
        # The other program, run as this user, holds clients.txt open for
        # longer than the retries of its opening.
        os.chmod(self.folder / "clients.txt", 0o666)
        hold_files(self, self.folder, 6000, pattern="clients.txt", command_prefix=self.prefix,
                   environment=self.environment, program_folder=self.program.parent)
        status, out, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
        self.assertEqual((1, b"dornavel: cannot replace clients.txt: it is in use by another"
                             b" program\r\n"), (status, err))
        self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")), out)
        self.assertEqual(OLD_FILE, (self.folder / "clients.txt").read_bytes())
        self.assertEqual(["clients.txt"], listing(self.folder))

    def test_file_held_open_for_a_moment_is_written_in_place_once_let_go(self):
        # The other program lets go of clients.txt as soon as the program's
        # first opening of it to write it has been refused: the opening is
        # tried again meanwhile. It lets go once a file named let-go appears
        # beside the folder.
        os.chmod(self.folder / "clients.txt", 0o666)
        opened = OpenedForWriting(self, self.folder / "clients.txt")
        hold_files(self, self.folder, 0, pattern="..\\let-go", command_prefix=self.prefix,
                   environment=self.environment, program_folder=self.program.parent)
        program = subprocess.Popen([*self.prefix, WINE, self.program], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.folder, env=self.environment)
        try:
            program.stdin.write(case_file("count_1_bob", "answers.txt"))
            program.stdin.close()
            self.assertTrue(opened.wait(), "clients.txt was never opened to be written")
            (self.folder.parent / "let-go").write_bytes(b"")
            out = program.stdout.read()
            err = program_lines(program.stderr.read())
            status = program.wait(timeout=300)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            program.stdout.close()
            program.stderr.close()
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")), out)
        self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                         (self.folder / "clients.txt").read_bytes())
        self.assertEqual(["clients.txt"], listing(self.folder))

    def test_a_short_write_in_place_goes_on_from_where_it_stopped(self):
        # The write of the list's second 4 KiB stops after 300 bytes; the
        # rest must then follow them, not overwrite them or stop the run.
        os.chmod(self.folder / "clients.txt", 0o666)
        inode = os.stat(self.folder / "clients.txt").st_ino
        status, out, err = run_with_a_short_write(
            self, self.folder, case_file("longest_roster", "answers.txt"), 4096 + 300,
            command_prefix=self.prefix, environment=self.environment, program=self.program)
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(crlf(case_file("longest_roster", "stdout.txt")), out)
        self.assertEqual(crlf(case_file("longest_roster", "clients.txt")),
                         (self.folder / "clients.txt").read_bytes())
        self.assertEqual(inode, os.stat(self.folder / "clients.txt").st_ino)
        self.assertEqual(["clients.txt"], listing(self.folder))

    def test_file_too_large_to_keep_a_copy_of_is_not_written_in_place(self):
        # In a folder that takes no new file, the old content is kept in
        # memory to be put back; up to 1 MiB fits.
        for size, written in [(1 << 20, True), ((1 << 20) + 1, False)]:
            with self.subTest(size=size):
                old = (OLD_FILE * (size // len(OLD_FILE) + 1))[:size]
                os.chmod(self.folder / "clients.txt", 0o666)
                (self.folder / "clients.txt").write_bytes(old)
                status, _, err = self.run_as_other_user(case_file("count_1_bob", "answers.txt"))
                if written:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                     (self.folder / "clients.txt").read_bytes())
                else:
                    self.assertEqual(1, status)
                    self.assertEqual(b"dornavel: cannot replace clients.txt: its folder takes no new "
                                     b"file for a copy of it, and it is over 1024 KiB, too large to "
                                     b"keep in memory while it is written in place\r\n",
                                     err)
                    self.assertEqual(old, (self.folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(self.folder))

    def test_write_in_place_failing_part_way_puts_the_old_content_back(self):
        os.chmod(self.folder / "clients.txt", 0o666)
        inode = os.stat(self.folder / "clients.txt").st_ino
        status, out, err = run_with_file_size_limit(
            self, self.folder, case_file("longest_roster", "answers.txt"), 4096,
            command_prefix=self.prefix, environment=self.environment, program=self.program)
        self.assertEqual(1, status)
        self.assertEqual(b"dornavel: cannot write clients.txt: " + WRITE_BEYOND_LIMIT + b"\r\n", err)
        self.assertEqual(crlf(case_file("longest_roster", "stdout.txt")), out)
        self.assertEqual(OLD_FILE, (self.folder / "clients.txt").read_bytes())
        self.assertEqual(inode, os.stat(self.folder / "clients.txt").st_ino)
        self.assertEqual(["clients.txt"], listing(self.folder))


setUpModule = wine_harness.set_up_module
tearDownModule = wine_harness.tear_down_module

if __name__ == "__main__":
    sys.exit(wine_harness.main(__name__))
