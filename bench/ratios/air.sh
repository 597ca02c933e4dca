#!/usr/bin/env bash
# zel_air_shader per call against the floor of independent exp (and sqrt) calls its
# closed forms need, and against trapezoid quadrature of the same ray with the
# fewest nodes that reach 1e-3 (plain or extrapolated, the faster); all
# measured in one run. The floor rows come from rounds of a short batch of
# shader calls and one of floor calls back to back (the fastest batch of
# each); the quadrature rows from medians of interleaved repetitions.
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/air_bench"
[ -x "$bench" ] || { echo "air: $bench not built (configure with -DZEL_BENCH=ON)" >&2; exit 1; }
floors=$("$bench" --benchmark_filter='^BM_shader_against_floor' --benchmark_format=csv 2>/dev/null)
others=$("$bench" --benchmark_filter='^BM_(air_shader|trapezoid)' --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null)
{ printf '%s\n' "$floors" | sed 's/^/F,/'; printf '%s\n' "$others" | sed 's/^/O,/'; } |
awk -F, '
  $1 == "F" && $2 == "name" { for (i = 2; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
  $1 == "F" && $2 ~ /^"BM_shader_against_floor/ {
    name = $2; gsub(/"/, "", name); sub(/\/iterations:[0-9]+/, "", name); sub(/^BM_shader_against_floor\//, "", name)
    floor_ratio[name] = $col["ratio"]
  }
  $1 == "O" && $2 ~ /_median"?$/ { name = $2; gsub(/"/, "", name); sub(/_median$/, "", name); t[name] = $4 * ($6 ~ /us/ ? 1000 : 1) }
  function row(goal, value, target, better_low) {
    ok = better_low ? value <= target : value >= target
    printf "%s | %.2f | %s %.2f | %s\n", goal, value, better_low ? "<=" : ">=", target, ok ? "ok" : "miss"
  }
  END {
    split("molecules,aerosol,molecules with haze", kind, ",")
    for (r = 0; r <= 2; r++) for (l = 1; l <= 4; l += 3) for (f = 0; f <= 1; f++) {
      c = "lights:" l "/record:" r "/finite:" f
      what = kind[r + 1] ", " l (l == 1 ? " light, " : " lights, ") (f ? "finite" : "endless")
      if (r < 2 && floor_ratio[c] == "")
        printf "air shader / exp floor, %s | - | <= 2.00 | missing\n", what
      else if (r < 2)
        row("air shader / exp floor, " what, floor_ratio[c], 2, 1)
      q = t["BM_trapezoid/" c]; e = t["BM_trapezoid_extrapolated/" c]
      if (e < q) q = e
      row("quadrature at 1e-3 / air shader, " what, q / t["BM_air_shader/" c], 1, 0)
    }
  }'
