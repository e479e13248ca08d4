#!/usr/bin/env bash
# Builds the Debian package in BUILD (default: build) and checks it without installing it:
# its contents and their modes, the control fields and maintainer scripts, that the
# binaries extracted from it run, and lintian (no errors) when lintian is installed.
#
#   scripts/check-package.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

fail() { echo "check-package: $*" >&2; exit 1; }

cmake --build "$build" --target package -j"${JOBS:-2}" >/dev/null
version=$(sed -n 's/^CPACK_PACKAGE_VERSION:.*=//p; s/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
          "$build/CPackConfig.cmake" | head -1)
deb="$build/kivdata_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -c "$deb" >"$scratch/contents"
for path in usr/bin/kivdata usr/bin/kivrelay usr/bin/kivdata-compare lib/systemd/system/kivdata@.service \
            etc/kivdata/kivdata.ini usr/share/doc/kivdata/copyright usr/share/doc/kivdata/changelog.gz \
            usr/share/doc/kivdata/README.md usr/share/doc/kivdata/production.md \
            usr/share/doc/kivdata/examples/kivdata.conf usr/share/doc/kivdata/examples/kivdata-proxy.conf \
            usr/share/doc/kivdata/migration.md usr/share/doc/kivdata/clients.md \
            usr/share/man/man1/kivdata-compare.1.gz \
            usr/share/man/man1/kivdata.1.gz usr/share/man/man1/kivrelay.1.gz; do
  grep -q " \./$path\$" "$scratch/contents" || fail "the package lacks /$path"
done
grep -Eq '^-rw-r----- root/root .* \./etc/kivdata/kivdata\.ini$' "$scratch/contents" ||
  fail "/etc/kivdata/kivdata.ini is not 0640 root:root"

dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/kivdata/kivdata.ini "$scratch/control/conffiles" || fail "kivdata.ini is no conffile"
depends=$(sed -n 's/^Depends: //p' "$scratch/control/control")
for dep in libxml2 libodbc libpq5 tdsodbc adduser libpcap libtins; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
grep -q 'adduser --system' "$scratch/control/postinst" || fail "postinst makes no system user"
if grep -Eq 'deluser|delgroup|userdel' "$scratch/control/postrm"; then fail "postrm removes the user"; fi

dpkg-deb -x "$deb" "$scratch/root"
grep -q '^ExecStart=/usr/bin/kivdata ' "$scratch/root/lib/systemd/system/kivdata@.service" ||
  fail "the unit does not start /usr/bin/kivdata"
for program in kivdata kivrelay kivdata-compare; do
  out=$("$scratch/root/usr/bin/$program" --version) || fail "$program --version failed"
  [[ "$out" == "$program $version"* ]] || fail "$program --version printed: $out"
done

if command -v lintian >/dev/null; then
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >"$scratch/lintian" 2>&1 ||
    { cat "$scratch/lintian" >&2; fail "lintian reports errors"; }
  sed 's/^/lintian: /' "$scratch/lintian"
fi
echo "check-package: $deb ok ($(grep -c . "$scratch/contents") entries)"
