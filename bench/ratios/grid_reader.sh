#!/usr/bin/env bash
# The library's wave-grid reader (ocean/grid_file.cpp) against fread of the same file into a
# buffer already in memory, both variants, 1024² and 2048² grids; measured in one run, interleaved.
# The reader allocates, converts and checks every value; fread only copies.
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/ocean_bench"
[ -x "$bench" ] || { echo "grid_reader: $bench not built (configure with -DZEL_BENCH=ON)" >&2; exit 1; }
"$bench" --benchmark_filter='BM_grid_(read|fread)/' --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
awk -F, '
  $1 ~ /_median"?$/ { name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); t[name] = $4 }
  function row(goal, value, target) {
    printf "%s | %.2f | >= %.2f | %s\n", goal, value, target, (value >= target ? "ok" : "miss")
  }
  END {
    row("wave-grid reader / fread, native 1024²", t["BM_grid_fread/1024/0"] / t["BM_grid_read/1024/0"], 0.5)
    row("wave-grid reader / fread, portable 1024²", t["BM_grid_fread/1024/1"] / t["BM_grid_read/1024/1"], 0.5)
    row("wave-grid reader / fread, native 2048²", t["BM_grid_fread/2048/0"] / t["BM_grid_read/2048/0"], 0.5)
    row("wave-grid reader / fread, portable 2048²", t["BM_grid_fread/2048/1"] / t["BM_grid_read/2048/1"], 0.5)
  }'
