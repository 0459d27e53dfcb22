#!/bin/sh
# Scan cost of vorlap against prometheus-node-exporter's textfile collector on
# the same metrics, plus vorlap's idle resident memory. Prints one table.
#
#   bench/compare.sh [BUILD_DIR]     (default: build; needs -DVORLAP_BUILD_BENCHMARKS=ON)
#
# Installs Debian's prometheus-node-exporter (only here, for this comparison).
# Figures are CPU time of the measured process; compare them as ratios.
set -eu
BUILD=${1:-build}
PORT=${PORT:-19100}
if ! command -v prometheus-node-exporter >/dev/null 2>&1; then
  apt-get install -y prometheus-node-exporter >/dev/null
  # The package starts its service; the comparison runs its own instance.
  systemctl stop prometheus-node-exporter >/dev/null 2>&1 || true
fi
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
HZ=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# 1. vorlap's scans; the collected points as Prometheus text.
"$BUILD/bench/scan_bench" -prom-dir "$TMP/prom" | tee "$TMP/bench.txt"
eval "$(sed -n 's/^SCAN_MS //p' "$TMP/bench.txt" | tr ' ' '\n' | sed 's/^/V_/')"

# 2. The textfile collector scraping the same metrics.
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$TMP/prom" --web.listen-address="127.0.0.1:$PORT" >"$TMP/ne.log" 2>&1 &
NE=$!
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$PORT/metrics"; do
  i=$((i + 1)); [ $i -lt 100 ] || { cat "$TMP/ne.log"; exit 1; }; sleep 0.1
done
SCRAPES=5
before=$(cpu_ticks $NE)
n=0
while [ $n -lt $SCRAPES ]; do curl -sf -o "$TMP/scrape.txt" "http://127.0.0.1:$PORT/metrics"; n=$((n + 1)); done
after=$(cpu_ticks $NE)
NE_RSS=$(rss_kib $NE)
kill $NE; wait $NE 2>/dev/null || true
NE_MS=$(echo "($after - $before) * 1000 / $HZ / $SCRAPES" | bc -l)
SAMPLES=$(grep -c '^app' "$TMP/scrape.txt" || true)

# 2b. The service as a whole process: the same 100 files scanned every second,
# exporting to a receiver on loopback; the process's CPU per second (one scan),
# first with the files untouched, then with every value changed before each
# scan, and its resident memory. Twice: with the default read interval (60 s:
# no export falls in the measured windows, so this is the scans alone, as the
# service runs by default) and exporting every second (collect, encode and
# send of every point in each second as well).
RPORT=$((PORT + 1))
"$BUILD/tools/otlp_debug_receiver" "127.0.0.1:$RPORT" >/dev/null 2>&1 &
RCV=$!
per_second() {  # pid start_ticks start_time
  echo "($(cpu_ticks "$1") - $2) * 1000 / $HZ / ($(date +%s.%N) - $3)" | bc -l
}
whole_process() {  # name read_interval_line; sets <name>_UNTOUCHED, <name>_CHANGED, <name>_RSS
  rm -rf "$TMP/whole"
  "$BUILD/bench/scan_bench" -write-spool "$TMP/whole" 0
  printf 'scrape_interval: 1s\n%bspool_directory: %s\nservice:\n  port: 0\nlogging:\n  stdout_level: error\n' \
    "$2" "$TMP/whole" >"$TMP/whole.yaml"
  KIVO_RSU_NR=4711 KIVO_RSU_TYPE=bench OTEL_ENDPOINT="http://127.0.0.1:$RPORT" \
    "$BUILD/cmd/vorlap/vorlap" -config "$TMP/whole.yaml" >"$TMP/whole.log" 2>&1 &
  wp=$!
  sleep 4  # the first scan, then files older than the settle time
  rounds=10
  t0=$(date +%s.%N); ticks=$(cpu_ticks $wp)
  sleep $rounds
  eval "$1_UNTOUCHED=$(per_second $wp "$ticks" "$t0")"
  t0=$(date +%s.%N); ticks=$(cpu_ticks $wp)
  i=1
  while [ $i -le $rounds ]; do
    "$BUILD/bench/scan_bench" -write-spool "$TMP/whole" $i
    sleep 1; i=$((i + 1))
  done
  eval "$1_CHANGED=$(per_second $wp "$ticks" "$t0")"
  eval "$1_RSS=$(rss_kib $wp)"
  kill -TERM $wp; wait $wp 2>/dev/null || true
}
whole_process W ''
whole_process X 'read_interval: 1s\n'
kill $RCV; wait $RCV 2>/dev/null || true

# 3. vorlap idle: empty spool directory, no collector.
mkdir -p "$TMP/spool"
printf 'scrape_interval: 1s\nspool_directory: %s\nservice:\n  port: 0\nlogging:\n  stdout_level: error\n' "$TMP/spool" >"$TMP/config.yaml"
KIVO_RSU_NR=4711 KIVO_RSU_TYPE=bench OTEL_ENDPOINT=http://127.0.0.1:1 \
  "$BUILD/cmd/vorlap/vorlap" -config "$TMP/config.yaml" >"$TMP/vorlap.log" 2>&1 &
VP=$!
sleep 5
IDLE=$(rss_kib $VP)
kill -TERM $VP; wait $VP 2>/dev/null || true

printf '\n| case | vorlap | node-exporter textfile (%s samples) | ratio |\n|---|---|---|---|\n' "$SAMPLES"
awk -v u="$V_untouched" -v r="$V_rewritten" -v c="$V_changed" -v raw="$V_raw" -v ne="$NE_MS" \
    -v rss="$V_rss_mb" -v nerss="$NE_RSS" -v idle="$IDLE" -v wu="$W_UNTOUCHED" -v wc="$W_CHANGED" -v wrss="$W_RSS" \
    -v xu="$X_UNTOUCHED" -v xc="$X_CHANGED" -v xrss="$X_RSS" 'BEGIN {
  printf "| values unchanged, files untouched | %.2f ms | %.0f ms | %.0fx less |\n", u, ne, ne / u
  printf "| values unchanged, files rewritten | %.1f ms | %.0f ms | %.0fx less |\n", r, ne, ne / r
  printf "| every value changed | %.1f ms | %.0f ms | %.0fx less |\n", c, ne, ne / c
  printf "| changed / unchanged (rewritten) | %.2fx | | |\n", c / r
  printf "| raw read + line split | %.2f ms | | changed = %.0fx raw |\n", raw, c / raw
  printf "| resident memory after the scans | %.1f MB | %.1f MB | |\n", rss, nerss / 1024
  printf "| whole process, files untouched, per scan | %.2f ms | %.0f ms | %.0fx less |\n", wu, ne, ne / wu
  printf "| whole process, every value changed, per scan | %.1f ms | %.0f ms | %.1fx less |\n", wc, ne, ne / wc
  printf "| whole process, every value changed / raw read + line split | %.1fx | | |\n", wc / raw
  printf "| whole process, resident memory after the scans | %.1f MB | | |\n", wrss / 1024
  printf "| exporting every second, files untouched, per scan and export | %.1f ms | %.0f ms | %.1fx less |\n", xu, ne, ne / xu
  printf "| exporting every second, every value changed, per scan and export | %.1f ms | %.0f ms | %.1fx less |\n", xc, ne, ne / xc
  printf "| exporting every second, resident memory | %.1f MB | | |\n", xrss / 1024
  printf "| idle, empty spool directory, no collector | %.1f MB | | |\n", idle / 1024
}'
