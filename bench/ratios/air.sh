#!/usr/bin/env bash
# zel_air_shader per call against the floor of independent exp (and sqrt) calls its
# closed forms need, and against trapezoid quadrature of the same ray with the
# fewest nodes that reach 1e-3 (plain or extrapolated, the faster); all
# measured in one run. The floor rows come from rounds of a short batch of
# shader calls and one of floor calls back to back (the fastest batch of
# each); the quadrature rows from medians of interleaved repetitions.
# Rows marked info: the shader against the same floor taken with its own
# four-lane exp (the exp itself got cheaper), and what the benchmark's test
# host takes for the shader's renderer calls against zelray's services, and
# the shader's median time per call on the molecules-with-haze rows (compare
# those with a build of earlier code run alongside).
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/air_bench"
[ -x "$bench" ] || { echo "air: $bench not built (configure with -DZEL_BENCH=ON)" >&2; exit 1; }
floors=$("$bench" --benchmark_filter='^BM_shader_against_floor' --benchmark_format=csv 2>/dev/null)
calls=$({ "$bench" --benchmark_filter='^BM_renderer_calls$' --benchmark_repetitions=5 --benchmark_format=csv 2>/dev/null |
  sed 's/^/T,/'; if [ -x "$build/bench/air_zelray_calls" ]; then "$build/bench/air_zelray_calls" \
  --benchmark_repetitions=5 --benchmark_format=csv 2>/dev/null | sed 's/^/Z,/'; fi; } | awk -F, '
  ($1 == "T" || $1 == "Z") && $2 ~ /^"BM_/ && $2 !~ /_(mean|median|stddev|cv)"$/ {
    v = $4 * ($6 ~ /us/ ? 1000 : 1); if (!($1 in best) || v < best[$1]) best[$1] = v }
  END { if (("T" in best) && ("Z" in best)) printf "%.1f %.1f\n", best["T"], best["Z"] }')
others=$("$bench" --benchmark_filter='^BM_(air_shader|trapezoid)' --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null)
{ printf '%s\n' "$floors" | sed 's/^/F,/'; printf '%s\n' "$others" | sed 's/^/O,/'; } |
awk -F, -v calls="$calls" '
  $1 == "F" && $2 == "name" { for (i = 2; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
  $1 == "F" && $2 ~ /^"BM_shader_against_floor/ {
    name = $2; gsub(/"/, "", name); sub(/\/iterations:[0-9]+/, "", name); sub(/^BM_shader_against_floor\//, "", name)
    floor_ratio[name] = $col["ratio"]
    vector_ratio[name] = $col["vector_ratio"]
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
      if (r < 2 && vector_ratio[c] != "")
        printf "air shader / floor of the same exps four at a time, %s | %.2f | - | info\n", what, vector_ratio[c]
      q = t["BM_trapezoid/" c]; e = t["BM_trapezoid_extrapolated/" c]
      if (e < q) q = e
      row("quadrature at 1e-3 / air shader, " what, q / t["BM_air_shader/" c], 1, 0)
      if (r == 2 && t["BM_air_shader/" c] != "")
        printf "air shader per call (ns), %s | %.0f | - | info\n", what, t["BM_air_shader/" c]
    }
    if (calls != "") {
      split(calls, ns, " ")
      printf "renderer calls of an eye ray with one light, test host / zelray (%.1f / %.1f ns) | %.2f | - | info\n", ns[1], ns[2], ns[1] / ns[2]
    }
  }'
