#!/usr/bin/env bash
# Soak run (not part of CI): the built service for MINUTES minutes (default
# 10) with 10,000 metrics whose values change on every scan, exporting to the
# debug receiver on the loopback interface. Samples the service's resident
# memory every 10 seconds and counts the exports: accepted ones at the
# receiver, failed ones as the service reports them ("failed to upload
# metrics"). Prints a summary; the samples stay in the work directory.
#
#   scripts/soak.sh [MINUTES] [BUILD_DIR]      (BUILD_DIR defaults to build)
# VORLAP_BIN names another service binary to soak (then only the receiver is
# built).
set -euo pipefail
cd "$(dirname "$0")/.."
mins=${1:-10}
build=${2:-build}
files=10
per_file=1000
interval_s=1

if [[ -n ${VORLAP_BIN:-} ]]; then
  cmake --build "$build" -j"${JOBS:-2}" --target otlp_debug_receiver >/dev/null
else
  cmake --build "$build" -j"${JOBS:-2}" --target vorlap otlp_debug_receiver >/dev/null
  VORLAP_BIN=$build/cmd/vorlap/vorlap
fi

work=$(mktemp -d /tmp/vorlap-soak.XXXXXX)
spool=$work/spool
mkdir -p "$spool"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/vorlap.yml" <<EOF
scrape_interval: ${interval_s}s
read_interval: ${interval_s}s
otel_endpoint: http://127.0.0.1:$port
spool_directory: $spool
service: {port: 0}
logging: {stdout_level: warning}
EOF

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The writer: every file rewritten (atomically) with new values every interval.
python3 - "$spool" "$files" "$per_file" "$interval_s" <<'EOF' &
import os, sys, time
spool, files, per_file, interval = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
n = 0
while True:
    n += 1
    for f in range(files):
        lines = ["<<<qv_generic_metrics>>>"]
        for m in range(per_file):
            lines.append(f"app{f} gauge:ms metric{m} {n + m * 0.001:.3f}")
        tmp = os.path.join(spool, f".tmp{f}")
        with open(tmp, "w") as fh:
            fh.write("\n".join(lines) + "\n")
        os.rename(tmp, os.path.join(spool, f"file{f}"))
    time.sleep(interval)
EOF
pids+=($!)

# The receiver prints one line per data point; a request's points arrive
# together, so requests are counted by the points of the first metric.
"$build/tools/otlp_debug_receiver" "127.0.0.1:$port" 2>"$work/receiver.err" \
  > >(awk '/^metric=app0_metric0 /{n++} /^metric=/{p++} END{print n+0, p+0}' >"$work/received") &
receiver=$!
pids+=($receiver)
sleep 1

env -i KIVO_RSU_TYPE=soak KIVO_RSU_NR=4711 PATH="$PATH" \
  "$VORLAP_BIN" -config "$work/vorlap.yml" >"$work/service.out" 2>"$work/service.err" &
svc=$!
pids+=($svc)

echo "soak: $mins min, $((files * per_file)) metrics, work dir $work"
echo "elapsed_s,rss_kib" >"$work/rss.csv"
end=$((SECONDS + mins * 60))
start=$SECONDS
while ((SECONDS < end)); do
  sleep 10
  kill -0 "$svc" 2>/dev/null || { echo "service died"; cat "$work/service.err" | tail -20; exit 1; }
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$svc/status")
  echo "$((SECONDS - start)),$rss" >>"$work/rss.csv"
done

kill -TERM "$svc"
wait "$svc" && status=0 || status=$?
kill -TERM "$receiver" || true
# The counter writes its figures once the receiver's output closes.
for _ in $(seq 30); do [[ -s $work/received ]] && break; sleep 1; done
read -r requests points <"$work/received" || true

failed=$(grep -c 'failed to upload metrics' "$work/service.err" || true)
python3 - "$work/rss.csv" <<'EOF'
import csv, sys
rows = [(int(a), int(b)) for a, b in list(csv.reader(open(sys.argv[1])))[1:]]
if not rows:
    sys.exit()
warm = [r for r in rows if r[0] >= 60] or rows
first, last = warm[0][1], warm[-1][1]
lo, hi = min(r[1] for r in warm), max(r[1] for r in warm)
print(f"rss after warm-up (from {warm[0][0]} s): first {first} KiB, last {last} KiB, "
      f"min {lo} KiB, max {hi} KiB, spread {100.0 * (hi - lo) / lo:.1f}%, "
      f"drift last-first {last - first:+d} KiB")
print("rss samples (s:KiB): " + " ".join(f"{a}:{b}" for a, b in rows))
EOF
echo "exit status $status; exports accepted by the receiver: ${requests:-?} (${points:-?} points); failed exports reported by the service: $failed"
