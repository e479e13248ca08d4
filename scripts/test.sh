#!/usr/bin/env bash
# Sets everything up and runs every test: installs the Debian packages, builds, starts
# a throwaway PostgreSQL cluster for the database tests, runs the test suite, then
# builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs it again there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

pg_started=""
cleanup() {
  if [ -n "$pg_started" ]; then bash scripts/pg-test-cluster.sh stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# A real database server for the tests written against several back ends.
if [ -x scripts/pg-test-cluster.sh ] || [ -f scripts/pg-test-cluster.sh ]; then
  if env_lines=$(bash scripts/pg-test-cluster.sh start); then
    pg_started=1
    eval "$env_lines"
  else
    echo "test.sh: could not start the PostgreSQL test cluster" >&2
    exit 1
  fi
fi

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DKIV_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

echo "== build and test (release)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON

echo "== fuzz smoke (each libFuzzer target, a fixed number of runs from its seed corpus)"
unset ASAN_OPTIONS UBSAN_OPTIONS
CC=clang CXX=clang++ cmake -S "$root" -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKIV_FUZZ=ON -DKIV_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
fuzz_failed=0
for f in tests/fuzz/fuzz_*.cpp; do
  t=$(basename "$f" .cpp)
  scratch=$(mktemp -d)
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "build-fuzz/tests/fuzz/$t" -seed=1 -runs=20000 \
      -max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$scratch/" "$scratch" "tests/fuzz/corpus/$t" \
      >"$scratch/log" 2>&1; then
    echo "fuzz: $t ok"
  else
    echo "fuzz: $t FAILED"; tail -n 40 "$scratch/log"; fuzz_failed=1
  fi
  rm -rf "$scratch"
done
[ "$fuzz_failed" -eq 0 ]
