#!/usr/bin/env bash
# Primary-ray throughput of zelray on a displaced 512x512 grid with a
# constant material, on one thread and on all cores, in the same run.
# Usage: bench/zelray_throughput.sh [BUILD_DIR] [WIDTHxHEIGHT] [REPEATS] [THREADS]
# THREADS defaults to every core (nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
res=${2:-1024x1024}
repeats=${3:-3}
zelray=$build/bin/zelray
probe=$build/tests/host/libzel_probe_shaders.so
if [ ! -x "$zelray" ] || [ ! -f "$probe" ]; then
  echo "build zelray and the host tests first (ninja -C $build zelray host_tests)" >&2
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/grid.toml" <<SCENE
[options]
resolution = [64, 64]
library = "$(realpath "$probe")"
declarations = "$(pwd)/tests/host/probe_shaders.mi"

[camera]
position = [0, 6, 6]
target = [0, 0, 0]
fov = 60

[shader.lift]
use = "probe_displace"
amount = 0.1

[shader.flat]
use = "zelray_constant"
color = [0.5, 0.5, 0.5]

[object.grid]
type = "grid"
size = [12, 12]
cells = [512, 512]
material = "flat"
displace = "lift"
SCENE

# Best of REPEATS: eye rays per second in the pixel loop.
rate() {
  local threads=$1 best=0
  for _ in $(seq "$repeats"); do
    local r
    r=$("$zelray" "$dir/grid.toml" --quiet --stats --res "$res" --threads "$threads" -o "$dir/out.exr" | awk '/^pixel time/ {print $5}')
    best=$(awk -v a="$best" -v b="$r" 'BEGIN {print (b > a) ? b : a}')
  done
  echo "$best"
}

cores=${4:-$(nproc)}
one=$(rate 1)
all=$(rate "$cores")
awk -v one="$one" -v all="$all" -v n="$cores" -v res="$res" 'BEGIN {
  printf "primary rays, %s pixels, displaced 512x512 grid, constant material\n", res
  printf "  1 thread:   %12.0f rays/s\n", one
  printf "  %d threads:  %12.0f rays/s\n", n, all
  printf "  speed-up %.2f, parallel efficiency %.0f%%\n", all / one, 100 * all / one / n
}'
