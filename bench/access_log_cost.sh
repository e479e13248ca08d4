#!/usr/bin/env bash
# What the access log costs: MakeXMLStr on the standalone server at 8 connections, one
# instance with `[log] access = off` and one with `access = on, format = json`, in
# alternating runs, then the median and range of the per-round ratios on / off.
#
#   KIVDATA_BUILD=build ROUNDS=5 DURATION=5 bench/access_log_cost.sh
#
# The JSON lines go to a file, as journald would take them: the writer's own cost is
# measured, not a terminal's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KIVDATA_BUILD:-$root/build}
ROUNDS=${ROUNDS:-5}
export DURATION=${DURATION:-5}
work=$(mktemp -d /tmp/kivdata-log-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=""
start() {  # start NAME ACCESS FORMAT: sets `port` (not in a subshell, so cleanup sees the pid)
  port=$(free_port)
  printf '[log]\naccess = %s\nformat = %s\n' "$2" "$3" >"$work/$1.ini"
  "$build/kivdata" --http=127.0.0.1:$port --config="$work/$1.ini" >"$work/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break; sleep 0.1; done
}
start off off text; off=$port
start on on json; on=$port

rate() {  # rate PORT LABEL: one warm-up second, then one run; prints calls/s
  DURATION=1 bench/peers/bench/bench.sh "http://127.0.0.1:$1/soap/IKivData" 8 >/dev/null 2>&1
  LABEL=$2 bench/peers/bench/bench.sh "http://127.0.0.1:$1/soap/IKivData" 8 | tail -n 1 | awk '{print $4}'
}
ratios=()
for round in $(seq "$ROUNDS"); do
  r_off=$(rate "$off" log-off)
  r_on=$(rate "$on" log-json)
  ratio=$(awk -v a="$r_on" -v b="$r_off" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  echo "round $round: off $r_off calls/s, json $r_on calls/s, on/off $ratio (load $(cut -d' ' -f1 /proc/loadavg))"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  printf "# access log json / off, MakeXMLStr at 8: median %s (%s-%s) over %d rounds\n", v[int((NR + 1) / 2)], v[1], v[NR], NR }'
echo "# lines written by the json instance: $(grep -c '^{' "$work/on.log" || true)"
