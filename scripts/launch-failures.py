#!/usr/bin/env python3
"""Reads a ctest JUnit report and prints, one a line, the failed tests whose process failed to
launch: they printed nothing, so no test ran. Exits 1 when a failed test did run (it printed
something), so that its failure stands."""
import sys
import xml.etree.ElementTree as ET


def main(path):
    launch_failed, ran_and_failed = [], []
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") not in ("fail", "failed") and case.find("failure") is None:
            continue
        out = case.find("system-out")
        text = (out.text or "") if out is not None else ""
        (ran_and_failed if text.strip() else launch_failed).append(case.get("name"))
    for name in launch_failed:
        print(name)
    return 1 if ran_and_failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
