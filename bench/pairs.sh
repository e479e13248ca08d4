#!/usr/bin/env bash
# Two servers already running, compared in pairs of short runs that alternate which goes
# first; prints each pair's rates and ratio (A / B), then the median and range of the ratios:
#
#   bench/pairs.sh PORT_A PORT_B [OP] [CONC]        (defaults: GetUserData, 8)
#   PAIRS=8 DURATION=3 bench/pairs.sh 18101 18084
#
# A ratio per pair rather than one long run each: the machine's speed moves from minute to
# minute, and both runs of a pair meet the same minute. Both servers get one second at 8
# connections first, so that every pool is full. The requests are the peers' own
# (../shared/peers/bench), so any server of the peers can be one side.
set -euo pipefail
cd "$(dirname "$0")/.."
PEERS=${PEERS:-$PWD/../shared/peers}
a=${1:?usage: bench/pairs.sh PORT_A PORT_B [OP] [CONC]}
b=${2:?usage: bench/pairs.sh PORT_A PORT_B [OP] [CONC]}
op=${3:-GetUserData}
conc=${4:-8}
pairs=${PAIRS:-8}
duration=${DURATION:-3}
export BODY_FILE=$PEERS/bench/$(echo "$op" | tr '[:upper:]' '[:lower:]').xml
[ -r "$BODY_FILE" ] || { echo "no request body for $op: $BODY_FILE" >&2; exit 2; }

rate() {  # rate PORT SECONDS CONNECTIONS: calls per second, or nothing when none answered
  local url="http://127.0.0.1:$1/soap/IKivData"
  { wrk -t1 -c"$3" -d"$2"s -s "$PEERS/bench/soap-post.lua" "$url" 2>&1 || true; } |
    sed -n -E 's/.*RESULT reqps=([0-9.]+).*/\1/p'
}
for port in "$a" "$b"; do
  [ -n "$(rate "$port" 1 8)" ] || { echo "nothing answers $op on port $port" >&2; exit 1; }
done

ratios=()
for i in $(seq "$pairs"); do
  if ((i % 2)); then ra=$(rate "$a" "$duration" "$conc"); rb=$(rate "$b" "$duration" "$conc")
  else rb=$(rate "$b" "$duration" "$conc"); ra=$(rate "$a" "$duration" "$conc"); fi
  [ -n "$ra" ] && [ -n "$rb" ] || { echo "a run on port $a or $b gave no rate" >&2; exit 1; }
  ratio=$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  printf '%s  %s %9.0f  %s %9.0f  ratio %s\n' "$(date -u +%H:%M:%S)" "$a" "$ra" "$b" "$rb" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk -v op="$op" -v c="$conc" '
  { r[NR] = $1 }
  END {
    m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%s at %s connections, %d pairs: median %.3f, range %.3f-%.3f\n",
           op, c, NR, m, r[1], r[NR]
  }'
