#!/usr/bin/env bash
# Idle footprint of the service: starts the built binary against an empty
# spool directory with no collector listening, waits until it has settled,
# and prints its resident memory (from /proc/PID/smaps_rollup), the resident
# kilobytes of each mapped file (shared libraries first), and its threads.
#
#   bench/idle_footprint.sh [BINARY] [SECONDS]
#     BINARY   default build/cmd/vorlap/vorlap (build it Release for figures
#              users see: cmake -DCMAKE_BUILD_TYPE=Release)
#     SECONDS  how long it idles before the reading (default 5)
#   EMULATOR=qemu-aarch64-static bench/idle_footprint.sh build-arm64/cmd/vorlap/vorlap
#     runs a cross-built binary under qemu-user: the figures are then the
#     emulator's process (qemu, its translated code and the emulated
#     program), for information only
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/cmd/vorlap/vorlap}
secs=${2:-5}

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/spool"
# A free port for the health endpoints; port 1 on the loopback for the
# collector: nothing listens there, so no collector answers.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/vorlap.yml" <<YML
service:
  port: $port
otel_endpoint: http://127.0.0.1:1
spool_directory: $work/spool
read_interval: 1s
scrape_interval: 1s
logging:
  stdout_level: warning
YML
# shellcheck disable=SC2086 # the emulator's words
KIVO_RSU_NR=4711 KIVO_RSU_TYPE=bench ${EMULATOR:-} "$binary" -config "$work/vorlap.yml" >"$work/out" 2>&1 &
pid=$!
sleep "$secs"
kill -0 "$pid" 2>/dev/null || { echo "the service ended early:"; cat "$work/out"; exit 1; }

echo "binary: $binary"
awk '/^(Rss|Pss|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous):/ {printf "%-15s %6d kB\n", $1, $2}' \
  "/proc/$pid/smaps_rollup"
echo "threads:        $(ls "/proc/$pid/task" | wc -l)"
echo "shared objects: $(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l)"
echo
echo "resident kB by mapping (largest ${TOP:-15}):"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anonymous]" : $6)} /^Rss:/ {rss[name] += $2}
     END {for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n}' "/proc/$pid/smaps" | sort -rn | head -${TOP:-15}
