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
    # (suite, reason) -> [names of the tests, trees in first-seen order]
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
            key = (suite_of(case.get("name", "")), skip_reason(case.findtext("system-out")))
            entry = skipped.setdefault(key, [set(), []])
            entry[0].add(case.get("name", ""))
            if tree not in entry[1]:
                entry[1].append(tree)
    if not skipped:
        print("test.sh: no suite skipped a test")
        return 0
    parts = []
    for (suite, reason), (names, trees) in skipped.items():
        tests = "1 test" if len(names) == 1 else f"{len(names)} tests"
        parts.append(f"{suite} ({tests} in {', '.join(trees)}): {reason}")
    print("test.sh: skipped: " + "; ".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
