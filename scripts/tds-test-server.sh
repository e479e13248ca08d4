#!/usr/bin/env bash
# Starts or stops the TDS test server (tests/support/tds_server) for the SQL Server tests.
#
#   eval "$(scripts/tds-test-server.sh start)"   # prints export lines; the server's folder
#                                                # is $KIVDATA_TEST_MSSQL_DIR until stopped
#   scripts/tds-test-server.sh stop [DIR]          # DIR defaults to $KIVDATA_TEST_MSSQL_DIR
#
# The server listens on 127.0.0.1 at a port the OS chooses, so parallel runs never collide.
# The tests log in as `kivdata` with a random password; the server's log of every login,
# statement and RPC it received is $KIVDATA_TEST_MSSQL_DIR/server.log.
set -euo pipefail

server=$(cd "$(dirname "$0")/.." && pwd)/tests/support/tds_server/tds_server.py

start() {
  local dir=${1:-$(mktemp -d /tmp/kivdata-tds.XXXXXX)}
  mkdir -p "$dir"
  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  ( umask 077; printf '%s\n' "$password" >"$dir/password" )
  setsid /usr/bin/python3 "$server" --user kivdata --password-file "$dir/password" \
    --database kivdata --port-file "$dir/port" --log "$dir/server.log" \
    </dev/null >"$dir/stdout.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    [ -s "$dir/port" ] && break
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$dir/port" ] || { echo "tds-test-server: did not start" >&2; cat "$dir/stdout.log" >&2; exit 1; }
  cat <<EOT
export KIVDATA_TEST_MSSQL_DIR='$dir'
export KIVDATA_TEST_MSSQL_HOST=127.0.0.1
export KIVDATA_TEST_MSSQL_PORT=$(cat "$dir/port")
export KIVDATA_TEST_MSSQL_DB=kivdata
export KIVDATA_TEST_MSSQL_USER=kivdata
export KIVDATA_TEST_MSSQL_PASSWORD='$password'
export KIVDATA_TEST_MSSQL_ENCRYPT=off
EOT
  echo "tds-test-server: listening on 127.0.0.1:$(cat "$dir/port"), log $dir/server.log" >&2
}

stop() {
  local dir=${1:-${KIVDATA_TEST_MSSQL_DIR:-}}
  [ -n "$dir" ] || { echo "usage: tds-test-server.sh stop [DIR] (or set KIVDATA_TEST_MSSQL_DIR)" >&2; exit 2; }
  [ -f "$dir/pid" ] || { echo "tds-test-server: no server in $dir" >&2; exit 1; }
  local pid
  pid=$(cat "$dir/pid")
  kill "$pid" 2>/dev/null || true
  # Gone, or a zombie (nobody may reap it in a container).
  for _ in $(seq 40); do
    case $(ps -o stat= -p "$pid" 2>/dev/null) in ''|Z*) break ;; esac
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -rf "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: tds-test-server.sh start [DIR] | stop [DIR]" >&2; exit 2 ;;
esac
