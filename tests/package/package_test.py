"""Checks the release packages in dist/: what each holds, byte for byte
against the built program and the source tree, and the owners, modes, times
and order that make them reproducible; the checksum files; the manual page.

Usage: package_test.py windows|linux DIST_DIR PROGRAM

A test whose tool is missing is skipped: the run exits 77, or fails when
CI=true.
"""

import gzip
import hashlib
import errno
import io
import os
import pathlib
import re
import resource
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "packaging"))
from harness import exit_status  # noqa: E402
import documents  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
KIND = DIST = PROGRAM = None  # set from the command line

WINDOWS_FOLDER = "dornavel-1-win32"
LINUX_FOLDER = "dornavel-1-linux-x86_64"
DEB_FILES = [  # (path, mode), in the order dpkg-deb writes them
    ("./", 0o755, "dir"),
    ("./usr/", 0o755, "dir"),
    ("./usr/bin/", 0o755, "dir"),
    ("./usr/bin/dornavel", 0o755, "file"),
    ("./usr/share/", 0o755, "dir"),
    ("./usr/share/doc/", 0o755, "dir"),
    ("./usr/share/doc/dornavel/", 0o755, "dir"),
    ("./usr/share/doc/dornavel/README.md", 0o644, "file"),
    ("./usr/share/doc/dornavel/changelog.gz", 0o644, "file"),
    ("./usr/share/doc/dornavel/copyright", 0o644, "file"),
    ("./usr/share/lintian/", 0o755, "dir"),
    ("./usr/share/lintian/overrides/", 0o755, "dir"),
    ("./usr/share/lintian/overrides/dornavel", 0o644, "file"),
    ("./usr/share/man/", 0o755, "dir"),
    ("./usr/share/man/man1/", 0o755, "dir"),
    ("./usr/share/man/man1/dornavel.1.gz", 0o644, "file"),
]


