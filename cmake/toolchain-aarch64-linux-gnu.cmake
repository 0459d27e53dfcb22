# Cross build for 64-bit ARM (arm64) on a Debian 12 amd64 machine, with
# Debian's cross compiler and the arm64 libraries installed side by side
# (multiarch: /usr/lib/aarch64-linux-gnu). scripts/package.sh --arch arm64
# installs all of it (scripts/deps.sh arm64) and uses this file:
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# The code generators (protoc, grpc_cpp_plugin) are the build machine's own:
# the arm64 development packages do not bring theirs, and the gRPC CMake
# files name /usr/bin/grpc_cpp_plugin, which is the amd64 one.
#
# Programs built here run on the build machine under qemu-user
# (qemu-aarch64-static, package qemu-user-static) when it is installed: CTest
# starts every test through it, and the tests that start programs themselves
# (the end-to-end tests, the spool checker's, the package check) put it in
# front of the arm64 programs they start. No binfmt registration is needed:
# the arm64 loader and libraries are where an arm64 machine has them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config for the arm64 .pc files (from pkgconf:arm64).
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Libraries, headers and CMake package files of the target only; programs
# (protoc, the gRPC plugin) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# yaml-cpp: the amd64 development package's headers and the arm64 runtime
# library (see the file there for why).
set(yaml-cpp_DIR ${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VORLAP_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(VORLAP_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLAP_QEMU_AARCH64})
  endif()
endif()

# The Debian package's architecture (dpkg --print-architecture would say
# amd64 on the build machine).
set(VORLAP_DEB_ARCHITECTURE arm64)
