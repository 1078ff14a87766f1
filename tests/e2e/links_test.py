"""Links at clients.txt: each way through links is followed as the system
follows it, through trusted links only, and the file at its end replaced;
every other way is refused, leaving every link and file as it was.

Usage: links_test.py PROGRAM [TEST_NAME_PREFIX ...]

Its tests give links to other users: for a user who is not root they run
again as root of a user namespace (see harness).
"""

import os
import re
import resource
import subprocess
import sys
import typing

import harness
from answers import OLD_FILE, case_file
from file_harness import STRANGER, FileTest
from harness import Folder, need_root, run


# A file of the ways through links that is a named pipe.
FIFO = "a named pipe"
NOT_FOLLOWED_LINE = b"it is a link of another user, which is not followed"


# Each step of a way through links gives its descriptors back: under this
# limit of open files, a way of as many links as the system follows is
# followed all the same.
LINK_CASE_OPEN_FILES = 16


class LinksTest(FileTest):
    """Ways to clients.txt through links."""

    # Ways to clients.txt through links: the files (None: a folder, FIFO: a
    # named pipe), the links (path, target, owner: None for whoever runs the
    # test, a target beginning with "/" taken from the test's folder), and
    # what the run does: follows the links and renames a new file over the
    # file named, makes the missing file named, or refuses with the reason
    # given, leaving every link and file as it was.
    class LinkCase(typing.NamedTuple):
        what: str
        files: dict
        links: list
        outcome: str
        detail: typing.Any = None  # the file followed to, or the reason refused

    LINK_CASES = [
        LinkCase("a folder link of a stranger's on the way",
                 {"real/clients.txt": OLD_FILE}, [("srv/cfg", "../real", STRANGER),
                                                  ("clients.txt", "srv/cfg/clients.txt", None)],
                 "refused", NOT_FOLLOWED_LINE),
        LinkCase("a folder link of the runner's on the way",
                 {"real/clients.txt": OLD_FILE}, [("srv/cfg", "../real", None),
                                                  ("clients.txt", "srv/cfg/clients.txt", None)],
                 "followed", "real/clients.txt"),
        LinkCase("a stranger's link after one of the runner's",
                 {"list.txt": OLD_FILE}, [("clients.txt", "middle", None), ("middle", "list.txt", STRANGER)],
                 "refused", NOT_FOLLOWED_LINE),
        LinkCase("40 links in all, as many as the system follows",
                 {"f0": OLD_FILE}, [*((f"f{n}", f"f{n - 1}", None) for n in range(1, 40)),
                                    ("clients.txt", "f39", None)],
                 "followed", "f0"),
        LinkCase("41 links in all",
                 {"f0": OLD_FILE}, [*((f"f{n}", f"f{n - 1}", None) for n in range(1, 41)),
                                    ("clients.txt", "f40", None)],
                 "refused", b"Too many levels of symbolic links"),
        LinkCase("a link ending in / to a folder",
                 {"sub/kept.txt": OLD_FILE}, [("clients.txt", "sub/", None)], "refused",
                 b"it is a link to a folder"),
        LinkCase("a link ending in / to a file",
                 {"list.txt": OLD_FILE}, [("clients.txt", "list.txt/", None)], "refused",
                 b"Not a directory"),
        LinkCase("a dangling link through a missing folder, a file of its last name here",
                 {"list.txt": OLD_FILE}, [("clients.txt", "missing/list.txt", None)], "refused",
                 b"it is a link into a folder that does not exist"),
        LinkCase("two links, the second's target shorter than the first's",
                 {"f": OLD_FILE}, [("clients.txt", "a-rather-long-name-for-a-link", None),
                                   ("a-rather-long-name-for-a-link", "f", None)],
                 "followed", "f"),
        LinkCase("a link by its full path, through .. and .",
                 {"real/list.txt": OLD_FILE, "other/": None},
                 [("clients.txt", "/other/../real/./list.txt", None)], "followed", "real/list.txt"),
        LinkCase("a link in a folder, its target named from that folder",
                 {"real/list.txt": OLD_FILE, "list.txt": OLD_FILE},
                 [("srv/link", "../real/list.txt", None), ("clients.txt", "srv/link", None)],
                 "followed", "real/list.txt"),
        LinkCase("a link through a file as if it were a folder",
                 {"list.txt": OLD_FILE}, [("clients.txt", "list.txt/clients.txt", None)], "refused",
                 b"Not a directory"),
        LinkCase("40 links, each in a folder of its own and aimed by its full path",
                 {"list.txt": OLD_FILE}, [("clients.txt", "d1/link", None),
                                          *((f"d{n}/link", f"/d{n + 1}/link", None) for n in range(1, 39)),
                                          ("d39/link", "/list.txt", None)],
                 "followed", "list.txt"),
        # As tab completion writes a folder link: its target's trailing slash and
        # the rest of the way make "//", which is no way back to the root.
        LinkCase("a folder link written with a trailing slash, a link through it",
                 {"srv/game/cfg/clients.txt": OLD_FILE},
                 [("cfgdir", "/srv/game/cfg/", None), ("clients.txt", "cfgdir/clients.txt", None)],
                 "followed", "srv/game/cfg/clients.txt"),
        LinkCase("a folder link by a relative way with a trailing slash",
                 {"cfg/list.txt": OLD_FILE},
                 [("cfgdir", "./cfg//", None), ("clients.txt", "cfgdir/list.txt", None)],
                 "followed", "cfg/list.txt"),
        LinkCase("// in the middle of a link",
                 {"sub/x.txt": OLD_FILE}, [("clients.txt", "sub//x.txt", None)],
                 "followed", "sub/x.txt"),
        LinkCase("// and ./ after a full path",
                 {"sub/deeper/x.txt": OLD_FILE}, [("clients.txt", "/sub//.//deeper///x.txt", None)],
                 "followed", "sub/deeper/x.txt"),
        LinkCase("a link of the operator's to a file not yet made, in a folder that is there",
                 {"sub/": None}, [("clients.txt", "sub//new.txt", None)], "made", "sub/new.txt"),
        LinkCase("clients.txt a stranger's link",
                 {"list.txt": OLD_FILE}, [("clients.txt", "list.txt", STRANGER)],
                 "refused", NOT_FOLLOWED_LINE),
        LinkCase("a stranger's link to a file not yet made",
                 {"sub/": None}, [("clients.txt", "sub/new.txt", STRANGER)],
                 "refused", NOT_FOLLOWED_LINE),
        LinkCase("a link to a folder",
                 {"sub/kept.txt": OLD_FILE}, [("clients.txt", "sub", None)], "refused",
                 b"it is a link to a folder"),
        # A link whose target, put in front of the rest of the way, is
        # longer than any path: refused, never cut.
        LinkCase("a way longer than a path once a link's target is put in",
                 {"list.txt": OLD_FILE}, [("l", "./" * 2000 + ".", None),
                                          ("clients.txt", "l/" + "z" * 200, None)],
                 "refused", b"File name too long"),
        # At the edge: a way joined of 4001 bytes and the rest's "/" and
        # name is as long as a path may be at 4095 bytes, and one longer at
        # 4096.
        LinkCase("a way of 4095 bytes once a link's target is put in",
                 {}, [("l", "./" * 2000 + ".", None), ("clients.txt", "l/" + "z" * 93, None)],
                 "made", "z" * 93),
        LinkCase("a way of 4096 bytes once a link's target is put in",
                 {"list.txt": OLD_FILE}, [("l", "./" * 2000 + ".", None),
                                          ("clients.txt", "l/" + "z" * 94, None)],
                 "refused", b"File name too long"),
        # Names as long as the system takes: a folder's on the way, and a
        # target's whose new file's name, 20 bytes longer, still fits.
        LinkCase("a folder of 255 bytes on the way",
                 {"d" * 255 + "/list.txt": OLD_FILE}, [("clients.txt", "d" * 255 + "/list.txt", None)],
                 "followed", "d" * 255 + "/list.txt"),
        LinkCase("a target of 235 bytes",
                 {"n" * 235: OLD_FILE}, [("clients.txt", "n" * 235, None)], "followed", "n" * 235),
        LinkCase("a link to a named pipe",
                 {"pipe": FIFO}, [("clients.txt", "pipe", None)], "refused",
                 b"it is a link to something that is not a regular file"),
    ]

    def test_each_way_through_links(self):
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for case in self.LINK_CASES:
            what, files, links, kind, detail = case
            with self.subTest(what), Folder() as folder:
                for path, content in files.items():
                    (folder / path).parent.mkdir(parents=True, exist_ok=True)
                    if content is None:
                        (folder / path).mkdir(exist_ok=True)
                    elif content == FIFO:
                        os.mkfifo(folder / path)
                    else:
                        (folder / path).write_bytes(content)
                for path, target, owner in links:
                    (folder / path).parent.mkdir(parents=True, exist_ok=True)
                    os.symlink(os.path.join(folder, target[1:]) if target.startswith("/") else target,
                               folder / path)
                    if owner is not None:
                        need_root(self, "give a link to another user")
                        os.lchown(folder / path, owner, owner)
                # The answers come from a file in the folder, as an operator
                # redirects them.
                (folder / "answers.txt").write_bytes(answers)
                before = {path: (folder / path).read_bytes() for path, content in files.items()
                          if content not in (None, FIFO)}
                inodes = {path: os.lstat(folder / path).st_ino for path in before}
                aimed = {path: os.readlink(folder / path) for path, _, _ in links}
                def bound_files():
                    resource.setrlimit(resource.RLIMIT_NOFILE,
                                       (LINK_CASE_OPEN_FILES, LINK_CASE_OPEN_FILES))
                with open(folder / "answers.txt", "rb") as given:
                    done = subprocess.CompletedProcess(
                        [], *run(folder, None, stdin=given, in_child=bound_files))
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), done.stdout)
                self.assertEqual(answers, (folder / "answers.txt").read_bytes())
                if kind in ("followed", "made"):
                    self.assertEqual((0, b""), (done.returncode, done.stderr))
                    self.assertEqual(new, (folder / detail).read_bytes())
                    self.assertEqual(new, (folder / "clients.txt").read_bytes())
                    if kind == "followed":
                        # A new file renamed over the target, beside it.
                        before.pop(detail)
                        self.assertNotEqual(inodes.pop(detail), os.lstat(folder / detail).st_ino)
                else:
                    self.assertEqual((1, b"dornavel: cannot replace clients.txt: " + detail + b"\n"),
                                     (done.returncode, done.stderr))
                # Every link as it was.
                self.assertEqual(aimed, {path: os.readlink(folder / path) for path in aimed})
                for path, content in before.items():
                    self.assertEqual(content, (folder / path).read_bytes(), path)
                    self.assertEqual(inodes[path], os.lstat(folder / path).st_ino, path)
                self.assertFalse([name for _, _, names in os.walk(folder) for name in names
                                  if ".tmp" in name or ".old" in name])

    # Links at a target whose folder is reached by a way of each form: the
    # target (its folder made), the link's text (a "/" first taken from the
    # test's folder), and the leftovers there are, beside the target and
    # beside clients.txt.
    class LeftoverCase(typing.NamedTuple):
        what: str
        target: str
        link: str
        leftovers: list

    LEFTOVER_CASES = [
        LeftoverCase("a relative link in the same folder", "list.txt", "list.txt",
                     ["clients.txt.old00000000000000ab", "list.txt.tmp0123456789abcdef"]),
        LeftoverCase("a relative link in the same folder, only the target's leftovers",
                     "list.txt", "list.txt",
                     ["list.txt.old00000000000000ab", "list.txt.tmp0123456789abcdef"]),
        LeftoverCase("a link by ./", "list.txt", "./list.txt",
                     ["clients.txt.old00000000000000ab", "list.txt.tmp0123456789abcdef"]),
        LeftoverCase("a link by its full path", "list.txt", "/list.txt",
                     ["clients.txt.old00000000000000ab", "list.txt.tmp0123456789abcdef"]),
        LeftoverCase("a link out to a folder and back", "list.txt", "sub/../list.txt",
                     ["clients.txt.old00000000000000ab", "list.txt.tmp0123456789abcdef"]),
        LeftoverCase("a link into a subfolder", "sub/list.txt", "sub/list.txt",
                     ["clients.txt.old00000000000000ab", "sub/list.txt.old0123456789abcdef",
                      "sub/list.txt.tmp0123456789abcdef"]),
        LeftoverCase("a link through another link in the same folder", "list.txt", "middle",
                     ["clients.txt.old00000000000000ab", "list.txt.tmp0123456789abcdef"]),
    ]

    def test_leftovers_beside_a_target_in_the_same_folder_are_told(self):
        # The folder is listed for clients.txt when it is locked; the link's
        # target, another name in the same folder reached by another path,
        # or a name in another folder, has files of its own that an earlier
        # replace of it may have left, and they are told too.
        answers = case_file("count_1_bob", "answers.txt")
        for what, target, link, leftovers in self.LEFTOVER_CASES:
            with self.subTest(what), Folder() as folder:
                (folder / "sub").mkdir()
                (folder / target).write_bytes(OLD_FILE)
                if link == "middle":
                    os.symlink(target, folder / "middle")
                aimed = os.path.join(folder, link[1:]) if link.startswith("/") else link
                os.symlink(aimed, folder / "clients.txt")
                for name in leftovers:
                    (folder / name).write_bytes(OLD_FILE)
                status, out, err = run(folder, answers)
                self.assertEqual((0, case_file("count_1_bob", "stdout.txt")), (status, out))
                told = [re.fullmatch(rb"dornavel: found (\S+), left by an earlier run that was "
                                     rb"cut short or could not remove it \(last written on \S+ "
                                     rb"at \S+ UTC\): it holds no whole list, and it was left as "
                                     rb"it is", line)
                        for line in err.splitlines()]
                self.assertTrue(all(told), err)
                self.assertEqual(sorted(os.path.basename(name) for name in leftovers),
                                 sorted(match.group(1).decode() for match in told))
                self.assertEqual(aimed, os.readlink(folder / "clients.txt"))
                self.assertEqual(case_file("count_1_bob", "clients.txt"),
                                 (folder / target).read_bytes())
                for name in leftovers:
                    self.assertEqual(OLD_FILE, (folder / name).read_bytes(), name)

if __name__ == "__main__":
    sys.exit(harness.main(__name__))
