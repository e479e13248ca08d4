#!/usr/bin/env bash
# Sets everything up and runs every test: installs the Debian packages, builds, starts
# a throwaway PostgreSQL cluster and the TDS test server (SQL Server's protocol) for the
# database tests, runs the test suite, then builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it again there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

pg_started=""
tds_started=""
cleanup() {
  if [ -n "$pg_started" ]; then bash scripts/pg-test-cluster.sh stop >/dev/null 2>&1 || true; fi
  if [ -n "$tds_started" ]; then bash scripts/tds-test-server.sh stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# A real database server for the tests written against several back ends.
if [ -x scripts/pg-test-cluster.sh ] || [ -f scripts/pg-test-cluster.sh ]; then
  # With TLS on loopback beside the socket, for the tests of the encrypted link.
  if env_lines=$(bash scripts/pg-test-cluster.sh start --tls); then
    pg_started=1
    eval "$env_lines"
  else
    echo "test.sh: could not start the PostgreSQL test cluster" >&2
    exit 1
  fi
fi

# The TDS test server, so the SQL Server cases run too.
if env_lines=$(bash scripts/tds-test-server.sh start); then
  tds_started=1
  eval "$env_lines"
else
  echo "test.sh: could not start the TDS test server" >&2
  exit 1
fi

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DKIV_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

echo "== build and test (release)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== Debian package (contents, control, extracted binaries, lintian)"
bash scripts/check-package.sh build

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON

echo "== fuzz smoke (each libFuzzer target from its seed corpus: 20,000 runs or 30 seconds)"
unset ASAN_OPTIONS UBSAN_OPTIONS
CC=clang CXX=clang++ cmake -S "$root" -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKIV_FUZZ=ON -DKIV_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
fuzz_failed=0
for f in tests/fuzz/fuzz_*.cpp; do
  t=$(basename "$f" .cpp)
  scratch=$(mktemp -d)
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "build-fuzz/tests/fuzz/$t" -seed=1 -runs=20000 -max_total_time=30 \
      -max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$scratch/" "$scratch" "tests/fuzz/corpus/$t" \
      >"$scratch/log" 2>&1; then
    echo "fuzz: $t ok"
  else
    echo "fuzz: $t FAILED"; tail -n 40 "$scratch/log"; fuzz_failed=1
  fi
  rm -rf "$scratch"
done
[ "$fuzz_failed" -eq 0 ]

# ---- ThreadSanitizer: the concurrency tests ---------------------------------------------
# Only the test programs that hold them are built (Debug, so the build stays short), and
# only those tests run: the pool limit and cached instances, parallel calls through the
# endpoint, the data module and the relay, and stopping while requests are served (the
# block listener in-process and the real kivdata; a race report fails its exit code).
echo "== ThreadSanitizer (concurrency tests)"
cmake -S "$root" -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON -DKIV_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target test_hosting test_soap test_service test_relay test_integration
tsan_failed=0
while read -r program filter; do
  if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/tests/$program" \
      --gtest_filter="$filter" >"build-tsan/$program.tsan.log" 2>&1; then
    echo "tsan: $program ok"
  else
    echo "tsan: $program FAILED"; tail -n 60 "build-tsan/$program.tsan.log"; tsan_failed=1
  fi
done <<'TESTS'
test_hosting RequestPathTest.Thirty*:RequestPathTest.Burst*:RequestPathTest.PeerThatDisconnects*:TempStore.RunsAnnounces*:HttpServerTest.*
test_soap EndpointTest.Parallel*
test_service *ParallelCalls*:*Pool.*
test_relay RelayTest.KeepsConnectionsOpen*:RelayTest.ReachesTheApplicationAgain*
test_integration Faults.StopSignal*:RelayEndToEnd.ServesParallelClients
TESTS
[ "$tsan_failed" -eq 0 ]
