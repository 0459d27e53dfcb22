#!/usr/bin/env bash
# Runs the tests under the sanitizers:
#   build-asan: everything with clang, AddressSanitizer + UndefinedBehavior-
#               Sanitizer (scripts/sanitizers/asan-ubsan.cmake; the same tree
#               builds the fuzz targets of scripts/fuzz.sh), the whole suite
#               in random order (CTest's schedule and GoogleTest's shuffle;
#               a failing test prints its seed, GTEST_RANDOM_SEED=N repeats it);
#   build-tsan: the tests that run threads (task runner, export reader and
#               exporter, HTTP server, logger, scraper, signals, the binary end
#               to end) with GCC and ThreadSanitizer.
# Any finding, and any compiler warning, fails the run. Build directories are
# reused when present.
# Each stage's time is printed ("stage <name>: <s> s").
#
#   scripts/sanitize.sh           both
#   scripts/sanitize.sh asan      only the ASan+UBSan stage
#   scripts/sanitize.sh tsan      only the TSan stage
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
which=${1:-all}
jobs=${JOBS:-2}

stage_start=0
begin() { stage_start=$SECONDS; echo "== $1"; }
end() { echo "stage $1: $((SECONDS - stage_start)) s"; }

# -O1 with line tables only (-g1): what the sanitizers' own guides advise, and
# about a third less compile time than -O2 -g; reports keep file and line.
configure() {  # dir sanitizers [extra cmake arguments]
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAP_SANITIZE="$2" -DVORLAP_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVORLAP_BUILD_TESTS=ON -DVORLAP_BUILD_BENCHMARKS=OFF -DVORLAP_BUILD_FUZZERS=OFF "${@:3}" >/dev/null
}

# Options for the test programs (the service binary, started by the end-to-end
# tests with a clean environment, has the same ones built in).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp:print_suppressions=0"

if [[ $which == all || $which == asan ]]; then
  begin "asan+ubsan: build"
  cmake -C scripts/sanitizers/asan-ubsan.cmake -S . -B build-asan -G Ninja >/dev/null
  cmake --build build-asan -j"$jobs"
  end asan-build
  begin "asan+ubsan: tests, shuffled"
  GTEST_SHUFFLE=1 ctest --test-dir build-asan -j"$jobs" --output-on-failure --schedule-random
  end asan-test
fi

# The threaded tests; targets not (yet) in the tree are left out. The fault
# tests run under ASan only: under TSan their long scans and outages would
# take minutes, and the binary's threads are covered by the end-to-end tests.
tsan_tests=(async_test http_server_test http_test log_test logging_test otel_test otlp_export_test export_queue_test selfobs_test qv_health_test tcp_link_test
  signal_queue_test otel_setup_test scrapers_test startup_e2e_test export_e2e_test health_e2e_test scraper_e2e_test)

if [[ $which == all || $which == tsan ]]; then
  begin "tsan: build"
  # GCC warns that TSan does not model std::atomic_thread_fence, which
  # Boost.Asio's handler completion uses; the warning would stop -Werror builds.
  configure build-tsan thread -DCMAKE_CXX_FLAGS=-Wno-tsan
  known=$(ninja -C build-tsan -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): phony$/\1/p')
  targets=()
  for t in "${tsan_tests[@]}"; do
    grep -qx "$t" <<<"$known" && targets+=("$t")
  done
  cmake --build build-tsan -j"$jobs" --target "${targets[@]}"
  end tsan-build
  begin "tsan: tests"
  regex="^($(IFS='|'; echo "${targets[*]}"))\$"
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure -R "$regex"
  end tsan-test
fi
