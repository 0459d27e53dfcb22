#!/usr/bin/env bash
# Quick start: builds the service and the debug receiver, starts the receiver
# on 127.0.0.1:4317, then runs the service against the example spool directory
# (examples/spool) with a 5-second scrape and read interval. The receiver
# prints every data point it gets to standard output. Ctrl-C stops the
# service, which exports once more on its way out, and then the receiver.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target vorlap otlp_debug_receiver

# The service skips files not modified for a day; the example files are
# meant to be read however old the checkout is.
touch examples/spool/*

# In a session of its own, Ctrl-C reaches only the service; the receiver
# stays up for the service's final export and is stopped when this script
# ends.
setsid "$build/tools/otlp_debug_receiver" 127.0.0.1:4317 &
receiver=$!
trap 'kill $receiver 2>/dev/null || true' EXIT
# A receiver that cannot listen (port 4317 taken) ends at once: say so rather
# than run the service against something else.
sleep 0.5
if ! kill -0 "$receiver" 2>/dev/null; then
  echo "run-local: the debug receiver did not start (is 127.0.0.1:4317 in use?)" >&2
  exit 1
fi

# Failed exports wait on disk under the build tree (stop the receiver to see
# the directory fill, start it again to see the backlog delivered).
export VORLAP__BUFFER__DIRECTORY=${VORLAP__BUFFER__DIRECTORY:-$(cd "$build" && pwd)/buffer}

export KIVO_RSU_NR=${KIVO_RSU_NR:-4711}
export KIVO_RSU_TYPE=${KIVO_RSU_TYPE:-demo}
"$build/cmd/vorlap/vorlap" -config examples/vorlap.local.yml
