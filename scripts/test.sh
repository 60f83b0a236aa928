#!/usr/bin/env bash
# Builds everything and runs every test under Wine, the 64-bit suite and then the 32-bit one
# (ARCH=x64 or ARCH=x86 runs one of them); extra arguments go to ctest.
#
# A failed test is run again only when its process failed to launch: it printed nothing, so no
# test ran. A test that ran and failed fails the run.
#
# Tests leave the machine as they found it: the product's registry keys, the ROOT certificate
# stores and the files under the control's folders are snapshotted before each architecture's
# run and compared after it (scripts/machine-state.py); a difference fails the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
"$root/scripts/build.sh"
. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start

# Runs one architecture's tests; non-zero when a test failed.
run_suite() {
    local arch=$1 build=$2 results=$3
    shift 3
    rm -f "$results"
    if (cd "$build" && ctest --output-on-failure --timeout 600 --output-junit "$results" "$@"); then
        return 0
    fi
    # Which failures never ran: those are launched once more, the others stand.
    local launch_failed
    launch_failed=$(python3 "$root/scripts/launch-failures.py" "$results") || {
        echo "=== $arch: a test that ran failed; nothing is run again"
        return 1
    }
    if [ -z "$launch_failed" ]; then
        return 1
    fi
    echo "=== $arch: these test processes failed to launch (no output); running them once more:"
    echo "$launch_failed"
    local regex
    regex="^($(echo "$launch_failed" | sed 's/[][\\.^$*+?(){}|]/\\&/g' | paste -sd '|'))\$"
    (cd "$build" && ctest --output-on-failure --timeout 600 -R "$regex")
}

status=0
for arch in $archs; do
    build=$(arch_build_dir "$arch")
    echo "=== $arch tests ($build)"
    mkdir -p "$build/Testing"
    before="$build/Testing/machine-before.json"
    after="$build/Testing/machine-after.json"
    python3 "$root/scripts/machine-state.py" snapshot "$before"
    run_suite "$arch" "$build" "$build/Testing/results.xml" "$@" || status=1
    python3 "$root/scripts/machine-state.py" snapshot "$after"
    printf '=== %s: ' "$arch"
    python3 "$root/scripts/machine-state.py" compare "$before" "$after" || status=1
done
exit $status
