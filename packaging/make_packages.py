"""Assembles the release packages in dist/, each with a .sha256 beside it.

Usage: make_packages.py windows|linux PROGRAM SOURCE_DIR STAGE_DIR DIST_DIR VERSION

  windows: dornavel-VERSION-win32.zip
  linux:   dornavel-VERSION-linux-x86_64.tar.gz and dornavel_VERSION_amd64.deb

The manual page and the Windows README.txt are made here from docs/GUIDE.md
(documents.py), the one text that says what the program does.

The same inputs give the same bytes: entries in sorted order, owner root
(0/0), modes 0755 for the program and folders and 0644 for the rest, and every
time stamp SOURCE_DATE_EPOCH when it is set, else the last commit's time.
"""

import gzip
import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

import documents

MAINTAINER = "The Dornavel authors <vorande@example.com>"
SUMMARY = "writes the admin list clients.txt of a game server's admin add-on"
DESCRIPTION = """\
Dornavel asks, in a short console dialogue, how many admins to set up (one
to ten) and then each admin's name, Steam ID or IP address, admin group and
immunity. It then writes clients.txt into the current folder: the admin list,
in KeyValues text form, that a game server's administration add-on reads.
.
The program is statically linked and needs no other package."""

# The Debian form of the copyright file; the license text is LICENSE's.
COPYRIGHT_HEAD = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: dornavel
Upstream-Contact: {maintainer}

Files: *
Copyright: The Dornavel authors
License: Expat
Comment: usr/bin/dornavel is statically linked, so it also holds parts of the
 GNU C Library (LGPL-2.1+, see /usr/share/common-licenses/LGPL-2.1) and of
 libgcc (GPL-3+ with the GCC Runtime Library Exception). Its whole source is
 public, so it can be relinked with a changed C library.

