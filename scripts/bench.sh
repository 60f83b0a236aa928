#!/usr/bin/env bash
# Builds and runs the benchmarks for both architectures (ARCH=x64 or ARCH=x86: one of them) and
# prints each figure ("name: value unit") side by side: one column per architecture.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
"$root/scripts/build.sh"
. "$root/scripts/wine-session.sh"

# The proxies of the via-proxy figures, started as the test run starts them; each architecture's
# bench reads their ports from its build folder's peers/.
peers_started=()
peers_start() {
    local dir=$1/peers
    bash "$root/scripts/test-peer.sh" start "$dir/ntlm_proxy" python3 \
        "$root/tools/ntlmproxy/ntlm_proxy.py" --user proxyuser --domain TESTDOM \
        --password Pr0xy-Pass --log "$dir/ntlm_proxy/requests.log" &&
        peers_started+=("$dir/ntlm_proxy")
    bash "$root/scripts/test-peer.sh" start "$dir/squid_basic" bash \
        "$root/tools/squid/squid_basic.sh" "$dir/squid_basic/run" alice Sq-Pass &&
        peers_started+=("$dir/squid_basic")
}
peers_stop() {
    local dir
    for dir in "${peers_started[@]}"; do
        bash "$root/scripts/test-peer.sh" stop "$dir"
    done
    peers_started=()
}
trap 'peers_stop; session_stop' EXIT
session_start

results=$(mktemp -d)
for arch in $archs; do
    peers_start "$(arch_build_dir "$arch")" || echo "the proxies did not start ($arch)" >&2
    for b in "$(arch_build_dir "$arch")"/bench/*.exe; do
        [ -e "$b" ] || continue
        echo "running $arch $(basename "$b")" >&2
        wine "$b" </dev/null | tr -d '\r' >>"$results/$arch" || echo "$(basename "$b") failed ($arch)" >&2
    done
    peers_stop
done
python3 "$root/scripts/bench-table.py" "$results" $archs
rm -rf "$results"
