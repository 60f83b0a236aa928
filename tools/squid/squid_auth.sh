#!/usr/bin/env bash
# Runs squid as an HTTP CONNECT proxy on a free loopback port that demands authentication for one
# user: Basic (basic_ncsa_auth with an MD5-crypt password file) or Digest (digest_file_auth with a
# plain password file; its nonces expire after NONCE_SECONDS, 2 by default, so that a test meets
# a stale nonce within seconds). Prints "PORT <n>" once squid accepts connections and stays in
# the foreground until squid ends or this script is stopped.
#   squid_auth.sh basic|digest DIR USER PASSWORD
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/peer_lib.sh"
scheme=$1 dir=$2 user=$3 password=$4
mkdir -p "$dir"
# squid drops to its own user, which may not be able to enter the folders above DIR (a private
# temporary folder, say): its files live in a folder of their own under /tmp, and its logs are
# copied into DIR when it ends.
run=$(mktemp -d /tmp/orvel-squid.XXXXXX)
chmod 777 "$run"
port=$(free_port)
case "$scheme" in
basic)
    printf '%s:%s\n' "$user" "$(openssl passwd -1 "$password")" >"$run/passwd"
    helper_name=basic_ncsa_auth
    extra=""
    ;;
digest)
    printf '%s:%s\n' "$user" "$password" >"$run/passwd"
    helper_name=digest_file_auth
    extra="auth_param digest nonce_max_duration ${NONCE_SECONDS:-2} seconds"
    ;;
*)
    echo "unknown scheme: $scheme" >&2
    exit 2
    ;;
esac
chmod 644 "$run/passwd"
helper=$(ls /usr/lib/squid/$helper_name 2>/dev/null || true)
[ -n "$helper" ] || { echo "squid's $helper_name is missing" >&2; exit 1; }
squid_conf "$run" "$port" "auth_param $scheme program $helper $run/passwd
auth_param $scheme realm orvel-test
$extra"
squid -N -f "$run/squid.conf" >"$dir/squid.out" 2>&1 &
squid_pid=$!
finish() {
    kill $squid_pid 2>/dev/null || true
    wait $squid_pid 2>/dev/null || true
    cp -f "$run/access.log" "$run/cache.log" "$dir/" 2>/dev/null || true
    rm -rf "$run"
}
trap 'finish; exit 0' TERM INT
trap finish EXIT
serve_port "$squid_pid" "$port" squid "$dir/squid.out"
