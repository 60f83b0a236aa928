#!/usr/bin/env bash
# The product's whole job, visibly: a portal script under cscript calls DetectSession against the
# gateway simulator, the monitor warns before the idle limit with the real warning dialog (under
# Xvfb), an automatic user (tools/dialogpilot) answers Yes, "reset-idle" reaches the simulator and
# the session goes on; then StopVPN. The squid run does the same through squid with Basic
# authentication, where the proxy credential dialog appears and is filled automatically.
#
#   demo.sh [all|direct|squid]     (default all: the direct run, then the squid run)
#
# Leaves in build/demo/: warning-dialog.png (the warning dialog of the direct run),
# proxy-credentials.png and squid-warning-dialog.png (the squid run), and per run a folder with
# the masked request log, the control's log lines, the portal script's and the pilots' output.
# ARCH picks the control: x86 (default: the 32-bit DLL with the 32-bit regsvr32 and cscript from
# syswow64) or x64 (the 64-bit DLL with the 64-bit regsvr32 and cscript from system32).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ARCH="${ARCH:-x86}"
. "$root/scripts/arch.sh"
arch=$(arch_list)
case "$arch" in
    x64 | x86) ;;
    *)
        echo "make demo runs one control: ARCH=x86 (default) or ARCH=x64" >&2
        exit 2
        ;;
esac
case "${1:-${DEMO_MODE:-all}}" in
    all) modes="direct squid" ;;
    direct) modes=direct ;;
    squid) modes=squid ;;
    *)
        echo "usage: demo.sh [all|direct|squid]" >&2
        exit 2
        ;;
esac
build=$(arch_build_dir "$arch")
out="$build_root/demo"
"$root/scripts/build.sh" OrvelRozerirOzuzad portal_wait dialog_pilot

# The simulated session: the idle warning comes at the second or third poll (the monitor starts
# polling 10 s after DetectSession, every 5 s), long before the idle limit; the life limit stays
# far away. The cookie is new for every run, so that the secret check below means something.
idle=60
idle_warning=40
life=900
life_warning=60
proxy_user=alice
export DEMO_PROXY_PASSWORD=Sq-Pass
DEMO_COOKIE=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
export DEMO_COOKIE
export DEMO_SECRET_VARS="DEMO_COOKIE DEMO_PROXY_PASSWORD"
report="python3 $root/scripts/demo-report.py"

# Bounds: how long a run may wait for the session to go on, and for the portal script to end.
went_on_seconds=120
script_seconds=150

. "$root/scripts/wine-session.sh"
inet='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
children=()
scratch=$(mktemp -d)

wreg() { wine reg "$@" </dev/null >/dev/null 2>&1 || true; }

