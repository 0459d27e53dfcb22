#!/usr/bin/env bash
# Builds the Debian package in one step.
#
#   scripts/package.sh                 amd64, on this machine: configures the
#                                      release tree (BUILD_DIR, default build),
#                                      builds what the package holds (target
#                                      vorlap_packaged) and runs CPack; the .deb
#                                      lands in BUILD_DIR/package
#   scripts/package.sh --arch arm64    arm64, cross-built on an amd64 Debian 12
#                                      machine: installs what it needs
#                                      (scripts/deps.sh arm64), builds what the
#                                      package holds, Release with warnings as
#                                      errors (BUILD_DIR,
#                                      default build-arm64), runs CPack and
#                                      checks the package (file list,
#                                      conffiles, maintainer scripts, unit,
#                                      Architecture: arm64, the programs' ELF
#                                      machine, vorlap -h under qemu-user);
#                                      the .deb lands in BUILD_DIR/package
set -euo pipefail
cd "$(dirname "$0")/.."
arch=
if [[ ${1:-} == --arch ]]; then
  arch=${2:?--arch needs an architecture}
  shift 2
fi
case $arch in
  '')
    build=${BUILD_DIR:-build}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j2 --target vorlap_packaged
    cpack --config "$build/CPackConfig.cmake" -B "$build/package"
    ls "$build"/package/vorlap_*.deb
    ;;
  arm64)
    build=${BUILD_DIR:-build-arm64}
    scripts/deps.sh arm64
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAP_WERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64-linux-gnu.cmake" >/dev/null
    cmake --build "$build" -j2 --target vorlap_packaged
    rm -f "$build"/package/vorlap_*.deb
    cpack --config "$build/CPackConfig.cmake" -B "$build/package"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    emulator=$(sed -n 's/^VORLAP_QEMU_AARCH64:FILEPATH=//p' "$build/CMakeCache.txt")
    packaging/check_package.sh "$build/package" packaging "$version" "vorlap vorlap_check_spool" arm64 "$emulator"
    ls "$build"/package/vorlap_*.deb
    ;;
  *) echo "package.sh: unknown architecture '$arch' (known: arm64)" >&2; exit 2 ;;
esac
