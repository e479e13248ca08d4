#!/usr/bin/env bash
# One sitting: the performance peers and KivData, one after another on this machine, with
# the peers' own scripts (bench/peers/bench), and one table of the results.
#
#   bench/compare.sh [PART...]     parts: peers ours relay getall startup (default: all)
#
# Environment: PEERS (the peers folder, default bench/peers),
# KIVDATA_BUILD (a build folder with kivdata and kivrelay; default: a Release build in
# build-bench/), LEVELS (MakeXMLStr concurrency, default "8 64"), DURATION (s per level,
# default 10), OUT (default /tmp/kivdata-bench). Ports 8080-8084 on 127.0.0.1 must be free.
# The table goes to $OUT/table.txt, the same as bench/README.md's results table to
# $OUT/page.md; raw wrk output and server logs beside them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PEERS=${PEERS:-$root/bench/peers}
OUT=${OUT:-/tmp/kivdata-bench}
export DURATION=${DURATION:-10}
LEVELS=${LEVELS:-8 64}
PARTS=${*:-peers ours relay getall startup}
mkdir -p "$OUT"
export OUT  # the peers' scripts put raw wrk output there too

if [ -z "${KIVDATA_BUILD:-}" ]; then
  KIVDATA_BUILD=$root/build-bench
  cmake -S "$root" -B "$KIVDATA_BUILD" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
  cmake --build "$KIVDATA_BUILD" -j"${JOBS:-2}" --target kivdata kivrelay >/dev/null
fi
[ -x /tmp/peers-build/gsoap/kivdata-gsoap ] || "$PEERS/gsoap/build.sh" >/dev/null
[ -d /tmp/peers-build/nodesoap/node_modules ] || "$PEERS/nodesoap/build.sh" >/dev/null

table=$OUT/table.txt
: >"$table"
rows() { grep -v '^peer ' | tee -a "$table"; }
note() { echo "$*" | tee -a "$table"; }

PID=""
stop() { if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; PID=""; fi; }
RELAY_PID=""
stop_all() { stop; if [ -n "$RELAY_PID" ]; then kill "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; fi; }
trap stop_all EXIT
wait_port() {
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}

# The peers' table, made the same way as theirs: ID, Name, Email, Active, Amount.
db() {  # db ROWS: its file in $OUT, made once
  "$root/bench/peers-table.sh" "$1" "$OUT/forwardmail-$1.db"
  echo "$OUT/forwardmail-$1.db"
}
ours() {  # ours ROWS: the standalone server on 8083
  KIVDATA_DB_PATH=$(db "$1") "$KIVDATA_BUILD/kivdata" --http=127.0.0.1:8083 2>>"$OUT/kivdata.log" &
  PID=$!
  wait_port 8083
}
peer() {  # peer NAME PORT ROWS
  PORT=$2 ROWS=$3 LIFETIME=900 "$PEERS/$1/run.sh" 2>>"$OUT/$1.log" &
  PID=$!
  wait_port "$2"
}

note "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), wrk -t1, ${DURATION}s per row"
printf '%-16s %-12s %5s %10s %9s %9s %9s %8s %8s %10s\n' peer op conc 'req/s' 'mean_ms' 'p50_ms' 'p99_ms' non2xx sockerr resp_bytes | tee -a "$table"

for part in $PARTS; do
  case $part in
    peers)  # MakeXMLStr: the HTTP ceiling, gSOAP, node-soap
      peer nginx 8080 1000; LABEL=nginx "$PEERS/bench/bench.sh" http://127.0.0.1:8080/soap/IKivData $LEVELS | rows; stop
      peer gsoap 8081 1000; LABEL=gsoap "$PEERS/bench/bench.sh" http://127.0.0.1:8081/soap/IKivData $LEVELS | rows; stop
      peer nodesoap 8082 1000; LABEL=nodesoap "$PEERS/bench/bench.sh" http://127.0.0.1:8082/soap/IKivData 8 | rows; stop
      ;;
    ours)  # MakeXMLStr on the standalone server, after the peers' correctness check
      ours 3; "$PEERS/bench/check.sh" http://127.0.0.1:8083/soap/IKivData 3 >"$OUT/check-ours.txt"; stop
      note "# check.sh ours (ROWS=3): $(tail -1 "$OUT/check-ours.txt")"
      ours 1000; LABEL=ours "$PEERS/bench/bench.sh" http://127.0.0.1:8083/soap/IKivData $LEVELS | rows; stop
      ;;
    relay)  # MakeXMLStr through the relay: kivrelay on 8084, kivdata announced to it
      registry=$OUT/registry.reg
      rm -f "$registry"
      KIVRELAY_REGISTRY=$registry "$KIVDATA_BUILD/kivrelay" --listen=127.0.0.1:8084 2>>"$OUT/kivrelay.log" &
      RELAY_PID=$!
      wait_port 8084
      KIVRELAY_REGISTRY=$registry KIVDATA_DB_PATH=$(db 1000) "$KIVDATA_BUILD/kivdata" 2>>"$OUT/kivdata.log" &
      PID=$!
      url=http://127.0.0.1:8084/kivdata.KivData/soap/IKivData
      for _ in $(seq 100); do curl -s -o /dev/null -w '%{http_code}' "$url" | grep -q 200 && break; sleep 0.1; done
      LABEL=ours-relay "$PEERS/bench/bench.sh" "$url" 8 | rows
      stop; kill "$RELAY_PID"; wait "$RELAY_PID" 2>/dev/null || true; RELAY_PID=""
      ;;
    getall)  # GetAllData: gSOAP from memory, ours from SQLite; peak RSS from /proc
      for rows in 10000 100000; do
        peer gsoap 8081 $rows
        LABEL=gsoap-$rows SERVER_PID=$PID "$PEERS/bench/bench-getall.sh" http://127.0.0.1:8081/soap/IKivData | rows
        stop
        ours $rows
        LABEL=ours-$rows SERVER_PID=$PID "$PEERS/bench/bench-getall.sh" http://127.0.0.1:8083/soap/IKivData | rows
        stop
      done
      ;;
    startup)
      python3 "$root/bench/startup.py" "$KIVDATA_BUILD/kivdata" 5 | sed 's/^/# /' | tee -a "$table"
      ;;
    *) echo "unknown part $part" >&2; exit 2 ;;
  esac
done
# The table of bench/README.md, from this sitting's rows, with its memory and start-up notes.
page=$OUT/page.md
{ "$root/bench/page_table.sh" "bench/compare.sh${*:+ $*}" <"$table"; echo; grep -E 'peak RSS|^# (standalone|relay)' "$table" || true; } >"$page"
echo "table: $table; for bench/README.md: $page"
