#!/usr/bin/env bash
# Instructions per data call of KivData on PostgreSQL, counted by callgrind: unlike a timing,
# the count repeats on a busy machine, so builds can be compared in any sitting.
#
#   eval "$(scripts/pg-test-cluster.sh start)"
#   KIVDATA_BUILD=build bench/callgrind-calls.sh [OP...]     # OP: GetUserData GetAllData
#
# Puts the peers' 1,000 rows into the cluster (bench/peers/bench/pg-table.sh) with a view
# "ForwardMail" over them, so that builds that need both spellings of the name run too.
# Starts `kivdata --http` under callgrind with counting off, makes WARMUP calls (default 20:
# pool filled, statements prepared), counts CALLS calls (default 200) made one after
# another on one connection, and prints the instructions per call: in all, and in the
# shared objects that took the most (self cost). Callgrind's files stay in OUT (default
# /tmp/kivdata-callgrind) for callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KIVDATA_BUILD:-$root/build}
CALLS=${CALLS:-200}
WARMUP=${WARMUP:-20}
OUT=${OUT:-/tmp/kivdata-callgrind}
PORT=${PORT:-18090}
ops=${*:-GetUserData GetAllData}
: "${KIVDATA_TEST_PG_HOST:?start the cluster first: eval \"\$(scripts/pg-test-cluster.sh start)\"}"
export PGHOST=$KIVDATA_TEST_PG_HOST PGPORT=$KIVDATA_TEST_PG_PORT PGDATABASE=$KIVDATA_TEST_PG_DB \
       PGUSER=$KIVDATA_TEST_PG_USER PGPASSWORD=$KIVDATA_TEST_PG_PASSWORD
export KIVDATA_DB_PASSWORD=$KIVDATA_TEST_PG_PASSWORD
mkdir -p "$OUT"
work=$(mktemp -d /tmp/kivdata-callgrind.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ROWS=1000 bench/peers/bench/pg-table.sh >/dev/null
psql -X -q -c 'CREATE VIEW "ForwardMail" AS SELECT * FROM forwardmail'
printf '[database]\ndriver = postgresql\nhost = %s\nport = %s\ndatabase = %s\nuser = %s\n' \
  "$PGHOST" "$PGPORT" "$PGDATABASE" "$PGUSER" >"$work/pg.ini"

# calls OP N: N calls one after another on one kept-alive connection; each must answer 200.
calls() {
  /usr/bin/python3 - "$1" "$2" "$PORT" <<'PY'
import http.client, sys
op, n, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = open(f"bench/peers/bench/{op.lower()}.xml", "rb").read()
headers = {"Content-Type": "text/xml; charset=utf-8",
           "SOAPAction": f'"urn:KivDataIntf-IKivData#{op}"'}
c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
for _ in range(n):
    c.request("POST", "/soap/IKivData", body, headers)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"{op}: status {r.status}")
PY
}

commit=$(git -C "$build" rev-parse --short HEAD 2>/dev/null || git rev-parse --short HEAD)
echo "# instructions per call (callgrind), $CALLS calls after $WARMUP, 1,000 rows, build $build ($commit)"
for op in $ops; do
  file="$OUT/callgrind.$op.$commit.out"
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$file" \
    "$build/kivdata" --http=127.0.0.1:$PORT --config="$work/pg.ini" >"$work/kivdata.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/" && break; sleep 0.2; done
  calls "$op" "$WARMUP"
  callgrind_control -i on "$pid" >/dev/null 2>&1
  calls "$op" "$CALLS"
  callgrind_control -i off "$pid" >/dev/null 2>&1
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  total=$(sed -n 's/^totals: *//p' "$file" | head -n 1 | cut -d' ' -f1)
  echo "$op: $((total / CALLS)) instructions per call"
  # Self cost by shared object, the largest first, read from callgrind's file: "ob=" names
  # the object of the function's own costs; the line after "calls=" is a callee's cost.
  awk -v calls="$CALLS" '
    function named(s,   id, rest) {
      if (match(s, /^\([0-9]+\)/)) {
        id = substr(s, 1, RLENGTH); rest = substr(s, RLENGTH + 2)
        if (rest != "") names[id] = rest
        return names[id]
      }
      return s
    }
    /^ob=/ { ob = named(substr($0, 4)); next }
    /^cob=/ { named(substr($0, 5)); next }
    /^calls=/ { skip = 1; next }
    /^[0-9+*-]/ { if (skip) { skip = 0; next } by[ob] += $2; next }
    END { for (o in by) { n = o; sub(/.*\//, "", n); printf "  %-28s %10d\n", n, by[o] / calls } }
  ' "$file" | sort -k2 -nr | head -n 6
done
