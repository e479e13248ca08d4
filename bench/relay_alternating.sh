#!/bin/bash
# Alternating runs of MakeXMLStr at 8 connections: through kivrelay to the relay-hosted
# kivdata, and against the node-soap peer, both up at once, wrk switching between them.
# Per run: req/s, p99 and the CPU time (user+system from /proc/PID/stat) per request of
# the servers: for the relay path the relay and the service together and each alone, for
# node-soap its one process; and for the relay path the service's context
# switches per request (its connection threads outlive a run; the relay's session threads
# end with wrk's connections, so theirs cannot be counted this way).
#
#   bench/relay_alternating.sh                 # 5 runs each, 4 s per run
#   RUNS=8 DURATION=4 KIVDATA_BUILD=build bench/relay_alternating.sh
#
# NODESOAP_BUILD names a folder whose node_modules holds the peer's soap package
# (default /tmp/peers-build/nodesoap, made by bench/peers/nodesoap/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KIVDATA_BUILD:-$root/build}
PEERS=${PEERS:-$root/bench/peers}
[ -d "$PEERS" ] || { echo "relay_alternating: no peers folder at $PEERS (set PEERS=...)" >&2; exit 2; }
RUNS=${RUNS:-5}
DURATION=${DURATION:-4}
NODESOAP_BUILD=${NODESOAP_BUILD:-/tmp/peers-build/nodesoap}
OUT=${OUT:-/tmp/kivdata-alternating}
RELAY_PORT=${RELAY_PORT:-8094}
NODE_PORT=${NODE_PORT:-8092}
mkdir -p "$OUT"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

[ -d "$NODESOAP_BUILD/node_modules" ] || BUILD=$NODESOAP_BUILD "$PEERS/nodesoap/build.sh" >/dev/null

registry=$OUT/registry.reg
rm -f "$registry"
KIVRELAY_REGISTRY=$registry "$BUILD/kivrelay" --listen=127.0.0.1:$RELAY_PORT 2>"$OUT/kivrelay.log" &
relay_pid=$!; pids+=("$relay_pid")
sleep 0.3
KIVRELAY_REGISTRY=$registry "$BUILD/kivdata" 2>"$OUT/kivdata.log" &
service_pid=$!; pids+=("$service_pid")
BUILD=$NODESOAP_BUILD PORT=$NODE_PORT ROWS=1000 LIFETIME=1800 "$PEERS/nodesoap/run.sh" \
  >"$OUT/nodesoap.log" 2>&1 &
node_pid=$!; pids+=("$node_pid")

relay_url=http://127.0.0.1:$RELAY_PORT/kivdata.KivData/soap/IKivData
node_url=http://127.0.0.1:$NODE_PORT/soap/IKivData
for url in "$relay_url" "$node_url"; do
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: text/xml' \
      -H 'SOAPAction: "urn:KivDataIntf-IKivData#MakeXMLStr"' \
      --data-binary @"$PEERS/bench/makexmlstr.xml" "$url" || true)
    [ "$code" = 200 ] && break
    sleep 0.1
  done
  [ "$code" = 200 ] || { echo "no answer from $url" >&2; exit 1; }
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n}'
}
wrk_run() {
  wrk -t1 -c8 -d"${DURATION}s" --latency -s "$PEERS/bench/soap-post.lua" "$1" 2>/dev/null |
    grep '^RESULT'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

hz=$(getconf CLK_TCK)
printf '%-4s %-6s %9s %8s %12s %12s %12s %10s %6s\n' run target req/s p99_ms \
  cpu_us/req relay_us/req svc_us/req svc_cs/req load
for run in $(seq "$RUNS"); do
  for target in relay node; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    if [ "$target" = relay ]; then
      r0=$(cpu_ticks $relay_pid); s0=$(cpu_ticks $service_pid)
      sc0=$(switches $service_pid)
      line=$(wrk_run "$relay_url")
      r1=$(cpu_ticks $relay_pid); s1=$(cpu_ticks $service_pid)
      sc1=$(switches $service_pid)
      n=$(echo "$line" | field requests)
      extra=$(awk -v r=$((r1 - r0)) -v s=$((s1 - s0)) -v sc=$((sc1 - sc0)) \
        -v n="$n" -v hz="$hz" 'BEGIN {printf "%12.1f %12.1f %12.1f %10.1f", (r+s)*1e6/hz/n, r*1e6/hz/n, s*1e6/hz/n, sc/n}')
    else
      c0=$(cpu_ticks $node_pid)
      line=$(wrk_run "$node_url")
      c1=$(cpu_ticks $node_pid)
      n=$(echo "$line" | field requests)
      extra=$(awk -v c=$((c1 - c0)) -v n="$n" -v hz="$hz" \
        'BEGIN {printf "%12.1f %12s %12s %10s", c*1e6/hz/n, "-", "-", "-"}')
    fi
    printf '%-4s %-6s %9.0f %8.2f %s %6s\n' "$run" "$target" "$(echo "$line" | field reqps)" \
      "$(echo "$line" | field p99_ms)" "$extra" "$load"
  done
done
