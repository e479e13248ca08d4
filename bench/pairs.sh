#!/usr/bin/env bash
# Two servers already running, compared in pairs of short runs that alternate which goes
# first; prints each pair's rates, then the median and range of the ratios (A / B):
#
#   bench/pairs.sh PORT_A PORT_B [OP] [CONC]        (defaults: GetUserData, 8)
#   PAIRS=8 DURATION=3 bench/pairs.sh 18101 18084
#
# A ratio per pair rather than one long run each: the machine's speed moves from minute to
# minute, and both runs of a pair meet the same minute. These are rounds.sh's rounds for two
# servers; the requests are the peers' own, so any server of the peers can be one side.
set -euo pipefail
a=${1:?usage: bench/pairs.sh PORT_A PORT_B [OP] [CONC]}
b=${2:?usage: bench/pairs.sh PORT_A PORT_B [OP] [CONC]}
OP=${3:-GetUserData} CONC=${4:-8} ROUNDS=${PAIRS:-8} exec bash "$(dirname "$0")/rounds.sh" "$a" "$b"
