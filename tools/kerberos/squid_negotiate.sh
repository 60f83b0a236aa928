#!/usr/bin/env bash
# Runs squid as an HTTP CONNECT proxy on a free loopback port that demands Negotiate (Kerberos,
# negotiate_kerberos_auth) in a realm of its own: an MIT KDC on loopback (kdc_realm.sh), the
# service principal HTTP/<HOST> with its keytab, and USER's ticket in DIR/ccache, obtained with
# kinit for the Unix user this script runs as. A Windows program under Wine finds the realm and
# the ticket with KRB5_CONFIG=DIR/krb5.conf in its environment (that file names DIR/ccache as
# the default cache; Wine's Kerberos keeps what explicit credentials obtain there too). Prints
# "PORT <n>" once squid accepts connections and stays in the foreground until squid ends or this
# script is stopped (the KDC ends with it).
#   squid_negotiate.sh DIR HOST USER PASSWORD
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../squid/peer_lib.sh"
dir=$1 host=$2 user=$3 password=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
rm -f "$dir/ccache" "$dir/ccache.aside" "$dir/krb5.conf"
setsid "$here/kdc_realm.sh" "$dir/realm" "$host" "$user" "$password" >"$dir/kdc.port" \
    2>"$dir/kdc.err" </dev/null &
kdc_pid=$!
# squid drops to its own user, which may not be able to enter the folders above DIR: its files,
# the keytab among them, live in a folder of their own under /tmp, and its logs are copied into
# DIR when it ends.
run=$(mktemp -d /tmp/orvel-squid-negotiate.XXXXXX)
chmod 777 "$run"
squid_pid=""
finish() {
    [ -n "$squid_pid" ] && kill "$squid_pid" 2>/dev/null || true
    [ -n "$squid_pid" ] && wait "$squid_pid" 2>/dev/null || true
    kill -- -"$kdc_pid" 2>/dev/null || kill "$kdc_pid" 2>/dev/null || true
    wait "$kdc_pid" 2>/dev/null || true
    cp -f "$run/access.log" "$run/cache.log" "$dir/" 2>/dev/null || true
    rm -rf "$run"
}
trap 'finish; exit 0' TERM INT
trap finish EXIT
for _ in $(seq 1 100); do
    grep -q '^PORT ' "$dir/kdc.port" 2>/dev/null && break
    kill -0 "$kdc_pid" 2>/dev/null || { cat "$dir/kdc.err" >&2; exit 1; }
    sleep 0.1
done
grep -q '^PORT ' "$dir/kdc.port" || { echo "the KDC did not start" >&2; exit 1; }
realm=$(sed -n 's/^ *default_realm = //p' "$dir/realm/krb5.conf")
# The clients' configuration names the ticket cache, so KRB5_CONFIG alone leads to the ticket.
sed "s|^\[libdefaults\]\$|[libdefaults]\n    default_ccache_name = FILE:$dir/ccache|" \
    "$dir/realm/krb5.conf" >"$dir/krb5.conf"
cp "$dir/realm/http.keytab" "$run/http.keytab"
cp "$dir/realm/krb5.conf" "$run/krb5.conf"
chmod 644 "$run/http.keytab" "$run/krb5.conf"
export KRB5_CONFIG=$dir/krb5.conf
printf '%s\n' "$password" | kinit "$user@$realm" >"$dir/kinit.out" 2>&1 ||
    { cat "$dir/kinit.out" >&2; exit 1; }

port=$(free_port)
helper=$(ls /usr/lib/squid/negotiate_kerberos_auth 2>/dev/null || true)
[ -n "$helper" ] || { echo "squid's negotiate_kerberos_auth is missing" >&2; exit 1; }
mkdir -p "$run/rcache"
chmod 777 "$run/rcache"
squid_conf "$run" "$port" "auth_param negotiate program $helper -s HTTP/$host@$realm -k $run/http.keytab -c $run/rcache
auth_param negotiate children 2
auth_param negotiate keep_alive on"
# The helper reads the realm's configuration from the environment squid passes on.
KRB5_CONFIG=$run/krb5.conf KRB5_KTNAME=FILE:$run/http.keytab \
    squid -N -f "$run/squid.conf" >"$dir/squid.out" 2>&1 &
squid_pid=$!
serve_port "$squid_pid" "$port" squid "$dir/squid.out"
