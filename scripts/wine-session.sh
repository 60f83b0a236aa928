# Sourced by the test, demo and bench scripts: a project-local Wine prefix, an Xvfb display
# and one persistent wineserver for the whole run, all stopped again by session_stop.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/arch.sh"
export WINEPREFIX="${WINEPREFIX:-$root/.wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
# With Wine's 32-bit half installed, "wine" is the 32-bit loader: it starts any program given as a
# file, but resolves a Windows path such as C:\windows\system32\cscript.exe as a 32-bit program
# would (to syswow64). wine64 starts such 64-bit programs.
wine64_loader=/usr/lib/wine/wine64
started_xvfb=""
started_server=""
started_keeper=""
keeper_fd=""

# The prefix holds both halves of Wine: 64-bit programs in system32 and 32-bit ones (WoW64) in
# syswow64. A prefix made while only Wine's 64-bit half was installed lacks the 32-bit system
# DLLs, and once the 32-bit half is installed every "wine" command in it fails ("could not load
# kernel32.dll"): such a prefix, or one made before this check, is made afresh.
prefix_marker="$WINEPREFIX/.orvel-ready"
prefix_has_both_halves() {
    [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] &&
        [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]
}

# Creates the prefix on first use (or afresh, see above) and applies the settings the tests
# rely on.
prefix_init() {
    if [ -f "$prefix_marker" ] && grep -qx wow64 "$prefix_marker" && prefix_has_both_halves; then
        return 0
    fi
    if [ -d "$WINEPREFIX" ]; then
        echo "Making the Wine prefix in $WINEPREFIX afresh: it lacks its 32-bit half"
    else
        echo "Creating Wine prefix in $WINEPREFIX"
    fi
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    if ! prefix_has_both_halves; then
        echo "The new Wine prefix has no 32-bit half: is wine32:i386 installed?" >&2
        return 1
    fi
    # Dialogs open quickly without a window manager when Wine does not manage windows.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
    # Per-user COM registration writes below this key; a fresh prefix lacks it.
    wine reg add 'HKCU\Software\Classes' /f </dev/null >/dev/null 2>&1
    wineserver -w
    echo wow64 >"$prefix_marker"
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

# Wine closes the desktop about a second after the last program on it ends, and the desktop's
# explorer.exe exits with it; the next program that opens a window starts a new one. Without a
# program that stays, nearly every test program that opens a window started its own explorer.exe,
# and the next test could start while the last one was shutting down. One idle program (cmd
# waiting on a pipe that never gets a line) holds the desktop for the whole session.
keeper_start() {
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    wine cmd /c pause <"$fifo" >/dev/null 2>&1 &
    started_keeper=$!
    exec {keeper_fd}>"$fifo"
    rm -f "$fifo"
}

# Ends the keeper's input; programs that inherited the pipe may still hold it, so the keeper's
# end is awaited only after the wineserver has ended every program of the session.
keeper_stop() {
    if [ -n "$keeper_fd" ]; then
        exec {keeper_fd}>&-
        keeper_fd=""
    fi
}

# Wine fills the ROOT certificate stores on their first use in a prefix: it makes their registry
# keys and copies the host's trusted roots into the machine's store. The first program that
# verifies a server would do it in the middle of a run (and a fresh prefix's run would find its
# machine state changed), so the session does it at its start with our store tool, once per
# architecture that has the tool built. Opening the filled stores again changes nothing.
stores_touch() {
    local arch tool loader
    for arch in x64 x86; do
        tool="$(arch_build_dir "$arch")/tools/certstores/certstores.exe"
        [ -f "$tool" ] || continue
        loader=wine
        [ "$arch" = x64 ] && loader=$wine64_loader
        if ! "$loader" "$tool" </dev/null >/dev/null 2>&1; then
            echo "The certificate stores of the Wine prefix could not be opened ($tool)" >&2
            return 1
        fi
    done
}

session_start() {
    prefix_init
    xvfb_start
    server_start
    keeper_start
    stores_touch
}

session_stop() {
    keeper_stop
    if [ -n "$started_server" ]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
    fi
    if [ -n "$started_keeper" ]; then
        wait "$started_keeper" 2>/dev/null || true
        started_keeper=""
    fi
    if [ -n "$started_xvfb" ]; then
        kill "$started_xvfb" >/dev/null 2>&1 || true
        wait "$started_xvfb" 2>/dev/null || true
    fi
}
