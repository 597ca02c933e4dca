#!/usr/bin/env bash
# What a farm task pays to look at finished work, measured as timed zelray runs in
# one go: checking finished frames for --resume and --list against rendering and
# writing them. The machine may be shared: run it twice.
set -euo pipefail
build=${1:-build/release}
zelray="$build/bin/zelray"
[ -x "$zelray" ] || { echo "farm: $zelray not built" >&2; exit 1; }
scene=$(cd "$(dirname "$0")/../.." && pwd)/tests/host/scenes/sky.toml
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
frames=1-8
args=("$scene" --quiet --res 1920x1080 --frames "$frames" -o "$out/s.%04d.exr" -o "$out/s.%04d.png")

seconds()
{
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

render=$(seconds "$zelray" "${args[@]}")
resume=$(seconds "$zelray" "${args[@]}" --resume)
list=$(seconds "$zelray" "${args[@]}" --list)
awk -v render="$render" -v resume="$resume" -v list="$list" '
  function row(goal, value, target) {
    printf "%s | %.3f | <= %.3f | %s\n", goal, value, target, value <= target ? "ok" : "miss"
  }
  BEGIN {
    printf "# 8 frames of 1920x1080, EXR and PNG: render and write %.2f s, resume %.3f s, list %.3f s\n",
      render, resume, list
    row("--resume of 8 finished frames / rendering them", resume / render, 0.05)
    row("--list of 8 finished frames / rendering them", list / render, 0.05)
  }'
