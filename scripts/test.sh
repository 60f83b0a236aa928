#!/usr/bin/env bash
# Builds everything and runs every test under Wine; extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start
cd "$build"
# A Wine process launch now and then fails before a test even starts (seen as a failure in a few
# milliseconds with no output): a failed test gets one more run, and ctest's log shows both.
ctest --output-on-failure --timeout 600 --repeat until-pass:2 "$@"
