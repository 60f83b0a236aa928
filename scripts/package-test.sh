#!/usr/bin/env bash
# Checks the deployable package (scripts/package.sh) under Wine, in a fresh temporary prefix that
# is removed at the end:
#   - every signed file verifies against the signing certificate, the signed DLLs keep their
#     export and import tables, each CAB holds the DLL and an INF naming the class;
#   - msiexec /i /qn puts the 64-bit DLL into Program Files and the 32-bit one into
#     Program Files (x86); the 64-bit and the 32-bit cscript each create the control by its ProgID
#     and call DetectSession against the gateway simulator, and a poll arrives;
#   - the registry the MSI wrote equals what regsvr32 of both DLLs writes (class, ProgIDs, type
#     library, interfaces), so that the MSI's rows and the DLL's registration cannot drift;
#   - installing over a package of a lower version leaves one product with the new files;
#   - msiexec /x leaves the program folders as they were and the keys the product and its
#     installer own (the control's identities, its settings, the installer's records of the
#     product) as they were before the install; no key of the control is left in either view.
# SIGN_CA names the CA certificate (PEM) to verify against when the package was signed with
# SIGN_PFX; without it the test certificate of package.sh is used.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
pkg="${PACKAGE_DIR:-$build_root/package}"
msi_name=OrvelRozerirOzuzad.msi
failures=0
pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

