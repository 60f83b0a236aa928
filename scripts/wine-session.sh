# Sourced by the test, demo and bench scripts: a project-local Wine prefix, an Xvfb display
# and one persistent wineserver for the whole run, all stopped again by session_stop.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/.wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
started_xvfb=""
started_server=""

# Creates the prefix on first use and applies the settings the tests rely on.
prefix_init() {
    if [ ! -f "$WINEPREFIX/.orvel-ready" ]; then
        echo "Creating Wine prefix in $WINEPREFIX"
        rm -rf "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w
        # Dialogs open quickly without a window manager when Wine does not manage windows.
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
        # Per-user COM registration writes below this key; a fresh prefix lacks it.
        wine reg add 'HKCU\Software\Classes' /f </dev/null >/dev/null 2>&1
        wineserver -w
        touch "$WINEPREFIX/.orvel-ready"
    fi
}

# Starts an Xvfb display unless one is already set and reachable.
xvfb_start() {
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        return 0
    fi
    local fdfile
    fdfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
    started_xvfb=$!
    for _ in $(seq 1 100); do
        [ -s "$fdfile" ] && break
        sleep 0.05
    done
    export DISPLAY=":$(head -n1 "$fdfile" | tr -d '[:space:]')"
    rm -f "$fdfile"
}

# One persistent, warmed-up wineserver keeps each program launch cheap.
server_start() {
    wineserver -p
    started_server=1
    wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}

session_start() {
    prefix_init
    xvfb_start
    server_start
}

session_stop() {
    if [ -n "$started_server" ]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
    fi
    if [ -n "$started_xvfb" ]; then
        kill "$started_xvfb" >/dev/null 2>&1 || true
        wait "$started_xvfb" 2>/dev/null || true
    fi
}
