#!/usr/bin/env bash
# GetAllData on the peers' table at several sizes, KivData on SQLite against the gSOAP peer
# (the same record list text from memory), in runs that alternate between the two servers:
#
#   bench/getall-rows.sh [ROWS...]                 (default: 1000 10000 100000 1000000)
#   ROUNDS=3 DURATION=5 LEVELS="1 8" bench/getall-rows.sh 100000
#
# For each size: both servers started afresh, the md5sum of both answers, then per level a
# run of each not counted and ROUNDS pairs of wrk runs (who goes first alternates), each run
# with the server's calls/s, its CPU and minor page faults per call (/proc/PID/stat over the
# run), and at the end each server's peak resident memory (VmHWM); per level, the median and
# range of the calls/s ratio.
# Environment: KIVDATA_BUILD (a build folder with kivdata; default: a Release build in
# build-bench/), PEERS (default bench/peers), OUT (default
# /tmp/kivdata-getall-rows: the tables, answers and logs), PORT (KivData's, default 8083) and
# GSOAP_PORT (default 8081).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PEERS=${PEERS:-$root/bench/peers}
OUT=${OUT:-/tmp/kivdata-getall-rows}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
LEVELS=${LEVELS:-1 8}
SIZES=${*:-1000 10000 100000 1000000}
PORT=${PORT:-8083}
GSOAP_PORT=${GSOAP_PORT:-8081}
mkdir -p "$OUT"

if [ -z "${KIVDATA_BUILD:-}" ]; then
  KIVDATA_BUILD=$root/build-bench
  cmake -S "$root" -B "$KIVDATA_BUILD" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
  cmake --build "$KIVDATA_BUILD" -j"${JOBS:-2}" --target kivdata >/dev/null
fi
[ -x /tmp/peers-build/gsoap/kivdata-gsoap ] || "$PEERS/gsoap/build.sh" >/dev/null
export BODY_FILE=$PEERS/bench/getalldata.xml OP=GetAllData

# The peers' table, made as bench/compare.sh makes it: ID, Name, Email, Active, Amount.
db() {  # db ROWS: its file in $OUT, made once
  "$root/bench/peers-table.sh" "$1" "$OUT/forwardmail-$1.db"
  echo "$OUT/forwardmail-$1.db"
}

OURS="" GSOAP=""
stop() {
  local pid
  for pid in $OURS $GSOAP; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  OURS="" GSOAP=""
}
trap stop EXIT
wait_port() {
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}
answer() {  # answer PORT FILE: one GetAllData answer's body
  curl -s --max-time 600 -o "$2" -H 'Content-Type: text/xml; charset=utf-8' \
    -H "SOAPAction: \"urn:KivDataIntf-IKivData#GetAllData\"" --data-binary @"$BODY_FILE" \
    "http://127.0.0.1:$1/soap/IKivData"
}
# CPU ticks (user + system) and minor faults of a process so far.
usage() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13, $8 }'; }
peak() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# run PORT PID CONNECTIONS: "calls/s cpu_ms_per_call faults_per_call" of one wrk run. The CPU
# of calls still running when the run ends counts too: runs of a few calls each overstate it.
run() {
  local before after result calls
  before=$(usage "$2")
  result=$({ wrk -t1 -c"$3" -d"${DURATION}s" --timeout 60s -s "$PEERS/bench/soap-post.lua" \
    "http://127.0.0.1:$1/soap/IKivData" 2>&1 || true; } | grep '^RESULT')
  after=$(usage "$2")
  calls=$(echo "$result" | sed -E 's/.* requests=([0-9]+).*/\1/')
  echo "$result" | sed -E 's/.*reqps=([0-9.]+).*/\1/' | tr '\n' ' '
  echo "$before $after" | awk -v n="$calls" -v hz="$(getconf CLK_TCK)" \
    '{ if (n == 0) n = 1; printf "%.1f %.0f\n", ($3 - $1) * 1000 / hz / n, ($4 - $2) / n }'
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), wrk -t1, ${DURATION}s per run"
for rows in $SIZES; do
  KIVDATA_DB_PATH=$(db "$rows") "$KIVDATA_BUILD/kivdata" --http=127.0.0.1:$PORT 2>>"$OUT/kivdata.log" &
  OURS=$!
  PORT=$GSOAP_PORT ROWS=$rows LIFETIME=3600 "$PEERS/gsoap/run.sh" 2>>"$OUT/gsoap.log" &
  GSOAP=$!
  wait_port "$PORT"
  wait_port "$GSOAP_PORT"
  answer "$PORT" "$OUT/ours-$rows.xml"
  answer "$GSOAP_PORT" "$OUT/gsoap-$rows.xml"
  echo "## $rows rows: answer $(stat -c %s "$OUT/ours-$rows.xml") bytes, md5 $(md5sum <"$OUT/ours-$rows.xml" | cut -c1-32)" \
    "(gSOAP's $(stat -c %s "$OUT/gsoap-$rows.xml") bytes)"
  echo "conns  server  calls/s  cpu_ms/call  faults/call"
  for c in $LEVELS; do
    # Once each first, not counted: the first calls at a level take the memory they need.
    run "$PORT" "$OURS" "$c" >/dev/null
    run "$GSOAP_PORT" "$GSOAP" "$c" >/dev/null
    ratios=()
    for r in $(seq "$ROUNDS"); do
      if ((r % 2)); then
        a=$(run "$PORT" "$OURS" "$c"); b=$(run "$GSOAP_PORT" "$GSOAP" "$c")
      else
        b=$(run "$GSOAP_PORT" "$GSOAP" "$c"); a=$(run "$PORT" "$OURS" "$c")
      fi
      echo "$c  kivdata  $a"
      echo "$c  gsoap    $b"
      ratios+=("$(awk -v a="${a%% *}" -v b="${b%% *}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
    done
    printf '%s\n' "${ratios[@]}" | sort -n | awk -v c="$c" '{ r[NR] = $1 }
      END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
            printf "# %s connections: kivdata / gsoap calls/s median %.3f, range %.3f-%.3f\n", c, m, r[1], r[NR] }'
  done
  echo "# peak RSS: kivdata $(peak "$OURS") MiB, gsoap $(peak "$GSOAP") MiB"
  stop
done
