#!/usr/bin/env bash
# Writes cmd/vorlap/link_order.txt: the functions of the service binary that
# the service runs, found by running it under valgrind's callgrind. The
# linker places them first (cmd/vorlap/CMakeLists.txt), those run when idle
# before those run only with metrics, so that the code the service keeps
# running sits together. The kernel keeps a program's code resident in runs
# of 64 KiB around each page it runs; spread over the whole binary (gRPC
# alone is 3.5 MB of code, of which the service runs about 1.5 MB), the few
# functions of each run kept almost all of it resident.
#
#   scripts/link-order.sh [BUILD_DIR]     (default build; a Release build:
#                                          cmake -DCMAKE_BUILD_TYPE=Release)
#
# Three runs, of about 20 s each: idle (empty spool directory) exporting to a
# collector on loopback, idle with no collector answering, and with a spool
# file whose values change; health probes throughout. Run it again when the
# service's idle path changes much: a function missing from the list still
# works, it only sits among the rest. Needs valgrind and curl.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 --target vorlap otlp_debug_receiver >/dev/null
binary=$build/cmd/vorlap/vorlap
out=cmd/vorlap/link_order.txt

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

rport=$(free_port)
"$build/tools/otlp_debug_receiver" "127.0.0.1:$rport" >/dev/null 2>&1 &
pids+=($!)

# A check block of every kind of line, with values of another length each round.
spool_file() {  # dir round
  local v=$((17 + $2 * 7)) c=qv_disk00
  {
    echo '<<<qv_generic_metrics>>>'
    echo "$c gauge temp0 $v.5"
    echo "$c gauge /data/temp1 1$v.25"
    echo "$c gauge:ms latency2 $v.125"
    echo "$c gauge:MB used3 $v.0 90.0"
    echo "$c multi,gauge:kB part0,Avg $v.3"
    echo "$c multi,gauge:kB part0,Max 2$v.3"
    echo "$c rate count4 $((v * 1000))"
    echo "$c rate:B/s count5 $((v * 99))"
    echo "$c rate:/m count#6 $v"
    echo "$c state health7 $([ $(($2 % 2)) = 0 ] && echo ok || echo warn)"
    echo "$c string version8 v1.$v.0"
  } >"$1/.app.tmp"
  mv "$1/.app.tmp" "$1/app.txt"
}

# run NAME ENDPOINT WITH_METRICS: the service under callgrind for about 20 s.
run() {
  local name=$1 endpoint=$2 metrics=$3 port
  port=$(free_port)
  mkdir -p "$work/$name/spool"
  if [ "$metrics" = yes ]; then spool_file "$work/$name/spool" 0; fi
  cat >"$work/$name/vorlap.yml" <<YML
service:
  port: $port
otel_endpoint: $endpoint
spool_directory: $work/$name/spool
read_interval: 2s
scrape_interval: 1s
logging:
  stdout_level: warning
YML
  KIVO_RSU_NR=4711 KIVO_RSU_TYPE=profile valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$work/$name.cg" "$binary" -config "$work/$name/vorlap.yml" >"$work/$name.log" 2>&1 &
  local pid=$!
  for round in $(seq 1 10); do
    sleep 2
    for path in livez readyz infoz; do curl -s -o /dev/null "http://127.0.0.1:$port/$path" || true; done
    if [ "$metrics" = yes ]; then spool_file "$work/$name/spool" "$round"; fi
  done
  kill -TERM "$pid"
  wait "$pid" || true
  # The functions of the binary itself ("ob=" names the object of the "fn="
  # lines that follow); a trailing 'N marks a recursion level.
  awk -v bin="$(readlink -f "$binary")" '
    /^ob=/ {ob = substr($0, 4)}
    /^fn=/ && ob == bin {fn = substr($0, 4); sub(/'\''[0-9]+$/, "", fn); if (fn !~ /^0x/ && fn != "(below main)") print fn}
  ' "$work/$name.cg" | sort -u >"$work/$name.fns"
  [ -s "$work/$name.fns" ] || { echo "no functions recorded for $name:"; tail "$work/$name.log"; exit 1; }
}

run idle "http://127.0.0.1:$rport" no
run nocollector "http://127.0.0.1:1" no
run metrics "http://127.0.0.1:$rport" yes

sort -u "$work/idle.fns" "$work/nocollector.fns" >"$work/idle-all.fns"
{
  cat "$work/idle-all.fns"
  comm -13 "$work/idle-all.fns" "$work/metrics.fns"
} >"$out"
echo "$out: $(wc -l <"$work/idle-all.fns") functions run when idle, $(comm -13 "$work/idle-all.fns" "$work/metrics.fns" | wc -l) more with metrics"
