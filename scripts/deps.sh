#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev
      libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
      libgrpc-dev libabsl-dev libc-ares-dev
      libre2-dev libyaml-cpp-dev libfmt-dev libboost-dev zlib1g-dev
      libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
      dpkg-dev file openssl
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
