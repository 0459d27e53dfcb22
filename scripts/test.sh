#!/usr/bin/env bash
# Builds everything as users build it (Release: GCC at -O3, whose optimiser
# warns about things the -O2 builds never show) and runs every test. Under CI
# (CI=true) compiler warnings are errors. Arguments go to CMake after the
# defaults, so they override them:
#   scripts/test.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo
# BUILD_DIR chooses the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAP_WERROR="$werror" "$@" >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" -j2 --output-on-failure
