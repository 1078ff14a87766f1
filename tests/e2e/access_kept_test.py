"""Access kept by the replace of clients.txt: the new file has the old one's
owner, group, mode, ACL and extended attributes, or the old file is written
in place where a new one could not have them, for root and for the users
that share the file; no one the old file shuts out can open the new one.

Usage: access_kept_test.py PROGRAM [TEST_NAME_PREFIX ...]

Its tests give files to other users and run the program as them: for a user
who is not root they run again as root of a user namespace (see harness).
"""

import errno
import grp
import os
import pathlib
import pwd
import stat
import subprocess
import sys
import typing

import harness
from answers import OLD_FILE, case_file
from file_harness import is_on_temporary, OPERATOR, SERVER, STRANGER, ADMINS, FileTest
from harness import (Folder, admins_folder, listing, need_root, need_tool, reachable_program, run,
                     system_calls, traced_run, unprivileged_prefix)


def access_of(path):
    """Owner, group, permission bits and access ACL (None: none) of path."""
    info = os.lstat(path)
    try:
        acl = os.getxattr(path, "system.posix_acl_access", follow_symlinks=False)
    except OSError as error:
        if error.errno not in (errno.ENODATA, errno.ENOTSUP):
            raise
        acl = None
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode), acl


# A watcher that opens each temporary file as soon as it appears; its text
# is given to the interpreter, so that another user can run it from a clone
# that user may not enter.
OPEN_EARLY = (pathlib.Path(__file__).resolve().parent / "programs" / "open_early.py").read_text()


# The watcher's own python must be one that any user may run.
WATCHER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def as_user(uid):
    """The command prefix that runs a command as uid, with its own group and
    ADMINS."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", f"--groups={uid},{ADMINS}", "--"]


def read_as_server(path):
    """What the server's user reads at path, or None when it may not."""
    done = subprocess.run([*as_user(SERVER), "cat", "--", path], capture_output=True, timeout=60)
    return done.stdout if done.returncode == 0 else None


# What a run does to clients.txt: puts a new file in its place with the old
# one's access; makes a new file where there was none, as any new file is
# made (by whoever runs the program, its mode from the umask); writes the
# old file itself; refuses, with the old file untouched; does not follow a
# link of another user, and fails, leaving the link and its target as they
# were; cannot make the missing target of a link in its folder.
RENAMED, MADE, IN_PLACE, REFUSED = "renamed", "made", "in place", "refused"
NOT_FOLLOWED, NOT_MADE = "not followed", "not made"


def set_up_access_case(outer, row):
    """Makes outer/admins/clients.txt as a row of the access table has it; gives
    the folder and the path of the list itself."""
    folder_access, list_access, link_owner = row.folder_access, row.list_access, row.link_owner
    os.chmod(outer, 0o755)
    folder, shared = outer / "admins", outer / "shared"
    folder.mkdir()
    shared.mkdir()
    os.chmod(shared, 0o755)
    names = folder / "clients.txt"
    target = shared / "clients.txt" if link_owner is not None else names
    if list_access is not None:
        target.write_bytes(OLD_FILE)
        os.chown(target, list_access[0], list_access[1])
        os.chmod(target, list_access[2])
        if row.acl is not None:
            subprocess.run(["setfacl", "-m", row.acl, target], check=True)
    if row.second_name:
        os.link(target, shared / "clients.txt")
    if link_owner is not None:
        names.symlink_to("../shared/clients.txt")
        os.lchown(names, link_owner, link_owner)
    os.chown(folder, folder_access[0], folder_access[1])
    os.chmod(folder, folder_access[2])
    if row.default_acl is not None:
        subprocess.run(["setfacl", "-d", "-m", row.default_acl, folder], check=True)
    os.chmod(shared, row.shared_mode)
    return folder, target


def file_facts(path):
    """Access, inode and link count of path itself."""
    info = os.lstat(path)
    return access_of(path), info.st_ino, info.st_nlink


def is_the_systems_root():
    """Root, and not only of a user namespace, where the tests of a user who
    is not root may run."""
    with open("/proc/self/uid_map", encoding="ascii") as uid_map:
        return os.geteuid() == 0 and uid_map.read().split() == ["0", "0", "4294967295"]


