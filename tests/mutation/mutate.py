#!/usr/bin/env python3
"""One-line changes to the program, each built and tested in a copy of the tree.

A developer's tool, not part of the test command: it shows which changes to
the program's lines the tests let through. Each worker has a copy of the tree
under /tmp with its own build folder; a change is written into the copy, built,
and tested (ctest's dev preset for the native files, the windows preset's Wine
tests for the Windows-only ones); the copy's file is put back afterwards.
A change to a file the native program is built from that the dev preset's
tests let through is tried under the sanitize preset (AddressSanitizer and
UndefinedBehaviorSanitizer) too, which sees an overrun that changes no
output.

    python3 tests/mutation/mutate.py [--workers N] [--wine-workers N]
                                     [--sanitize-workers N] [--per-file N | --share F]
                                     [--at-least N] [--seed S]
                                     [--out results.jsonl] [FILE...]
    python3 tests/mutation/mutate.py --recheck results.jsonl --out again.jsonl
    python3 tests/mutation/mutate.py --summary --out results.jsonl [--recheck again.jsonl]

Without files it takes every program file: the Windows-only ones go to
workers of their own that build the windows preset and test under Wine, and
so does a change to a file of both programs that the native tests, plain and
sanitized, let through. No kind of change is judged to change nothing: every
change that builds and that the tests let through counts as a survivor, a
handle or a descriptor left open (a close removed) as well, since the pause
at the end of a run waits after the replace, however long the operator
takes.

Before any change, each preset's tests run once on the unchanged copy and
must pass: a test that fails there would count every change as caught.

Each file gives --per-file of its sites (30 by default), or with --share a
part of them: share times its sites, rounded up, and never fewer than
--at-least (10 by default), so a small file is taken whole.

Each result is a line of JSON: the file, the line, the change, the verdict
(killed, survived, no-build, timeout) and the file's number of sites. The
summary gives, file by file and overall, the sites, the changes sampled, the
share of the sites they are, and the share of those that built that the
tests caught; with --recheck, a later run's verdicts take the place of those
of the same changes.
"""

import argparse
import concurrent.futures
import json
import math
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

def program_files():
    """Every file of the program, tests left out."""
    out = []
    for folder in ("src/interview", "src/output", "src/platform"):
        for name in sorted(os.listdir(os.path.join(TREE, folder))):
            if name.endswith((".cpp", ".h")) and not name.endswith("_test.cpp"):
                out.append(f"{folder}/{name}")
    return out


def is_windows_only(path):
    return path.endswith(("_win32.cpp", "_win32.h"))


def is_native_only(path):
    return path.endswith(("_posix.cpp", "_posix.h", "_linux.cpp"))

# Tests about the build and the machine rather than the program's behaviour.
NATIVE_EXCLUDE = r"^(setup\.|benchmark\.)"

SWAPS = [
    ("==", "!="), ("!=", "=="), ("<=", "<"), (">=", ">"), ("<", "<="), (">", ">="),
    ("&&", "||"), ("||", "&&"), ("true", "false"), ("false", "true"),
    (" + ", " - "), (" - ", " + "), ("++", "--"), ("--", "++"),
    ("+=", "-="), ("-=", "+="), ("SIG_BLOCK", "SIG_SETMASK"),
    ("SIG_UNBLOCK", "SIG_BLOCK"), ("SIG_IGN", "SIG_DFL"), ("SIG_DFL", "SIG_IGN"),
]


def is_code(line):
    s = line.strip()
    return s and not s.startswith(("//", "#", "*", "/*")) and s not in ("{", "}", "};")


