#!/usr/bin/env bash
# zel-ktg per frame against a bare FFTW c2r of the same size, and the tools' grid reader
# against fread of the same file; all measured in one run, interleaved.
set -euo pipefail
build=${1:-build/release}
bench="$build/tools/tools_bench"
[ -x "$bench" ] || { echo "ktg: $bench not built (configure with -DZEL_BENCH=ON)" >&2; exit 1; }
"$bench" --benchmark_filter='BareFft|OceanFrameHeightsOnly|KtgRead|KtgFread' --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
awk -F, '
  $1 ~ /_median"?$/ { name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); t[name] = $4 }
  function row(goal, value, target, better_low) {
    ok = better_low ? value <= target : value >= target
    printf "%s | %.2f | %s %.2f | %s\n", goal, value, better_low ? "<=" : ">=", target, ok ? "ok" : "miss"
  }
  END {
    row("zel-ktg frame / bare c2r, 512², free", t["OceanFrameHeightsOnly/512/0"] / t["BareFft/512"], 2, 1)
    row("zel-ktg frame / bare c2r, 512², loop", t["OceanFrameHeightsOnly/512/1"] / t["BareFft/512"], 2, 1)
    row("zel-ktg frame / bare c2r, 1024², free", t["OceanFrameHeightsOnly/1024/0"] / t["BareFft/1024"], 2, 1)
    row("zel-ktg frame / bare c2r, 1024², loop", t["OceanFrameHeightsOnly/1024/1"] / t["BareFft/1024"], 2, 1)
    row("tools grid reader / fread, native", t["KtgFread/1024/0"] / t["KtgRead/1024/0"], 0.5, 0)
    row("tools grid reader / fread, portable", t["KtgFread/1024/1"] / t["KtgRead/1024/1"], 0.5, 0)
  }'
