#!/usr/bin/env bash
# Hostile request shapes against an ordinary body of the same size (bench/hostile_shapes.cpp):
#
#   bench/hostile_shapes.sh          # builds a Release tree in build-bench/
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/in-process.sh
build_program hostile_shapes bench/hostile_shapes.cpp -I"$root/tests"
"$build/hostile_shapes"
