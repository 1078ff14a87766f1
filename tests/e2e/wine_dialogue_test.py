"""The Windows program's dialogue and the file it writes under Wine: answers
piped or redirected by the command interpreter, as Windows tools save them,
in every code page the program reads.

Usage: wine_dialogue_test.py PROGRAM.exe HELPER.exe [TEST_NAME_PREFIX ...]
"""

import concurrent.futures
import subprocess
import sys
import time
import unicodedata
import unittest

import harness
import wine_harness
import names
from answers import (ANSWERS_FILES, INPUT_ENDED, OLD_FILE, READ_ON_FORMS, READ_SIZE, bob_answers,
                     cannot_read, case_file, clients_named, read_in_page, read_on_case)
from harness import Folder, listing, run_then_read_on
from wine_harness import (OBJDUMP, SYSTEM_DLLS, WESTERN, WINE, WindowsChecks, bob_renamed, crlf,
                          program_lines, run, run_redirected, wine_environment)


class WindowsDialogueTest(WindowsChecks, unittest.TestCase):
    """The dialogue and the file it writes, with answers piped or redirected."""

    def test_is_a_self_contained_32_bit_console_program(self):
        if OBJDUMP is None:
            self.skipTest("i686-w64-mingw32-objdump is not installed (apt-get install binutils-mingw-w64-i686)")
        headers = subprocess.run([OBJDUMP, "-p", wine_harness.PROGRAM], capture_output=True,
                                 check=True, text=True).stdout
        self.assertIn("file format pei-i386", headers)
        self.assertIn("Subsystem\t\t00000003\t(Windows CUI)", headers)
        dlls = {line.split(":", 1)[1].strip().lower() for line in headers.splitlines()
                if line.strip().startswith("DLL Name:")}
        self.assertTrue(dlls, "no imports found")
        self.assertLessEqual(dlls, SYSTEM_DLLS)

    def test_writes_the_file_with_crlf_line_breaks(self):
        # longest_roster's file is longer than the 4 KiB written at a time.
        for case in ["count_1_bob", "count_10", "longest_roster"]:
            with self.subTest(case), Folder() as folder:
                status, out, err = run(folder, case_file(case, "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assert_dialogue(case_file(case, "stdout.txt"), out)
                self.assertEqual(crlf(case_file(case, "clients.txt")),
                                 (folder / "clients.txt").read_bytes())
                self.assertEqual(["clients.txt"], listing(folder))

    def test_input_ending_part_way_writes_nothing(self):
        with Folder() as folder:
            (folder / "clients.txt").write_bytes(OLD_FILE)
            status, out, err = run(folder, case_file("input_ends", "answers.txt"))
            self.assertEqual(1, status)
            self.assertEqual(crlf(INPUT_ENDED), err)
            self.assert_quoted_in_readme(err)
            self.assert_dialogue(case_file("input_ends", "stdout.txt"), out)
            self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())
            self.assertEqual(["clients.txt"], listing(folder))

    def test_count_outside_one_to_ten_writes_nothing(self):
        with Folder() as folder:
            status, out, err = run(folder, b"11\n")
            self.assertEqual((0, b""), (status, err))
            self.assert_dialogue(case_file("no_interview", "stdout.txt"), out)
            self.assertEqual([], listing(folder))

    def test_piped_input_left_open_does_not_wait_for_a_key(self):
        # The writer keeps the pipe open: a pause would wait for its next byte.
        with Folder() as folder:
            process = subprocess.Popen([WINE, wine_harness.PROGRAM], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder,
                                       env=wine_environment())
            try:
                process.stdin.write(case_file("count_1_bob", "answers.txt"))
                process.stdin.flush()
                status = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                status = None
            finally:
                if process.poll() is None:
                    process.kill()
                out, err = process.communicate(timeout=60)
            self.assertEqual(0, status, "still waiting with the pipe open")
            self.assertEqual(b"", program_lines(err))
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)

    def test_every_byte_of_piped_input_is_a_byte(self):
        # 0x1A is not the end of a piped answers file, nor a CR its line break.
        for name, line_break in [(b"Jo\x1ae", b"\n"), (b"\x1aBob", b"\r\n"), (b"J\xc3\xb6rg", b"\n")]:
            with self.subTest(name=name, line_break=line_break), Folder() as folder:
                answers, clients = bob_renamed(name)
                status, out, err = run(folder, answers.replace(b"\n", line_break),
                                       new_list=clients)
                self.assertEqual((0, b""), (status, err))
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(clients, (folder / "clients.txt").read_bytes())

    def test_answers_files_as_windows_tools_save_them(self):
        for row in ANSWERS_FILES:
            for given, run_with in [("piped", run), ("redirected", run_redirected)]:
                with self.subTest(row.what, given=given), Folder() as folder:
                    (folder / "clients.txt").write_bytes(OLD_FILE)
                    new_list = (harness.NO_LIST if row.windows_name is None
                                else crlf(clients_named(row.windows_name)))
                    status, out, err = run_with(folder, row.answers, new_list=new_list, **WESTERN)
                    row_err = row.err if row.windows_err is None else row.windows_err
                    self.assertEqual((row.status, crlf(row_err)), (status, err))
                    self.assert_dialogue(case_file(row.dialogue, "stdout.txt"), out)
                    expected = (OLD_FILE if row.windows_name is None
                                else crlf(clients_named(row.windows_name)))
                    self.assertEqual(expected, (folder / "clients.txt").read_bytes())
                    if row.what == "a count that is no number":
                        self.assert_quoted_in_readme(err)

    def test_a_steam_id_in_the_ansi_code_page_is_stored_as_utf8(self):
        # Every answer kept as text is read in the code page, the Steam ID
        # as well as the name.
        steam = b"STEAM_0:1:1234567"
        answers = case_file("count_1_steam", "answers.txt").replace(steam, steam + b"\xe9")
        clients = case_file("count_1_steam", "clients.txt").replace(
            b'"' + steam + b'"', b'"' + steam + "\u00e9".encode("utf-8") + b'"')
        with Folder() as folder:
            status, _, err = run(folder, answers, new_list=crlf(clients), **WESTERN)
            self.assertEqual((0, crlf(read_in_page(1252))), (status, err))
            self.assertEqual(crlf(clients), (folder / "clients.txt").read_bytes())

    def test_answers_file_in_a_double_byte_code_page(self):
        # A Japanese Windows' ANSI code page, 932, has characters of two bytes
        # whose second byte may be an ASCII letter or sign; a blank after a
        # first byte is still the end of the answer.
        for name, stored in [(b"\x93\xfa\x96\x7b", b"\xe6\x97\xa5\xe6\x9c\xac"),  # 日本
                             (b"x\x93", b"x\xef\xbf\xbd")]:
            with self.subTest(name=name), Folder() as folder:
                status, out, err = run(folder, b"1 " + name + b" 2 10.0.0.5 3 2\r\n",
                                       new_list=crlf(clients_named(stored)),
                                       LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")
                self.assertEqual((0, b""), (status, err))
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
                self.assertEqual(crlf(clients_named(stored)), (folder / "clients.txt").read_bytes())

    def test_answers_files_in_the_code_pages_of_their_windows(self):
        # Every answer is read in one form, settled on all of them: names
        # whose first bytes are UTF-8 too are read in the code page with the
        # rest. cmd's echo and type hand a pipe the console's OEM code page,
        # which is taken where the ANSI one does not read as names, whether
        # its letters carry marks or not (Cyrillic ones do not).
        rows = [
            ("cp1251", "ru_RU.UTF-8", "\u0412\u0456\u043a\u0442\u043e\u0440",
             "\u0424\u0451\u0434\u043e\u0440"),  # Віктор, Фёдор
            ("cp1251", "ru_RU.UTF-8", "\u0424\u0451", "\u041f\u0451\u0442\u0440"),  # Фё, Пётр
            ("cp1256", "ar_SA.UTF-8", "\u0627\u06a9\u0628\u0631", "Ben"),  # اکبر
            ("cp874", "th_TH.UTF-8", "\u0e27\u0e19\u0e34\u0e14\u0e32", "Ben"),  # วนิดา
            ("cp932", "ja_JP.UTF-8", "\uff90\uff77", "\uff92\uff78\uff9e\uff90"),  # ﾐｷ, ﾒｸﾞﾐ
            ("cp1252", "en_US.UTF-8", "\u00d1\u00bfQu\u00e9?", "Ben"),  # Ñ¿Qué?
            ("cp850", "de_DE.UTF-8", "J\u00f6rg", "Zo\u00eb"),  # OEM: Jörg, Zoë
            ("cp850", "de_DE.UTF-8", "Andr\u00e9", "Ben"),
            ("cp866", "ru_RU.UTF-8", "\u0418\u0432\u0430\u043d", "Ben"),  # OEM: Иван
        ]
        answers = case_file("count_2", "answers.txt")
        clients = crlf(case_file("count_2", "clients.txt"))
        for code_page, locale, first, second in rows:
            given = answers.replace(b"Ann", first.encode(code_page)).replace(
                b"Ben", second.encode(code_page))
            expected = clients.replace(b'"Ann"', b'"' + first.encode() + b'"').replace(
                b'"Ben"', b'"' + second.encode() + b'"')
            # Where the locale's two pages differ, the run says which it took.
            said = b"" if code_page in ("cp874", "cp932") else crlf(read_in_page(int(code_page[2:])))
            for how, run_with in [("piped", run), ("redirected", run_redirected)]:
                with self.subTest(first, code_page=code_page, given=how), Folder() as folder:
                    status, out, err = run_with(folder, given, new_list=expected, LANG=locale,
                                                LC_ALL=locale)
                    self.assertEqual((0, said), (status, err))
                    self.assert_dialogue(case_file("count_2", "stdout.txt"), out)
                    self.assertEqual(expected, (folder / "clients.txt").read_bytes())

    def test_answers_of_mixed_forms_are_stored_as_typed(self):
        # One name pasted as UTF-8, one typed in an old editor's 1251: each
        # is stored as typed, not both in the page, with the guess said.
        ivan, pyotr = "\u0418\u0432\u0430\u043d", "\u041f\u0451\u0442\u0440"
        for first, second in [(ivan.encode(), pyotr.encode("cp1251")),
                              (pyotr.encode("cp1251"), ivan.encode())]:
            given = case_file("count_2", "answers.txt").replace(b"Ann", first).replace(
                b"Ben", second)
            expected = crlf(case_file("count_2", "clients.txt"))
            for name, old in [(first, b'"Ann"'), (second, b'"Ben"')]:
                text = ivan if name == ivan.encode() else pyotr
                expected = expected.replace(old, b'"' + text.encode() + b'"')
            with self.subTest(first=first), Folder() as folder:
                status, _, err = run(folder, given, new_list=expected, LANG="ru_RU.UTF-8",
                                     LC_ALL="ru_RU.UTF-8")
                self.assertEqual((0, crlf(read_in_page(1251))), (status, err))
                self.assertEqual(expected, (folder / "clients.txt").read_bytes())

    def test_the_form_is_told_by_enough_bytes_whatever_the_first_read(self):
        # A writer that sends its first bytes alone, once the program waits
        # for its answers: a part of a mark, half a UTF-16 count, a NUL and a
        # line break. Whether the program's first read takes them alone or
        # with the rest, it reads the same answers.
        bob = bob_answers(b"Bob")
        utf16_bob = "1 Bob 2 10.0.0.5 3 2\r\n".encode("utf-16-le")
        for first, rest in [(b"\xef", b"\xbb\xbf" + bob), (b"\xef\xbb", b"\xbf" + bob),
                            (utf16_bob[:2], utf16_bob[2:]), (utf16_bob[:3], utf16_bob[3:]),
                            (b"\0\n", bob)]:
            with self.subTest(first=first), Folder() as folder:
                before = wine_harness.server_view(folder)
                process = subprocess.Popen([WINE, wine_harness.PROGRAM], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           cwd=folder, bufsize=0, env=wine_environment())
                try:
                    banner = wine_harness.read_banner(process)
                    process.stdin.write(first)
                    time.sleep(1)
                    out, err = process.communicate(rest, timeout=300)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                err = program_lines(err)
                wine_harness.check_run(folder, before, first + rest,
                                       crlf(case_file("count_1_bob", "clients.txt")),
                                       process.returncode, err)
                self.assertEqual((0, b""), (process.returncode, err))
                self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), banner + out)
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())

    def test_real_names_in_the_code_pages_of_each_locale(self):
        # One admin a file, the name in the locale's ANSI page as Notepad and
        # PowerShell 5.1's Set-Content save it (redirected), or in its OEM
        # page as cmd's echo writes it into a pipe or a file (piped and
        # redirected). Wine's cmd writes echo in the ANSI page, where
        # Windows' writes the console's OEM one: the bytes are built here.
        # Every ANSI name must be stored right; the share of OEM names stored
        # right is reported, and held above a floor.
        runs = []
        for locale in names.LOCALES:
            for name in names.ansi_names(locale):
                runs.append((locale, "ANSI", "redirected", name))
            for name in locale.names:
                if names.writable(name, locale.oem):
                    runs.extend((locale, "OEM", how, name) for how in ["piped", "redirected"])

        def stored(locale, page, how, name):
            code_page = locale.ansi if page == "ANSI" else locale.oem
            given = bob_answers(names.windows_bytes(name, code_page))
            expected = unicodedata.normalize("NFC", name).encode()
            run_with = run if how == "piped" else run_redirected
            new_list = crlf(clients_named(expected))
            with Folder() as folder:
                try:
                    status, _, err = run_with(folder, given, new_list=new_list,
                                              LANG=locale.locale, LC_ALL=locale.locale)
                except AssertionError as broken:
                    # The run's check: clients.txt does not give the name.
                    return False, str(broken)
                clients = (folder / "clients.txt").read_bytes() if status == 0 else None
            right = status == 0 and clients == new_list
            # A guess is said, naming the page read; one code page is no guess.
            said = b"" if locale.ansi == locale.oem else crlf(read_in_page(int(code_page[2:])))
            return right and err == said, (status, err, clients)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda r: stored(*r), runs))
        shares = {}
        wrong = []
        for (locale, page, how, name), (right, seen) in zip(runs, results):
            key = (locale.locale, locale.ansi if page == "ANSI" else locale.oem, page, how)
            shares.setdefault(key, [0, 0])
            shares[key][0] += right
            shares[key][1] += 1
            if not right:
                wrong.append((page, how, locale.locale, name))
        lines = [f"  {loc:12} {cp:7} {page:4} {how:10} {ok:3}/{n:3}"
                 for (loc, cp, page, how), (ok, n) in shares.items()]

        def share(page):
            counts = [r for (_, _, p, _), r in shares.items() if p == page]
            return sum(ok for ok, _ in counts) / sum(n for _, n in counts)

        # Each name stored wrong once, with the ways it was given.
        wrong_names = {}
        for page, how, locale, name in wrong:
            wrong_names.setdefault((page, locale, name), []).append(how)
        wrong_lines = [f"  {page:4} {locale:12} {name} ({', '.join(hows)})"
                       for (page, locale, name), hows in wrong_names.items()]
        ansi_share, oem_share = share("ANSI"), share("OEM")
        print("\nnames stored right, by locale and page:\n" + "\n".join(lines)
              + f"\n  ANSI in all: {ansi_share:.1%}\n  OEM in all: {oem_share:.1%}"
              + "\nnames stored wrong:\n" + ("\n".join(wrong_lines) or "  none"),
              file=sys.stderr)
        self.assertEqual([], [w for w in wrong if w[0] == "ANSI"])
        self.assertEqual(1.0, ansi_share)
        self.assertGreaterEqual(oem_share, 0.93, wrong)

    def test_a_read_that_fails_says_windows_reason(self):
        # Standard input a file open for writing alone: the read fails, and
        # the reason is the system's, in the operator's language, as every
        # other failure's is (Wine's words for ERROR_INVALID_HANDLE).
        for environment, reason in [(WESTERN, b"Invalid handle."),
                                    ({"LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8"},
                                     b"Descripteur invalide.")]:
            with self.subTest(reason), Folder() as folder:
                (folder / "clients.txt").write_bytes(OLD_FILE)
                with open(folder / "input", "wb") as write_only:
                    done = subprocess.run([WINE, wine_harness.PROGRAM], stdin=write_only,
                                          capture_output=True, cwd=folder, timeout=300,
                                          env=wine_environment(**environment))
                self.assertEqual((1, crlf(cannot_read(reason))),
                                 (done.returncode, program_lines(done.stderr)))
                self.assertEqual(OLD_FILE, (folder / "clients.txt").read_bytes())

    def test_a_number_glued_to_the_next_answer(self):
        # The byte after the count is given back and begins the name.
        with Folder() as folder:
            status, out, err = run(folder, b"1Bob 2 10.0.0.5 3 2\r\n",
                                   new_list=crlf(case_file("count_1_bob", "clients.txt")))
            self.assertEqual((0, b""), (status, err))
            self.assert_dialogue(case_file("count_1_bob", "stdout.txt"), out)
            self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                             (folder / "clients.txt").read_bytes())

    def test_the_rest_of_a_file_of_answers_is_left_for_the_next_reader(self):
        # As `(dornavel & more) < answers.txt` in a batch file, whose commands
        # share the one open file: what the program read ahead of its last
        # answer goes back to the file, so that the next command reads on
        # from the line break that ended it. Wine's cmd does not hand a
        # block's redirection to the programs in it; the shell shares the
        # file the same way.
        answers = case_file("count_1_bob", "answers.txt")
        for rest in [b"next line\r\n", b"".join(b"line %d\r\n" % n for n in range(2000))]:
            with self.subTest(rest_size=len(rest)), Folder() as folder:
                done = run_then_read_on(folder, answers + rest, [WINE, wine_harness.PROGRAM],
                                        timeout=300, env=wine_environment(),
                                        new_list=crlf(case_file("count_1_bob", "clients.txt")))
                self.assertEqual((0, b""), (done.returncode, program_lines(done.stderr)))
                self.assertEqual(crlf(case_file("count_1_bob", "stdout.txt")) + b"\n" + rest,
                                 done.stdout)
                self.assertEqual(crlf(case_file("count_1_bob", "clients.txt")),
                                 (folder / "clients.txt").read_bytes())


    def test_the_next_reader_finds_exactly_what_each_form_of_answers_leaves(self):
        # As on Linux (see there): bytes, in UTF-8 or the ANSI code page, are
        # given back up to the last answer; UTF-16 is not, and the next
        # reader finds what follows the program's last read.
        rest_text = "".join(f"line {n}\r\n" for n in range(2000))
        for form, name, _, stored in READ_ON_FORMS:
            unit = 2 if form.startswith("utf-16") else 1
            for boundary in [READ_SIZE, 2 * READ_SIZE]:
                for step in [-1, 0, 1]:
                    for split in ([False, True] if unit == 2 and boundary > READ_SIZE else [False]):
                        with self.subTest(form=form, boundary=boundary, step=step, split=split), \
                                Folder() as folder:
                            answers, left = read_on_case(form, name, rest_text, boundary,
                                                         step, split)
                            _, clients = bob_renamed("Zo\U0001f600".encode() if split else stored)
                            done = run_then_read_on(folder, answers, [WINE, wine_harness.PROGRAM],
                                                    timeout=300, new_list=clients,
                                                    env=wine_environment(**WESTERN))
                            # A guessed code page is said.
                            said = crlf(read_in_page(1252)) if form == "cp1252" else b""
                            self.assertEqual((0, said),
                                             (done.returncode, program_lines(done.stderr)))
                            dialogue = crlf(case_file("count_1_bob", "stdout.txt"))
                            self.assertEqual(dialogue, done.stdout[:len(dialogue)])
                            self.assertEqual(len(left), len(done.stdout) - len(dialogue))
                            self.assertEqual(left, done.stdout[len(dialogue):])
                            self.assertEqual(clients, (folder / "clients.txt").read_bytes())

setUpModule = wine_harness.set_up_module
tearDownModule = wine_harness.tear_down_module

if __name__ == "__main__":
    sys.exit(wine_harness.main(__name__))
