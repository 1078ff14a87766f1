"""Counts the Wine servers that a Windows test suite starts: for each Wine
prefix, Wine starts the ones that make the prefix, then the suite starts
one that lasts from then on to its end, and Wine starts none after it,
however many calls of Wine the tests make, and whichever user they make
them as. The servers that Wine starts itself (Debian's wineserver runs them
with -p0) end when they are idle, and each later call would start one
again, and boot the prefix's services again.

Usage: wine_server_starts_test.py PROGRAM.exe HELPER.exe

Runs some of the file replace tests, which as root use a second prefix of
another user's; the servers are told apart by a mark in their environment.
"""

import os
import pathlib
import subprocess
import sys
import threading
import time
import uuid

E2E = pathlib.Path(__file__).resolve().parents[1] / "e2e"
# Calls of Wine as this user, then as the other user, then as this user
# again, with the first prefix's server idle meanwhile.
TESTS = ["OtherUserTest.test_writable_file_in_a_folder_refusing_new_files_is_written_in_place",
         "WindowsFileReplaceTest.test_hidden_and_system_marks_are_kept",
         "WindowsFileReplaceTest.test_rerun_replaces_an_existing_file"]


def servers(mark):
    """The Wine servers running now that have mark in their environment, and
    the wineserver commands that talk to them: process id, prefix, options
    and start time."""
    found = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            if not os.path.basename(os.readlink(f"/proc/{entry.name}/exe")).startswith("wineserver"):
                continue
            environment = pathlib.Path(f"/proc/{entry.name}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if mark in environment:
            prefix = next((v[len(b"WINEPREFIX="):] for v in environment
                           if v.startswith(b"WINEPREFIX=")), b"")
            options = pathlib.Path(f"/proc/{entry.name}/cmdline").read_bytes().split(b"\0")[1:-1]
            # In clock ticks since the machine started: the field after the
            # command's name, which is in parentheses, is the third.
            fields = pathlib.Path(f"/proc/{entry.name}/stat").read_text().rsplit(")", 1)[1].split()
            found[int(entry.name)] = (prefix.decode(errors="replace"), tuple(options),
                                      int(fields[19]))
    return found


def main():
    if subprocess.run(["sh", "-c", "command -v wine"], capture_output=True).returncode != 0:
        print("skipped: wine is not installed (apt-get install wine wine32)")
        return 1 if os.environ.get("CI") == "true" else 77
    token = f"DORNAVEL_SERVER_COUNT={uuid.uuid4().hex}"
    seen, done = {}, threading.Event()

    def watch():
        while not done.is_set():
            seen.update(servers(token.encode()))
            time.sleep(0.02)
    watcher = threading.Thread(target=watch)
    watcher.start()
    name, value = token.split("=")
    try:
        suite = subprocess.run([sys.executable, str(E2E / "wine_file_replace_test.py"),
                                sys.argv[1], sys.argv[2], *TESTS],
                               env=dict(os.environ, WINEDEBUG="-all", **{name: value}))
    finally:
        done.set()
        watcher.join()
    if suite.returncode != 0:
        print(f"the tests ended with status {suite.returncode}")
        return suite.returncode
    # The start of each prefix's lasting server (None: none), and the
    # starts of the servers that Wine started itself.
    lasting, by_wine = {}, {}
    for prefix, options, start in seen.values():
        lasting.setdefault(prefix, None)
        by_wine.setdefault(prefix, [])
        if options == (b"-p0",):
            by_wine[prefix].append(start)
        elif b"-p" in options:
            lasting[prefix] = min(start, lasting[prefix] or start)
    failures = []
    for prefix in sorted(lasting):
        if lasting[prefix] is None:
            print(f"{prefix}: {len(by_wine[prefix])} servers started by Wine, none lasting")
            failures.append(f"{prefix}: no lasting server")
            continue
        later = [start for start in by_wine[prefix] if start >= lasting[prefix]]
        print(f"{prefix}: {len(by_wine[prefix]) - len(later)} servers started by Wine to make "
              f"the prefix, then the lasting one, then {len(later)} started by Wine")
        if later:
            failures.append(f"{prefix}: {len(later)} servers started by Wine after the lasting one")
    prefixes = 2 if os.geteuid() == 0 else 1
    if len(lasting) != prefixes:
        failures.append(f"servers of {len(lasting)} prefixes seen, not {prefixes}")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