# The browser's proxy settings of the prefix: the values the capture reads (ProxyEnable,
# ProxyServer) and the connection settings WinHTTP reads (version, counter, flags 3 = direct and
# named proxy, then the proxy, an empty bypass list and no script URL).
browser_proxy_set() {
    local proxy=$1 blob
    blob=$(python3 -c '
import struct, sys
p = sys.argv[1].encode()
data = struct.pack("<III", 0x46, 7, 3) + struct.pack("<I", len(p)) + p + struct.pack("<II", 0, 0) + bytes(32)
print(data.hex())' "$proxy")
    wreg add "$inet" /v ProxyEnable /t REG_DWORD /d 1 /f
    wreg add "$inet" /v ProxyServer /t REG_SZ /d "$proxy" /f
    wreg add "$inet\\Connections" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f
}
browser_proxy_clear() {
    wreg add "$inet" /v ProxyEnable /t REG_DWORD /d 0 /f
    wreg delete "$inet" /v ProxyServer /f
    wreg delete "$inet\\Connections" /v DefaultConnectionSettings /f
}

# The proxy credentials the control saved (Proxy.ini of the session folder); the squid run
# starts and ends without them, so that the credential dialog appears every time.
saved_credentials=""
credentials_clear() {
    [ -n "$saved_credentials" ] && rm -f "$saved_credentials"
    return 0
}

cleanup() {
    local pid
    for pid in "${children[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${children[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    children=()
    if [ -n "${started_server:-}" ]; then
        browser_proxy_clear
        credentials_clear
    fi
    session_stop
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
session_start

# The loader and the folder that hold the system programs of the control's bitness.
if [ "$arch" = x86 ]; then
    loader=wine
    system='C:\windows\syswow64'
else
    loader=$wine64_loader
    system='C:\windows\system32'
fi
winpath() { winepath -w "$1" 2>/dev/null; }
dll=$(winpath "$build/src/control/OrvelRozerirOzuzad.dll")
waiter=$(winpath "$build/tools/portalwait/portal_wait.exe")
pilot="$build/tools/dialogpilot/dialog_pilot.exe"
script=$(winpath "$root/examples/portal_demo.js")
temp=$(wine cmd /c echo %TEMP% </dev/null 2>/dev/null | tr -d '\r')
saved_credentials="$(winepath -u "$temp" 2>/dev/null)/Low/SessionExtension/Proxy.ini"

# The control decides at load whether it logs: turn logging on before anything loads it.
wreg add 'HKCU\Software\VPN\SessionManagement' /v Log /t REG_DWORD /d 1 /f
echo "Registering the $arch control $dll with $system\\regsvr32.exe"
"$loader" "$system\\regsvr32.exe" /s "$dll" </dev/null
logfile="$WINEPREFIX/drive_c/ProgramData/VPN/Log/$(date +%Y-%m-%d).txt"
mkdir -p "$out"

# Starts a program in the background and remembers it for the clean-up.
spawn() {
    "$@" &
    children+=($!)
}

# Waits (bounded) until a line of file matches the pattern and prints its first group.
await_line() {
    local file=$1 pattern=$2 seconds=$3 value
    for _ in $(seq 1 $((seconds * 10))); do
        value=$(sed -n "s/$pattern/\\1/p" "$file" 2>/dev/null | head -n1)
        if [ -n "$value" ]; then
            echo "$value"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Takes a screenshot of the Xvfb display around the rectangle "left top width height" the pilot
# wrote, with a margin.
screenshot() {
    local rect=$1 png=$2 x y w h margin=16
    read -r x y w h <"$rect"
    x=$((x > margin ? x - margin : 0))
    y=$((y > margin ? y - margin : 0))
    w=$((w + 2 * margin))
    h=$((h + 2 * margin))
    import -display "$DISPLAY" -window root -crop "${w}x${h}+${x}+${y}" +repage "$png"
}

# One run: the gateway simulator (and squid), the pilots, the portal script; then the record.
run_mode() {
    local mode=$1 work="$out/$mode" gwlog="$scratch/$mode-gateway.jsonl" proxy_port="" squid_pid=""
    rm -rf "$work"
    mkdir -p "$work"
    : >"$gwlog"
    echo
    echo "=== The $mode run ($arch control) ==="
    browser_proxy_clear
    if [ "$mode" = squid ]; then
        credentials_clear
        spawn bash "$root/tools/squid/squid_basic.sh" "$work/squid" "$proxy_user" "$DEMO_PROXY_PASSWORD" \
            >"$work/squid.out" 2>&1
        squid_pid=$!
        proxy_port=$(await_line "$work/squid.out" '^PORT \([0-9]*\)$' 20) ||
            { echo "squid did not start" >&2; cat "$work/squid.out" >&2; return 1; }
        browser_proxy_set "127.0.0.1:$proxy_port"
        echo "squid with Basic authentication listens on 127.0.0.1:$proxy_port; the browser's proxy" \
            "settings of the prefix name it, and no proxy credentials are saved"
    fi

    # The pilots: the warning dialog's Yes, and in the squid run the credential dialog's OK.
    local shots=() warning_png="$out/warning-dialog.png"
    [ "$mode" = squid ] && warning_png="$out/squid-warning-dialog.png"
    rm -f "$warning_png"
    spawn wine "$pilot" --title Warning --wait-ms 100000 --press 1 \
        --ready "$(winpath "$work/warning.ready")" --go "$(winpath "$work/warning.go")" \
        </dev/null >"$work/pilot-warning.out" 2>&1
    local warning_pilot=$!
    shots+=("$work/warning.ready|$work/warning.go|$warning_png|the warning dialog")
    local credentials_pilot=""
    if [ "$mode" = squid ]; then
        rm -f "$out/proxy-credentials.png"
        spawn wine "$pilot" --title "Proxy Authentication" --wait-ms 60000 \
            --set "1009=$proxy_user" --set-from-env 1005=DEMO_PROXY_PASSWORD --press 1 \
            --ready "$(winpath "$work/credentials.ready")" --go "$(winpath "$work/credentials.go")" \
            </dev/null >"$work/pilot-credentials.out" 2>&1
        credentials_pilot=$!
        shots+=("$work/credentials.ready|$work/credentials.go|$out/proxy-credentials.png|the proxy credential dialog")
    fi

    # The gateway simulator starts last, so its idle clock starts with the portal script.
    spawn python3 "$root/tools/gateway/gateway.py" --listen 0 --tls 1.2 \
        --cookie "TQsession=$DEMO_COOKIE" --idle "$idle" --life "$life" \
        --idle-warning "$idle_warning" --life-warning "$life_warning" --life-extension 300 \
        --log "$gwlog" >"$work/gateway.out" 2>&1
    local gateway_pid=$! port
    port=$(await_line "$work/gateway.out" '^gateway simulator listening on 127.0.0.1:\([0-9]*\) .*' 20) ||
        { echo "the gateway simulator did not start" >&2; cat "$work/gateway.out" >&2; return 1; }
    echo "gateway simulator on 127.0.0.1:$port: idle limit $idle s (warning at $idle_warning s)," \
        "lifetime $life s (warning at $life_warning s)"

    local before stop="$work/stop"
    before=$(stat -c %s "$logfile" 2>/dev/null || echo 0)
    echo "running examples/portal_demo.js under $system\\cscript.exe"
    spawn "$loader" "$system\\cscript.exe" //nologo "$script" "$waiter" "$script_seconds" \
        localhost "$port" "TQsession=$DEMO_COOKIE" "$(winpath "$stop")" </dev/null >"$work/cscript.out" 2>&1
    local cscript_pid=$! started=$SECONDS start_time stopped="" entry ready go png label
    start_time=$(date +%s.%N)
    while kill -0 "$cscript_pid" 2>/dev/null; do
        for i in "${!shots[@]}"; do
            entry=${shots[$i]}
            IFS='|' read -r ready go png label <<<"$entry"
            if [ -s "$ready" ]; then
                if screenshot "$ready" "$png"; then
                    echo "+$((SECONDS - started))s: $label is open; screenshot $png"
                else
                    echo "+$((SECONDS - started))s: $label is open; the screenshot failed"
                fi
                : >"$go"
                unset 'shots[i]'
            fi
        done
        if [ -z "$stopped" ]; then
            if $report went-on "$gwlog"; then
                echo "+$((SECONDS - started))s: \"reset-idle\" was answered and two polls followed;" \
                    "the portal script calls StopVPN"
                : >"$stop"
                stopped=1
            elif [ $((SECONDS - started)) -ge 30 ] && [ ! -s "$gwlog" ]; then
                echo "+$((SECONDS - started))s: the gateway simulator got no request within 30 s;" \
                    "the portal script calls StopVPN"
                : >"$stop"
                stopped=1
            elif [ $((SECONDS - started)) -ge "$went_on_seconds" ]; then
                echo "+$((SECONDS - started))s: the session did not go on within $went_on_seconds s;" \
                    "the portal script calls StopVPN"
                : >"$stop"
                stopped=1
            fi
        fi
        if [ $((SECONDS - started)) -ge $((script_seconds + 30)) ]; then
            echo "the portal script did not end; stopping it" >&2
            kill "$cscript_pid" 2>/dev/null || true
        fi
        sleep 0.2
    done
    wait "$cscript_pid" 2>/dev/null || true
    # The pilots end on their own (bounded); one still waiting had no dialog to answer.
    local pilot_rc=0 credentials_rc=0
    wait_or_end "$warning_pilot" 5 || pilot_rc=$?
    [ -n "$credentials_pilot" ] && { wait_or_end "$credentials_pilot" 5 || credentials_rc=$?; }
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
    # squid writes the rest of its access log as it ends.
    if [ -n "$squid_pid" ]; then
        kill "$squid_pid" 2>/dev/null || true
        wait "$squid_pid" 2>/dev/null || true
    fi

    echo
    echo "--- The portal script (cscript) ---"
    tr -d '\r' <"$work/cscript.out"
    echo "--- The automatic user (dialog_pilot) ---"
    [ "$mode" = squid ] && tr -d '\r' <"$work/pilot-credentials.out"
    tr -d '\r' <"$work/pilot-warning.out"
    echo "--- Requests the gateway simulator received, and its replies (cookies masked) ---"
    $report requests "$gwlog" "$start_time" | tee "$work/requests.txt"
    if [ "$mode" = squid ]; then
        echo "--- squid's access log (407: refused for want of credentials; 200: tunnel opened) ---"
        grep CONNECT "$work/squid/access.log" 2>/dev/null || echo "(none)"
    fi
    echo "--- The control's log lines of this run ($logfile) ---"
    if [ -f "$logfile" ]; then
        tail -c "+$((before + 1))" "$logfile" >"$work/control-log.utf16"
        iconv -f UTF-16LE -t UTF-8 "$work/control-log.utf16" | tr -d '\r' >"$work/control-log.txt"
        cat "$work/control-log.txt"
    else
        echo "(no log file was written)"
        : >"$work/control-log.txt"
    fi

    echo "--- What the $mode run proved ---"
    local ok=0
    $report verdict "$gwlog" "$idle_warning" || ok=1
    check "$((pilot_rc == 0))" "the warning dialog appeared and the automatic user pressed Yes" || ok=1
    check "$([ -s "$warning_png" ] && echo 1 || echo 0)" "screenshot of the warning dialog: $warning_png" || ok=1
    if [ "$mode" = squid ]; then
        local tunnels refused saved_user
        tunnels=$(grep -c "TCP_TUNNEL/200 .* CONNECT localhost:$port $proxy_user " \
            "$work/squid/access.log" 2>/dev/null || true)
        refused=$(grep -c "warning-time failed, error is 802" "$work/control-log.txt" || true)
        check "$([ "$refused" = 1 ] && echo 1 || echo 0)" "with no saved credentials, the first" \
            "request was refused by squid (802, once: nothing saved to retry with) before the dialog" || ok=1
        check "$((credentials_rc == 0))" "the proxy credential dialog appeared, was filled" \
            "($proxy_user and the password) and confirmed" || ok=1
        check "$([ -s "$out/proxy-credentials.png" ] && echo 1 || echo 0)" \
            "screenshot of the proxy credential dialog: $out/proxy-credentials.png" || ok=1
        check "$([ "${tunnels:-0}" -gt 0 ] && echo 1 || echo 0)" \
            "the requests went through squid (${tunnels:-0} tunnels to the gateway opened as $proxy_user)" || ok=1
        saved_user=$(tr -d '\r' <"$saved_credentials" 2>/dev/null | sed -n 's/^UserName=//p' | head -n1)
        check "$([ "$saved_user" = "$proxy_user" ] && echo 1 || echo 0)" "the control saved the" \
            "credentials for the next requests (user $proxy_user, the password protected) in" \
            "$(winepath -w "$saved_credentials" 2>/dev/null); the demo removes them" || ok=1
        [ -f "$saved_credentials" ] && cp "$saved_credentials" "$scratch/saved-credentials.ini"
    fi
    check "$(grep -q 'StopVPN called' "$work/cscript.out" && echo 1 || echo 0)" "StopVPN was called" || ok=1
    # The secret check covers everything this run printed or left.
    local leaks
    if leaks=$($report secrets "$work"/*.txt "$work"/*.out "$work/control-log.utf16" \
        "$work"/squid/*.log "$scratch"/*.ini 2>&1); then
        check 1 "no cookie value and no password in the control's log, the request log, the" \
            "saved credentials or any output of this run"
    else
        echo "$leaks"
        check 0 "a secret reached a log" || ok=1
    fi
    return "$ok"
}

# Prints one verdict line; returns non-zero for a failed one.
check() {
    local good=$1
    shift
    if [ "$good" = 1 ]; then
        echo "  [ok] $*"
        return 0
    fi
    echo "  [MISSING] $*"
    return 1
}

# Waits up to seconds for a child; ends it when it is still running. Returns its exit code.
wait_or_end() {
    local pid=$1 seconds=$2
    for _ in $(seq 1 $((seconds * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    local rc=0
    wait "$pid" 2>/dev/null || rc=$?
    return "$rc"
}

failed=""
for mode in $modes; do
    run_mode "$mode" || failed="$failed $mode"
done
echo
if [ -n "$failed" ]; then
    echo "The demo did not do the whole job in:$failed (see above)."
    exit 1
fi
echo "The demo did the whole job ($modes). Screenshots:"
ls -1 "$out"/*.png
