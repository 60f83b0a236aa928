#!/usr/bin/env bash
# Checks the control DLL's tables: it exports exactly the six entry points under their plain
# names (no "@n" of a 32-bit __stdcall name) and imports only DLLs that are part of Windows.
set -euo pipefail
dll="$1"
allowed='^(kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|ws2_32|mswsock|secur32|sspicli|crypt32|winhttp|wininet|urlmon|iphlpapi|wtsapi32|userenv|psapi|ntdll|msvcrt|comctl32|comdlg32|version|rpcrt4|bcrypt|ncrypt|api-ms-win-[a-z0-9-]+)\.dll$'
expected_exports='DllCanUnloadNow DllGetClassObject DllInstall DllRegisterServer DllUnregisterServer SetVPNEventCallback'
# objdump of either mingw target reads both PE32 and PE32+.
table=$(x86_64-w64-mingw32-objdump -p "$dll")
bad=0

echo "$table" | grep -m1 -E '^(Magic|architecture)' || true
while read -r name; do
    lower=$(echo "$name" | tr 'A-Z' 'a-z')
    if ! [[ "$lower" =~ $allowed ]]; then
        echo "not a system DLL: $name"
        bad=1
    fi
    echo "imports $name"
done < <(echo "$table" | sed -n 's/^\s*DLL Name: //p')

exports=$(echo "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^\s*$/s/^\s*\[\s*[0-9]*\] //p' | sort | xargs)
echo "exports $exports"
if [ "$exports" != "$expected_exports" ]; then
    echo "the exports should be exactly: $expected_exports"
    bad=1
fi
exit $bad
