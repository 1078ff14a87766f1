"""The dialogue and the file it writes: the program run in a fresh folder
with answers on its standard input, its dialogue and clients.txt compared
byte for byte with the cases' expected files, and the file read back with an
independent KeyValues reader.

Usage: dialogue_test.py PROGRAM [TEST_NAME_PREFIX ...]
"""

import os
import subprocess
import sys
import typing
import unittest

try:
    import vdf
except ImportError:
    vdf = None

import harness
from answers import (ANSWERS_FILES, INPUT_ENDED, OLD_FILE, READ_ON_FORMS, READ_SIZE, case_file,
                     cannot_read, clients_named, read_on_case)
from harness import (Folder, bound_file_size, communicate_in_time, listing, need_strace, run,
                     run_then_read_on, traced)


def read_client_list(test, text, names, encoding="latin-1", escaped=False):
    """Reads text with an independent KeyValues reader, which keeps repeated
    keys and by default has no escape sequences, checks the file's structure
    and returns what it read."""
    if vdf is None:
        test.skipTest("python3-vdf is not installed (apt-get install python3-vdf)")
    tree = vdf.loads(text.decode(encoding), mapper=vdf.VDFDict, merge_duplicate_keys=False,
                     escaped=escaped)
    test.assertEqual(["clients.txt"], list(tree.keys()))
    root = tree["clients.txt"]
    test.assertEqual(["version", "players", "groups"], list(root.keys()))
    test.assertEqual("1", root["version"])
    test.assertEqual(names, list(root["players"].keys()))
    for name, block in root["players"].items():
        test.assertEqual(name, block["name"])
        test.assertIn("groups", block)
    groups = root["groups"]
    test.assertEqual(["Serveradmin", "Clanmember", "Teamadmin", "No Kick Ban", "NoFun"],
                     list(groups["Immunity"].keys()))
    test.assertEqual(["Serveradmin", "Serveradmin", "Clanmember", "Teamadmin",
                      "Level 2 Access", "Level 2 Access",
                      "No Rcon Or Sound", "No Rcon Or Sound", "No Rcon Or Sound"],
                     [key for key, _ in groups["Admin"].items()])
    return tree


# Runs that write clients.txt: case folder, and the admins' names in order.
class WritingCase(typing.NamedTuple):
    case: str
    names: list


WRITING_CASES = [
    WritingCase("count_1_bob", ["Bob"]),
    WritingCase("count_1_steam", ["Solo"]),
    WritingCase("count_2", ["Ann", "Ben"]),
    WritingCase("count_10", ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf",
                             "Ho'tel", "IndiaIndiaIndiaIndiaIndiaIndiaI", "Juliet"]),
    WritingCase("longest_roster", [
        "AlphaAlphaAlphaAlphaAlphaAlphaA", "BravoBravoBravoBravoBravoBravoB",
        "CharlieCharlieCharlieCharlieCha", "DeltaDeltaDeltaDeltaDeltaDeltaD",
        "EchoEchoEchoEchoEchoEchoEchoEch", "FoxtrotFoxtrotFoxtrotFoxtrotFox",
        "GolfGolfGolfGolfGolfGolfGolfGol", "Ho'telHo'telHo'telHo'telHo'telH",
        "IndiaIndiaIndiaIndiaIndiaIndiaI", "JulietJulietJulietJulietJulietJ"]),
]

# Counts outside 1 to 10, typed: no interview, no file, no message, status 0.
NO_INTERVIEW_ANSWERS = [b"0\n", b"11\n", b"-3\n", b"2147483648\n", b"0 Bob 2 1.2.3.4 3 2\n"]


