#!/usr/bin/env bash
# Several servers already running, compared in rounds of short runs: each round runs every
# server once, starting one server later each round, and each server's rate is divided by
# the last server's of the same round. Prints each round, then the median and range of each
# server's ratios:
#
#   bench/rounds.sh PORT... REFERENCE_PORT
#   ROUNDS=12 CONC=8 OP=GetUserData DURATION=3 bench/rounds.sh 18101 18102 18084
#
# The same method as pairs.sh for more than two servers: comparing builds and a peer in one
# sitting keeps every ratio to the peer within the same minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
PEERS=${PEERS:-$PWD/bench/peers}
(($# >= 2)) || { echo "usage: bench/rounds.sh PORT... REFERENCE_PORT" >&2; exit 2; }
ports=("$@")
op=${OP:-GetUserData}
conc=${CONC:-8}
rounds=${ROUNDS:-10}
duration=${DURATION:-3}
export BODY_FILE=$PEERS/bench/$(echo "$op" | tr '[:upper:]' '[:lower:]').xml
[ -r "$BODY_FILE" ] || { echo "no request body for $op: $BODY_FILE" >&2; exit 2; }

rate() {  # rate PORT SECONDS CONNECTIONS: calls per second, or nothing when none answered
  local url="http://127.0.0.1:$1/soap/IKivData"
  { wrk -t1 -c"$3" -d"$2"s -s "$PEERS/bench/soap-post.lua" "$url" 2>&1 || true; } |
    sed -n -E 's/.*RESULT reqps=([0-9.]+).*/\1/p'
}
for port in "${ports[@]}"; do
  [ -n "$(rate "$port" 1 8)" ] || { echo "nothing answers $op on port $port" >&2; exit 1; }
done

n=${#ports[@]}
table=$(mktemp)
trap 'rm -f "$table"' EXIT
for r in $(seq "$rounds"); do
  declare -A got=()
  for k in $(seq 0 $((n - 1))); do
    port=${ports[$(((k + r) % n))]}
    got[$port]=$(rate "$port" "$duration" "$conc")
    [ -n "${got[$port]}" ] || { echo "a run on port $port gave no rate" >&2; exit 1; }
  done
  line=""
  for port in "${ports[@]}"; do line+="${got[$port]} "; done
  echo "$line" >> "$table"
  printf '%s  %s\n' "$(date -u +%H:%M:%S)" "$line"
done
for j in $(seq 1 $((n - 1))); do
  awk -v j="$j" -v n="$n" '{ printf "%.3f\n", $j / $n }' "$table" | sort -n |
    awk -v port="${ports[$((j - 1))]}" -v ref="${ports[$((n - 1))]}" -v op="$op" -v c="$conc" '
      { r[NR] = $1 }
      END {
        m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
        printf "%s at %s connections, %d rounds: %s / %s median %.3f, range %.3f-%.3f\n",
               op, c, NR, port, ref, m, r[1], r[NR]
      }'
done
