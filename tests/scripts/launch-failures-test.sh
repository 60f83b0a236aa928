#!/usr/bin/env bash
# The test runner's rerun rule: only failed tests whose program printed nothing (Wine's loader
# lines aside) count as launch failures; one that ran and failed makes the rule refuse a rerun.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script="$here/../../scripts/launch-failures.py"
report="$here/launch-failures-report.xml"

expected=$'Silent.Test\nNoOutputElement.Test\nWineLoaderOnly.Test'
status=0
listed=$(python3 "$script" "$report") || status=$?
if [ "$listed" != "$expected" ] || [ "$status" -ne 1 ]; then
    echo "with a test that ran and failed: got status $status and"$'\n'"$listed"
    exit 1
fi

# Without the test that ran, the launch failures alone may be run again.
only_launch=$(mktemp)
trap 'rm -f "$only_launch"' EXIT
python3 - "$report" "$only_launch" <<'PY'
import sys, xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
root = tree.getroot()
for case in list(root):
    if case.get("name") == "RanAndFailed.Test":
        root.remove(case)
tree.write(sys.argv[2])
PY
listed=$(python3 "$script" "$only_launch")
if [ "$listed" != "$expected" ]; then
    echo "launch failures only: got"$'\n'"$listed"
    exit 1
fi
echo "rerun rule holds"
