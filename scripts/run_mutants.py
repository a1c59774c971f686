#!/usr/bin/env python3
"""Deliberate one-line faults (mutants), each of which some test must catch.

Reads the faults from scripts/mutants.txt, and for each one in turn: puts the fault into a
copy of the source tree, builds only the test programs the fault names, runs them, and
notes which test failed (the fault is caught) or that none did (it survived). The working
tree is never changed: the copy and its build live in build-mutants/ (or --work DIR), and
stay there, so a second run builds little.

    scripts/run_mutants.py              every fault, then the table
    scripts/run_mutants.py M07 M12      only these
    scripts/run_mutants.py --check      only check that every fault still applies

Exit status 0 when every fault was caught, 1 when one survived, did not build or no longer
applies (its text is not found exactly once: the code has moved, update the list).

The format of mutants.txt is described at its top.
"""

import argparse
import fcntl
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LIST = ROOT / "scripts" / "mutants.txt"
TEST_TIMEOUT = 300  # seconds for one test program; a hang counts as caught, and says so


class Mutant:
    def __init__(self, ident, title):
        self.ident = ident
        self.title = title
        self.file = None
        self.old = None
        self.new = None
        self.tests = []


def read_list(path):
    mutants = []
    current = None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        header = re.match(r"^\[(\w+)\]\s*(.*)$", line)
        if header:
            current = Mutant(header.group(1), header.group(2))
            mutants.append(current)
            continue
        key, _, value = line.partition(":")
        if current is None or key not in ("file", "old", "new", "tests"):
            sys.exit(f"{path}:{number}: not a mutant line: {line}")
        value = value[1:] if value.startswith(" ") else value
        if key == "file":
            current.file = value.strip()
        elif key == "old":
            current.old = value if current.old is None else current.old + "\n" + value
        elif key == "new":
            current.new = value if current.new is None else current.new + "\n" + value
        else:
            current.tests = value.split()
    for m in mutants:
        if not (m.file and m.old is not None and m.new is not None and m.tests):
            sys.exit(f"{path}: mutant {m.ident} needs file, old, new and tests")
    idents = [m.ident for m in mutants]
    if len(set(idents)) != len(idents):
        sys.exit(f"{path}: a mutant id is used twice")
    return mutants


def applies(m, root):
    text = (root / m.file).read_text()
    return text.count(m.old)


def source_files():
    listed = subprocess.run(
        ["git", "ls-files", "-co", "--exclude-standard"],
        cwd=ROOT, check=True, capture_output=True, text=True).stdout.split("\n")
    return [name for name in listed if name and (ROOT / name).is_file()]


def sync_copy(tree):
    """Copies the working tree's files into `tree`, touching only those that differ, so the
    copy's build stays incremental."""
    names = source_files()
    for name in names:
        source = ROOT / name
        target = tree / name
        data = source.read_bytes()
        if target.is_file() and target.read_bytes() == data:
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        shutil.copymode(source, target)
    # A file moved or deleted in the working tree leaves the copy too: the folder libraries
    # build every source file of their folder, so one left behind in its old folder would
    # break the copy's build.
    kept = set(names)
    for path in sorted(tree.rglob("*")):
        if path.is_file() and path.relative_to(tree).as_posix() not in kept:
            path.unlink()


