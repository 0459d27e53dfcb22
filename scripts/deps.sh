#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
#
#   scripts/deps.sh          for this machine (amd64)
#   scripts/deps.sh arm64    and for the arm64 cross build: dpkg learns the
#                            arm64 architecture, then Debian's cross compiler,
#                            the arm64 libraries (beside the amd64 ones) and
#                            qemu-user to run the arm64 programs here
set -euo pipefail
target=${1:-}
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev
      libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
      libgrpc-dev libabsl-dev libc-ares-dev
      libre2-dev libyaml-cpp-dev libfmt-dev libboost-dev zlib1g-dev
      libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
      dpkg-dev file)
update=false
case $target in
  '') ;;
  arm64)
    # The code generators (protoc, grpc_cpp_plugin) stay the amd64 ones above.
    # libyaml-cpp-dev has no arm64 package that installs beside the amd64 one
    # (apt would remove the amd64 one): the cross build uses the amd64
    # package's headers and the arm64 runtime library (see
    # cmake/aarch64-linux-gnu/yaml-cpp-config.cmake).
    pkgs+=(g++-aarch64-linux-gnu qemu-user-static)
    for p in libgrpc++-dev libgrpc-dev libprotobuf-dev libabsl-dev libc-ares-dev libre2-dev libssl-dev \
             libyaml-cpp0.7 libfmt-dev libboost-dev zlib1g-dev libgtest-dev libgmock-dev; do
      pkgs+=("$p:arm64")
    done
    ;;
  *) echo "deps.sh: unknown architecture '$target' (known: arm64)" >&2; exit 2 ;;
esac
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if [[ -n $target ]] && ! dpkg --print-foreign-architectures | grep -qx "$target"; then
  $sudo dpkg --add-architecture "$target"
  update=true
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  update=true
fi
if $update; then
  $sudo apt-get update -qq
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
