#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints lines of the form "name: value unit".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start
for b in "$build"/bench/*.exe; do
    [ -e "$b" ] || continue
    wine "$b" </dev/null
done
