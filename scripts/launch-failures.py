#!/usr/bin/env python3
"""Reads a ctest JUnit report and prints, one a line, the failed tests whose process failed to
launch: the test program printed nothing (lines of Wine's own loader aside), so no test ran.
Exits 1 when a failed test did run, so that its failure stands."""
import re
import sys
import xml.etree.ElementTree as ET

# What Wine itself prints when it cannot start a program: "wine: ..." loader lines, the
# wineserver client's complaints, debug-channel lines such as "0024:err:module:..." and the
# complaints of start.exe when its ShellExecuteEx could not start the program.
WINE_LINE = re.compile(r"^(wine: |wine client error|[0-9a-f]{4}:(err|fixme|warn|trace):"
                       r"|Application could not be started|ShellExecuteEx failed)")


def program_output(case):
    out = case.find("system-out")
    text = (out.text or "") if out is not None else ""
    return [line for line in text.splitlines() if line.strip() and not WINE_LINE.match(line)]


def main(path):
    launch_failed, ran_and_failed = [], []
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") != "fail" and case.find("failure") is None:
            continue
        (ran_and_failed if program_output(case) else launch_failed).append(case.get("name"))
    for name in launch_failed:
        print(name)
    return 1 if ran_and_failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