License: Expat
"""


def source_date_epoch(source_dir):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    done = subprocess.run(["git", "-C", str(source_dir), "log", "-1", "--format=%ct"],
                          capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        sys.exit("make_packages: not a git checkout: set SOURCE_DATE_EPOCH to the release's time")
    return int(done.stdout.strip())


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def gzip_bytes(data):
    """gzip -9n: no file name, no time."""
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=out, mtime=0) as z:
        z.write(data)
    return out.getvalue()


def write_checksum(package):
    digest = hashlib.sha256(package.read_bytes()).hexdigest()
    pathlib.Path(f"{package}.sha256").write_text(f"{digest}  {package.name}\n")


def make_zip(package, folder, files, epoch):
    """files: (name, bytes, mode) in the folder."""
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980

    def entry(name, mode):
        info = zipfile.ZipInfo(name, date_time=stamp)
        info.create_system = 3  # modes in Unix form, which Windows ignores
        info.external_attr = mode << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        return info

    with zipfile.ZipFile(package, "w") as z:
        dir_info = entry(f"{folder}/", 0o40755)
        dir_info.external_attr |= 0x10  # the MS-DOS folder flag
        dir_info.compress_type = zipfile.ZIP_STORED
        z.writestr(dir_info, b"")
        for name, data, mode in sorted(files):
            z.writestr(entry(f"{folder}/{name}", 0o100000 | mode), data, compresslevel=9)


def make_tarball(package, folder, files, epoch):
    def entry(name, kind, mode, size=0):
        info = tarfile.TarInfo(name)
        info.type, info.mode, info.size, info.mtime = kind, mode, size, epoch
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as t:
        t.addfile(entry(folder, tarfile.DIRTYPE, 0o755))
        for name, data, mode in sorted(files):
            t.addfile(entry(f"{folder}/{name}", tarfile.REGTYPE, mode, len(data)), io.BytesIO(data))
    package.write_bytes(gzip_bytes(raw.getvalue()))


def make_deb(package, stage, files, version, epoch):
    """files: (path under /, bytes, mode). dpkg-deb sorts the entries, sets the
    owners with --root-owner-group and clamps the times to SOURCE_DATE_EPOCH;
    the modes and times are set here too, so that the umask does not count."""
    root = stage / "deb"
    shutil.rmtree(root, ignore_errors=True)
    for path, data, mode in files:
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        target.chmod(mode)
    md5sums = "".join(f"{hashlib.md5(data).hexdigest()}  {path}\n"
                      for path, data, _ in sorted(files))
    installed_kib = sum((len(data) + 1023) // 1024 for _, data, _ in files)
    description = "\n".join(" " + line for line in DESCRIPTION.splitlines())
    control = (f"Package: dornavel\nVersion: {version}\nSection: utils\nPriority: optional\n"
               f"Architecture: amd64\nMaintainer: {MAINTAINER}\n"
               f"Installed-Size: {installed_kib}\nDescription: {SUMMARY}\n{description}\n")
    (root / "DEBIAN").mkdir()
    (root / "DEBIAN" / "control").write_text(control)
    (root / "DEBIAN" / "md5sums").write_text(md5sums)
    for folder, dirs, names in os.walk(root, topdown=False):
        for name in names:
            path = pathlib.Path(folder) / name
            if folder.endswith("DEBIAN"):
                path.chmod(0o644)
            os.utime(path, (epoch, epoch))
        for name in dirs:
            (pathlib.Path(folder) / name).chmod(0o755)
            os.utime(pathlib.Path(folder) / name, (epoch, epoch))
    root.chmod(0o755)
    os.utime(root, (epoch, epoch))
    # One compressor thread: xz splits its output differently with more.
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--threads-max=1", "--build",
                    str(root), str(package)], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))


def main():
    kind, program, source_dir, stage, dist, version = sys.argv[1:]
    program, source_dir = pathlib.Path(program), pathlib.Path(source_dir)
    stage, dist = pathlib.Path(stage), pathlib.Path(dist)
    epoch = source_date_epoch(source_dir)
    stage.mkdir(parents=True, exist_ok=True)
    dist.mkdir(parents=True, exist_ok=True)

    def source(name):
        return (source_dir / name).read_bytes()

    guide = source("docs/GUIDE.md").decode("utf-8")

    packages = []
    if kind == "windows":
        folder = f"dornavel-{version}-win32"
        package = dist / f"{folder}.zip"
        make_zip(package, folder, [
            ("dornavel.exe", program.read_bytes(), 0o755),
            ("README.txt", crlf(documents.readme_text(guide, version).encode()), 0o644),
            ("LICENSE.txt", crlf(source("LICENSE")), 0o644),
        ], epoch)
        packages.append(package)
    elif kind == "linux":
        folder = f"dornavel-{version}-linux-x86_64"
        manual = documents.manual_page(guide, version).encode()
        package = dist / f"{folder}.tar.gz"
        make_tarball(package, folder, [
            ("dornavel", program.read_bytes(), 0o755),
            ("dornavel.1", manual, 0o644),
            ("README.md", source("README.md"), 0o644),
            ("LICENSE", source("LICENSE"), 0o644),
        ], epoch)
        packages.append(package)

        license_body = "\n".join(" " + line if line.strip() else " ."
                                 for line in source("LICENSE").decode().splitlines())
        copyright = COPYRIGHT_HEAD.format(maintainer=MAINTAINER) + license_body + "\n"
        package = dist / f"dornavel_{version}_amd64.deb"
        make_deb(package, stage, [
            ("usr/bin/dornavel", program.read_bytes(), 0o755),
            ("usr/share/man/man1/dornavel.1.gz", gzip_bytes(manual), 0o644),
            ("usr/share/doc/dornavel/copyright", copyright.encode(), 0o644),
            ("usr/share/doc/dornavel/README.md", source("README.md"), 0o644),
            # Debian wants a changelog in every package's documents.
            ("usr/share/doc/dornavel/changelog.gz", gzip_bytes(source("packaging/linux/changelog")),
             0o644),
            # Static on purpose, which lintian would report as a fault.
            ("usr/share/lintian/overrides/dornavel", source("packaging/linux/lintian-overrides"),
             0o644),
        ], version, epoch)
        packages.append(package)
    else:
        sys.exit(f"make_packages: unknown kind {kind}")

    for package in packages:
        write_checksum(package)
        print(f"dist/{package.name}")


if __name__ == "__main__":
    main()
