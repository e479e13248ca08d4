#!/usr/bin/env bash
# Installs the Debian package on a clean Debian 12 and starts the installed service the way
# its systemd unit does, to show both work: a minimal root made by debootstrap in a
# throwaway folder, the package installed there by apt with what it depends on, the sample
# database made, then the unit's ExecStart run as the unit's User in its WorkingDirectory
# with a NOTIFY_SOCKET, and the WSDL, a GetAllData call, /readyz and SIGTERM tried over
# loopback. Last, the package is purged and the system user is shown to stay.
#
# Needs root and the Debian mirror this machine's apt uses (read from its sources at run
# time); several minutes. Not part of the test command. The root is removed at the end
# unless KEEP=1.
#
#   scripts/package-install-demo.sh [BUILD]   (default: build; the package is built there)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

fail() { echo "package-install-demo: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }
[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (apt-get install debootstrap)"

# The first Debian archive (not the security one) in this machine's apt sources.
mirror=$( { sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
            sed -En 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' /etc/apt/sources.list 2>/dev/null || true
          } | tr ' ' '\n' | awk 'NF && !/-security/ && !found { print; found = 1 }')
[ -n "$mirror" ] || fail "no Debian mirror in the apt sources"

work=$(mktemp -d /tmp/kivdata-debian12.XXXXXX)
root="$work/root"
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null
  umount "$root/proc" 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept: $root"; else rm -rf "$work"; fi
}
trap cleanup EXIT

cmake --build "$build" --target package -j"${JOBS:-2}" >"$work/build.log" 2>&1 ||
  { tail -20 "$work/build.log" >&2; fail "the package did not build"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake" | head -1)
deb="$build/kivdata_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"

# Runs a command inside the root with a clean environment.
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
                   DEBIAN_FRONTEND=noninteractive "$@"; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

step "debootstrap --variant=minbase bookworm (the mirror of this machine's apt)"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap failed (log above)"; }
tail -1 "$work/debootstrap.log"
in_root cat /etc/debian_version
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"

step "apt-get install ./$(basename "$deb")"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the package did not install"; }
echo "set up:" $(sed -n 's/^Setting up \([^ ]*\).*/\1/p' "$work/install.log")
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' kivdata
in_root getent passwd kivdata
in_root stat -c '%A %U:%G %n' /etc/kivdata /etc/kivdata/kivdata.ini /usr/bin/kivdata
in_root kivdata --version

step "the sample database and settings, as an operator would make them"
in_root apt-get install -y -q --no-install-recommends sqlite3 libsqliteodbc >"$work/sqlite.log" 2>&1 ||
  { cat "$work/sqlite.log" >&2; fail "sqlite3 and its ODBC driver did not install"; }
unit="$root/lib/systemd/system/kivdata@.service"
unit_value() { sed -n "s/^$1=//p" "$unit" | head -1; }
user=$(unit_value User) group=$(unit_value Group) workdir=$(unit_value WorkingDirectory)
uid=$(in_root id -u "$user") gid=$(in_root getent group "$group" | cut -d: -f3)
# What StateDirectory=kivdata makes before the start.
in_root install -d -o "$user" -g "$group" -m 0755 "$workdir"
chroot --userspec="$uid:$gid" --groups="$gid" "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
  bash /usr/share/doc/kivdata/examples/make-sample-db.sh "$workdir/forwardmail.db"
admin_port=$(free_port)
# Written in place: the file keeps its mode and owner (root:kivdata 0640).
cat >"$root/etc/kivdata/kivdata.ini" <<EOF
[database]
driver = sqlite
path = $workdir/forwardmail.db

[admin]
listen = 127.0.0.1:$admin_port
EOF
in_root stat -c '%A %U:%G %n' /etc/kivdata/kivdata.ini

port=$(free_port)
exec_start=$(unit_value ExecStart | sed "s/%i/$port/g")
step "as kivdata@$port.service starts it: $exec_start (user $user, in $workdir)"
# The service manager's notification socket: READY=1 is expected on it.
notify="$root/run/kivdata.notify"
/usr/bin/python3 - "$notify" >"$work/notify.txt" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.settimeout(30)
print(s.recv(512).decode(), flush=True)
PY
notify_pid=$!
for _ in $(seq 100); do [ -S "$notify" ] && break; sleep 0.1; done
chroot --userspec="$uid:$gid" --groups="$gid" "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
  NOTIFY_SOCKET=/run/kivdata.notify /bin/sh -c "cd $workdir && exec $exec_start" >"$work/service.log" 2>&1 &
service_pid=$!
wait "$notify_pid" || true
echo "NOTIFY_SOCKET got: $(cat "$work/notify.txt")"
grep -q '^READY=1' "$work/notify.txt" || { cat "$work/service.log" >&2; fail "no READY=1"; }
echo "process $service_pid: uid $(ps -o uid= -p "$service_pid" | tr -d ' ') ($user), $(ps -o args= -p "$service_pid")"

step "calls over loopback"
curl -sS "http://127.0.0.1:$port/wsdl/IKivData" | grep -o '<soap:address[^>]*>'
body='<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><NS1:GetAllData xmlns:NS1="urn:KivDataIntf-IKivData"/></SOAP-ENV:Body></SOAP-ENV:Envelope>'
status_size=$(curl -sS -o "$work/answer.xml" -w '%{http_code} %{size_download}' \
                   -H 'Content-Type: text/xml; charset=utf-8' \
                   -H 'SOAPAction: "urn:KivDataIntf-IKivData#GetAllData"' --data-binary "$body" \
                   "http://127.0.0.1:$port/soap/IKivData")
echo "GetAllData: HTTP ${status_size% *}, ${status_size#* } bytes, Name of each row:" \
     $(grep -oP '(?<=&lt;Name&gt;).*?(?=&lt;/Name&gt;)' "$work/answer.xml" | sed 's/&amp;/\&/g')
grep -q '&lt;Name&gt;sales&lt;/Name&gt;' "$work/answer.xml" || fail "GetAllData did not return the sample rows"
ready=$(curl -sS -o "$work/ready.txt" -w '%{http_code}' "http://127.0.0.1:$admin_port/readyz")
echo "/readyz: HTTP $ready, $(cat "$work/ready.txt")"
curl -sS "http://127.0.0.1:$admin_port/metrics" |
  grep -E '^kivdata_(requests_total\{interface="IKivData",operation="GetAllData",binding="encoded",outcome="success"\}|db_pool_logins_total)'

step "SIGTERM"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=
echo "exit code $status"
sed 's/^/log: /' "$work/service.log"
[ "$status" = 0 ] || fail "the service did not stop cleanly"

step "apt-get purge kivdata"
in_root apt-get purge -y -q kivdata >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge failed"; }
in_root dpkg-query -W -f='${Package} ${Status}\n' kivdata 2>&1 || true
echo "user kept: $(in_root getent passwd kivdata)"
echo
echo "package-install-demo: $(basename "$deb") installed, served and purged on Debian $(in_root cat /etc/debian_version)"