class DialogueTest(unittest.TestCase):

    def run_case(self, folder, case):
        """Runs the case's answers in folder and checks its dialogue and file
        byte for byte; gives the file."""
        status, out, err = run(folder, case_file(case, "answers.txt"))
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(case_file(case, "stdout.txt"), out)
        written = (folder / "clients.txt").read_bytes()
        self.assertEqual(case_file(case, "clients.txt"), written)
        return written

    def test_writes_the_file_for_each_count(self):
        for case, names in WRITING_CASES:
            with self.subTest(case), Folder() as folder:
                written = self.run_case(folder, case)
                read_client_list(self, written, names)
                self.assertEqual(["clients.txt"], listing(folder))

    def test_answers_on_one_line_or_many_give_the_same_run(self):
        with Folder() as folder:
            answers = b" ".join(case_file("count_10", "answers.txt").split()) + b"\n"
            status, out, _ = run(folder, answers, new_list=case_file("count_10", "clients.txt"))
            self.assertEqual(0, status)
            self.assertEqual(case_file("count_10", "stdout.txt"), out)
            self.assertEqual(case_file("count_10", "clients.txt"),
                             (folder / "clients.txt").read_bytes())

    def test_answers_files_as_editors_save_them(self):
        for row in ANSWERS_FILES:
            for given in ["piped", "redirected"]:
                with self.subTest(row.what, given=given), Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    new_list = harness.NO_LIST if row.name is None else clients_named(row.name)
                    if given == "piped":
                        status, out, err = run(folder, row.answers, new_list=new_list)
                    else:
                        (folder / "answers.txt").write_bytes(row.answers)
                        with open(folder / "answers.txt", "rb") as file:
                            status, out, err = run(folder, None, stdin=file, new_list=new_list)
                    self.assertEqual((row.status, row.err), (status, err))
                    self.assertEqual(case_file(row.dialogue, "stdout.txt"), out)
                    expected = OLD_FILE if row.name is None else clients_named(row.name)
                    self.assertEqual(expected, (folder / "clients.txt").read_bytes())

    def test_rerun_replaces_the_older_file_whole(self):
        with Folder() as folder:
            run(folder, case_file("count_10", "answers.txt"))
            status, _, _ = run(folder, case_file("count_1_bob", "answers.txt"))
            self.assertEqual(0, status)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_arguments_are_ignored(self):
        with Folder() as folder:
            status, out, err = run(folder, case_file("count_1_bob", "answers.txt"),
                                   args=["--help", "-o", "other.txt", "5"])
            self.assertEqual((0, b""), (status, err))
            self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())

    def test_count_outside_one_to_ten_writes_nothing(self):
        for answers in NO_INTERVIEW_ANSWERS:
            with self.subTest(answers), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                status, out, err = run(folder, answers)
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("no_interview", "stdout.txt"), out)
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))

    def test_input_ending_part_way_writes_nothing(self):
        for answers, expected in [
            (case_file("input_ends", "answers.txt"), case_file("input_ends", "stdout.txt")),
            (b"", case_file("no_interview", "stdout.txt")),
            (b" \r\n", case_file("no_interview", "stdout.txt")),
        ]:
            for existing in [None, OLD_FILE]:
                with self.subTest(answers=answers, existing=existing), Folder() as folder:
                    if existing is not None:
                        (folder / "clients.txt").write_bytes(existing)
                    status, out, err = run(folder, answers)
                    self.assertEqual((1, INPUT_ENDED), (status, err))
                    self.assertEqual(expected, out)
                    if existing is None:
                        self.assertEqual([], listing(folder))
                    else:
                        self.assertEqual(existing, (folder / "clients.txt").read_bytes())

    def test_words_cut_inside_a_character_keep_whole_characters(self):
        with Folder() as folder:
            written = self.run_case(folder, "long_utf8_words")
            # A UTF-8 reader takes the file whole: no character is split.
            tree = read_client_list(self, written, ["Zo" + "a" * 28, "Jo" + "b" * 27], "utf-8")
            players = tree["clients.txt"]["players"]
            self.assertEqual("STEAM_0:1:" + "1" * 18, players["Zo" + "a" * 28]["steam"])
            self.assertEqual("10.0.0." + "\u00fc" * 12, players["Jo" + "b" * 27]["ip"])

    def test_backslashes_read_alike_with_and_without_escapes(self):
        with Folder() as folder:
            written = self.run_case(folder, "backslashes")
            trees = [read_client_list(self, written, ["Bob/", "Al/ex"], escaped=escaped)
                     for escaped in (False, True)]
            self.assertEqual(trees[0], trees[1])
            players = trees[1]["clients.txt"]["players"]
            self.assertEqual("STEAM/0:1:42", players["Bob/"]["steam"])
            self.assertEqual("10.0.0.5/", players["Al/ex"]["ip"])

    def test_a_folder_as_input_cannot_be_read(self):
        for existing in [None, OLD_FILE]:
            with self.subTest(existing=existing), Folder() as folder:
                if existing is not None:
                    (folder / "clients.txt").write_bytes(existing)
                folder_in = os.open(folder, os.O_RDONLY)
                try:
                    done = subprocess.run([harness.PROGRAM], stdin=folder_in, cwd=folder,
                                          capture_output=True, timeout=60,
                                          preexec_fn=bound_file_size)
                finally:
                    os.close(folder_in)
                self.assertEqual((1, cannot_read(b"Is a directory")), (done.returncode, done.stderr))
                self.assertEqual(case_file("no_interview", "stdout.txt"), done.stdout)
                if existing is None:
                    self.assertEqual([], listing(folder))
                else:
                    self.assertEqual(existing, (folder / "clients.txt").read_bytes())

    def test_an_input_error_is_not_the_end_of_input(self):
        need_strace(self)
        # The answers but the last, so the program reads its input twice: the
        # error comes at the first read or at the second.
        answers = b"1 Bob 2 10.0.0.5 3"
        for input_read, expected in [(1, case_file("no_interview", "stdout.txt")),
                                     (2, case_file("count_1_bob", "stdout.txt"))]:
            with self.subTest(input_read=input_read), Folder() as folder:
                (folder / "answers.txt").write_bytes(answers)
                (folder / "clients.txt").write_bytes(OLD_FILE)
                with open(folder / "answers.txt", "rb") as given:
                    first = subprocess.run([*traced("-o", "reads.log", "-e", "trace=read"),
                                            harness.PROGRAM], stdin=given, cwd=folder,
                                           capture_output=True, timeout=60,
                                           preexec_fn=bound_file_size)
                log = (folder / "reads.log").read_text().splitlines()
                (folder / "reads.log").unlink()
                first_input = next(i for i, line in enumerate(log) if line.startswith("read(0,"))
                self.assertEqual(1, first.returncode)
                inject = f"inject=read:error=EIO:when={first_input + input_read}+"
                with open(folder / "answers.txt", "rb") as given:
                    done = subprocess.run([*traced("-o", "/dev/null", "-e", inject), harness.PROGRAM],
                                          stdin=given, cwd=folder, capture_output=True, timeout=60,
                                          preexec_fn=bound_file_size)
                self.assertEqual((1, cannot_read(b"Input/output error")),
                                 (done.returncode, done.stderr))
                self.assertEqual(expected, done.stdout)
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
                self.assertEqual(["answers.txt", "clients.txt"], listing(folder))

    def test_a_dialogue_write_cut_short_goes_on_from_where_it_stopped(self):
        need_strace(self)
        # The dialogue's first write is said to have written its first bytes
        # and writes nothing: the screen misses those bytes, and the rest is
        # written from the byte after them.
        answers = case_file("count_1_bob", "answers.txt")
        expected = case_file("count_1_bob", "stdout.txt")
        for said in [1, 5]:
            with self.subTest(said=said), Folder() as folder:
                (folder / "answers.txt").write_bytes(answers)
                inject = f"inject=write:retval={said}:when=1"
                with open(folder / "answers.txt", "rb") as given:
                    done = subprocess.run(
                        [*traced("-o", "/dev/null", "-e", "trace=write", "-e", inject),
                         harness.PROGRAM], stdin=given, cwd=folder, capture_output=True,
                        timeout=60, preexec_fn=bound_file_size)
                self.assertEqual((0, b""), (done.returncode, done.stderr))
                self.assertEqual(expected[said:], done.stdout)
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())

    def traced_calls(self, folder, answers, syscall, options=()):
        """Runs the program on the file answers under strace, tracing syscall,
        in a session of its own that a timeout ends whole (a tracee outlives
        its killed tracer, and a read loop that misses the end of its input
        spins for ever); gives the run and the trace's lines."""
        (folder / "answers.txt").write_bytes(answers)
        with open(folder / "answers.txt", "rb") as given:
            process = subprocess.Popen(
                [*traced("-o", "calls.log", "-e", f"trace={syscall}", *options), harness.PROGRAM],
                stdin=given, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=bound_file_size, start_new_session=True)
            out, err = communicate_in_time(self, process, f"the run did not end with {options}")
        log = (folder / "calls.log").read_text().splitlines()
        (folder / "calls.log").unlink()
        return process.returncode, out, err, log

    def test_each_interrupted_console_read_and_write_is_made_again(self):
        need_strace(self)
        # Each read of the answers and each write of the dialogue in turn
        # fails with EINTR, as a signal handled during it makes it fail; the
        # run is the same as without. The first case's answers end without a
        # line break, so the program reads on to the end of its input after
        # an interrupted read.
        cases = [(case_file("count_1_bob", "answers.txt").rstrip(b"\n"), "count_1_bob", 0, b""),
                 (case_file("count_10", "answers.txt"), "count_10", 0, b""),
                 (case_file("input_ends", "answers.txt"), "input_ends", 1, INPUT_ENDED)]
        for answers, case, status, err in cases:
            for syscall, fd in [("read", "0"), ("write", "1")]:
                with Folder() as folder:
                    _, _, _, log = self.traced_calls(folder, answers, syscall)
                    mine = [n + 1 for n, line in enumerate(log)
                            if line.startswith(f"{syscall}({fd},")]
                    self.assertTrue(mine, log)
                for when in mine:
                    with self.subTest(case=case, syscall=syscall, when=when), \
                            Folder() as folder:
                        inject = f"inject={syscall}:error=EINTR:when={when}"
                        done = self.traced_calls(folder, answers, syscall, ("-e", inject))
                        self.assertEqual((status, err), (done[0], done[2]))
                        self.assertTrue(any(f"{syscall}({fd}," in line and "EINTR" in line
                                            for line in done[3]), done[3])
                        self.assertEqual(case_file(case, "stdout.txt"), done[1])
                        if status == 0:
                            self.assertEqual(case_file(case, "clients.txt"),
                                             (folder / "clients.txt").read_bytes())
                        else:
                            self.assertEqual(["answers.txt"], listing(folder))

    def test_a_dialogue_write_that_takes_nothing_drops_its_piece_and_never_spins(self):
        need_strace(self)
        # After an interrupted read, whose EINTR stays in errno, every write
        # of the dialogue after the banner takes no byte: each such piece is
        # dropped, the run goes on to write clients.txt and ends. Only the
        # answers' and the dialogue's files are traced, so clients.txt's
        # writes are not touched.
        answers = case_file("count_1_bob", "answers.txt")
        dialogue = case_file("count_1_bob", "stdout.txt")
        banner = dialogue[:dialogue.index(b"Note: Works for 10 admins\n\n") + 27]
        with Folder() as folder:
            (folder / "answers.txt").write_bytes(answers)
            with open(folder / "answers.txt", "rb") as given, \
                    open(folder / "dialogue.txt", "wb") as shown:
                process = subprocess.Popen(
                    [*traced("-o", "/dev/null", "-P", str(folder / "answers.txt"), "-P",
                             str(folder / "dialogue.txt"), "-e", "trace=read,write",
                             "-e", "inject=read:error=EINTR:when=1",
                             "-e", "inject=write:retval=0:when=2+"), harness.PROGRAM],
                    stdin=given, stdout=shown, stderr=subprocess.PIPE, cwd=folder,
                    preexec_fn=bound_file_size, start_new_session=True)
                _, err = communicate_in_time(
                    self, process, "the run did not end: a write that took nothing was made again")
            self.assertEqual((0, b""), (process.returncode, err))
            self.assertEqual(banner, (folder / "dialogue.txt").read_bytes())
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())

    def test_input_ending_at_the_last_answer_is_whole(self):
        with Folder() as folder:
            answers = case_file("count_1_bob", "answers.txt").rstrip(b"\n")
            status, out, _ = run(folder, answers, new_list=case_file("count_1_bob", "clients.txt"))
            self.assertEqual(0, status)
            self.assertEqual(case_file("count_1_bob", "clients.txt"),
                             (folder / "clients.txt").read_bytes())

    def test_the_rest_of_a_file_of_answers_is_left_for_the_next_reader(self):
        # As `(dornavel; cat) < answers` in a script: what the program read
        # ahead of its last answer goes back to the file, so that the next
        # command reads on from the line break that ended it.
        answers = case_file("count_1_bob", "answers.txt")
        for rest in [b"next line\n", b"".join(b"line %d\n" % n for n in range(2000))]:
            with self.subTest(rest_size=len(rest)), Folder() as folder:
                done = run_then_read_on(folder, answers + rest, [harness.PROGRAM],
                                        new_list=case_file("count_1_bob", "clients.txt"))
                self.assertEqual((0, b""), (done.returncode, done.stderr))
                self.assertEqual(case_file("count_1_bob", "stdout.txt") + b"\n" + rest,
                                 done.stdout)
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / "clients.txt").read_bytes())


    def test_the_next_reader_finds_exactly_what_each_form_of_answers_leaves(self):
        # As `{ dornavel; cat; } < answers`: answers as bytes (UTF-8, or
        # another code page's bytes, which Linux keeps as given) are given
        # back up to the last answer, so the next reader finds everything
        # from the byte after it, wherever the reads ended. UTF-16 is
        # converted as it comes, and nothing of it is given back: the next
        # reader finds what follows the program's last read. The first read
        # asks for READ_SIZE bytes, and each read of UTF-16 after it for
        # READ_SIZE less the start of a character that the reads before left
        # (the first half of a surrogate pair split by a read's end); the
        # program reads until it has the character after the last answer.
        # The last answer, and the split pair, come around each read's end.
        rest_text = "".join(f"line {n}\r\n" for n in range(2000))
        for form, name, stored, _ in READ_ON_FORMS:
            unit = 2 if form.startswith("utf-16") else 1
            for boundary in [READ_SIZE, 2 * READ_SIZE, 4 * READ_SIZE]:
                for step in range(-3, 4):
                    for split in ([False, True] if unit == 2 and boundary > READ_SIZE else [False]):
                        with self.subTest(form=form, boundary=boundary, step=step, split=split), \
                                Folder() as folder:
                            answers, left = read_on_case(form, name, rest_text, boundary,
                                                         step, split)
                            clients = clients_named("Zo\U0001f600".encode() if split else stored)
                            done = run_then_read_on(folder, answers, [harness.PROGRAM],
                                                    new_list=clients)
                            self.assertEqual((0, b""), (done.returncode, done.stderr))
                            dialogue = case_file("count_1_bob", "stdout.txt")
                            self.assertEqual(dialogue, done.stdout[:len(dialogue)])
                            self.assertEqual(len(left), len(done.stdout) - len(dialogue))
                            self.assertEqual(left, done.stdout[len(dialogue):])
                            self.assertEqual(clients, (folder / "clients.txt").read_bytes())


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