def mutants_of(path):
    """Every one-line change this tool knows, as (line number, new line, label)."""
    with open(os.path.join(TREE, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    in_block_comment = False
    for n, line in enumerate(lines):
        if "/*" in line and "*/" not in line:
            in_block_comment = True
        if in_block_comment:
            if "*/" in line:
                in_block_comment = False
            continue
        if not is_code(line):
            continue
        code = line.split("//")[0]
        if '"' in code and code.count('"') % 2:
            continue
        for old, new in SWAPS:
            for m in re.finditer(re.escape(old), code):
                i = m.start()
                # Skip parts of longer operators and templates, pointers, includes.
                if old in ("<", ">") and (code[i - 1:i] in "<>-=" or code[i + 1:i + 2] in "<>="):
                    continue
                if old in ("<", ">") and re.search(r"\w<|<\w|\w>\s*[\w(:&*]|>\(", code[max(0, i - 1):i + 2]):
                    continue
                if old in ("true", "false", "SIG_BLOCK", "SIG_IGN", "SIG_DFL") and (
                        re.match(r"\w", code[i + len(old):i + len(old) + 1] or " ")
                        or re.match(r"\w", code[i - 1:i] or " ")):
                    continue
                out.append((n, line[:i] + new + line[i + len(old):], f"{old} -> {new}"))
        for m in re.finditer(r"(?<![\w.])(\d+)(?![\w.'])", code):
            v = int(m.group(1))
            for d in (1, -1):
                if v + d >= 0:
                    out.append((n, line[:m.start()] + str(v + d) + line[m.end():],
                                f"{v} -> {v + d}"))
        m = re.match(r"(\s*(?:\}\s*else\s+)?(?:if|while)\s*\()(.*)\)(\s*\{?\s*)$", code)
        if m:
            out.append((n, f"{m.group(1)}!({m.group(2)})){m.group(3)}", "negate condition"))
        s = code.strip()
        if s.endswith(";") and not s.startswith(("return", "case", "default", "break")) \
                and "(" in s and not re.match(r"^(const\s+)?[\w:<>,\s*&]+\s+\w+\s*[=({]", s):
            out.append((n, "", "remove statement"))
        if s.startswith("return ") and s.endswith(";") and "(" not in s and s != "return 0;":
            pass
    return lines, out


def recheck_jobs(results, files, killed_only_by=None):
    """The changes that survived in a results file, and those killed only by
    tests that killed_only_by (a pattern) matches, as jobs on the files as
    they are now: each is found by its old line's text, the nearest to where
    it was; one whose line is gone is said so and left out."""
    jobs = []
    texts = {}
    with open(results, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    for rec in records:
        again = rec["verdict"] == "survived" or (
            killed_only_by and rec["verdict"] == "killed" and rec["failed"]
            and all(re.match(killed_only_by, name) for name in rec["failed"].split()))
        if not again or (files and rec["file"] not in files):
            continue
        if rec["file"] not in texts:
            with open(os.path.join(TREE, rec["file"]), encoding="utf-8") as f:
                texts[rec["file"]] = f.read().split("\n")
        lines = texts[rec["file"]]
        found = [n for n, line in enumerate(lines) if line.strip() == rec["old"]]
        if not found:
            print(f"gone      {rec['file']}:{rec['line']}: {rec['old']}", file=sys.stderr)
            continue
        n = min(found, key=lambda k: abs(k + 1 - rec["line"]))
        indent = lines[n][:len(lines[n]) - len(lines[n].lstrip())]
        jobs.append((rec["file"], lines, n, indent + rec["new"] if rec["new"] else "",
                     rec["change"]))
    return jobs


class Worker:
    def __init__(self, index, preset):
        self.root = f"/tmp/dornavel_mutants_{os.getpid()}_{index}"
        self.preset = preset

    def prepare(self, check=False, timeout=None):
        """The copy, built; with check, its tests run too, and must pass: a
        test that fails on the unchanged tree would count every change as
        caught."""
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.copytree(TREE, self.root, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == TREE and
                                                 n in ("build", ".git", "dist")])
        subprocess.run(["cmake", "--preset", self.preset], cwd=self.root, check=True,
                       stdout=subprocess.DEVNULL)
        r = subprocess.run(["cmake", "--build", "--preset", self.preset], cwd=self.root,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode:
            sys.exit(f"the unchanged tree does not build in {self.root}:\n{r.stdout.decode()}")
        if check:
            verdict, failed = self.test(timeout)
            if verdict != "survived":
                sys.exit(f"the {self.preset} preset's tests do not pass on the unchanged tree in "
                         f"{self.root} ({verdict}): {failed}")

    def test(self, timeout):
        """Runs the copy's tests: killed (and the tests that failed),
        survived, or timeout. The native unit tests run first, in a second
        or two, and the end-to-end ones only when those pass: ctest lets a
        started test finish after another fails, and a changed program can
        keep an end-to-end test waiting for minutes. Under Wine, the whole
        runs with stand-ins (wine.calls, some seconds) go first likewise."""
        if self.preset in ("dev", "sanitize"):
            stages = [["-E", NATIVE_EXCLUDE[:-1] + r"|e2e\.)"], ["-R", r"^e2e\."]]
        else:
            stages = [["-R", r"^wine\.calls$"], ["-R", r"^wine\.(dialogue|file_replace|console)$"]]
        deadline = time.monotonic() + timeout
        for stage in stages:
            verdict, failed = self.test_stage(stage, deadline - time.monotonic())
            if verdict != "survived":
                return verdict, failed
        return "survived", ""

    def test_stage(self, which, timeout):
        cmd = ["ctest", "--preset", self.preset, "--stop-on-failure", "-j3"] + which
        # The tests run in a process group of their own, which a timeout
        # ends whole: ctest alone would leave its tests running (under
        # Wine, a changed program waiting at a console for ever).
        tests = subprocess.Popen(cmd, cwd=self.root, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output = tests.communicate(timeout=max(1, timeout))[0]
        except subprocess.TimeoutExpired:
            os.killpg(tests.pid, signal.SIGKILL)
            tests.communicate()
            self.end_leftovers()
            return "timeout", ""
        failed = re.findall(r"\d+ - (\S+) \(", output.decode(errors="replace"))
        return ("killed" if tests.returncode else "survived"), " ".join(failed)

    def end_leftovers(self):
        """Ends what the tests started from this copy and left running: the
        consoles' tmux servers leave the tests' process group."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if (self.root + "/").encode() in f.read():
                        os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass

    def run(self, path, lines, n, new, timeout):
        target = os.path.join(self.root, path)
        changed = lines[:n] + ([new] if new else []) + lines[n + 1:]
        with open(target, "w", encoding="utf-8") as f:
            f.write("\n".join(changed))
        try:
            r = subprocess.run(["cmake", "--build", "--preset", self.preset], cwd=self.root,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode:
                return "no-build", ""
            return self.test(timeout)
        finally:
            with open(target, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))


def summarise(results, again=None):
    """File by file and overall: the sites, the changes sampled and the share
    of the sites they are, those that did not build, and the caught (killed,
    or timed out) out of those that built. The verdicts of again, a later
    run of some of the same changes, take the place of theirs."""
    with open(results, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    if again:
        # Each later result takes the place of the same change at the line
        # nearest its own: the same change to the same text at another line
        # is another change.
        by_key = {}
        for i, rec in enumerate(records):
            by_key.setdefault((rec["file"], rec["change"], rec["old"], rec["new"]), []).append(i)
        left = 0
        with open(again, encoding="utf-8") as f:
            for line in f:
                rec = json.loads(line)
                same = by_key.get((rec["file"], rec["change"], rec["old"], rec["new"]))
                if not same:
                    left += 1
                    continue
                i = min(same, key=lambda k: abs(records[k]["line"] - rec["line"]))
                same.remove(i)
                records[i] = dict(rec, sites=records[i].get("sites"), line=records[i]["line"])
        if left:
            print(f"{left} results of {again} match no change of {results}", file=sys.stderr)
    counts = {}
    for rec in records:
        c = counts.setdefault(rec["file"], {"killed": 0, "survived": 0, "no-build": 0,
                                            "timeout": 0, "sites": 0})
        c[rec["verdict"]] += 1
        c["sites"] = rec.get("sites") or 0
    total = {"killed": 0, "survived": 0, "no-build": 0, "timeout": 0, "sites": 0}
    print(f"{'file':40} {'sites':>5} {'tried':>5} {'of':>4} {'no-build':>8}"
          f" {'caught':>9} {'share':>6}")
    for path, c in sorted(counts.items()) + [("all", total)]:
        if path != "all":
            for k, v in c.items():
                total[k] += v
        tried = c["killed"] + c["timeout"] + c["survived"] + c["no-build"]
        ran = tried - c["no-build"]
        caught = c["killed"] + c["timeout"]
        of = f"{100 * tried / c['sites']:.0f}%" if c["sites"] else "-"
        share = f"{100 * caught / ran:.1f}%" if ran else "-"
        print(f"{path:40} {c['sites'] or '-':>5} {tried:5} {of:>4} {c['no-build']:8}"
              f" {f'{caught}/{ran}':>9} {share:>6}")
    if total["timeout"]:
        print(f"(of the caught, {total['timeout']} timed out)")


def sample_size(sites, a):
    """How many of a file's sites are tried: --per-file of them, or with
    --share that part, rounded up, but never fewer than --at-least."""
    if a.share is None:
        return min(a.per_file, sites)
    return min(sites, max(math.ceil(a.share * sites - 1e-9), a.at_least))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("files", nargs="*")
    p.add_argument("--workers", type=int, default=4, help="native workers")
    p.add_argument("--wine-workers", type=int, default=3, help="workers for the Windows files")
    p.add_argument("--sanitize-workers", type=int, default=2,
                   help="workers that run the sanitize preset on what the dev preset let through")
    p.add_argument("--per-file", type=int, default=30, help="sites tried in each file")
    p.add_argument("--share", type=float,
                   help="the part of each file's sites tried (0.4 for 40%%), instead of --per-file")
    p.add_argument("--at-least", type=int, default=10,
                   help="with --share, the fewest sites tried in a file: a smaller one is "
                        "taken whole")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--timeout", type=int, default=240)
    p.add_argument("--baseline-timeout", type=int, default=1800,
                   help="seconds for each preset's tests on the unchanged tree")
    p.add_argument("--out", default="mutants.jsonl")
    p.add_argument("--resume", action="store_true",
                   help="leave out the changes whose results --out already has")
    p.add_argument("--list", action="store_true", help="print the sampled changes only")
    p.add_argument("--summary", action="store_true",
                   help="sum up the results file by file")
    p.add_argument("--recheck", metavar="RESULTS",
                   help="run again, on the tree as it is now, the changes that survived in "
                        "RESULTS (of the files given, or all); with --summary, RESULTS is such "
                        "a later run, whose verdicts replace those of --out")
    p.add_argument("--killed-only-by", metavar="PATTERN",
                   help="with --recheck, also the changes killed only by tests whose names "
                        "PATTERN matches, such as the slow end-to-end ones a loaded machine "
                        "can fail")
    a = p.parse_args()
    if a.summary:
        summarise(a.out, a.recheck)
        return
    files = a.files or program_files()

    rng = random.Random(a.seed)
    jobs = recheck_jobs(a.recheck, files if a.files else None,
                        a.killed_only_by) if a.recheck else []
    sites = {path: len(mutants_of(path)[1]) for path in {job[0] for job in jobs}}
    for path in files if not a.recheck else []:
        lines, ms = mutants_of(path)
        sites[path] = len(ms)
        if not ms:
            continue
        sample = sorted(rng.sample(ms, sample_size(len(ms), a)))
        print(f"{path}: {len(ms)} sites, {len(sample)} sampled", file=sys.stderr)
        jobs += [(path, lines, n, new, label) for n, new, label in sample]
    if a.resume and os.path.exists(a.out):
        with open(a.out, encoding="utf-8") as f:
            done = {(r["file"], r["line"], r["change"], r["new"])
                    for r in map(json.loads, f)}
        jobs = [j for j in jobs if (j[0], j[2] + 1, j[4], j[3].strip()) not in done]
        print(f"{len(jobs)} changes not yet in {a.out}", file=sys.stderr)
    if a.list:
        for path, lines, n, new, label in jobs:
            print(f"{path}:{n + 1}: {label}: {lines[n].strip()}  =>  {new.strip()}")
        return

    pools = {False: [Worker(i, "dev") for i in range(a.workers)],
             True: [Worker(a.workers + i, "windows") for i in range(a.wine_workers)]}
    # A change to a file both programs are built from that the native tests
    # let through is tried under Wine too, when there are workers for it.
    kinds = {is_windows_only(path) for path, *_ in jobs}
    if not any(is_windows_only(path) or not is_native_only(path) for path, *_ in jobs):
        pools[True] = []
    for kind in (False, True):
        if kind not in kinds and not (kind and pools[True]):
            pools[kind] = []
        elif kind in kinds and not pools[kind]:
            sys.exit("no workers for the " + ("Windows" if kind else "native") + " files")
    # A change the dev preset's tests let through, in a file of the native
    # program, is tried under the sanitizers.
    pools["sanitize"] = [Worker(a.workers + a.wine_workers + i, "sanitize")
                         for i in range(a.sanitize_workers)] if pools[False] else []
    everyone = pools[False] + pools[True] + pools["sanitize"]
    # The first worker of each preset runs the tests on the unchanged tree.
    checked = {pool[0] for pool in pools.values() if pool}
    with concurrent.futures.ThreadPoolExecutor(len(everyone)) as ex:
        list(ex.map(lambda w: w.prepare(w in checked, a.baseline_timeout), everyone))
    free = {kind: queue.Queue() for kind in pools}
    for kind, pool in pools.items():
        for w in pool:
            free[kind].put(w)
    lock = threading.Lock()
    out = open(a.out, "a", encoding="utf-8")

    def run_on(kind, job):
        path, lines, n, new, _ = job
        w = free[kind].get()
        try:
            return w.run(path, lines, n, new, a.timeout)
        finally:
            free[kind].put(w)

    def one(job):
        path, lines, n, new, label = job
        start = time.time()
        verdict, failed = run_on(is_windows_only(path), job)
        under = "wine" if is_windows_only(path) else "native"
        if verdict == "survived" and not is_windows_only(path) and pools["sanitize"]:
            verdict, failed = run_on("sanitize", job)
            under = "native, then sanitize"
        if verdict == "survived" and not is_windows_only(path) and not is_native_only(path) \
                and pools[True]:
            verdict, failed = run_on(True, job)
            under += ", then wine"
        rec = {"file": path, "line": n + 1, "change": label, "old": lines[n].strip(),
               "new": new.strip(), "verdict": verdict, "failed": failed, "under": under,
               "seconds": round(time.time() - start), "sites": sites[path]}
        with lock:
            out.write(json.dumps(rec) + "\n")
            out.flush()
            print(f"{verdict:9} {path}:{n + 1}: {label}", file=sys.stderr)

    def run_all(kind):
        mine = [job for job in jobs if is_windows_only(job[0]) == kind]
        # A change waiting for a worker of another preset holds its thread:
        # threads enough for every worker the change may go to, so that no
        # worker waits idle for one.
        threads = len(pools[kind]) + (0 if kind else len(pools["sanitize"]) + len(pools[True]))
        with concurrent.futures.ThreadPoolExecutor(max(1, threads)) as ex:
            list(ex.map(one, mine))

    with concurrent.futures.ThreadPoolExecutor(2) as ex:
        list(ex.map(run_all, (False, True)))
    for w in everyone:
        shutil.rmtree(w.root, ignore_errors=True)


if __name__ == "__main__":
    main()
