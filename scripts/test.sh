#!/usr/bin/env bash
# Builds everything and runs every test. Arguments go to CMake after the
# defaults, so they override them:
#   scripts/test.sh -DCMAKE_BUILD_TYPE=Release -DVORLAP_WERROR=ON
# BUILD_DIR chooses the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" -j2 --output-on-failure
