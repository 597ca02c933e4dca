#!/usr/bin/env bash
# zel_air_shader per call against the floor of independent exp (and sqrt) calls its
# closed forms need, and against trapezoid quadrature of the same ray with the
# fewest nodes that reach 1e-3 (plain or extrapolated, the faster); all
# measured in one run, interleaved.
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/air_bench"
[ -x "$bench" ] || { echo "air: $bench not built (configure with -DZEL_BENCH=ON)" >&2; exit 1; }
"$bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
awk -F, '
  $1 ~ /_median"?$/ { name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); t[name] = $3 * ($5 ~ /us/ ? 1000 : 1) }
  function row(goal, value, target, better_low) {
    ok = better_low ? value <= target : value >= target
    printf "%s | %.2f | %s %.2f | %s\n", goal, value, better_low ? "<=" : ">=", target, ok ? "ok" : "miss"
  }
  END {
    split("molecules,aerosol,molecules with haze", kind, ",")
    for (r = 0; r <= 2; r++) for (l = 1; l <= 4; l += 3) for (f = 0; f <= 1; f++) {
      c = "lights:" l "/record:" r "/finite:" f
      what = kind[r + 1] ", " l (l == 1 ? " light, " : " lights, ") (f ? "finite" : "endless")
      if (r < 2)
        row("air shader / exp floor, " what, t["BM_air_shader/" c] / t["BM_exp_floor/" c], 2, 1)
      q = t["BM_trapezoid/" c]; e = t["BM_trapezoid_extrapolated/" c]
      if (e < q) q = e
      row("quadrature at 1e-3 / air shader, " what, q / t["BM_air_shader/" c], 1, 0)
    }
  }'
