#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail
# The 32-bit build and its tests need the i686 compiler and Wine's 32-bit half (wine32 from the
# i386 architecture), which runs 32-bit programs in the same 64-bit prefix.
pkgs=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix mingw-w64-tools libwine-dev wine wine64
      wine32:i386 winbind xvfb x11-utils googletest cmake make python3 openssl squid imagemagick
      krb5-kdc krb5-admin-server krb5-user)
# "ensure-deps.sh package": also what make package and make package-test need (wixl from
# msitools' family builds the MSI, gcab the CABs, osslsigncode signs them).
[ "${1:-}" = package ] && pkgs+=(wixl msitools gcab osslsigncode)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
