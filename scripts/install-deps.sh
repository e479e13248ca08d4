#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing KivData need.
# Idempotent: packages already installed are skipped, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libboost-dev libxml2-dev unixodbc-dev libpq-dev  # libpq: the PostgreSQL client
  libgtest-dev libgmock-dev libbenchmark-dev
  tdsodbc freetds-bin unixodbc libsqliteodbc sqlite3 libsqlite3-dev
  odbc-postgresql  # the tests' own admin connection and the ODBC layer's tests
  postgresql
  python3-zeep
  jaxws default-jdk-headless  # a JAX-WS client of the document/literal binding in the tests
  clang libclang-rt-14-dev
  wrk curl
  gsoap libgsoap-dev  # the performance peers of bench/ (bench/peers); a gSOAP client in the tests
  nginx
  nlohmann-json3-dev libpcap-dev libtins-dev  # kivdata-compare
  tcpdump chromium  # the compare tool's capture and report tests
  zlib1g-dev openssl libssl-dev dpkg-dev fakeroot lintian prometheus
  libcrypt-dev  # the caller check: crypt(3) password hashes (HMAC of its cache: libssl-dev)
  apache2-utils whois  # htpasswd -B and mkpasswd, which make users-file hashes in the tests
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
