#!/usr/bin/env bash
# Builds everything and runs every test under Wine, the 64-bit suite and then the 32-bit one
# (ARCH=x64 or ARCH=x86 runs one of them); extra arguments go to ctest.
#
# A failed test is run again only when its process failed to launch: it printed nothing, so no
# test ran. A test that ran and failed fails the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
"$root/scripts/build.sh"
. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start

status=0
for arch in $archs; do
    build=$(arch_build_dir "$arch")
    results="$build/Testing/results.xml"
    echo "=== $arch tests ($build)"
    rm -f "$results"
    if (cd "$build" && ctest --output-on-failure --timeout 600 --output-junit "$results" "$@"); then
        continue
    fi
    # Which failures never ran: those are launched once more, the others stand.
    launch_failed=$(python3 "$root/scripts/launch-failures.py" "$results") || {
        echo "=== $arch: a test that ran failed; nothing is run again"
        status=1
        continue
    }
    if [ -z "$launch_failed" ]; then
        status=1
        continue
    fi
    echo "=== $arch: these test processes failed to launch (no output); running them once more:"
    echo "$launch_failed"
    regex="^($(echo "$launch_failed" | sed 's/[][\\.^$*+?(){}|]/\\&/g' | paste -sd '|'))\$"
    (cd "$build" && ctest --output-on-failure --timeout 600 -R "$regex") || status=1
done
exit $status
