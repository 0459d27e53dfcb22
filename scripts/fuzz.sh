#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the clang ASan+UBSan tree
# (build-asan, scripts/sanitizers/asan-ubsan.cmake: the tree of the sanitizer
# suite, so after scripts/sanitize.sh asan nothing is compiled again) and runs
# each from its seed corpus in fuzz/corpus/<name> for SECONDS seconds
# (default 10). New inputs go to a scratch corpus, never into the repository;
# a crash fails the run and leaves its input in build-asan/findings/.
#
#   scripts/fuzz.sh [SECONDS] [FUZZER...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
shift || true
build=${FUZZ_BUILD_DIR:-build-asan}

start=$SECONDS
cmake -C scripts/sanitizers/asan-ubsan.cmake -S . -B "$build" -G Ninja >/dev/null

# Targets whose libraries are not in the tree are not generated. (The list is
# taken once: piping ninja into grep -q under pipefail fails whenever grep
# stops reading before ninja has written everything.)
known=$(ninja -C "$build" -t targets all)
all=()
for src in fuzz/*_fuzzer.cc; do
  name=$(basename "$src" .cc)
  grep -q "^$name: phony" <<<"$known" && all+=("$name")
done
fuzzers=("$@")
((${#fuzzers[@]})) || fuzzers=("${all[@]}")
cmake --build "$build" -j"${JOBS:-2}" --target "${fuzzers[@]}"
echo "stage fuzz-build: $((SECONDS - start)) s"

# Inputs of the spool reader may hold lines over the 64 KiB limit.
max_len() { [[ $1 == spool_file_fuzzer ]] && echo 140000 || echo 4096; }

mkdir -p "$build/findings"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for f in "${fuzzers[@]}"; do
  corpus=fuzz/corpus/${f%_fuzzer}
  scratch=$build/corpus/${f%_fuzzer}
  mkdir -p "$scratch"
  log=$build/findings/$f.log
  if "$build/fuzz/$f" -max_total_time="$secs" -max_len="$(max_len "$f")" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$f-" "$scratch" "$corpus" >"$log" 2>&1; then
    echo "$f: $(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no finding"
  else
    echo "$f: FINDING (see $log)"
    tail -40 "$log"
    status=1
  fi
done
exit $status
