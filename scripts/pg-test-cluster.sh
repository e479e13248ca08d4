#!/usr/bin/env bash
# Starts or stops a throwaway PostgreSQL cluster for the database tests.
#
#   eval "$(scripts/pg-test-cluster.sh start)"   # prints export lines; the cluster lives in
#                                               # $KIVDATA_TEST_PG_DIR until stopped
#   scripts/pg-test-cluster.sh stop [DIR]          # DIR defaults to $KIVDATA_TEST_PG_DIR
#
# The server listens on a unix socket in the cluster's own temporary folder only (no TCP
# port, so parallel runs never collide). It refuses to run as root, so when started by
# root it runs as the `postgres` user. The tests log in as the role `kivdata` with a
# random password (scram-sha-256), never through the OS account; it may create databases,
# so tests running in parallel each work in a database of their own.
set -euo pipefail

PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$PGBIN" ] || { echo "pg-test-cluster: PostgreSQL is not installed (scripts/install-deps.sh)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start() {
  local dir=${1:-$(mktemp -d /tmp/kivdata-pg.XXXXXX)}
  mkdir -p "$dir/data" "$dir/socket"
  chmod 755 "$dir" "$dir/socket"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$dir"; fi
  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  local pwfile="$dir/socket/.pw"
  ( umask 077; printf '%s\n' "$password" >"$pwfile" )
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pwfile"; fi

  as_owner "$PGBIN/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=reject \
    -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  # The test role logs in with its password; only the superuser is trusted, for setup.
  cat >"$dir/data/pg_hba.conf" <<EOF
local all postgres trust
local all all scram-sha-256
EOF
  as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir/socket' -c fsync=off" >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
  as_owner "$PGBIN/psql" -h "$dir/socket" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
    -v pw="$password" >/dev/null <<'EOF'
CREATE ROLE kivdata LOGIN CREATEDB PASSWORD :'pw';
CREATE DATABASE kivdata OWNER kivdata;
EOF
  rm -f "$pwfile"
  cat <<EOF
export KIVDATA_TEST_PG_DIR='$dir'
export KIVDATA_TEST_PG_HOST='$dir/socket'
export KIVDATA_TEST_PG_PORT=5432
export KIVDATA_TEST_PG_DB=kivdata
export KIVDATA_TEST_PG_USER=kivdata
export KIVDATA_TEST_PG_PASSWORD='$password'
EOF
  echo "pg-test-cluster: started in $dir; psql: psql -h $dir/socket -U kivdata kivdata" >&2
}

stop() {
  local dir=${1:-${KIVDATA_TEST_PG_DIR:-}}
  [ -n "$dir" ] || { echo "usage: pg-test-cluster.sh stop [DIR] (or set KIVDATA_TEST_PG_DIR)" >&2; exit 2; }
  [ -d "$dir/data" ] || { echo "pg-test-cluster: no cluster in $dir" >&2; exit 1; }
  as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: pg-test-cluster.sh start [DIR] | stop [DIR]" >&2; exit 2 ;;
esac
