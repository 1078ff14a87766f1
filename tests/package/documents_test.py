"""Checks the making of the manual page and README.txt from docs/GUIDE.md
(packaging/documents.py): each platform gets its own parts and only those,
the lines the program writes stand apart, and nothing of the guide is lost
on the way.

Usage: documents_test.py
"""

import pathlib
import re
import subprocess
import sys
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "packaging"))
import documents  # noqa: E402

GUIDE = (SOURCE / "docs/GUIDE.md").read_text(encoding="utf-8")


def man_text(page):
    """What troff shows of a piece of page: its font changes and escapes gone."""
    page = re.sub(r"\\f[BIR]", "", page)
    page = page.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
    return re.sub(r"\\\[u([0-9A-F]{4})\]", lambda m: chr(int(m.group(1), 16)), page)


class PlatformPartsTest(unittest.TestCase):

    def test_marked_parts_go_to_their_platform_only(self):
        # (text, Linux's, Windows')
        cases = [
            ("both", "both", "both"),
            ("both **Linux:** penguin", "both penguin", "both"),
            ("both **Windows:** window", "both", "both window"),
            ("both **Linux:** penguin **Windows:** window", "both penguin", "both window"),
            ("**Windows:** window **Linux:** penguin", "penguin", "window"),
            ("**Linux:** penguin", "penguin", ""),
        ]
        for text, linux, windows in cases:
            with self.subTest(text):
                self.assertEqual(linux, documents.for_platform(text, "Linux"))
                self.assertEqual(windows, documents.for_platform(text, "Windows"))

    def test_sections_columns_and_rows_of_one_platform(self):
        guide = "\n".join([
            "# Title", "", "Common words.", "",
            "## On Windows: first", "", "Double-click it.", "",
            "### Deeper", "", "Still Windows'.", "",
            "## On Linux: first", "", "Type it.", "",
            "## Both", "",
            "| Topic | Linux | Windows |", "|---|---|---|",
            "| keys | Ctrl-D | Ctrl-Z |", "",
            "| Situation | What is said |", "|---|---|",
            "| **Linux:** a link | nothing |",
            "| **Windows:** read-only | `dornavel: cannot replace clients.txt: the file is marked "
            "read-only` |",
            "| full disk | `dornavel: cannot write clients.txt: <reason>` |", ""])
        man = man_text(documents.manual_page(guide))
        readme = documents.readme_text(guide)
        for words in ["Common words.", "Type it.", "keys", "Ctrl-D", "a link", "full disk"]:
            self.assertIn(words, man)
        for words in ["Double-click it.", "Still Windows'.", "Ctrl-Z", "read-only"]:
            self.assertNotIn(words, man)
        for words in ["Common words.", "Double-click it.", "Still Windows'.", "keys", "Ctrl-Z",
                      "read-only", "full disk"]:
            self.assertIn(words, readme)
        for words in ["Type it.", "Ctrl-D", "a link", "Linux", "Title"]:
            self.assertNotIn(words, readme)
        # The program's lines: apart in README.txt, listed in the manual page.
        self.assertIn("\n        dornavel: cannot replace clients.txt: the file is marked "
                      "read-only\n", readme)
        self.assertIn("\n        dornavel: cannot write clients.txt: <reason>\n", readme)
        diagnostics = documents.manual_page(guide).split(".SH DIAGNOSTICS\n", 1)[1]
        self.assertIn("\n.TP\ndornavel: cannot write clients.txt: \\fIreason\\fR\n.SH ",
                      "\n" + diagnostics)

    def test_readme_is_plain_ascii(self):
        with self.assertRaises(ValueError):
            documents.readme_text("Names like J\u00f6rg.\n")


class GuideTest(unittest.TestCase):
    """The guide as the packages make it."""

    def setUp(self):
        self.man = documents.manual_page(GUIDE)
        self.readme = documents.readme_text(GUIDE)

    def test_every_line_the_guide_quotes_reaches_a_document(self):
        lines = re.findall(r"`(dornavel: [^`]+)`", GUIDE)
        self.assertGreater(len(lines), 10)
        shown = man_text(self.man).replace("\\(co", "") + self.readme
        for line in lines:
            with self.subTest(line):
                words = line if line in self.readme else re.sub(r"<([a-z0-9 ]+)>", r"\1", line)
                self.assertIn(words, shown)

    def test_no_markdown_is_left(self):
        for name, text in [("dornavel.1", man_text(self.man)), ("README.txt", self.readme)]:
            with self.subTest(name):
                self.assertNotIn("**", text)
                self.assertNotIn("`", text)
                self.assertNotRegex(text, r"\]\(")
                self.assertNotRegex(text, r"(?m)^#")

    def test_each_platform_has_its_own_section_and_not_the_other(self):
        man = man_text(self.man)
        self.assertIn("On Linux", man)
        self.assertNotIn("On Windows", man)
        self.assertIn("On Windows", self.readme)
        self.assertNotIn("On Linux", self.readme)

    def test_readme_lines_fit_a_window(self):
        for line in self.readme.splitlines():
            if line.strip().startswith("dornavel: "):
                continue  # a line of the program's, quoted whole
            self.assertLessEqual(len(line), documents.WIDTH, line)

    def test_the_script_writes_what_the_functions_make(self):
        for kind, made in [("man", self.man), ("readme", self.readme)]:
            with self.subTest(kind):
                done = subprocess.run([sys.executable, str(SOURCE / "packaging/documents.py"),
                                       kind, str(SOURCE / "docs/GUIDE.md")],
                                      capture_output=True, check=True)
                self.assertEqual(made.encode(), done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
