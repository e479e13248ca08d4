#!/usr/bin/env bash
# Makes the peers' table in a SQLite file, as the peers hold it in memory: ROWS rows of
# ID, Name ("user<i>"), Email ("user<i>@example.com"), Active (odd rows) and Amount (i x 12.5).
# An existing FILE is kept.
#
#   bench/peers-table.sh ROWS FILE
set -euo pipefail
rows=$1 file=$2
[ -f "$file" ] && exit 0
sqlite3 "$file.tmp" "CREATE TABLE ForwardMail (ID integer, Name varchar(50), Email varchar(100),
  Active boolean, Amount decimal(12,1));
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  INSERT INTO ForwardMail SELECT i, 'user' || i, 'user' || i || '@example.com', i % 2, i * 12.5 FROM n;"
mv "$file.tmp" "$file"
