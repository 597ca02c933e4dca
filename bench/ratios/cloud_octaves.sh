#!/usr/bin/env bash
# The cloud's octave sum (6 and 8 octaves, 8 the fitted count) against single scattering (1 octave) per
# march sample, physical mode, same rays, fields and steps; measured in one
# run, interleaved.
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/cloud_bench"
[ -x "$bench" ] || { echo "cloud_octaves: $bench not built (configure with -DZEL_BENCH=ON)" >&2; exit 1; }
"$bench" --benchmark_filter='BM_MarchOctaves' --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
awk -F, '
  $1 ~ /_median"?$/ { name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); t[name] = $4 }
  function row(goal, value, target) {
    printf "%s | %.2f | <= %.2f | %s\n", goal, value, target, value <= target ? "ok" : "miss"
  }
  END {
    row("cloud 6 octaves / single scattering per sample, 1 light", \
        t["BM_MarchOctaves/lights:1/octaves:6"] / t["BM_MarchOctaves/lights:1/octaves:1"], 1.5)
    row("cloud 6 octaves / single scattering per sample, 4 lights", \
        t["BM_MarchOctaves/lights:4/octaves:6"] / t["BM_MarchOctaves/lights:4/octaves:1"], 1.5)
    row("cloud 8 octaves / single scattering per sample, 1 light", \
        t["BM_MarchOctaves/lights:1/octaves:8"] / t["BM_MarchOctaves/lights:1/octaves:1"], 1.5)
    row("cloud 8 octaves / single scattering per sample, 4 lights", \
        t["BM_MarchOctaves/lights:4/octaves:8"] / t["BM_MarchOctaves/lights:4/octaves:1"], 1.5)
  }'
