#!/usr/bin/env bash
# Builds both DLLs and packs them the way they are deployed, into $PACKAGE_DIR (default
# build/package/):
#   x64/OrvelRozerirOzuzad.dll, x86/OrvelRozerirOzuzad.dll   the signed DLLs
#   OrvelRozerirOzuzad.msi        per-machine MSI with both DLLs (packaging/OrvelRozerirOzuzad.wxs)
#   OrvelRozerirOzuzad-x86.cab    the 32-bit DLL and its INF, for a page's <object codebase=...>
#   OrvelRozerirOzuzad-x64.cab    the same for 64-bit browsers
# Every file is signed with Authenticode (no timestamp) with the code-signing certificate in
# SIGN_PFX (PKCS #12) and its password in SIGN_PASSWORD or in the file SIGN_PASSWORD_FILE. Without
# SIGN_PFX a self-signed test certificate is made (once) in $PACKAGE_DIR/test-signing/ and used.
# The version is the DLLs' file version, which CMakeLists.txt sets.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
out="${PACKAGE_DIR:-$build_root/package}"
"$root/scripts/ensure-deps.sh" package
ARCH=all "$root/scripts/build.sh" OrvelRozerirOzuzad

work="$out/work"
rm -rf "$work" "$out/x64" "$out/x86" "$out"/*.msi "$out"/*.cab
mkdir -p "$work" "$out/x64" "$out/x86"
secrets=$(mktemp -d)
trap 'rm -rf "$secrets"' EXIT

# The file version of a DLL's version resource, as a.b.c.d.
dll_version() {
    python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no version resource in " + sys.argv[1])
ms, ls = struct.unpack_from("<II", data, at + 8)
print("%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
EOF
}
version=$(dll_version "$(arch_build_dir x64)/src/control/OrvelRozerirOzuzad.dll")
version32=$(dll_version "$(arch_build_dir x86)/src/control/OrvelRozerirOzuzad.dll")
if [ "$version" != "$version32" ]; then
    echo "the 64-bit DLL is version $version, the 32-bit one $version32: build both again" >&2
    exit 1
fi
echo "Packaging version $version into $out"

# The signing certificate: the one given, or the project's self-signed test certificate.
pfx="${SIGN_PFX:-}"
passfile="$secrets/password"
if [ -n "$pfx" ]; then
    [ -f "$pfx" ] || { echo "SIGN_PFX names no file: $pfx" >&2; exit 1; }
    if [ -n "${SIGN_PASSWORD_FILE:-}" ]; then
        cp "$SIGN_PASSWORD_FILE" "$passfile"
    else
        printf '%s' "${SIGN_PASSWORD:-}" >"$passfile"
    fi
    echo "Signing with the certificate in $pfx"
else
    testdir="$out/test-signing"
    pfx="$testdir/test-signing.pfx"
    if [ ! -f "$pfx" ] || [ ! -f "$testdir/password" ]; then
        rm -rf "$testdir"
        mkdir -p "$testdir"
        chmod 700 "$testdir"
        openssl rand -hex 16 >"$testdir/password"
        openssl req -x509 -newkey rsa:3072 -sha256 -days 3650 -nodes \
            -subj "/O=Orvel/CN=Orvel test code signing (not trusted)" \
            -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
            -keyout "$testdir/key.pem" -out "$testdir/cert.pem" 2>/dev/null
        openssl pkcs12 -export -inkey "$testdir/key.pem" -in "$testdir/cert.pem" \
            -passout "file:$testdir/password" -out "$pfx"
        rm -f "$testdir/key.pem"
    fi
    cp "$testdir/password" "$passfile"
    echo "NOTE: no SIGN_PFX given: signing with a self-signed TEST certificate ($testdir/cert.pem)."
    echo "      Browsers and Windows will not trust these signatures; sign releases with a real"
    echo "      code-signing certificate: SIGN_PFX=cert.pfx SIGN_PASSWORD_FILE=pass make package"
fi

# Signs in into out: an Authenticode signature without a timestamp.
sign() {
    osslsigncode sign -pkcs12 "$pfx" -readpass "$passfile" -h sha256 \
        -n "Orvel VPN portal session control" -in "$1" -out "$2" >/dev/null
}

# The shipped DLLs without the build's debug information (it stays in the build folders).
for arch in x64 x86; do
    dll="$(arch_build_dir "$arch")/src/control/OrvelRozerirOzuzad.dll"
    strip=$([ "$arch" = x64 ] && echo x86_64-w64-mingw32-strip || echo i686-w64-mingw32-strip)
    "$strip" --strip-debug -o "$work/OrvelRozerirOzuzad-$arch.dll" "$dll"
    sign "$work/OrvelRozerirOzuzad-$arch.dll" "$out/$arch/OrvelRozerirOzuzad.dll"
    bash "$root/scripts/check-dll.sh" "$out/$arch/OrvelRozerirOzuzad.dll" >/dev/null
done

# The MSI: the registration rows come from the DLL's registry scripts and type library.
python3 "$root/scripts/package-registry.py" x64 "$work/Registry64.wxi"
python3 "$root/scripts/package-registry.py" x86 "$work/Registry32.wxi"
# (wixl takes the files' sources relative to the folder it runs in.)
(cd "$out" && wixl -a x64 -I "$work" -D Version="$version" -D Dll64=x64/OrvelRozerirOzuzad.dll \
    -D Dll32=x86/OrvelRozerirOzuzad.dll -o "$work/OrvelRozerirOzuzad.msi" \
    "$root/packaging/OrvelRozerirOzuzad.wxs")
sign "$work/OrvelRozerirOzuzad.msi" "$out/OrvelRozerirOzuzad.msi"

# The CABs: the signed DLL and the INF that tells the browser's code download what to install.
clsid=$(sed -n "s/^.*ForceRemove \({[-0-9A-Fa-f]*}\) = .*$/\1/p" "$root/src/control/CRozerirOzuzadHelper.rgs")
[ -n "$clsid" ] || { echo "no class identifier in CRozerirOzuzadHelper.rgs" >&2; exit 1; }
for arch in x64 x86; do
    platform=$([ "$arch" = x64 ] && echo x64 || echo x86)
    mkdir -p "$work/cab-$arch"
    cp "$out/$arch/OrvelRozerirOzuzad.dll" "$work/cab-$arch/"
    sed -e "s/@CLSID@/$clsid/" -e "s/@VERSION@/${version//./,}/" -e "s/@PLATFORM@/$platform/" \
        "$root/packaging/OrvelRozerirOzuzad.inf.in" | sed 's/$/\r/' >"$work/cab-$arch/OrvelRozerirOzuzad.inf"
    (cd "$work/cab-$arch" && gcab -c -n -z "$work/OrvelRozerirOzuzad-$arch.cab" \
        OrvelRozerirOzuzad.inf OrvelRozerirOzuzad.dll)
    sign "$work/OrvelRozerirOzuzad-$arch.cab" "$out/OrvelRozerirOzuzad-$arch.cab"
done

echo "Built in $out:"
(cd "$out" && ls -l OrvelRozerirOzuzad.msi OrvelRozerirOzuzad-x64.cab OrvelRozerirOzuzad-x86.cab \
    x64/OrvelRozerirOzuzad.dll x86/OrvelRozerirOzuzad.dll | awk '{print "  " $5 "\t" $9}')
