# Sourced by the build, test, demo and bench scripts: the target architectures and their
# build folders. $BUILD_DIR (default build/) holds one folder per architecture: x64 (64-bit,
# x86-64) and x86 (32-bit, i686). $ARCH picks the architectures to work on: "x64", "x86" or
# "all" (both, 32-bit second).
arch_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root="${BUILD_DIR:-$arch_root/build}"

# The architectures named by $ARCH (or by the default given as $1).
arch_list() {
    case "${ARCH:-${1:-all}}" in
        all) echo "x64 x86" ;;
        x64 | x86_64 | amd64) echo x64 ;;
        x86 | i686 | i386 | win32) echo x86 ;;
        *)
            echo "ARCH must be x64, x86 or all, not '${ARCH}'" >&2
            return 1
            ;;
    esac
}

# Build folder and toolchain file of one architecture.
arch_build_dir() { echo "$build_root/$1"; }
arch_toolchain() {
    case "$1" in
        x64) echo "$arch_root/cmake/mingw-w64-x86_64.cmake" ;;
        x86) echo "$arch_root/cmake/mingw-w64-i686.cmake" ;;
    esac
}
