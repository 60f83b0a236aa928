#!/usr/bin/env bash
# Configures and builds the project with the mingw-w64 toolchains: the 64-bit build in
# $BUILD_DIR/x64 and the 32-bit one in $BUILD_DIR/x86 (BUILD_DIR defaults to build/). ARCH=x64
# or ARCH=x86 builds one of them only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
"$root/scripts/ensure-deps.sh"
for arch in $archs; do
    build=$(arch_build_dir "$arch")
    if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/Makefile" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$(arch_toolchain "$arch")" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    echo "Building $arch in $build"
    cmake --build "$build" -j "$(nproc)" -- --no-print-directory
done
