#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev
      libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
      libgrpc-dev libabsl-dev libc-ares-dev
      libre2-dev libyaml-cpp-dev libfmt-dev libboost-dev zlib1g-dev
      libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
      dpkg-dev file openssl ccache lld
      chromium man-db groff-base faketime)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# scripts/deps.sh arm64: also what the arm64 cross build and its tests need
# (cmake/toolchain-aarch64-linux-gnu.cmake): the arm64 architecture for dpkg,
# Debian's cross compiler, the arm64 libraries beside the amd64 ones, and
# qemu-user to run arm64 programs here. libyaml-cpp-dev has no arm64 package
# that installs beside the amd64 one, so only its runtime library is taken
# (see cmake/aarch64-linux-gnu/yaml-cpp-config.cmake); --no-remove makes apt
# stop rather than remove any package of this machine.
if [[ ${1:-} == arm64 ]]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  update=false
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
    update=true
  fi
  missing=()
  for p in g++-aarch64-linux-gnu qemu-user-static \
           libgrpc++-dev:arm64 libgrpc-dev:arm64 libprotobuf-dev:arm64 libabsl-dev:arm64 libc-ares-dev:arm64 \
           libre2-dev:arm64 libssl-dev:arm64 libyaml-cpp0.7:arm64 libfmt-dev:arm64 libboost-dev:arm64 \
           zlib1g-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if $update || ((${#missing[@]})); then
    $sudo apt-get update -qq
  fi
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
  fi
fi
