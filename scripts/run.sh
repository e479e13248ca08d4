#!/usr/bin/env bash
# Runs KivData on this machine: installs the Debian packages, builds (Release, into build/),
# prepares the sample database, starts the relay and the service, and prints the address
# of the service page. Ctrl-C stops both.
#
#   scripts/run.sh            the relay listens on 127.0.0.1:8081
#
# The relay and the service share the registry store (KIVRELAY_REGISTRY, else
# ~/.config/kivrelay/registry.reg); KIVDATA_CONFIG selects another database (kivdata --help).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KIV_BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
url=http://127.0.0.1:8081/kivdata.KivData/

bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target kivdata kivrelay

# The embedded database lives beside the executables; the service finds it in its
# working folder.
if [ -f "$root/scripts/make-sample-db.sh" ]; then
  (cd "$build" && bash "$root/scripts/make-sample-db.sh" forwardmail.db)
fi

relay_pid=""
service_pid=""
stop_all() {
  trap - INT TERM EXIT
  # The service first, so that its goodbye still reaches the relay.
  for pid in $service_pid $relay_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# Both run in build/, so a service that the relay starts again by itself finds the
# database there too.
(cd "$build" && exec ./kivrelay) &
relay_pid=$!

# Wait until the relay answers before the service announces itself to it.
for _ in $(seq 100); do
  if curl -s -o /dev/null http://127.0.0.1:8081/; then break; fi
  if ! kill -0 "$relay_pid" 2>/dev/null; then
    echo "run.sh: the relay did not start (is port 8081 or its UDP port taken?)" >&2
    exit 1
  fi
  sleep 0.1
done

(cd "$build" && exec ./kivdata) &
service_pid=$!

for _ in $(seq 100); do
  if curl -s http://127.0.0.1:8081/ | grep -q 'kivdata.KivData</td><td>[^<]*</td><td>running'; then break; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run.sh: the service did not start" >&2
    exit 1
  fi
  sleep 0.1
done

echo
echo "KivData is running: $url"
echo "Press Ctrl-C to stop."

# Runs until Ctrl-C, or until either process ends by itself.
wait -n "$relay_pid" "$service_pid" || true
