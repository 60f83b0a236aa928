# Sourced by the peer scripts (squid with Basic or Digest, squid with Negotiate, the KDC): a free
# loopback port, and the wait that announces a started server.

# Prints a free TCP port on 127.0.0.1.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# serve_port PID PORT NAME OUTPUT: waits (10 s at most) until 127.0.0.1:PORT accepts, prints
# "PORT <n>" and stays until process PID ends; exits 0 then. Fails, showing OUTPUT, when the
# process ends before it accepts or does not start in time.
serve_port() {
    local pid=$1 port=$2 name=$3 output=$4
    for _ in $(seq 1 100); do
        if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
            echo "PORT $port"
            wait "$pid"
            exit 0
        fi
        kill -0 "$pid" 2>/dev/null || { cat "$output" >&2; exit 1; }
        sleep 0.1
    done
    echo "$name did not start" >&2
    exit 1
}

# squid_conf RUN PORT AUTH_LINES: writes RUN/squid.conf for a CONNECT proxy on 127.0.0.1:PORT that
# keeps its pid, logs and cores in RUN, caches nothing, and lets through only the requests that
# pass the "auth_param" lines given.
squid_conf() {
    local run=$1 port=$2 auth=$3
    cat >"$run/squid.conf" <<CONF
http_port 127.0.0.1:$port
pid_filename $run/squid.pid
cache_log $run/cache.log
access_log $run/access.log
coredump_dir $run
cache deny all
shutdown_lifetime 1 seconds
$auth
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
CONF
}
