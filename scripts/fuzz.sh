#!/usr/bin/env bash
# The long mutation run: builds the fuzz program and runs every target with $FUZZ_CASES cases
# (100,000 unless set) and seed $FUZZ_SEED (1 unless set) for both architectures (ARCH=x64 or
# ARCH=x86 runs one). Each target prints "target: N cases, F failures, cases/s"; each
# architecture ends with "N passed, N failed". Failing inputs are written to
# build/<arch>/fuzz-failures/; a failure line says how to run that one case again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
cases="${FUZZ_CASES:-100000}"
seed="${FUZZ_SEED:-1}"
"$root/scripts/build.sh" orvel_fuzz
. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start

status=0
for arch in $archs; do
    build=$(arch_build_dir "$arch")
    echo "=== $arch mutation run: $cases cases per target, seed $seed"
    (cd "$build" && "$root/scripts/wine-exec" "$build/tests/fuzz/orvel_fuzz.exe" \
        --cases "$cases" --seed "$seed" --out fuzz-failures) || status=1
done
exit $status
