#!/usr/bin/env bash
# Starts and stops the native peers of the Windows tests (proxies, simulators), run by CTest as
# fixture set-up and clean-up steps.
#   test-peer.sh start DIR COMMAND...  runs COMMAND in the background; once it prints
#                                      "PORT <n>" the port is written to DIR/port
#   test-peer.sh stop DIR              ends the peer started in DIR
set -euo pipefail
action=$1 dir=$2
shift 2
case "$action" in
start)
    mkdir -p "$dir"
    rm -f "$dir/port"
    # The files exist before the peer starts, so the wait below never reads a missing file.
    : >"$dir/output"
    : >"$dir/errors"
    [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
    setsid "$@" >>"$dir/output" 2>>"$dir/errors" </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 1 200); do
        port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$dir/output" | head -n1 || true)
        if [ -n "$port" ]; then
            echo "$port" >"$dir/port"
            exit 0
        fi
        kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
        sleep 0.05
    done
    echo "peer did not start: $*" >&2
    cat "$dir/errors" >&2
    exit 1
    ;;
stop)
    if [ -f "$dir/pid" ]; then
        pid=$(cat "$dir/pid")
        kill -- -"$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
        rm -f "$dir/pid"
    fi
    ;;
*)
    echo "usage: test-peer.sh start|stop DIR [COMMAND...]" >&2
    exit 2
    ;;
esac