class AccessKeptTest(FileTest):
    """What the new file keeps of the old one's access."""

    # Who runs the program: root, or a user with its groups.
    class Runner(typing.NamedTuple):
        name: str
        uid: typing.Optional[int] = None

    RUNNERS = [Runner("root"), Runner("operator", OPERATOR), Runner("server", SERVER)]

    # The line of each run that fails.
    FAILURE_LINES = {
        REFUSED: b"dornavel: cannot replace clients.txt: Permission denied\n",
        NOT_FOLLOWED: b"dornavel: cannot replace clients.txt: it is a link of another user, which is "
                      b"not followed\n",
        NOT_MADE: b"dornavel: cannot create a temporary file for clients.txt: Permission denied\n",
    }

    # The access cases: the folder's and the old list's owner, group and mode
    # (no list: None); what each runner's run does; the owner of a link
    # clients.txt -> ../shared/clients.txt (the list is then the link's target;
    # a link with no list is dangling); whether the list has a second name,
    # shared/clients.txt; an ACL entry on it; the mode of shared; the folder's
    # default ACL; the umask; and the mode of a new file where it is not the
    # old one's (None: the old one's), which then has no ACL.
    class AccessRow(typing.NamedTuple):
        what: str
        folder_access: tuple
        list_access: typing.Optional[tuple]
        runs: dict
        link_owner: typing.Optional[int] = None
        second_name: bool = False
        acl: typing.Optional[str] = None
        shared_mode: int = 0o755
        default_acl: typing.Optional[str] = None
        umask: int = 0o022
        new_mode: typing.Optional[int] = None

    ACCESS_TABLE = [
        AccessRow("no old file, umask 002", (0, 0, 0o755), None, {"root": MADE}, umask=0o002,
                  new_mode=0o664),
        AccessRow("no old file, umask 077", (0, 0, 0o755), None, {"root": MADE}, umask=0o077,
                  new_mode=0o600),
        AccessRow("the server's own file, for it alone", (0, 0, 0o755), (SERVER, SERVER, 0o600),
                  {"root": RENAMED}),
        AccessRow("the server's own file, its group may read", (0, 0, 0o755),
                  (SERVER, SERVER, 0o640), {"root": RENAMED}, umask=0o077),
        AccessRow("the runner's file, an ACL lets the server read", (0, 0, 0o755), (0, 0, 0o600),
                  {"root": RENAMED}, acl=f"u:{SERVER}:r", umask=0o077),
        AccessRow("no ACL on the old file, one by default in the folder", (0, 0, 0o755),
                  (SERVER, SERVER, 0o600), {"root": RENAMED}, default_acl=f"u:{SERVER}:rwx"),
        AccessRow("set-user-ID, set-group-ID and sticky bits are dropped", (0, 0, 0o755),
                  (0, 0, 0o7777), {"root": RENAMED}, new_mode=0o777),
        AccessRow("the shared group's file", (SERVER, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
                  {"root": RENAMED, "operator": IN_PLACE, "server": RENAMED}, acl=f"u:{STRANGER}:r"),
        AccessRow("another user's 0600 file", (SERVER, ADMINS, 0o2775), (SERVER, SERVER, 0o600),
                  {"root": RENAMED, "operator": REFUSED, "server": RENAMED}),
        AccessRow("the operator's own 0444 file", (OPERATOR, OPERATOR, 0o755),
                  (OPERATOR, OPERATOR, 0o444),
                  {"root": RENAMED, "operator": REFUSED, "server": REFUSED}),
        AccessRow("a writable file in a folder the users may not write", (0, 0, 0o755),
                  (OPERATOR, ADMINS, 0o664),
                  {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}),
        AccessRow("a stranger's 0666 file in a sticky folder", (0, 0, 0o1777),
                  (STRANGER, STRANGER, 0o666),
                  {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}),
        AccessRow("a file with a second name", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
                  {"root": IN_PLACE, "operator": IN_PLACE, "server": IN_PLACE}, second_name=True),
        # The target's folder takes no new file from the operator or the server:
        # only root renames a new file over the target there.
        AccessRow("a link of the operator's", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
                  {"root": NOT_FOLLOWED, "operator": IN_PLACE, "server": NOT_FOLLOWED},
                  link_owner=OPERATOR),
        AccessRow("a link of root's", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
                  {"root": RENAMED, "operator": IN_PLACE, "server": IN_PLACE}, link_owner=0),
        AccessRow("a stranger's link", (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
                  {"root": NOT_FOLLOWED, "operator": NOT_FOLLOWED, "server": NOT_FOLLOWED},
                  link_owner=STRANGER),
        AccessRow("a dangling link of the operator's", (0, ADMINS, 0o2775), None,
                  {"root": NOT_FOLLOWED, "operator": NOT_MADE, "server": NOT_FOLLOWED},
                  link_owner=OPERATOR),
        AccessRow("a link of the operator's through a folder others may not search",
                  (0, ADMINS, 0o2775), (SERVER, ADMINS, 0o660),
                  {"root": NOT_FOLLOWED, "operator": REFUSED, "server": NOT_FOLLOWED},
                  link_owner=OPERATOR, shared_mode=0o700),
    ]

    def test_each_user_keeps_what_the_old_file_had(self):
        need_root(self, "give files to other users and run the program as them")
        need_tool(self, "setpriv", "util-linux")
        need_tool(self, "setfacl", "acl")
        answers = case_file("count_1_bob", "answers.txt")
        new = case_file("count_1_bob", "clients.txt")
        for row in self.ACCESS_TABLE:
            list_access, link_owner = row.list_access, row.link_owner
            for runner, uid in self.RUNNERS:
                if runner not in row.runs:
                    continue
                with self.subTest(row.what, runner=runner), Folder() as outer:
                    folder, target = set_up_access_case(outer, row)
                    names = folder / "clients.txt"
                    program = reachable_program(outer)
                    kept = file_facts(target) if list_access is not None else None
                    server_read = read_as_server(names)
                    status, out, err = run(folder, answers,
                                           command_prefix=as_user(uid) if uid else (),
                                           program=program,
                                           in_child=lambda: os.umask(row.umask))
                    self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                    self.assertEqual(["clients.txt"], listing(folder))
                    expected = row.runs[runner]
                    failed = expected in self.FAILURE_LINES
                    if failed:
                        self.assertEqual((1, self.FAILURE_LINES[expected]), (status, err))
                    else:
                        self.assertEqual((0, b""), (status, err))
                    self.assertEqual(link_owner is not None, names.is_symlink())
                    if link_owner is not None:
                        self.assertEqual(link_owner, os.lstat(names).st_uid)
                    if list_access is not None or expected == MADE:
                        self.assertEqual(OLD_FILE if failed else new, target.read_bytes())
                    else:
                        self.assertFalse(target.exists())
                    if expected in (IN_PLACE, REFUSED, NOT_FOLLOWED) and list_access is not None:
                        self.assertEqual(kept, file_facts(target))
                    elif expected == RENAMED:
                        # A new file, with all the old one had, but the bits
                        # that would be set by whoever ran this.
                        access = kept[0] if row.new_mode is None else (
                            kept[0][:2] + (row.new_mode, None))
                        self.assertNotEqual(kept[1], os.lstat(target).st_ino)
                        self.assertEqual((access, kept[2]),
                                         (access_of(target), os.lstat(target).st_nlink))
                    elif expected == MADE:
                        # Made as any new file: by whoever ran the program.
                        self.assertEqual((uid or os.geteuid(), row.new_mode, None),
                                         (access_of(target)[0], *access_of(target)[2:]))
                    if row.second_name:
                        self.assertEqual(new, (outer / "shared" / "clients.txt").read_bytes())
                    if server_read is not None:
                        self.assertEqual(OLD_FILE, server_read)
                        self.assertEqual(OLD_FILE if failed else new, read_as_server(names))

    def test_no_one_the_old_file_shuts_out_can_open_the_new_one_early(self):
        # Another user who opens the temporary file before it has the old
        # file's access could read the new list through it afterwards. The
        # change of owner is held up, so that such a user surely tries, and
        # the umask lets anyone read a new file.
        need_root(self, "run a watcher as another user")
        need_tool(self, "setpriv", "util-linux")
        for owner in [None, "nobody"]:
            with self.subTest(owner=owner), Folder() as folder:
                os.chmod(folder, 0o755)
                old = folder / "clients.txt"
                old.write_bytes(OLD_FILE)
                os.chmod(old, 0o600)
                # daemon stands for any other user on the machine.
                if owner == "nobody":
                    os.chown(old, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
                watcher = subprocess.Popen(
                    ["setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups",
                     WATCHER_PYTHON, "-c", OPEN_EARLY, str(folder)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertEqual(b"watching\n", watcher.stdout.readline())
                    status, _, err, _ = traced_run(
                        self, folder, case_file("count_1_bob", "answers.txt"),
                        ["-e", "trace=fchown", "-e", "inject=fchown:delay_enter=1000000:when=1"],
                        in_child=lambda: os.umask(0o022))
                    self.assertEqual((0, b""), (status, err))
                finally:
                    seen, problems = watcher.communicate(timeout=60)
                self.assertEqual(b"", problems)
                self.assertIn(b"tried", seen)
                self.assertNotIn(b"read", seen)
                self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())

    def test_owner_or_acl_refused_to_the_new_file_writes_the_old_one_in_place(self):
        # As for a user who may not give files away, or a file system that
        # takes no ACL on the new file: the old file keeps all it had.
        need_root(self, "give a file to another user")
        need_tool(self, "setfacl", "acl")
        answers = case_file("count_1_bob", "answers.txt")
        for name, error in [("fchown", "EPERM"), ("fsetxattr", "EOPNOTSUPP")]:
            with self.subTest(name), Folder() as folder:
                old = folder / "clients.txt"
                old.write_bytes(OLD_FILE)
                os.chown(old, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
                os.chmod(old, 0o600)
                subprocess.run(["setfacl", "-m", "u:daemon:r", old], check=True)
                before, inode = access_of(old), os.lstat(old).st_ino
                status, _, err, trace = traced_run(
                    self, folder, answers,
                    ["-e", f"trace={name}", "-e", f"inject={name}:error={error}:when=1"])
                self.assertEqual((0, b""), (status, err))
                self.assertTrue(is_on_temporary(system_calls(trace, name)[0]), trace)
                self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                self.assertEqual((before, inode), (access_of(old), os.lstat(old).st_ino))
                self.assertIsNotNone(before[3])
                self.assertEqual(["clients.txt"], listing(folder))

    # Extended attributes on the old list: the name, its value, and whether the
    # list is written in place (else a new file is renamed over it).
    ATTRIBUTES = [
        ("user.origin", b"hand-edited", True),
        ("security.selinux", b"system_u:object_r:etc_t:s0", False),
        # Root's own namespace, which only the system's root may set: for any
        # other user the user.* row stands for it.
        *([("trusted.origin", b"hand-edited", True)] if is_the_systems_root() else []),
    ]

    def test_each_extended_attribute_keeps_the_old_file_as_its_row_says(self):
        # An attribute that a new file could not be given keeps the old file,
        # written in place; the security label, which the system gives every
        # new file by its own rules, does not.
        for name, value, in_place in self.ATTRIBUTES:
            with self.subTest(name), Folder() as folder:
                old = folder / "clients.txt"
                old.write_bytes(OLD_FILE)
                try:
                    os.setxattr(old, name, value)
                except OSError as error:
                    if error.errno not in (errno.ENOTSUP, errno.EPERM, errno.EINVAL):
                        raise
                    self.skipTest(f"this file system or user may not set {name}")
                inode = os.lstat(old).st_ino
                status, _, err = run(folder, case_file("count_1_bob", "answers.txt"))
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                if in_place:
                    self.assertEqual(inode, os.lstat(old).st_ino)
                    self.assertEqual(value, os.getxattr(old, name))
                else:
                    self.assertNotEqual(inode, os.lstat(old).st_ino)
                self.assertEqual(["clients.txt"], listing(folder))

    def test_a_file_this_user_may_write_but_not_read(self):
        # As truncating it would, the run writes a file that it may not
        # read: by a rename, which keeps all it had. Where only a write in
        # place would keep it, that write's copy would need it read: refused.
        prefix = unprivileged_prefix(self)
        answers = case_file("count_1_bob", "answers.txt")
        for second_name in [False, True]:
            with self.subTest(second_name=second_name), Folder() as outer:
                program = reachable_program(outer)
                folder = admins_folder(outer, 0o777)
                old = folder / "clients.txt"
                if prefix:
                    os.chown(old, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
                if second_name:
                    os.link(old, folder / "second.txt")
                os.chmod(old, 0o200)
                status, out, err = run(folder, answers, command_prefix=prefix, program=program)
                self.assertEqual(case_file("count_1_bob", "stdout.txt"), out)
                os.chmod(old, 0o600)
                if second_name:
                    self.assertEqual(
                        (1, b"dornavel: cannot replace clients.txt: it can only be written in "
                            b"place, which keeps a copy of it first, and this user may not read "
                            b"it\n"), (status, err))
                    self.assertEqual(OLD_FILE, old.read_bytes())
                else:
                    self.assertEqual((0, b""), (status, err))
                    self.assertEqual(case_file("count_1_bob", "clients.txt"), old.read_bytes())
                self.assertEqual(sorted(["clients.txt", *(["second.txt"] if second_name else [])]),
                                 listing(folder))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
