#!/usr/bin/env bash
# Runs squid as an HTTP CONNECT proxy on a free loopback port that demands Basic authentication
# for one user (basic_ncsa_auth with an MD5-crypt password file). Prints "PORT <n>" once squid
# accepts connections and stays in the foreground until squid ends or this script is stopped.
#   squid_basic.sh DIR USER PASSWORD
set -euo pipefail
dir=$1 user=$2 password=$3
mkdir -p "$dir"
chmod 777 "$dir"  # squid drops to its own user and writes its logs here
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s:%s\n' "$user" "$(openssl passwd -1 "$password")" >"$dir/passwd"
chmod 644 "$dir/passwd"
helper=$(ls /usr/lib/squid/basic_ncsa_auth 2>/dev/null || true)
[ -n "$helper" ] || { echo "squid's basic_ncsa_auth is missing" >&2; exit 1; }
cat >"$dir/squid.conf" <<CONF
http_port 127.0.0.1:$port
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log $dir/access.log
coredump_dir $dir
cache deny all
shutdown_lifetime 1 seconds
auth_param basic program $helper $dir/passwd
auth_param basic realm orvel-test
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
CONF
squid -N -f "$dir/squid.conf" >"$dir/squid.out" 2>&1 &
squid_pid=$!
trap 'kill $squid_pid 2>/dev/null; wait $squid_pid 2>/dev/null' EXIT TERM INT
for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
        echo "PORT $port"
        wait $squid_pid
        exit 0
    fi
    kill -0 $squid_pid 2>/dev/null || { cat "$dir/squid.out" >&2; exit 1; }
    sleep 0.1
done
echo "squid did not start" >&2
exit 1
