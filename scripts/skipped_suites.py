#!/usr/bin/env python3
"""Prints one line naming every suite that skipped tests in the given ctest runs, and why.

    skipped_suites.py TREE=JUNIT_FILE...

Each JUNIT_FILE is what `ctest --output-junit` wrote for the build tree TREE; a file that is
missing (its stage did not run) is passed over. A suite is a test's name without its last
part ("integration.HostileVectorTest" for "integration.HostileVectorTest.Requests"); a name of
two parts ("install.package") is its own suite. The reason is the message the test gave for
its skip: the text after GoogleTest's "Skipped" line, or else the last line the test printed.
"""
import sys
import xml.etree.ElementTree as ElementTree


def skip_reason(output):
    lines = [line.strip() for line in (output or "").splitlines()]
    for index, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for following in lines[index + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                if following:
                    message.append(following)
            if message:
                return " ".join(message)
    printed = [line for line in lines if line]
    return printed[-1] if printed else "no reason given"


def suite_of(name):
    parts = name.split(".")
    return ".".join(parts[:-1]) if len(parts) > 2 else name


def main(arguments):
    # suite -> {"tests": names, "trees": trees in first-seen order, "reasons": reason -> names}
    skipped = {}
    for argument in arguments:
        tree, _, path = argument.partition("=")
        try:
            root = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError):
            continue
        for case in root.iter("testcase"):
            if case.find("skipped") is None:
                continue
            name = case.get("name", "")
            suite = skipped.setdefault(suite_of(name), {"tests": set(), "trees": [], "reasons": {}})
            suite["tests"].add(name)
            if tree not in suite["trees"]:
                suite["trees"].append(tree)
            suite["reasons"].setdefault(skip_reason(case.findtext("system-out")), set()).add(name)
    if not skipped:
        print("test.sh: no suite skipped a test")
        return 0
    parts = []
    for suite, found in skipped.items():
        count = len(found["tests"])
        tests = "1 test" if count == 1 else f"{count} tests"
        reasons = found["reasons"]
        if len(reasons) == 1:
            why = next(iter(reasons))
        else:
            why = " | ".join(f"{reason} [{len(names)}]" for reason, names in reasons.items())
        parts.append(f"{suite}, {tests} in {', '.join(found['trees'])} ({why})")
    print("test.sh: skipped: " + "; ".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
