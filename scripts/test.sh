#!/usr/bin/env bash
# Builds everything as users build it (Release: GCC at -O3, whose optimiser
# warns about things the -O2 builds never show) and runs every test. Under CI
# (CI=true) compiler warnings are errors. Arguments go to CMake after the
# defaults, so they override them:
#   scripts/test.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo
# BUILD_DIR chooses the build directory (default build/).
#
# --arch arm64 (first) cross-builds for 64-bit ARM into build-arm64/ (BUILD_DIR)
# and runs every test under qemu-user (install first: scripts/deps.sh arm64).
# CMake arguments follow; CTest arguments after "--" replace the default -j1
# (one emulated test at a time: the end-to-end tests' timing is steadier
# without a second emulated program on the two cores), e.g. the end-to-end
# smoke set alone:
#   scripts/test.sh --arch arm64 -- -R '^(startup|export|scraper)_e2e_test$'
set -euo pipefail
cd "$(dirname "$0")/.."
arch=
if [[ ${1:-} == --arch ]]; then
  arch=${2:?--arch needs an architecture}
  shift 2
fi
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
case $arch in
  '')
    build=${BUILD_DIR:-build}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAP_WERROR="$werror" "$@" >/dev/null
    cmake --build "$build" -j2
    ctest --test-dir "$build" -j2 --output-on-failure
    ;;
  arm64)
    build=${BUILD_DIR:-build-arm64}
    cmake_args=() ctest_args=()
    while (($#)); do
      if [[ $1 == -- ]]; then shift; ctest_args=("$@"); break; fi
      cmake_args+=("$1")
      shift
    done
    ((${#ctest_args[@]})) || ctest_args=(-j1)
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAP_WERROR="$werror" \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64-linux-gnu.cmake" "${cmake_args[@]}" >/dev/null
    cmake --build "$build" -j2
    ctest --test-dir "$build" --output-on-failure "${ctest_args[@]}"
    ;;
  *) echo "test.sh: unknown architecture '$arch' (known: arm64)" >&2; exit 2 ;;
esac
