#!/usr/bin/env bash
# Builds and runs the benchmarks for both architectures (ARCH=x64 or ARCH=x86: one of them) and
# prints each figure ("name: value unit") side by side: one column per architecture.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
"$root/scripts/build.sh"
. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start

results=$(mktemp -d)
for arch in $archs; do
    for b in "$(arch_build_dir "$arch")"/bench/*.exe; do
        [ -e "$b" ] || continue
        echo "running $arch $(basename "$b")" >&2
        wine "$b" </dev/null | tr -d '\r' >>"$results/$arch" || echo "$(basename "$b") failed ($arch)" >&2
    done
done
python3 "$root/scripts/bench-table.py" "$results" $archs
rm -rf "$results"
