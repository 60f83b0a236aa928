#!/usr/bin/env bash
# Configures and builds the project with the mingw-w64 toolchains: the 64-bit build in
# $BUILD_DIR/x64 and the 32-bit one in $BUILD_DIR/x86 (BUILD_DIR defaults to build/). ARCH=x64
# or ARCH=x86 builds one of them only. Arguments name targets to build instead of all (the demo
# builds only the DLL and the tools it runs). ORVEL_VERSION=a.b.c.d sets the product version of a
# build folder (CMakeLists.txt holds the default).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/arch.sh"
archs=$(arch_list all)
"$root/scripts/ensure-deps.sh"
for arch in $archs; do
    build=$(arch_build_dir "$arch")
    # Named targets may be new since the last configuration (a tool folder added): configure
    # again before building them.
    if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/Makefile" ] || [ $# -gt 0 ]; then
        cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$(arch_toolchain "$arch")" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ORVEL_VERSION:+-DORVEL_VERSION="$ORVEL_VERSION"} >/dev/null
    fi
    echo "Building $arch in $build"
    targets=()
    for target in "$@"; do
        targets+=(--target "$target")
    done
    cmake --build "$build" -j "$(nproc)" "${targets[@]}" -- --no-print-directory
done
