#!/usr/bin/env bash
# Benchmarks GetAllData over 100,000 rows of 5 columns (SQLite by default), each benchmark
# in a process of its own so its peak memory is its own.
#
#   bench/getalldata.sh [ROWS]          # builds a Release tree in build-bench/
#
# For PostgreSQL: eval "$(scripts/pg-test-cluster.sh start)", then set KIVDATA_DB_DRIVER=
# postgresql and KIVDATA_DB_HOST/PORT/NAME/USER/PASSWORD from it; this script fills the
# table there too when KIVDATA_DB_DRIVER=postgresql.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rows=${1:-100000}
source bench/in-process.sh
build_program getalldata_bench bench/getalldata_bench.cpp -lbenchmark

work=$(mktemp -d /tmp/kivdata-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export KIVDATA_BENCH_DB=$work/forwardmail.db
fill="WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
      INSERT INTO ForwardMail SELECT i, 'user' || i, 'user' || i || '@example.com', i % 2,
      (i % 10000) / 100.0 FROM n;"
sqlite3 "$KIVDATA_BENCH_DB" "CREATE TABLE ForwardMail (ID integer, Name varchar(50),
  ForwardTo varchar(100), Active boolean, Quota decimal(10,2)); $fill"
if [ "${KIVDATA_DB_DRIVER:-}" = postgresql ]; then
  PGPASSWORD=$KIVDATA_DB_PASSWORD psql -q -h "$KIVDATA_DB_HOST" -p "${KIVDATA_DB_PORT:-5432}" \
    -U "$KIVDATA_DB_USER" "$KIVDATA_DB_NAME" -v ON_ERROR_STOP=1 <<SQL
DROP VIEW IF EXISTS forwardmail; DROP TABLE IF EXISTS "ForwardMail";
CREATE TABLE "ForwardMail" (id integer, name varchar(50), forwardto varchar(100),
  active boolean, quota decimal(10,2));
CREATE VIEW forwardmail AS SELECT * FROM "ForwardMail";
INSERT INTO "ForwardMail" SELECT i, 'user' || i, 'user' || i || '@example.com', i % 2 = 1,
  (i % 10000) / 100.0 FROM generate_series(1, $rows) AS i;
SQL
fi

echo "ForwardMail: $rows rows of 5 columns (${KIVDATA_DB_DRIVER:-sqlite})"
for name in RawSqlite RawOdbc GetAllData SoapResponse; do
  "$build/getalldata_bench" --benchmark_filter="^BM_$name\$" --benchmark_min_time=2 \
    2>/dev/null | grep -E "^BM_"
done
