#!/usr/bin/env bash
# Data calls against the database peers, in one sitting of alternating runs:
#
#   eval "$(scripts/pg-test-cluster.sh start)"
#   KIVDATA_BUILD=build ROUNDS=5 DURATION=5 bench/pool-compare.sh [pg] [sqlite]
#
# pg:     GetUserData at 1 and 8 connections and GetAllData over 1,000 rows at 1, against
#         gsoap-pg and nodesoap-pg (bench/peers), same table (their pg-table.sh), same
#         server; each run after one second at 8 connections, so every pool is full. Then
#         per call and level, the median and range of the rounds' ratios ours / gsoap-pg.
# sqlite: GetUserData with the pool (pool_size 8) and without it (pool_size 0: a login per
#         call, the earlier behaviour), on the embedded default database
#         (scripts/make-sample-db.sh) and on 1,000 rows; GetAllData over 10,000 rows against
#         the in-memory gSOAP peer.
# One row per run, with the time and load average: the machine is shared, compare rows
# of one round only. At the end, the runs as bench/README.md's results table (median and
# range per server and call), also written to $OUT/pool-page.md (OUT: /tmp/kivdata-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PEERS=${PEERS:-$root/bench/peers}
build=${KIVDATA_BUILD:-$root/build}
ROUNDS=${ROUNDS:-5}
export DURATION=${DURATION:-5}
parts=${*:-pg sqlite}
OUT=${OUT:-/tmp/kivdata-bench}
mkdir -p "$OUT"
work=$(mktemp -d /tmp/kivdata-pool-bench.XXXXXX)
# Every row printed also goes to the sitting's record, for the table at the end.
exec > >(tee "$work/rows")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}
run() {  # run LABEL PORT OP CONC
  DURATION=1 OP=$3 "$PEERS/bench/bench.sh" "http://127.0.0.1:$2/soap/IKivData" 8 >/dev/null 2>&1
  LABEL=$1 OP=$3 "$PEERS/bench/bench.sh" "http://127.0.0.1:$2/soap/IKivData" "$4" | tail -n 1 |
    sed "s/^/$(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg)  /"
}
kivdata() {  # kivdata PORT CONFIG: the standalone server in the background
  "$build/kivdata" --http=127.0.0.1:$1 --config="$2" >>"$work/kivdata.log" 2>&1 &
  pids+=($!)
  wait_port "$1"
}

