#!/usr/bin/env bash
# Starts or stops a throwaway PostgreSQL cluster for the database tests.
#
#   eval "$(scripts/pg-test-cluster.sh start [--tls])"   # prints export lines; the cluster
#                                               # lives in $KIVDATA_TEST_PG_DIR until stopped
#   scripts/pg-test-cluster.sh stop [DIR]          # DIR defaults to $KIVDATA_TEST_PG_DIR
#
# The server listens on a unix socket in the cluster's own temporary folder (no fixed TCP
# port, so parallel runs never collide). With --tls it also listens on 127.0.0.1 at a free
# port, TLS only (hostssl; but for the database kivplain), with a certificate for localhost and 127.0.0.1 from a throwaway
# CA made at start; KIVDATA_TEST_PG_TLS_PORT, _TLS_CA (that CA) and _TLS_OTHER_CA (a CA that
# signed nothing) name them. It refuses to run as root, so when started by
# root it runs as the `postgres` user. The tests log in as the role `kivdata` with a
# random password (scram-sha-256), never through the OS account; it may create databases,
# so tests running in parallel each work in a database of their own.
set -euo pipefail

PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$PGBIN" ] || { echo "pg-test-cluster: PostgreSQL is not installed (scripts/install-deps.sh)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A throwaway CA, a server certificate it signs for localhost and 127.0.0.1, and a second CA
# that signed nothing (for the tests of an untrusted certificate).
make_certificates() {
  local tls=$1
  mkdir -p "$tls"
  for ca in ca other-ca; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KivData test $ca" \
      -keyout "$tls/$ca.key" -out "$tls/$ca.crt" >/dev/null 2>&1
  done
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/san.ext" -out "$tls/server.crt" >/dev/null 2>&1
  chmod 600 "$tls/server.key"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  local tls=""
  if [ "${1:-}" = "--tls" ]; then tls=1; shift; fi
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
  local options="-c listen_addresses='' -c unix_socket_directories='$dir/socket' -c fsync=off"
  local port=""
  if [ -n "$tls" ]; then
    make_certificates "$dir/tls"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$dir/tls"; fi
    # Over TCP only TLS is accepted: a client that does not encrypt finds no entry. The one
    # exception, the database kivplain, is there for tests to show what a capture holds
    # without encryption.
    cat >>"$dir/data/pg_hba.conf" <<EOF
hostssl all all 127.0.0.1/32 scram-sha-256
hostnossl kivplain all 127.0.0.1/32 scram-sha-256
EOF
    port=$(free_port)
    options="-c listen_addresses='127.0.0.1' -c port=$port -c unix_socket_directories='$dir/socket'"
    options+=" -c fsync=off -c ssl=on -c ssl_cert_file='$dir/tls/server.crt'"
    options+=" -c ssl_key_file='$dir/tls/server.key'"
  fi
  as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start \
    -o "$options" >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
  # The socket's name carries the port.
  local socket_port=${port:-5432}
  as_owner "$PGBIN/psql" -h "$dir/socket" -p "$socket_port" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
    -v pw="$password" >/dev/null <<'EOF'
CREATE ROLE kivdata LOGIN CREATEDB PASSWORD :'pw';
CREATE DATABASE kivdata OWNER kivdata;
EOF
  rm -f "$pwfile"
  cat <<EOF
export KIVDATA_TEST_PG_DIR='$dir'
export KIVDATA_TEST_PG_HOST='$dir/socket'
export KIVDATA_TEST_PG_PORT=$socket_port
export KIVDATA_TEST_PG_DB=kivdata
export KIVDATA_TEST_PG_USER=kivdata
export KIVDATA_TEST_PG_PASSWORD='$password'
EOF
  if [ -n "$tls" ]; then
    cat <<EOF
export KIVDATA_TEST_PG_TLS_PORT=$port
export KIVDATA_TEST_PG_TLS_CA='$dir/tls/ca.crt'
export KIVDATA_TEST_PG_TLS_OTHER_CA='$dir/tls/other-ca.crt'
EOF
  fi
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
  start) shift; start "$@" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: pg-test-cluster.sh start [--tls] [DIR] | stop [DIR]" >&2; exit 2 ;;
esac
