#!/usr/bin/env bash
# Creates the embedded default database: a SQLite file with a ForwardMail table and a few
# sample rows that show the value formats (integers, text with "<" and "&", booleans,
# decimals, dates, date-times, NULLs). Leaves an existing file alone.
#
#   scripts/make-sample-db.sh [FILE]     (default: forwardmail.db in the working folder)
set -euo pipefail

db=${1:-forwardmail.db}
if [ -e "$db" ]; then
  exit 0
fi
command -v sqlite3 >/dev/null || { echo "make-sample-db: sqlite3 is missing (scripts/install-deps.sh)" >&2; exit 1; }

# Build under a temporary name so an interrupted run never leaves a half-made database.
tmp="$db.tmp.$$"
trap 'rm -f "$tmp"' EXIT
sqlite3 -bail "$tmp" <<'SQL'
CREATE TABLE ForwardMail (
  ID        integer PRIMARY KEY,
  Name      varchar(50),
  ForwardTo varchar(200),
  Active    boolean,
  Quota     decimal(10,2),
  Since     date,
  LastSent  datetime,
  Note      text
);
INSERT INTO ForwardMail VALUES
  (1, 'sales',   'orders@example.com',       1, 12.50, '2019-04-01', '2024-03-01 00:00:00', 'R&D <weekly> report'),
  (2, 'support', 'helpdesk@example.com',     0,  0.5,  '2021-11-15', '2024-03-01 00:00:01', NULL),
  (3, 'R&D',     'lab <team>@example.com',   1,  3.000,'2023-01-31', '2024-02-29 17:45:30', 'Line one
line two'),
  (4, 'billing', NULL,                       NULL, -0.25, NULL,      NULL,                  '');
SQL
mv "$tmp" "$db"
trap - EXIT
echo "make-sample-db: created $db" >&2