if [[ " $parts " == *" pg "* ]]; then
  : "${KIVDATA_TEST_PG_HOST:?start the cluster first: eval \"\$(scripts/pg-test-cluster.sh start)\"}"
  export PGHOST=$KIVDATA_TEST_PG_HOST PGPORT=$KIVDATA_TEST_PG_PORT PGDATABASE=$KIVDATA_TEST_PG_DB \
         PGUSER=$KIVDATA_TEST_PG_USER PGPASSWORD=$KIVDATA_TEST_PG_PASSWORD
  export KIVDATA_DB_PASSWORD=$KIVDATA_TEST_PG_PASSWORD
  [ -x /tmp/peers-build/gsoap-pg/kivdata-gsoap-pg ] || "$PEERS/gsoap-pg/build.sh" >/dev/null
  [ -d /tmp/peers-build/nodesoap-pg/node_modules ] || "$PEERS/nodesoap-pg/build.sh" >/dev/null
  ROWS=1000 "$PEERS/bench/pg-table.sh" >/dev/null
  printf '[database]\ndriver = postgresql\nhost = %s\nport = %s\ndatabase = %s\nuser = %s\n' \
    "$PGHOST" "$PGPORT" "$PGDATABASE" "$PGUSER" >"$work/pg.ini"
  kivdata 18083 "$work/pg.ini"
  PORT=18084 POOL=8 LIFETIME=1800 "$PEERS/gsoap-pg/run.sh" >>"$work/peers.log" 2>&1 & pids+=($!)
  PORT=18085 POOL=8 LIFETIME=1800 "$PEERS/nodesoap-pg/run.sh" >>"$work/peers.log" 2>&1 & pids+=($!)
  wait_port 18084; wait_port 18085
  echo "# PostgreSQL, 1,000 rows; $(nproc) cores; ${DURATION} s per run, wrk -t1"
  for op_conc in "GetUserData 1" "GetUserData 8" "GetAllData 1"; do
    for _ in $(seq "$ROUNDS"); do
      run ours 18083 $op_conc
      run gsoap-pg 18084 $op_conc
      run nodesoap-pg 18085 $op_conc
    done
  done
  # Each round's ours / gsoap-pg, paired in the order they ran.
  sed -E 's/^[0-9:]+ load [0-9.]+ +//' "$work/rows" | awk '
    $1 == "ours" || $1 == "gsoap-pg" { key = $2 " at " $3; n = ++count[$1, key]; rate[$1, key, n] = $4
      if (!(key in seen)) { seen[key] = 1; order[++keys] = key } }
    END {
      for (k = 1; k <= keys; k++) {
        key = order[k]; m = 0
        for (i = 1; i <= count["ours", key] && i <= count["gsoap-pg", key]; i++)
          if (rate["gsoap-pg", key, i] > 0) r[++m] = rate["ours", key, i] / rate["gsoap-pg", key, i]
        for (i = 2; i <= m; i++) for (j = i; j > 1 && r[j - 1] > r[j]; j--) { t = r[j]; r[j] = r[j - 1]; r[j - 1] = t }
        if (m) printf "# ours / gsoap-pg, %s: median %.2f (%.2f-%.2f) over %d rounds\n", key,
          m % 2 ? r[(m + 1) / 2] : (r[m / 2] + r[m / 2 + 1]) / 2, r[1], r[m], m
      }
    }'
fi

if [[ " $parts " == *" sqlite "* ]]; then
  db() { bench/peers-table.sh "$1" "$work/f$1.db"; }  # the peers' rows

  db 1000; db 10000
  scripts/make-sample-db.sh "$work/sample.db" 2>/dev/null
  printf '[database]\npath = %s\n' "$work/sample.db" >"$work/sample-pooled.ini"
  printf '[database]\npath = %s\npool_size = 0\n' "$work/sample.db" >"$work/sample-perlogin.ini"
  printf '[database]\npath = %s\n' "$work/f1000.db" >"$work/pooled.ini"
  printf '[database]\npath = %s\npool_size = 0\n' "$work/f1000.db" >"$work/perlogin.ini"
  printf '[database]\npath = %s\n' "$work/f10000.db" >"$work/big.ini"
  [ -x /tmp/peers-build/gsoap/kivdata-gsoap ] || "$PEERS/gsoap/build.sh" >/dev/null
  kivdata 18081 "$work/sample-pooled.ini"
  kivdata 18082 "$work/sample-perlogin.ini"
  kivdata 18083 "$work/pooled.ini"
  kivdata 18086 "$work/perlogin.ini"
  kivdata 18087 "$work/big.ini"
  PORT=18088 ROWS=10000 LIFETIME=1800 "$PEERS/gsoap/run.sh" >>"$work/peers.log" 2>&1 & pids+=($!)
  wait_port 18088
  echo "# SQLite; $(nproc) cores; ${DURATION} s per run, wrk -t1"
  for _ in $(seq "$ROUNDS"); do
    run sample-pool8 18081 GetUserData 8
    run sample-pool0 18082 GetUserData 8
    run ours-pool8 18083 GetUserData 8
    run ours-pool0 18086 GetUserData 8
  done
  for _ in $(seq "$ROUNDS"); do
    run ours-10k 18087 GetAllData 1
    run gsoap-10k 18088 GetAllData 1
  done
fi

# The rows as they stand now: what the table prints goes to the record too.
cp "$work/rows" "$work/rows.done"
bench/page_table.sh "bench/pool-compare.sh $parts (ROUNDS=$ROUNDS DURATION=$DURATION)" <"$work/rows.done" \
  >"$OUT/pool-page.md"
cat "$OUT/pool-page.md"
