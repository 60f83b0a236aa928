#!/usr/bin/env bash
# Builds the control DLL, registers it in the project's Wine prefix, runs the sample portal
# script (examples/portal_demo.js) under cscript and prints this run's lines of the control's log.
# ARCH picks the control: x86 (default: the 32-bit DLL, as a 32-bit browser loads it, registered
# by the 32-bit regsvr32 and run by the 32-bit cscript from syswow64) or x64 (the 64-bit DLL with
# the 64-bit regsvr32 and cscript from system32).
# DEMO_SECONDS sets how long the monitor runs between DetectSession and StopVPN (default 12:
# the monitor takes its first step after 10 s).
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
build=$(arch_build_dir "$arch")
seconds="${DEMO_SECONDS:-12}"
"$root/scripts/build.sh"

. "$root/scripts/wine-session.sh"
trap session_stop EXIT
session_start

# The loader and the folder that hold the system programs of the control's bitness.
if [ "$arch" = x86 ]; then
    loader=wine
    system='C:\windows\syswow64'
else
    loader=$wine64_loader
    system='C:\windows\system32'
fi

dll=$(winepath -w "$build/src/control/OrvelRozerirOzuzad.dll" 2>/dev/null)
waiter=$(winepath -w "$build/tools/portalwait/portal_wait.exe" 2>/dev/null)
script=$(winepath -w "$root/examples/portal_demo.js" 2>/dev/null)

# The control decides at load whether it logs: turn logging on before anything loads it.
wine reg add 'HKCU\Software\VPN\SessionManagement' /v Log /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1
echo "Registering the $arch control $dll with $system\\regsvr32.exe"
"$loader" "$system\\regsvr32.exe" /s "$dll" </dev/null

logfile="$WINEPREFIX/drive_c/ProgramData/VPN/Log/$(date +%Y-%m-%d).txt"
before=$(stat -c %s "$logfile" 2>/dev/null || echo 0)

echo "Running the sample portal script (examples/portal_demo.js) under $system\\cscript.exe"
"$loader" "$system\\cscript.exe" //nologo "$script" "$waiter" "$seconds" </dev/null | tr -d '\r'

echo
echo "Log lines of this run ($logfile):"
if [ -f "$logfile" ]; then
    tail -c "+$((before + 1))" "$logfile" | iconv -f UTF-16LE -t UTF-8 | tr -d '\r'
else
    echo "(no log file was written)"
fi