scratch=$(mktemp -d)
# The build folder's version, restored after the lower-version package is made from it.
cache="$(arch_build_dir x64)/CMakeCache.txt"
version=$(sed -n 's/^ORVEL_VERSION:STRING=//p' "$cache" 2>/dev/null || true)
version=${version:-$(sed -n 's/^set(ORVEL_VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")}
restore_build() {
    if [ -n "${lowered:-}" ]; then
        lowered=""
        echo "Building the package of version $version again"
        ORVEL_VERSION="$version" bash "$root/scripts/package.sh" >"$scratch/package-again.out" 2>&1 ||
            { cat "$scratch/package-again.out"; return 1; }
    fi
}
cleanup() {
    set +e
    if [ -n "${session_started:-}" ]; then
        session_stop
    fi
    restore_build
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The package of a lower version to upgrade from: the same build folders with the version
# lowered (only the version resource and the link run again), then the current package again.
IFS=. read -r major minor patch build <<<"$version"
if [ "$patch" -gt 0 ]; then low="$major.$minor.$((patch - 1)).$build"
elif [ "$minor" -gt 0 ]; then low="$major.$((minor - 1)).$patch.$build"
else low="$((major - 1)).$minor.$patch.$build"; fi
# The package itself when make package has not run yet, and the small waiting program the sample
# page script runs (make package builds only the DLLs).
if [ ! -f "$pkg/$msi_name" ]; then
    bash "$root/scripts/package.sh"
fi
ARCH=x64 bash "$root/scripts/build.sh" portal_wait >"$scratch/build-waiter.out" 2>&1 ||
    { cat "$scratch/build-waiter.out"; exit 1; }
echo "Making the package of version $low to upgrade from"
lowered=1
ORVEL_VERSION="$low" PACKAGE_DIR="$scratch/old" bash "$root/scripts/package.sh" >"$scratch/package-old.out" 2>&1 ||
    { cat "$scratch/package-old.out"; exit 1; }
restore_build

# --- Signatures, DLL tables, CABs (no Wine needed) ---
ca="${SIGN_CA:-$pkg/test-signing/cert.pem}"
for file in x64/OrvelRozerirOzuzad.dll x86/OrvelRozerirOzuzad.dll "$msi_name" \
    OrvelRozerirOzuzad-x64.cab OrvelRozerirOzuzad-x86.cab; do
    if osslsigncode verify -CAfile "$ca" -in "$pkg/$file" >"$scratch/verify.out" 2>&1 &&
        grep -q "Signature verification: ok" "$scratch/verify.out"; then
        pass "the signature of $file verifies"
    else
        fail "the signature of $file does not verify"
        cat "$scratch/verify.out"
    fi
done
for arch in x64 x86; do
    if bash "$root/scripts/check-dll.sh" "$pkg/$arch/OrvelRozerirOzuzad.dll" >"$scratch/check.out" 2>&1; then
        pass "the signed $arch DLL exports and imports what it should"
    else
        fail "the signed $arch DLL's tables"
        cat "$scratch/check.out"
    fi
done
clsid=$(sed -n "s/^.*ForceRemove \({[-0-9A-Fa-f]*}\) = .*$/\1/p" "$root/src/control/CRozerirOzuzadHelper.rgs")
for arch in x64 x86; do
    cabdir="$scratch/cab-$arch"
    mkdir -p "$cabdir"
    listing=$(gcab -l "$pkg/OrvelRozerirOzuzad-$arch.cab" | awk '{print $1}' | sort | xargs)
    (cd "$cabdir" && gcab -x "$pkg/OrvelRozerirOzuzad-$arch.cab" >/dev/null)
    inf="$cabdir/OrvelRozerirOzuzad.inf"
    if [ "$listing" = "OrvelRozerirOzuzad.dll OrvelRozerirOzuzad.inf" ] &&
        cmp -s "$cabdir/OrvelRozerirOzuzad.dll" "$pkg/$arch/OrvelRozerirOzuzad.dll" &&
        grep -qx "clsid=$clsid"$'\r' "$inf" &&
        grep -qx "OrvelRozerirOzuzad.dll=OrvelRozerirOzuzad.dll"$'\r' "$inf" &&
        grep -qx "file-win32-$arch=thiscab"$'\r' "$inf" &&
        grep -qx "FileVersion=${version//./,}"$'\r' "$inf"; then
        pass "the $arch CAB holds the signed DLL and an INF naming $clsid and the DLL"
    else
        fail "the $arch CAB: [$listing]"
        cat "$inf" 2>/dev/null || true
    fi
done

# --- Under Wine, in a fresh prefix ---
export WINEPREFIX="$scratch/prefix"
unset DISPLAY
. "$root/scripts/wine-session.sh"
session_started=1
session_start
msiexec64() { "$wine64_loader" 'C:\windows\system32\msiexec.exe' "$@" </dev/null >/dev/null 2>&1; }
winpath() { winepath -w "$1" 2>/dev/null; }
pf64="$WINEPREFIX/drive_c/Program Files/Orvel/OrvelRozerirOzuzad"
pf32="$WINEPREFIX/drive_c/Program Files (x86)/Orvel/OrvelRozerirOzuzad"

# The registry as Wine keeps it (system.reg, user.reg), flushed by ending the wineserver; the
# times Wine stamps on keys are left out and the user's keys are named HKCU\...
snapshot() {
    keeper_stop
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    [ -n "$started_keeper" ] && { wait "$started_keeper" 2>/dev/null || true; }
    {
        sed -e '/^#time=/d' -e 's/^\(\[.*\]\) [0-9]*$/\1/' "$WINEPREFIX/system.reg"
        sed -e '/^#time=/d' -e 's/^\(\[.*\]\) [0-9]*$/\1/' -e 's/^\[/[HKCU\\\\/' "$WINEPREFIX/user.reg"
    } >"$1"
    server_start
    keeper_start
}
# The keys of the control's identities (both registry views), from a snapshot.
identity_keys() {
    python3 - "$1" "$clsid" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
ids = [sys.argv[2], "{613BFF84-2287-4513-BF8C-2AB3527ADF7E}", "{7A72D8C6-59D2-4850-B973-5E2CD5214576}",
       "{73055EC9-7420-4ABF-B2C6-C6F106D09E20}", "OrvelRozerirOzuzadHelper"]
for block in text.split("\n\n"):
    head = block.split("\n", 1)[0]
    if head.startswith("[") and any(i.lower() in head.lower() for i in ids):
        lines = block.splitlines()
        print("\n".join([head] + sorted(lines[1:])))
EOF
}
# What the installer may write to: the program folders (the control's own data in the user's
# folders, written while it ran, is not the installer's).
files_of() { find "$WINEPREFIX/drive_c/Program Files" "$WINEPREFIX/drive_c/Program Files (x86)" 2>/dev/null | sed "s|$WINEPREFIX||" | sort; }
# The keys the product and its installer own, with their values, from a snapshot: the control's
# identities (identity_keys), the machine's settings of the control (HKLM Software\VPN) and the
# installer's records of this product: its Uninstall entry and the Installer keys named by its product code,
# its upgrade code or its components' codes (Windows Installer writes these GUIDs packed: each
# of the first three groups reversed, then every byte's two digits swapped).
owned_keys() {
    python3 - "$1" "$root/packaging/OrvelRozerirOzuzad.wxs" "$2" <<'EOF2'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
wxs = open(sys.argv[2], encoding="utf-8").read()
guids = set(re.findall(r'(?:UpgradeCode|Guid)="([-0-9A-Fa-f]{36})"', wxs))
guids.update(re.findall(r"\{([-0-9A-Fa-f]{36})\}", sys.argv[3]))
def packed(guid):
    g = guid.replace("-", "").upper()
    return g[7::-1] + g[11:7:-1] + g[15:11:-1] + "".join(g[i + 1] + g[i] for i in range(16, 32, 2))
names = [g.upper() for g in guids] + [packed(g) for g in guids]
for block in text.split("\n\n"):
    head = block.split("\n", 1)[0]
    upper = head.upper()
    machine_settings = upper.startswith("[SOFTWARE\\\\VPN")
    if head.startswith("[") and (any(n in upper for n in names) or machine_settings):
        lines = block.splitlines()
        print("\n".join([head] + sorted(lines[1:])))
EOF2
}

# cscript registers Windows Script Host's own type library on its first run: run both once first.
printf 'WScript.Echo("ready");\r\n' >"$scratch/ready.js"
"$wine64_loader" 'C:\windows\system32\cscript.exe' //nologo "$(winpath "$scratch/ready.js")" </dev/null >/dev/null 2>&1 || true
wine 'C:\windows\syswow64\cscript.exe' //nologo "$(winpath "$scratch/ready.js")" </dev/null >/dev/null 2>&1 || true
snapshot "$scratch/reg-before"
files_of >"$scratch/files-before"

# Upgrade: the lower version first, then the current package over it.
msiexec64 /i "$(winpath "$scratch/old/$msi_name")" /qn || fail "msiexec /i of version $low failed"
snapshot "$scratch/reg-old-installed"
if msiexec64 /i "$(winpath "$pkg/$msi_name")" /qn; then
    pass "msiexec /i /qn of version $version over version $low succeeded"
else
    fail "msiexec /i of version $version failed"
fi
snapshot "$scratch/reg-installed"
products=$(grep -c '^\[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\{' "$scratch/reg-installed" || true)
if [ "$products" -eq 1 ] && grep -q "\"DisplayVersion\"=\"$version\"" "$scratch/reg-installed"; then
    pass "one product is installed after the upgrade, version $version"
else
    fail "after the upgrade: $products products in the Uninstall key"
    grep -A8 'CurrentVersion\\\\Uninstall\\\\{' "$scratch/reg-installed" | grep -E '^\[|Display' || true
fi
for pair in "x64|$pf64" "x86|$pf32"; do
    IFS='|' read -r arch dir <<<"$pair"
    if cmp -s "$dir/OrvelRozerirOzuzad.dll" "$pkg/$arch/OrvelRozerirOzuzad.dll"; then
        pass "the $arch DLL of version $version is in ${dir#"$WINEPREFIX/"}"
    else
        fail "the $arch DLL is not the new one in ${dir#"$WINEPREFIX/"}"
        ls -l "$dir" 2>&1 || true
    fi
done

# Both cscripts: the control by its ProgID, DetectSession against the gateway simulator, a poll.
waiter=$(winpath "$(arch_build_dir x64)/tools/portalwait/portal_wait.exe")
script=$(winpath "$root/examples/portal_demo.js")
cookie=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
polled() {
    python3 - "$1" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    try:
        item = json.loads(line)
    except ValueError:
        continue
    if "request" in item and b"sessionext/get-timeleft" in bytes.fromhex(item["request"]):
        sys.exit(0)
sys.exit(1)
EOF
}
for arch in x64 x86; do
    if [ "$arch" = x64 ]; then
        loader=$wine64_loader system='C:\windows\system32'
    else
        loader=wine system='C:\windows\syswow64'
    fi
    gwlog="$scratch/gateway-$arch.jsonl" stop="$scratch/stop-$arch"
    : >"$gwlog"
    python3 "$root/tools/gateway/gateway.py" --listen 0 --tls 1.2 --cookie "TQsession=$cookie" \
        --idle 600 --life 900 --idle-warning 60 --life-warning 60 --log "$gwlog" >"$scratch/gateway-$arch.out" 2>&1 &
    gateway=$!
    port=""
    for _ in $(seq 1 100); do
        port=$(sed -n 's/^gateway simulator listening on 127.0.0.1:\([0-9]*\) .*/\1/p' "$scratch/gateway-$arch.out")
        [ -n "$port" ] && break
        sleep 0.1
    done
    "$loader" "$system\\cscript.exe" //nologo "$script" "$waiter" 60 localhost "$port" \
        "TQsession=$cookie" "$(winpath "$stop")" </dev/null >"$scratch/cscript-$arch.out" 2>&1 &
    cscript=$!
    # The monitor polls 10 s after DetectSession; allow 40 s for the first poll.
    for _ in $(seq 1 400); do
        polled "$gwlog" && break
        kill -0 "$cscript" 2>/dev/null || break
        sleep 0.1
    done
    : >"$stop"
    # The script ends within seconds of the stop file; one that does not (a dialog of Wine's
    # shell, a hang in StopVPN) is ended and reported rather than waited on for ever.
    for _ in $(seq 1 600); do
        kill -0 "$cscript" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$cscript" 2>/dev/null; then
        echo "the $arch cscript did not end within 60 s of the stop file: ended" >>"$scratch/cscript-$arch.out"
        kill "$cscript" 2>/dev/null || true
    fi
    wait "$cscript" || true
    kill "$gateway" 2>/dev/null || true
    wait "$gateway" 2>/dev/null || true
    if polled "$gwlog" && grep -q "StopVPN called" "$scratch/cscript-$arch.out"; then
        pass "the $arch cscript created the installed control by its ProgID; DetectSession polled the gateway"
    else
        fail "the $arch cscript and the installed control"
        tr -d '\r' <"$scratch/cscript-$arch.out"
    fi
done

# Removal: files and registry as before the install.
if msiexec64 /x "$(winpath "$pkg/$msi_name")" /qn; then
    pass "msiexec /x /qn succeeded"
else
    fail "msiexec /x failed"
fi
snapshot "$scratch/reg-after"
files_of >"$scratch/files-after"
# The product codes the two installs used, from their Uninstall entries.
product_codes=$(sed -n 's/^\[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\\({[-0-9A-F]*}\)\]$/\1/p' \
    "$scratch/reg-old-installed" "$scratch/reg-installed" | sort -u | xargs)
owned_keys "$scratch/reg-before" "$product_codes" >"$scratch/owned-before"
owned_keys "$scratch/reg-after" "$product_codes" >"$scratch/owned-after"
if diff -u "$scratch/owned-before" "$scratch/owned-after" >"$scratch/reg.diff"; then
    pass "msiexec /x leaves the product's and its installer's keys as before the install ($product_codes)"
else
    fail "msiexec /x left the product's or its installer's keys changed (- before, + after)"
    head -60 "$scratch/reg.diff"
fi
# What the control writes for the user while it runs (trusted gateways, proxy state under HKCU
# Software\VPN) is the user's data: a per-machine uninstall does not reach users' hives. The
# installer itself must write none of it.
if ! grep -qi '^\[HKCU\\\\Software\\\\VPN' "$scratch/reg-old-installed" "$scratch/reg-installed"; then
    pass "the install writes no per-user settings"
else
    fail "the install wrote per-user settings"
    grep -i '^\[HKCU\\\\Software\\\\VPN' "$scratch/reg-old-installed" "$scratch/reg-installed"
fi
grep -i '^\[HKCU\\\\Software\\\\VPN' "$scratch/reg-after" | sed 's/^/note: the user data the control wrote while it ran stays: /' || true
identity_keys "$scratch/reg-after" >"$scratch/identities-after"
if [ ! -s "$scratch/identities-after" ]; then
    pass "no key of the control's class, ProgIDs, type library or interfaces is left, in either view"
else
    fail "msiexec /x left keys of the control"
    cat "$scratch/identities-after"
fi
if diff -u "$scratch/files-before" "$scratch/files-after" >"$scratch/files.diff"; then
    pass "no file of the install is left"
else
    fail "msiexec /x left files changed"
    head -30 "$scratch/files.diff"
fi

# The MSI's registration against the DLLs' own: regsvr32 of the same files in the same folders,
# on the registry the removal left, writes the same keys.
identity_keys "$scratch/reg-installed" >"$scratch/keys-msi"
mkdir -p "$pf64" "$pf32"
cp "$pkg/x64/OrvelRozerirOzuzad.dll" "$pf64/"
cp "$pkg/x86/OrvelRozerirOzuzad.dll" "$pf32/"
"$wine64_loader" 'C:\windows\system32\regsvr32.exe' /s "$(winpath "$pf64/OrvelRozerirOzuzad.dll")" </dev/null
wine 'C:\windows\syswow64\regsvr32.exe' /s "$(winpath "$pf32/OrvelRozerirOzuzad.dll")" </dev/null
snapshot "$scratch/reg-regsvr32"
# Wine's RegisterTypeLib writes the library's flags with the "has a disk image" flag (8) a loaded
# library carries; Windows writes the library's own flags (the MSI's rows do the same).
identity_keys "$scratch/reg-regsvr32" | python3 -c '
import re, sys
text = sys.stdin.read()
print(re.sub(r"(FLAGS\]\n@=\")(\d+)\"", lambda m: "%s%d\"" % (m.group(1), int(m.group(2)) & ~8), text), end="")
' >"$scratch/keys-regsvr32"
if [ -s "$scratch/keys-msi" ] && diff -u "$scratch/keys-regsvr32" "$scratch/keys-msi" >"$scratch/keys.diff"; then
    pass "the MSI registers exactly what regsvr32 of both DLLs writes ($(grep -c '^\[' "$scratch/keys-msi") keys)"
else
    fail "the MSI's registration differs from regsvr32's (- regsvr32, + MSI)"
    cat "$scratch/keys.diff"
fi

echo
if [ "$failures" -gt 0 ]; then
    echo "package-test: $failures check(s) failed"
    exit 1
fi
echo "package-test: every check passed"