def expected_epoch():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return int(subprocess.run(["git", "-C", str(SOURCE), "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=True).stdout)


def source(name):
    return (SOURCE / name).read_bytes()


def crlf(data):
    return data.replace(b"\n", b"\r\n")


def made(kind):
    """The manual page ("man") or the Windows README.txt ("readme") as the
    packages make it from docs/GUIDE.md."""
    guide = source("docs/GUIDE.md").decode("utf-8")
    return {"man": documents.manual_page, "readme": documents.readme_text}[kind](guide).encode()


def check_gzip_header(test, data):
    """gzip -n: no file name (flags 0) and no time (0)."""
    test.assertEqual(b"\x1f\x8b\x08", data[:3])
    flags, mtime = struct.unpack("<BI", data[3:8])
    test.assertEqual((0, 0), (flags, mtime))


def check_tar_entry(test, info, epoch, mode):
    test.assertEqual((0, 0, "root", "root"), (info.uid, info.gid, info.uname, info.gname),
                     info.name)
    test.assertEqual(epoch, info.mtime, info.name)
    test.assertEqual(oct(mode), oct(info.mode), info.name)


def elf_program_header_types(data):
    """The p_type of every program header of a 64-bit little-endian ELF file."""
    assert data[:5] == b"\x7fELF\x02", "not a 64-bit ELF file"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    return [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]


class ChecksumTest(unittest.TestCase):

    def packages(self):
        names = {"windows": [f"{WINDOWS_FOLDER}.zip"],
                 "linux": [f"{LINUX_FOLDER}.tar.gz", "dornavel_1_amd64.deb"]}[KIND]
        return [DIST / name for name in names]

    def test_each_package_has_its_checksum_beside_it(self):
        for package in self.packages():
            with self.subTest(package.name):
                line = pathlib.Path(f"{package}.sha256").read_text()
                self.assertEqual(f"{hashlib.sha256(package.read_bytes()).hexdigest()}  "
                                 f"{package.name}\n", line)

    def test_sha256sum_reads_them(self):
        if shutil.which("sha256sum") is None:
            self.skipTest("sha256sum is not installed (apt-get install coreutils)")
        for package in self.packages():
            with self.subTest(package.name):
                done = subprocess.run(["sha256sum", "-c", f"{package.name}.sha256"], cwd=DIST,
                                      capture_output=True, text=True)
                self.assertEqual((0, f"{package.name}: OK\n"), (done.returncode, done.stdout))


class WindowsPackageTest(unittest.TestCase):

    def setUp(self):
        self.zip = zipfile.ZipFile(DIST / f"{WINDOWS_FOLDER}.zip")
        self.epoch = expected_epoch()

    def tearDown(self):
        self.zip.close()

    def test_one_folder_with_the_program_readme_and_license(self):
        self.assertEqual([f"{WINDOWS_FOLDER}/", f"{WINDOWS_FOLDER}/LICENSE.txt",
                          f"{WINDOWS_FOLDER}/README.txt", f"{WINDOWS_FOLDER}/dornavel.exe"],
                         self.zip.namelist())
        self.assertEqual(pathlib.Path(PROGRAM).read_bytes(),
                         self.zip.read(f"{WINDOWS_FOLDER}/dornavel.exe"))
        self.assertEqual(crlf(source("LICENSE")), self.zip.read(f"{WINDOWS_FOLDER}/LICENSE.txt"))
        self.assertEqual(crlf(made("readme")),
                         self.zip.read(f"{WINDOWS_FOLDER}/README.txt"))

    def test_texts_have_crlf_line_breaks_only(self):
        for name in ["README.txt", "LICENSE.txt"]:
            with self.subTest(name):
                data = self.zip.read(f"{WINDOWS_FOLDER}/{name}")
                self.assertGreater(data.count(b"\r\n"), 10)
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))
                self.assertEqual(data.count(b"\r"), data.count(b"\r\n"))

    def test_fixed_times_modes_and_no_extra_fields(self):
        stamp = time.gmtime(self.epoch)
        # Zip times are local, in steps of two seconds, with no time zone.
        expected_time = (*stamp[:5], stamp.tm_sec // 2 * 2)
        raw = (DIST / f"{WINDOWS_FOLDER}.zip").read_bytes()
        for info in self.zip.infolist():
            with self.subTest(info.filename):
                self.assertEqual(expected_time, info.date_time)
                self.assertEqual(b"", info.extra)
                # The local header's own extra field, which zipfile does not keep.
                local_extra, = struct.unpack_from("<H", raw, info.header_offset + 28)
                self.assertEqual(0, local_extra)
                mode = info.external_attr >> 16
                if info.filename.endswith("/"):
                    expected = 0o40755
                elif info.filename.endswith(".exe"):
                    expected = 0o100755
                else:
                    expected = 0o100644
                self.assertEqual(oct(expected), oct(mode))

    def test_pe_header_carries_no_time_stamp(self):
        exe = self.zip.read(f"{WINDOWS_FOLDER}/dornavel.exe")
        pe, = struct.unpack_from("<I", exe, 0x3C)
        self.assertEqual(b"PE\0\0", exe[pe:pe + 4])
        machine, _, stamp = struct.unpack_from("<HHI", exe, pe + 4)
        self.assertEqual((0x14C, 0), (machine, stamp))  # i386, no time
        optional = pe + 24
        self.assertEqual(0x10B, struct.unpack_from("<H", exe, optional)[0])  # PE32
        # The debug directory, which would hold a time stamp of its own.
        debug_rva, debug_size = struct.unpack_from("<II", exe, optional + 96 + 6 * 8)
        self.assertEqual((0, 0), (debug_rva, debug_size))


class LinuxPackageTest(unittest.TestCase):

    def setUp(self):
        self.epoch = expected_epoch()
        self.tarball = (DIST / f"{LINUX_FOLDER}.tar.gz").read_bytes()
        self.deb = DIST / "dornavel_1_amd64.deb"

    def tool(self, name, package):
        if shutil.which(name) is None:
            self.skipTest(f"{name} is not installed (apt-get install {package})")

    def manual_page(self):
        """The path of the manual page as the packages make it, in a folder
        removed when the test ends."""
        folder = tempfile.TemporaryDirectory(prefix="dornavel-manual-")
        self.addCleanup(folder.cleanup)
        page = pathlib.Path(folder.name) / "dornavel.1"
        page.write_bytes(made("man"))
        return str(page)

    def deb_part(self, option):
        self.tool("dpkg-deb", "dpkg")
        return tarfile.open(fileobj=io.BytesIO(subprocess.run(
            ["dpkg-deb", option, str(self.deb)], capture_output=True, check=True).stdout))

    def test_tarball_holds_one_folder_in_order(self):
        check_gzip_header(self, self.tarball)
        with tarfile.open(fileobj=io.BytesIO(self.tarball)) as t:
            expected = [(LINUX_FOLDER, 0o755, b""),
                        (f"{LINUX_FOLDER}/LICENSE", 0o644, source("LICENSE")),
                        (f"{LINUX_FOLDER}/README.md", 0o644, source("README.md")),
                        (f"{LINUX_FOLDER}/dornavel", 0o755, pathlib.Path(PROGRAM).read_bytes()),
                        (f"{LINUX_FOLDER}/dornavel.1", 0o644, made("man"))]
            self.assertEqual([name for name, _, _ in expected], t.getnames())
            for (name, mode, data), info in zip(expected, t.getmembers()):
                check_tar_entry(self, info, self.epoch, mode)
                if info.isfile():
                    self.assertEqual(data, t.extractfile(info).read(), name)

    def test_program_is_static(self):
        types = elf_program_header_types(pathlib.Path(PROGRAM).read_bytes())
        self.assertIn(1, types, "no loadable segment")
        self.assertNotIn(3, types, "it names a program interpreter")
        self.assertNotIn(2, types, "it has a dynamic section, so shared libraries")

    def test_deb_fields(self):
        self.tool("dpkg-deb", "dpkg")
        fields = subprocess.run(["dpkg-deb", "-f", str(self.deb)], capture_output=True,
                                text=True, check=True).stdout
        head = dict(line.split(": ", 1) for line in fields.splitlines()
                    if not line.startswith(" ") and ": " in line)
        for key, value in [("Package", "dornavel"), ("Version", "1"), ("Section", "utils"),
                           ("Priority", "optional"), ("Architecture", "amd64")]:
            self.assertEqual(value, head.get(key), key)
        self.assertRegex(head.get("Maintainer", ""), r"^The Dornavel authors <[^ @>]+@[^ >]+>$")
        self.assertNotIn("Depends", head)
        description = fields.split("Description: ", 1)[1].splitlines()
        self.assertTrue(description[0].strip(), "no one-line description")
        self.assertGreater(len(description), 3, "no longer description")

    def test_deb_installs_the_program_manual_and_documents(self):
        with self.deb_part("--fsys-tarfile") as t:
            members = t.getmembers()
            self.assertEqual([(path, oct(mode)) for path, mode, _ in DEB_FILES],
                             [(m.name + ("/" if m.isdir() else ""), oct(m.mode)) for m in members])
            for m in members:
                check_tar_entry(self, m, self.epoch, m.mode)

            def read(path):
                return t.extractfile(path).read()
            self.assertEqual(pathlib.Path(PROGRAM).read_bytes(), read("./usr/bin/dornavel"))
            manual = read("./usr/share/man/man1/dornavel.1.gz")
            check_gzip_header(self, manual)
            self.assertEqual(made("man"), gzip.decompress(manual))
            self.assertEqual(source("README.md"), read("./usr/share/doc/dornavel/README.md"))
            copyright = read("./usr/share/doc/dornavel/copyright").decode()
            self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/"))
            self.assertIn("License: Expat", copyright)
            for line in source("LICENSE").decode().splitlines()[2:]:
                self.assertIn(f" {line}\n" if line else " .\n", copyright)
            changelog = read("./usr/share/doc/dornavel/changelog.gz")
            check_gzip_header(self, changelog)
            self.assertEqual(source("packaging/linux/changelog"), gzip.decompress(changelog))
            self.assertEqual(source("packaging/linux/lintian-overrides"),
                             read("./usr/share/lintian/overrides/dornavel"))

    def test_changelog_names_this_version_in_debian_form(self):
        lines = source("packaging/linux/changelog").decode().splitlines()
        self.assertRegex(lines[0], r"^dornavel \(1\) unstable; urgency=medium$")
        self.assertRegex(lines[2], r"^  \* \S")
        # The sign-off: two spaces between the address and an RFC 5322 date.
        self.assertRegex(lines[-1], r"^ -- The Dornavel authors <[^ @>]+@[^ >]+>  "
                                    r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")

    def test_deb_control_and_container_times(self):
        with self.deb_part("--ctrl-tarfile") as t:
            self.assertEqual(["./", "./control", "./md5sums"],
                             [m.name + ("/" if m.isdir() else "") for m in t.getmembers()])
            for m in t.getmembers():
                check_tar_entry(self, m, self.epoch, 0o755 if m.isdir() else 0o644)
        data = self.deb.read_bytes()
        self.assertEqual(b"!<arch>\n", data[:8])
        at, names = 8, []
        while at < len(data):
            name, mtime, uid, gid, mode, size = struct.unpack_from("16s12s6s6s8s10s", data, at)
            names.append(name.strip())
            self.assertEqual((self.epoch, 0, 0, "100644"),
                             (int(mtime), int(uid), int(gid), mode.strip().decode()), name)
            at += 60 + int(size) + int(size) % 2
        self.assertEqual([b"debian-binary", b"control.tar.xz", b"data.tar.xz"], names)

    def test_manual_page_renders_without_warnings(self):
        self.tool("groff", "groff-base")
        done = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8",
                               self.manual_page()],
                              capture_output=True, text=True)
        self.assertEqual((0, ""), (done.returncode, done.stderr))
        if shutil.which("man") is None:
            self.skipTest("man is not installed (apt-get install man-db)")
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8",
                               self.manual_page()],
                              capture_output=True, text=True,
                              env=dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="",
                                       MANWIDTH="80"))
        self.assertEqual((0, ""), (done.returncode, done.stderr))
        text = re.sub(".\b", "", done.stdout)  # no bold or underline
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS"]:
            self.assertIn(f"\n{heading}\n", text)


    def test_manual_page_lists_every_failure_line(self):
        """Each line the program can end with, its reason as the manual page
        puts it, is among the page's diagnostics."""
        self.tool("groff", "groff-base")
        # Wide and unhyphenated, so that every line stays whole.
        done = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=500n", "-rHY=0", "-P-cbou",
                               self.manual_page()],
                              capture_output=True, text=True, check=True)
        diagnostics = done.stdout.split("\nDIAGNOSTICS\n", 1)[1].split("\n\n", 1)[0]
        listed = [line.strip() for line in diagnostics.splitlines()]
        whole = b"1 Bob 2 10.0.0.5 3 2\n"

        def gone(folder):
            os.rmdir(folder)  # run in a folder that no longer exists

        # (what, answers or None for a folder as the input, set-up, the reason
        # as an errno value or the answer that the line names)
        cases = [
            ("the input ends early", b"1 Bob", None, None),
            ("the count is not a number", b"abc 1 Bob", None, "abc"),
            ("NULs out of step with UTF-16", b"1\0\0 Bob", None, None),
            ("the input is a folder", None, None, errno.EISDIR),
            ("no temporary file", whole, gone, errno.ENOENT),
            ("a file-size limit", whole, None, errno.EFBIG),
            ("a folder named clients.txt", whole, lambda f: os.mkdir(f / "clients.txt"),
             errno.EISDIR),
        ]
        for what, answers, set_up, reason in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as top:
                folder = pathlib.Path(top) / "configs"
                folder.mkdir()
                limit = 1 if reason == errno.EFBIG else resource.RLIM_INFINITY

                def child(folder=folder, set_up=set_up, limit=limit):
                    os.chdir(folder)
                    if set_up is not None:
                        set_up(folder)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

                if answers is None:
                    folder_input = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                    done = subprocess.run([PROGRAM], preexec_fn=child, capture_output=True,
                                          stdin=folder_input)
                    os.close(folder_input)
                else:
                    done = subprocess.run([PROGRAM], preexec_fn=child, capture_output=True,
                                          input=answers)
                self.assertEqual(1, done.returncode, done.stderr)
                line = done.stderr.decode().rstrip("\n")
                if isinstance(reason, str):
                    self.assertIn(f'"{reason}"', line)
                    line = line.replace(f'"{reason}"', '"answer"')
                elif reason is not None:
                    self.assertIn(os.strerror(reason), line)
                    line = line.replace(os.strerror(reason), "reason")
                self.assertIn(line, listed)


def main():
    global KIND, DIST, PROGRAM
    KIND, DIST, PROGRAM = sys.argv[1], pathlib.Path(sys.argv[2]).resolve(), sys.argv[3]
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite([loader.loadTestsFromTestCase(ChecksumTest)])
    suite.addTest(loader.loadTestsFromTestCase(
        WindowsPackageTest if KIND == "windows" else LinuxPackageTest))
    return exit_status(unittest.TextTestRunner(verbosity=2).run(suite))


if __name__ == "__main__":
    sys.exit(main())
