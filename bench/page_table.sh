#!/usr/bin/env bash
# Turns the rows of a sitting (the peers' bench.sh format: label op conc req/s mean_ms
# p50_ms p99_ms non2xx sockerr resp_bytes, one row a run, optionally behind a
# "HH:MM:SS load L  " prefix) into the results table of bench/README.md: one line per
# server, operation and concurrency, with the median and range of its runs.
#
#   bench/page_table.sh "COMMAND" < rows      (COMMAND: what made the rows, for the heading)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command=${1:-}
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "Sitting of $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, $(nproc) cores ($cpu), load $(cut -d' ' -f1-3 /proc/loadavg) at the end; \`$command\`."
echo
echo "| server | operation | connections | runs | calls/s, median (range) | p99 ms, median (range) | non-2xx, socket errors |"
echo "|---|---|---:|---:|---|---|---|"
sed -E 's/^[0-9:]+ load [0-9.]+ +//' | awk '
  $1 == "peer" || $1 ~ /^#/ || NF < 9 || $4 !~ /^[0-9.]+$/ { next }
  {
    key = $1 SUBSEP $2 SUBSEP $3
    if (!(key in runs)) order[++keys] = key
    n = ++runs[key]; rate[key, n] = $4; p99[key, n] = $7; bad[key] += $8 + $9
  }
  function sorted(arr, key, n,   i, j, t, v) {
    for (i = 1; i <= n; i++) v[i] = arr[key, i] + 0
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    return n == 1 ? fmt(med) : fmt(med) " (" fmt(v[1]) "-" fmt(v[n]) ")"
  }
  function fmt(x) { return x >= 100 ? sprintf("%d", x + 0.5) : sprintf("%.2f", x) }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, f, SUBSEP)
      printf "| %s | %s | %s | %d | %s | %s | %d |\n", f[1], f[2], f[3], runs[key], sorted(rate, key, runs[key]), sorted(p99, key, runs[key]), bad[key]
    }
  }'
