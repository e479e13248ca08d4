#!/usr/bin/env bash
# The database stopped and restarted in the middle of a load: a throwaway PostgreSQL
# cluster, a standalone kivdata on it, bench/soak.lua at 32 connections for LOAD seconds,
# the server stopped (fast shutdown, sessions cut) at DOWN_AT and started again at UP_AT.
# A probe calls GetAllData twice a second throughout.
#
#   scripts/faults.sh            (environment: BUILD, default build-soak; LOAD 60, DOWN_AT 15, UP_AT 30)
#
# Passes when: no answer is anything but a proper answer or a SOAP fault, data calls
# fault while the server is down and answer normally after it is back, no session of
# the service is left on the server, and the service's descriptors are back at their
# level. Exit code 0 on pass, 1 on fail.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-$root/build-soak}
load=${LOAD:-60}
down_at=${DOWN_AT:-15}
up_at=${UP_AT:-30}

bash scripts/install-deps.sh
if [ ! -x "$build/kivdata" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${JOBS:-2}" --target kivdata
fi

work=$(mktemp -d /tmp/kivdata-faults.XXXXXX)
service_pid="" wrk_pid="" probe_pid=""
cleanup() {
  for p in $probe_pid $wrk_pid $service_pid; do kill "$p" 2>/dev/null || true; done
  for p in $probe_pid $wrk_pid $service_pid; do wait "$p" 2>/dev/null || true; done
  [ -n "${KIVDATA_TEST_PG_DIR:-}" ] && bash scripts/pg-test-cluster.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

eval "$(bash scripts/pg-test-cluster.sh start)"
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
pg_down() { as_owner "$PGBIN/pg_ctl" -D "$KIVDATA_TEST_PG_DIR/data" -m fast -w stop >/dev/null; }
pg_up() {
  as_owner "$PGBIN/pg_ctl" -D "$KIVDATA_TEST_PG_DIR/data" -l "$KIVDATA_TEST_PG_DIR/server.log" -w -t 30 start \
    -o "-c listen_addresses='' -c unix_socket_directories='$KIVDATA_TEST_PG_DIR/socket' -c fsync=off" >/dev/null
}
sql() {
  PGPASSWORD=$KIVDATA_TEST_PG_PASSWORD psql -qtA -v ON_ERROR_STOP=1 -h "$KIVDATA_TEST_PG_HOST" \
    -p "$KIVDATA_TEST_PG_PORT" -U "$KIVDATA_TEST_PG_USER" "$KIVDATA_TEST_PG_DB" -c "$1"
}
sql 'CREATE TABLE "ForwardMail" (id integer, name varchar(50), forwardto varchar(100), active boolean, quota decimal(10,2));
     CREATE VIEW forwardmail AS SELECT * FROM "ForwardMail";
     INSERT INTO "ForwardMail" VALUES (0, $$sales$$, $$orders@example.com$$, true, 12.5);
     INSERT INTO "ForwardMail" SELECT i, $$user$$ || i, $$user$$ || i || $$@example.com$$, i % 2 = 1, i / 10.0
       FROM generate_series(1, 200) AS i;'
sessions() { sql "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"; }

KIVDATA_DB_DRIVER=postgresql KIVDATA_DB_HOST=$KIVDATA_TEST_PG_HOST KIVDATA_DB_PORT=$KIVDATA_TEST_PG_PORT \
  KIVDATA_DB_NAME=$KIVDATA_TEST_PG_DB KIVDATA_DB_USER=$KIVDATA_TEST_PG_USER \
  KIVDATA_DB_PASSWORD=$KIVDATA_TEST_PG_PASSWORD "$build/kivdata" --http=127.0.0.1:0 >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do grep -q 'Serving HTTP on' "$work/service.log" && break; sleep 0.1; done
port=$(sed -nE 's#.*Serving HTTP on 127\.0\.0\.1:([0-9]+).*#\1#p' "$work/service.log" | head -n1)
url=http://127.0.0.1:$port

envelope='<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><GetAllData/></SOAP-ENV:Body></SOAP-ENV:Envelope>'
probe() {  # one GetAllData: "SECONDS STATUS ROWS_OR_FAULT"
  local answer status
  answer=$(curl -s --max-time 20 -w '\n%{http_code}' -H 'Content-Type: text/xml' \
    -H 'SOAPAction: "urn:KivDataIntf-IKivData#GetAllData"' --data-binary "$envelope" "$url/soap/IKivData") || true
  status=${answer##*$'\n'}
  if [ "$status" = 200 ]; then
    echo "$SECONDS $status rows=$(grep -io '&lt;id&gt;' <<<"$answer" | wc -l)"
  else
    echo "$SECONDS $status $(sed -nE 's#.*<faultstring>([^<]{0,100}).*#\1#p' <<<"$answer" | head -n1)"
  fi
}
probe >"$work/probe-before.txt"
PREFIX="" wrk -t2 -c32 -d5s --timeout 10s -s bench/soak.lua "$url" >/dev/null 2>&1
fds_warm=$(ls "/proc/$service_pid/fd" | wc -l)

SECONDS=0
PREFIX="" wrk -t2 -c32 -d"${load}s" --timeout 20s --latency -s bench/soak.lua "$url" >"$work/wrk.txt" 2>&1 &
wrk_pid=$!
( while [ "$SECONDS" -lt "$load" ]; do probe; sleep 0.5; done ) >"$work/probes.txt" &
probe_pid=$!
sleep "$down_at"; pg_down; echo "database stopped at ${SECONDS}s"
sleep $((up_at - down_at)); pg_up; echo "database started at ${SECONDS}s"
wait "$wrk_pid"; wrk_pid=""
wait "$probe_pid"; probe_pid=""
sleep 5
after=$(probe)
left=$(sessions)
fds_after=$(ls "/proc/$service_pid/fd" | wc -l)

line=$(grep '^SOAK' "$work/wrk.txt" || echo "SOAK requests=0 ok=0 faults=0 bad=1")
echo "load: $line"
echo "probes (seconds status rows/fault), first of each run of one status:"
awk '{key = $2} key != last {print "  " $0; last = key}' "$work/probes.txt"
echo "after: $after; sessions left on the server: $left; service descriptors warm $fds_warm, after $fds_after"

failed=()
get() { echo "$line" | sed -E "s/.* $1=([^ ]+).*/\1/"; }
[ "$(get bad)" = 0 ] || failed+=("unexpected answers under load")
awk -v a="$down_at" -v b="$up_at" '$1 > a + 1 && $1 < b && $2 == 500 {f = 1} END {exit !f}' "$work/probes.txt" \
  || failed+=("no fault while the database was down")
awk -v b="$up_at" '$1 >= b + 3 && $2 != 200 {bad = 1} $1 >= b + 3 && $2 == 200 {ok = 1} END {exit bad || !ok}' "$work/probes.txt" \
  || failed+=("no normal answers after the database came back")
[[ "$after" == *" 200 rows="* ]] || failed+=("the call after the load failed: $after")
[ "$left" = 0 ] || failed+=("$left database sessions left open")
[ "$fds_after" -le "$fds_warm" ] || failed+=("descriptors above their level")
kill -TERM "$service_pid"; wait "$service_pid" || failed+=("service exit code $?"); service_pid=""
echo "logs and probes: $work"
if [ ${#failed[@]} -eq 0 ]; then echo "PASS"; else echo "FAIL: ${failed[*]}"; exit 1; fi
