#!/usr/bin/env bash
# Quick start: builds the service and the debug receiver, starts the receiver
# on 127.0.0.1:4317, then runs the service against the example spool directory
# (examples/spool) with a 5-second scrape and read interval. The receiver
# prints every data point it gets to standard output. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target vorlap otlp_debug_receiver

"$build/tools/otlp_debug_receiver" 127.0.0.1:4317 &
receiver=$!
trap 'kill $receiver 2>/dev/null || true' EXIT

export KIVO_RSU_NR=${KIVO_RSU_NR:-4711}
export KIVO_RSU_TYPE=${KIVO_RSU_TYPE:-demo}
"$build/cmd/vorlap/vorlap" -config examples/vorlap.local.yml