def run(command, log, cwd=None, env=None, timeout=None):
    with open(log, "a") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        try:
            return subprocess.run(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            out.write(f"(timed out after {timeout} s)\n")
            return None


def configure(tree, build, log, jobs):
    # The end-to-end programs are known to the build, for the faults that name one, but only
    # the named programs are ever built. A build folder configured without them (older runs)
    # is configured again.
    # The window's programs likewise, for the faults that name a gui_ program.
    cache = read_cache(build)
    if ((build / "build.ninja").exists() and "WITH_E2E:BOOL=ON" in cache
            and "WITH_UI:BOOL=ON" in cache):
        return True
    return run(["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DWARNINGS_AS_ERRORS=OFF",
                "-DWITH_UI=ON", "-DWITH_BENCH=OFF", "-DWITH_E2E=ON"], log) == 0


def read_cache(build):
    cache = build / "CMakeCache.txt"
    return cache.read_text(errors="replace") if cache.exists() else ""


# What the install checks (install_tree, install_package) read: the program, its icons, and
# the compressed manual pages and changelog.
INSTALL_TARGETS = ["tarnovex", "tarnovex_icons", "tarnovex_compressed_docs"]


def build_targets(build, targets, log, jobs):
    names = []
    for target in targets:
        for name in INSTALL_TARGETS if target.startswith("install_") else [target]:
            if name not in names:
                names.append(name)
    return run(["cmake", "--build", str(build), "-j", str(jobs), "--target", *names], log) == 0


def failed_cases(log_text):
    return sorted(set(re.findall(r"^\[  FAILED  \] (\w\S*\.\S+)", log_text, re.M)) |
                  set(re.findall(r"^\s*\d+ - ((?:gui|install)\.\S+) \(", log_text, re.M)))


def test_command(build, test):
    # A window program runs through ctest, one function at a time in a fresh folder on the
    # offscreen platform, as the suite runs it (tests/gui/CMakeLists.txt).
    if test.startswith("gui_"):
        stem = re.escape(test[len("gui_"):])
        return ["ctest", "--test-dir", str(build), "-R", f"^gui\\.{stem}\\.", "-j", "4",
                "--no-tests=error"]
    # The install checks run through ctest too; a tool they need that is missing makes them
    # skip, and the fault then survives, which the table shows.
    if test.startswith("install_"):
        return ["ctest", "--test-dir", str(build), "-R", f"^install\\.{test[len('install_'):]}$",
                "--output-on-failure", "--no-tests=error"]
    return [str(build / "bin" / test)]


def run_tests(build, tests, log, env):
    """The first test program that fails, with the cases that failed; None when all pass."""
    for test in tests:
        start = len(Path(log).read_text()) if Path(log).exists() else 0
        code = run(test_command(build, test), log, cwd=build, env=env, timeout=TEST_TIMEOUT)
        if code != 0:
            text = Path(log).read_text()[start:]
            cases = failed_cases(text)
            if code is None:
                return test, ["(hung, stopped after %d s)" % TEST_TIMEOUT]
            return test, cases or [f"(exit status {code})"]
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("only", nargs="*", help="mutant ids to run (default: all)")
    parser.add_argument("--check", action="store_true", help="only check that each applies")
    parser.add_argument("--work", default=str(ROOT / "build-mutants"),
                        help="folder for the source copy and its build")
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()

    mutants = read_list(LIST)
    if args.only:
        unknown = set(args.only) - {m.ident for m in mutants}
        if unknown:
            sys.exit("unknown mutant ids: " + " ".join(sorted(unknown)))
        mutants = [m for m in mutants if m.ident in args.only]

    stale = [m for m in mutants if applies(m, ROOT) != 1]
    for m in stale:
        print(f"{m.ident}: its text is found {applies(m, ROOT)} times in {m.file}, not once")
    if args.check:
        print(f"{len(mutants) - len(stale)} of {len(mutants)} mutants apply")
        return 1 if stale else 0

    work = Path(args.work).resolve()
    tree = work / "tree"
    build = work / "build"
    log = work / "mutants.log"
    work.mkdir(parents=True, exist_ok=True)
    # Two runs in one folder would put their faults into the same copy at once and read each
    # other's test output: every verdict of both would be worth nothing.
    lock = open(work / "run.lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(f"another mutant run is using {work}; wait for it to end, or give --work")
    log.write_text("")
    env = dict(os.environ)
    env.setdefault("TARNOVEX_VECTORS", str((ROOT / ".." / "shared" / "vectors").resolve()))
    if not (Path(env["TARNOVEX_VECTORS"]) / "README.txt").is_file():
        print(f"warning: no test vectors in {env['TARNOVEX_VECTORS']}: the hostile-vector "
              "cases skip and catch nothing; set TARNOVEX_VECTORS to their folder")

    sync_copy(tree)
    if not configure(tree, build, log, args.jobs):
        sys.exit(f"configuring the copy failed; see {log}")
    every_test = sorted({t for m in mutants for t in m.tests})
    started = time.monotonic()
    print(f"baseline: building and running {len(every_test)} test programs unchanged")
    if not build_targets(build, every_test, log, args.jobs):
        sys.exit(f"the unchanged tree does not build; see {log}")
    baseline = run_tests(build, every_test, log, env)
    if baseline:
        sys.exit(f"the unchanged tree fails {baseline[0]} {baseline[1]}; see {log}")

    results = []
    for m in mutants:
        if m in stale:
            results.append((m, "NO LONGER APPLIES", ""))
            continue
        path = tree / m.file
        original = path.read_text()
        path.write_text(original.replace(m.old, m.new, 1))
        began = time.monotonic()
        try:
            with open(log, "a") as out:
                out.write(f"\n==== {m.ident} {m.title}\n")
            if not build_targets(build, m.tests, log, args.jobs):
                results.append((m, "DOES NOT BUILD", ""))
            else:
                caught = run_tests(build, m.tests, log, env)
                if caught:
                    results.append((m, "caught", f"{caught[0]}: {', '.join(caught[1][:4])}"))
                else:
                    results.append((m, "SURVIVED", ""))
        finally:
            path.write_text(original)
        print(f"{m.ident:5} {results[-1][1]:8} {time.monotonic() - began:5.0f} s  {m.title}",
              flush=True)
    # Leave the copy's build matching the unchanged tree for the next run.
    build_targets(build, every_test, log, args.jobs)

    print(f"\n{len(mutants)} mutants in {time.monotonic() - started:.0f} s (log: {log})\n")
    bad = 0
    for m, status, detail in results:
        if status != "caught":
            bad += 1
        print(f"{m.ident:5} {status:18} {m.file}\n      {m.title}\n      {detail}")
    print(f"\n{len(results) - bad} caught, {bad} not caught")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
