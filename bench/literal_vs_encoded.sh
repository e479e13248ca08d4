#!/usr/bin/env bash
# The document/literal endpoint against the rpc/encoded one, on one kivdata --http with the
# sample SQLite database: MakeXMLStr and GetUserData("sales") in alternating wrk runs (the
# order flips every round), the same call and the same answer text on both. Prints each
# round's rates and the service's CPU time per call (user + system, from /proc), and per
# operation the median and range of literal / encoded for both. On a machine that others
# share, the CPU time per call is the steadier of the two.
#
#   bench/literal_vs_encoded.sh
#   ROUNDS=10 DURATION=3 CONC=8 KIVDATA_BUILD=build bench/literal_vs_encoded.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KIVDATA_BUILD:-$root/build}
ROUNDS=${ROUNDS:-8}
DURATION=${DURATION:-3}
CONC=${CONC:-8}

work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

bash "$root/scripts/make-sample-db.sh" "$work/forwardmail.db" 2>/dev/null
printf '[database]\ndriver = sqlite\npath = %s\n' "$work/forwardmail.db" > "$work/kivdata.ini"
"$BUILD/kivdata" --http=127.0.0.1:0 --config="$work/kivdata.ini" > "$work/kivdata.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n -E 's/.*Serving HTTP on 127\.0\.0\.1:([0-9]+).*/\1/p' "$work/kivdata.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/kivdata.log" >&2; exit 1; }

envelope() {  # envelope BODY
  printf '<?xml version="1.0" encoding="utf-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><SOAP-ENV:Body%s</SOAP-ENV:Body></SOAP-ENV:Envelope>' "$1"
}
enc=' SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"'
envelope "$enc><NS1:MakeXMLStr xmlns:NS1=\"urn:KivDataIntf-IKivData\"><Node xsi:type=\"xsd:string\">Dept</Node><Value xsi:type=\"xsd:string\">Sales</Value></NS1:MakeXMLStr>" > "$work/encoded-MakeXMLStr.xml"
envelope "$enc><NS1:GetUserData xmlns:NS1=\"urn:KivDataIntf-IKivData\"><Name xsi:type=\"xsd:string\">sales</Name></NS1:GetUserData>" > "$work/encoded-GetUserData.xml"
envelope "><MakeXMLStr xmlns=\"urn:KivDataIntf-IKivData\"><Node>Dept</Node><Value>Sales</Value></MakeXMLStr>" > "$work/literal-MakeXMLStr.xml"
envelope "><GetUserData xmlns=\"urn:KivDataIntf-IKivData\"><Name>sales</Name></GetUserData>" > "$work/literal-GetUserData.xml"

cat > "$work/post.lua" <<'LUA'
local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = '"urn:KivDataIntf-IKivData#' .. os.getenv("OP") .. '"'
function done(summary, latency, requests)
  io.write(string.format("RESULT reqps=%.1f requests=%d non2xx=%d\n",
    summary.requests / (summary.duration / 1e6), summary.requests, summary.errors.status))
end
LUA

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

run() {  # run STYLE OP: "calls-per-second cpu-microseconds-per-call", or nothing on errors
  local path=/soap/IKivData
  [ "$1" = literal ] && path=/literal/soap/IKivData
  local before after result
  before=$(cpu_ticks)
  result=$(BODY_FILE="$work/$1-$2.xml" OP=$2 wrk -t1 -c"$CONC" -d"$DURATION"s -s "$work/post.lua" \
    "http://127.0.0.1:$port$path" 2>&1 |
    sed -n -E 's/.*RESULT reqps=([0-9.]+) requests=([0-9]+) non2xx=0$/\1 \2/p')
  after=$(cpu_ticks)
  [ -n "$result" ] || return 0
  echo "$result" | awk -v t=$((after - before)) -v hz="$ticks_per_second" \
    '{ printf "%s %.1f\n", $1, t / hz * 1e6 / $2 }'
}

summary() {  # summary OP WHAT COLUMN-ENCODED COLUMN-LITERAL TABLE
  awk -v e="$3" -v l="$4" '{ printf "%.3f\n", $l / $e }' "$5" | sort -n |
    awk -v op="$1" -v what="$2" '{ v[NR] = $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s %s: literal / encoded median %.3f, range %.3f-%.3f over %d rounds\n",
        op, what, m, v[1], v[NR], NR }'
}

for op in MakeXMLStr GetUserData; do
  for style in encoded literal; do
    [ -n "$(run "$style" "$op")" ] || { echo "$style $op gave no rate or an error status" >&2; exit 1; }
  done
  table="$work/$op.table"
  for r in $(seq "$ROUNDS"); do
    if ((r % 2)); then first=encoded second=literal; else first=literal second=encoded; fi
    declare -A got=()
    got[$first]=$(run "$first" "$op")
    got[$second]=$(run "$second" "$op")
    echo "${got[encoded]} ${got[literal]}" >> "$table"
    read -r er ec <<< "${got[encoded]}"
    read -r lr lc <<< "${got[literal]}"
    printf '%s %-11s round %2d  encoded %9s/s %6s us/call  literal %9s/s %6s us/call\n' \
      "$(date -u +%H:%M:%S)" "$op" "$r" "$er" "$ec" "$lr" "$lc"
  done
  summary "$op" "calls/s" 1 3 "$table"
  summary "$op" "CPU/call" 2 4 "$table"
done
