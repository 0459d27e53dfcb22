#!/usr/bin/env bash
# Builds the Debian package in one step: configures and builds the release
# tree (BUILD_DIR, default build) and runs CPack; the .deb lands in
# BUILD_DIR/package.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2
cpack --config "$build/CPackConfig.cmake" -B "$build/package"
ls "$build"/package/vorlap_*.deb
