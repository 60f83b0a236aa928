#!/usr/bin/env bash
# Fails when a PE file imports a DLL that is not part of Windows itself.
set -euo pipefail
allowed='^(kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|ws2_32|mswsock|secur32|sspicli|crypt32|winhttp|wininet|urlmon|iphlpapi|wtsapi32|userenv|psapi|ntdll|msvcrt|comctl32|comdlg32|version|rpcrt4|bcrypt|ncrypt|api-ms-win-[a-z0-9-]+)\.dll$'
bad=0
while read -r dll; do
    lower=$(echo "$dll" | tr 'A-Z' 'a-z')
    if ! [[ "$lower" =~ $allowed ]]; then
        echo "not a system DLL: $dll"
        bad=1
    fi
    echo "imports $dll"
done < <(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p')
exit $bad
