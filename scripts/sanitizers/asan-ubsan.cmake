# Initial cache of the clang AddressSanitizer + UndefinedBehaviorSanitizer
# tree (build-asan), the one tree behind both the whole test suite
# (scripts/sanitize.sh asan) and the libFuzzer targets (scripts/fuzz.sh):
#
#   cmake -C scripts/sanitizers/asan-ubsan.cmake -S . -B build-asan -G Ninja
#
# The libraries the fuzzers reach carry libFuzzer's coverage instrumentation
# in the tests too (its callbacks are no-ops without the fuzzer's runtime).
# -O1 with line tables only (-g1): what the sanitizers' own guides advise;
# reports keep file and line. clang also checks the thread-safety
# annotations (-Wthread-safety, cmake/vorlap.cmake), as errors here.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
set(VORLAP_SANITIZE address,undefined CACHE STRING "")
set(VORLAP_WERROR ON CACHE BOOL "")
set(VORLAP_BUILD_TESTS ON CACHE BOOL "")
set(VORLAP_BUILD_FUZZERS ON CACHE BOOL "")
set(VORLAP_BUILD_BENCHMARKS OFF CACHE BOOL "")
