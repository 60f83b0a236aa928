#!/usr/bin/env bash
# Runs an MIT KDC on a free loopback port with a realm of its own, all of it in DIR: the
# configuration (DIR/krb5.conf, DIR/kdc.conf), the database, a user principal and the service
# principal HTTP/<HOST> with its key in DIR/http.keytab (readable by squid's user). Nothing
# outside DIR is read or written (/etc/krb5.conf stays as it is). Prints "PORT <n>" once the KDC
# answers and stays in the foreground until the KDC ends or this script is stopped.
#   kdc_realm.sh DIR HOST USER PASSWORD [REALM]
# A client uses the realm with KRB5_CONFIG=DIR/krb5.conf; kinit_user.sh gets a user's ticket.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../squid/peer_lib.sh"
dir=$1 host=$2 user=$3 password=$4 realm=${5:-ORVEL.TEST}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
port=$(free_port)
rm -rf "$dir/db"
mkdir -p "$dir/db"
cat >"$dir/krb5.conf" <<CONF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
[realms]
    $realm = {
        kdc = 127.0.0.1:$port
    }
[domain_realm]
    $host = $realm
CONF
cat >"$dir/kdc.conf" <<CONF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port
[realms]
    $realm = {
        database_name = $dir/db/principal
        key_stash_file = $dir/db/stash
        acl_file = $dir/db/kadm5.acl
        max_life = 1h
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
    }
[logging]
    kdc = FILE:$dir/kdc.log
CONF
export KRB5_CONFIG=$dir/krb5.conf KRB5_KDC_PROFILE=$dir/kdc.conf
master=$(openssl rand -hex 16)
kdb5_util create -s -r "$realm" -P "$master" >"$dir/setup.log" 2>&1
kadmin.local -r "$realm" -q "addprinc -pw $password $user" >>"$dir/setup.log" 2>&1
kadmin.local -r "$realm" -q "addprinc -randkey HTTP/$host" >>"$dir/setup.log" 2>&1
rm -f "$dir/http.keytab"
kadmin.local -r "$realm" -q "ktadd -k $dir/http.keytab HTTP/$host" >>"$dir/setup.log" 2>&1
chmod 644 "$dir/http.keytab"
krb5kdc -n -r "$realm" >"$dir/kdc.out" 2>&1 &
kdc_pid=$!
finish() {
    kill $kdc_pid 2>/dev/null || true
    wait $kdc_pid 2>/dev/null || true
}
trap 'finish; exit 0' TERM INT
trap finish EXIT
cat "$dir/setup.log" >>"$dir/kdc.out"
serve_port "$kdc_pid" "$port" "the KDC" "$dir/kdc.out"
