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
# CPU time of a process's threads in nanoseconds (scheduler figures: finer
# than the clock ticks, which would round an untouched scan to 0 or 10 ms).
# Only threads alive at the time count: where threads come and go (the
# exporter's, when exporting every second) the ticks are the figure.
cpu_ns() {
  if [ "${CPU_TICKS:-}" ]; then
    echo "$(cpu_ticks "$1") * 1000000000 / $HZ" | bc
  else
    cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'
  fi
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# 1. vorlap's scans, in process, on both data sets; the collected points as
# Prometheus text.
scan_figures() {  # data prefix
  "$BUILD/bench/scan_bench" -data "$1" -prom-dir "$TMP/prom-$1" | tee "$TMP/bench-$1.txt"
  eval "$(sed -n 's/^SCAN_MS //p' "$TMP/bench-$1.txt" | tr ' ' '\n' | sed "s/^/$2_/")"
}
scan_figures mix M
scan_figures simple S

# 2. The textfile collector scraping the same metrics (per data set).
textfile_scrape() {  # data; sets NE_MS, NE_RSS, SAMPLES
  prometheus-node-exporter --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$TMP/prom-$1" --web.listen-address="127.0.0.1:$PORT" >"$TMP/ne.log" 2>&1 &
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
  SAMPLES=$(grep -c '^qv\|^app' "$TMP/scrape.txt" || true)
}
textfile_scrape mix
M_NE=$NE_MS; M_NE_RSS=$NE_RSS; M_SAMPLES=$SAMPLES
textfile_scrape simple
S_NE=$NE_MS; S_SAMPLES=$SAMPLES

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
per_second() {  # pid start_ns start_time
  echo "($(cpu_ns "$1") - $2) / 1000000 / ($(date +%s.%N) - $3)" | bc -l
}
whole_process() {  # name read_interval_line data mode; sets <name>_UNTOUCHED, <name>_CHANGED, <name>_RSS, <name>_FIRST
  rm -rf "$TMP/whole"
  "$BUILD/bench/scan_bench" -write-spool "$TMP/whole" 0 "$3" "$4"
  printf 'scrape_interval: 1s\n%bspool_directory: %s\nservice:\n  port: 0\nlogging:\n  stdout_level: error\n' \
    "$2" "$TMP/whole" >"$TMP/whole.yaml"
  KIVO_RSU_NR=4711 KIVO_RSU_TYPE=bench OTEL_ENDPOINT="http://127.0.0.1:$RPORT" \
    "$BUILD/cmd/vorlap/vorlap" -config "$TMP/whole.yaml" >"$TMP/whole.log" 2>&1 &
  wp=$!
  sleep 4  # the first scan, then files older than the settle time
  eval "$1_FIRST=$(echo "$(cpu_ns $wp) / 1000000" | bc -l)"  # start-up and the first scan
  rounds=10
  t0=$(date +%s.%N); ticks=$(cpu_ns $wp)
  sleep $rounds
  eval "$1_UNTOUCHED=$(per_second $wp "$ticks" "$t0")"
  t0=$(date +%s.%N); ticks=$(cpu_ns $wp)
  i=1
  while [ $i -le $rounds ]; do
    "$BUILD/bench/scan_bench" -write-spool "$TMP/whole" $i "$3" "$4"
    sleep 1; i=$((i + 1))
  done
  eval "$1_CHANGED=$(per_second $wp "$ticks" "$t0")"
  # Per round of new values (every file written once, then a second): what
  # one change of every value costs, whatever the scans that read it.
  eval "$1_ROUND=$(echo "($(cpu_ns $wp) - $ticks) / 1000000 / $rounds" | bc -l)"
  eval "$1_RSS=$(rss_kib $wp)"
  kill -TERM $wp; wait $wp 2>/dev/null || true
}
whole_process W '' mix rename
whole_process I '' mix inplace
whole_process S '' simple inplace
CPU_TICKS=1
whole_process X 'read_interval: 1s\n' mix rename
CPU_TICKS=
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
# The same after exports were attempted (every 2 s here; by default the
# first comes after a minute): what the export path brings in stays.
printf 'read_interval: 2s\n' >>"$TMP/config.yaml"
KIVO_RSU_NR=4711 KIVO_RSU_TYPE=bench OTEL_ENDPOINT=http://127.0.0.1:1 \
  "$BUILD/cmd/vorlap/vorlap" -config "$TMP/config.yaml" >"$TMP/vorlap.log" 2>&1 &
VP=$!
sleep 9
IDLE_EXPORTED=$(rss_kib $VP)
kill -TERM $VP; wait $VP 2>/dev/null || true

printf '\n| case | vorlap | node-exporter textfile | ratio |\n|---|---|---|---|\n'
awk -v mu="$M_untouched" -v mr="$M_rewritten" -v mc="$M_changed" -v mn="$M_renamed" -v mraw="$M_raw" \
    -v mfirst="$M_first" -v mrss="$M_rss_mb" -v mne="$M_NE" -v mnerss="$M_NE_RSS" -v msamples="$M_SAMPLES" \
    -v su="$S_untouched" -v sr="$S_rewritten" -v sc="$S_changed" -v sn="$S_renamed" -v sraw="$S_raw" \
    -v sfirst="$S_first" -v srss="$S_rss_mb" -v sne="$S_NE" -v ssamples="$S_SAMPLES" \
    -v wu="$W_UNTOUCHED" -v wc="$W_CHANGED" -v wrss="$W_RSS" -v wfirst="$W_FIRST" -v wr="$W_ROUND" \
    -v iu="$I_UNTOUCHED" -v ic="$I_CHANGED" -v irss="$I_RSS" -v ir="$I_ROUND" \
    -v zu="$S_UNTOUCHED" -v zc="$S_CHANGED" -v zrss="$S_RSS" -v zr="$S_ROUND" \
    -v xu="$X_UNTOUCHED" -v xc="$X_CHANGED" -v xrss="$X_RSS" -v idle="$IDLE" -v idlex="$IDLE_EXPORTED" 'BEGIN {
  printf "| mix: textfile scrape (%d samples) | | %.0f ms, %.1f MB | |\n", msamples, mne, mnerss / 1024
  printf "| mix, in process: files untouched | %.2f ms | %.0f ms | %.0fx less |\n", mu, mne, mne / mu
  printf "| mix, in process: files rewritten, values the same | %.1f ms | %.0f ms | %.0fx less |\n", mr, mne, mne / mr
  printf "| mix, in process: every value changed, rewritten in place | %.1f ms | %.0f ms | %.1fx less; %.1fx raw |\n", mc, mne, mne / mc, mc / mraw
  printf "| mix, in process: every value changed, replaced by rename | %.1f ms | %.0f ms | %.1fx less; %.1fx raw |\n", mn, mne, mne / mn, mn / mraw
  printf "| mix: raw read + line split | %.2f ms | | |\n", mraw
  printf "| mix, in process: first scan of 100,000 new metrics | %.1f ms | | |\n", mfirst
  printf "| mix, in process: resident memory after the scans | %.1f MB | | |\n", mrss
  printf "| mix, whole process: files untouched, per scan | %.2f ms | %.0f ms | %.0fx less |\n", wu, mne, mne / wu
  printf "| mix, whole process: every value changed, replaced by rename | %.1f ms | %.0f ms | %.1fx less; %.1fx raw |\n", wc, mne, mne / wc, wc / mraw
  printf "| mix, whole process: every value changed, rewritten in place | %.1f ms | %.0f ms | %.1fx less; %.1fx raw |\n", ic, mne, mne / ic, ic / mraw
  printf "| mix, whole process: per round of new values, replaced by rename / rewritten in place | %.1f / %.1f ms | %.0f ms | %.1fx / %.1fx less; %.1fx / %.1fx raw |\n", wr, ir, mne, mne / wr, mne / ir, wr / mraw, ir / mraw
  printf "| mix, whole process: start-up and first scan | %.0f ms | | |\n", wfirst
  printf "| mix, whole process: resident memory after the scans (rename / in place) | %.1f / %.1f MB | | |\n", wrss / 1024, irss / 1024
  printf "| mix, exporting every second: untouched / changed, per scan and export | %.1f / %.1f ms | %.0f ms | %.1fx / %.1fx less |\n", xu, xc, mne, mne / xu, mne / xc
  printf "| mix, exporting every second: resident memory | %.1f MB | | |\n", xrss / 1024
  printf "| simple: textfile scrape (%d samples) | | %.0f ms | |\n", ssamples, sne
  printf "| simple, in process: files untouched | %.2f ms | %.0f ms | %.0fx less |\n", su, sne, sne / su
  printf "| simple, in process: files rewritten, values the same | %.1f ms | %.0f ms | %.0fx less |\n", sr, sne, sne / sr
  printf "| simple, in process: every value changed, in place / by rename | %.1f / %.1f ms | %.0f ms | %.1fx less; %.1fx raw |\n", sc, sn, sne, sne / sc, sc / sraw
  printf "| simple, in process: first scan | %.1f ms | | |\n", sfirst
  printf "| simple, in process: resident memory after the scans | %.1f MB | | |\n", srss
  printf "| simple, whole process: untouched / every value changed, per scan | %.2f / %.1f ms | %.0f ms | %.1fx less (changed); %.1fx raw |\n", zu, zc, sne, sne / zc, zc / sraw
  printf "| simple, whole process: per round of new values | %.1f ms | %.0f ms | %.1fx less; %.1fx raw |\n", zr, sne, sne / zr, zr / sraw
  printf "| simple, whole process: resident memory after the scans | %.1f MB | | |\n", zrss / 1024
  printf "| idle, empty spool directory, no collector | %.1f MB | | |\n", idle / 1024
  printf "| idle, after export attempts (read interval 2 s) | %.1f MB | | |\n", idlex / 1024
}'
