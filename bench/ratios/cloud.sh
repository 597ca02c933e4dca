#!/usr/bin/env bash
# Cloud speed goals, measured in one run: the fog sphere against the OpenVDB
# tools' renderer (bench/fog_sphere.sh), the march against the plain march
# it replaced, the extinction fields against one streaming pass over the
# grid, and the density-file reader against fread of the same file.
# Usage: bench/ratios/cloud.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bench="$build/bench/cloud_bench"
[ -x "$bench" ] || { echo "cloud: $bench not built (configure with -DZEL_BENCH=ON)" >&2; exit 1; }
echo "# cloud: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2

row() { # goal value target(>= or <=) threshold
  awk -v g="$1" -v v="$2" -v op="$3" -v t="$4" 'BEGIN {
    if (v == "") { printf "%s | n/a | %s %s | miss\n", g, op, t; exit }
    ok = op == ">=" ? v >= t : v <= t
    printf "%s | %.2f | %s %s | %s\n", g, v, op, t, ok ? "ok" : "miss" }'
}
# Value of counter $2 on the benchmark line whose name starts with $1, its
# SI suffix (k, M, m, u, n, p) applied.
counter() {
  awk -v name="$1" -v key="$2" 'index($1, name) == 1 {
    for (i = 2; i <= NF; ++i) if (index($i, key "=") == 1) {
      v = substr($i, length(key) + 2); f = 1; s = substr(v, length(v))
      if (s == "k") f = 1e3; else if (s == "M") f = 1e6; else if (s == "G") f = 1e9
      else if (s == "m") f = 1e-3; else if (s == "u") f = 1e-6; else if (s == "n") f = 1e-9; else if (s == "p") f = 1e-12
      sub(/[a-zA-Z]+$/, "", v); print v * f; exit } }' "$3"
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_filter='BM_ExtinctionField|BM_ReadLwc|BM_MarchCloud' 2>/dev/null >"$out"

if command -v vdb_render >/dev/null && command -v vdb_tool >/dev/null; then
  fog=$(bash bench/fog_sphere.sh "$build" 3)
  echo "$fog" | grep -v '^RATIO' | sed 's/^/# /' >&2
  row "fog sphere 640x360, 1 thread: vdb_render time / zelray time (same medium)" "$(echo "$fog" | awk '$2 == "fog_1" {print $3}')" ">=" 2
  row "fog sphere 640x360, all cores: vdb_render time / zelray time (same medium)" "$(echo "$fog" | awk '$2 == "fog_all" {print $3}')" ">=" 10
  row "fog sphere 640x360: vdb_render 1 thread / zelray all cores (same medium)" "$(echo "$fog" | awk '$2 == "fog_all_vs_1" {print $3}')" ">=" 10
  row "fog sphere 640x360: worst patch-mean difference from vdb_render (same medium)" "$(echo "$fog" | awk '$2 == "fog_patch_difference" {print $3}')" "<=" 0.05
else
  echo "# vdb_render or vdb_tool missing (Debian package libopenvdb-tools): no fog sphere comparison" >&2
  row "fog sphere 640x360, 1 thread: vdb_render time / zelray time (same medium)" "" ">=" 2
  row "fog sphere 640x360, all cores: vdb_render time / zelray time (same medium)" "" ">=" 10
fi
for l in 1 4; do
  plain=$(counter "BM_MarchCloud/lights:$l/refine:1/plain:1" ns_per_ray "$out")
  fast=$(counter "BM_MarchCloud/lights:$l/refine:1/plain:0" ns_per_ray "$out")
  row "march, $l light(s), refined: plain march / march (same light to 1e-9)" \
    "$(awk -v a="$plain" -v b="$fast" 'BEGIN {print a / b}')" ">=" 1
done
for n in 128 256; do
  for b in 0 1; do
    sweeps=$([ "$b" = 1 ] && echo "three sweeps" || echo "one sweep")
    row "extinction field ${n}^3, $sweeps: field time / one streaming pass" \
      "$(counter "BM_ExtinctionField/nodes:$n/blended:$b/" over_stream "$out")" "<=" 10
    row "extinction field ${n}^3, $sweeps: node-by-node sweep / sweep" \
      "$(counter "BM_ExtinctionField/nodes:$n/blended:$b/" plain_over_sweep "$out")" ">=" 1
    # Equal accuracy: the sweep's field against the node-by-node sweep's, in
    # millionths of the largest value.
    row "extinction field ${n}^3, $sweeps: largest difference to the node-by-node field (1e-6 of its peak)" \
      "$(awk -v v="$(counter "BM_ExtinctionField/nodes:$n/blended:$b/" diff_to_plain_rel "$out")" 'BEGIN {print v * 1e6}')" "<=" 10
  done
done
row "extinction field 123^3, two sweeps (the fog sphere's light): field time / one streaming pass" \
  "$(counter "BM_ExtinctionField/nodes:123/blended:2/" over_stream "$out")" "<=" 10
row "density reader 128^3: share of fread speed" "$(counter "BM_ReadLwc/128/128/128" reader_share_of_fread "$out")" ">=" 0.5
row "density reader 256x256x128: share of fread speed" "$(counter "BM_ReadLwc/256/256/128" reader_share_of_fread "$out")" ">=" 0.5
# Beside them, the floor under the reader: the same reads and as many floats
# stored the way the reader stores them, nothing decoded (BM_ReadLwc's
# traffic floor).
for shape in 128/128/128 256/256/128; do
  echo "# density reader $shape: floor's share of fread $(counter "BM_ReadLwc/$shape" floor_share_of_fread "$out"), reader / floor $(counter "BM_ReadLwc/$shape" reader_over_floor "$out")" >&2
done
