#!/usr/bin/env bash
# Hostile request shapes against an ordinary body of the same size (bench/hostile_shapes.cpp):
#
#   bench/hostile_shapes.sh          # builds a Release tree in build-bench/
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
jobs=${JOBS:-2}

bash scripts/install-deps.sh
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kiv_service kiv_soap kiv_web kiv_hosting kiv_platform
libs=()
for layer in service soap web hosting platform; do libs+=("$build/src/$layer/libkiv_$layer.a"); done
g++ -std=c++20 -O2 -I"$root/src" -I"$root/tests" -I/usr/include/libxml2 bench/hostile_shapes.cpp \
  "${libs[@]}" -lpthread -lodbc -lxml2 -lsqlite3 -o "$build/hostile_shapes"
"$build/hostile_shapes"
