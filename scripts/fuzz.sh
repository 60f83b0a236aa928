#!/usr/bin/env bash
# The long mutation run: builds the fuzz program and runs every target with $FUZZ_CASES cases
# (100,000 unless set) and seed $FUZZ_SEED (1 unless set) for both architectures (ARCH=x64 or
# ARCH=x86 runs one). Each target prints "target: N cases, F failures, cases/s"; each
# architecture ends with "N passed, N failed". Failing inputs are written to
# build/<arch>/fuzz-failures/; a failure line says how to run that one case again. Then the
# hostile gateway: $FUZZ_HOSTILE_REQUESTS (5,000 unless set) mutated replies through the whole
# chain, with the same seed (the test prints one line; a failure names the request). Then the
# hostile pages: $FUZZ_HOSTILE_PAGE_REQUESTS (300 unless set) such replies to the monitors of the
# registered control, created by page scripts under cscript, with the same seed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
cases="${FUZZ_CASES:-100000}"
hostile="${FUZZ_HOSTILE_REQUESTS:-5000}"
hostile_pages="${FUZZ_HOSTILE_PAGE_REQUESTS:-300}"
seed="${FUZZ_SEED:-1}"
"$root/scripts/build.sh" orvel_fuzz portal_tests control_tests
. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start

status=0
for arch in $archs; do
    build=$(arch_build_dir "$arch")
    echo "=== $arch mutation run: $cases cases per target, seed $seed"
    (cd "$build" && "$root/scripts/wine-exec" "$build/tests/fuzz/orvel_fuzz.exe" \
        --cases "$cases" --seed "$seed" --out fuzz-failures) || status=1
    echo "=== $arch hostile gateway: $hostile requests, seed $seed"
    (cd "$build" && ORVEL_HOSTILE_REQUESTS="$hostile" ORVEL_HOSTILE_SEED="$seed" \
        "$root/scripts/wine-exec" "$build/tests/portal/portal_tests.exe" \
        --gtest_filter='HostileGatewayTest.*' 2>/dev/null | grep -E '^hostile gateway:|FAILED|Failure|request [0-9]') ||
        status=1
    echo "=== $arch hostile pages: $hostile_pages requests, seed $seed"
    (cd "$build" && ORVEL_HOSTILE_REQUESTS="$hostile_pages" ORVEL_HOSTILE_SEED="$seed" \
        "$root/scripts/wine-exec" "$build/tests/control/control_tests.exe" \
        --gtest_filter='PageSession.HostileGateway*' 2>/dev/null |
        grep -E '^hostile pages:|FAILED|Failure|seed [0-9]') ||
        status=1
done
exit $status
