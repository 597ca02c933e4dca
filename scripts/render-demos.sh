#!/usr/bin/env bash
# The main job: installs what is needed, builds the library, zelray and the
# data tools, makes the demo data and renders the demo scenes into out/.
#   --quick   smaller images and one sample per pixel, for a first look
#   --no-loop skip the 48-frame animation
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
loop=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --no-loop) loop=0 ;;
    *) echo "usage: $0 [--quick] [--no-loop]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_TESTS=OFF -DZEL_BENCH=OFF
cmake --build build/release -j "$(nproc)"
bin=build/release/bin

mkdir -p out/data out/loop
echo "== data"
# The open-sea and underwater scenes share one wave field; the loop repeats
# every 2 s (48 frames at 24 frames per second).
"$bin/zel-ktg" ocean -o out/data/sea --frames 1-1 --size 256 --res 512 --wind 9 --seed 7
"$bin/zel-lwc" cumulus -o out/data/cumulus.lwc --res 128 128 96 --seed 5
if [ "$loop" = 1 ]; then
  "$bin/zel-ktg" ocean -o out/data/loop --frames 1-48 --fps 24 --loop 2 --size 128 --res 256 --wind 7 --seed 11
fi

echo "== renders"
options=(--quiet)
[ "$quick" = 1 ] && options+=(--res 320x180 --spp 1)
for scene in sky-noon sky-low sky-horizon sea cloud underwater; do
  [ -f "scenes/$scene.toml" ] || continue
  echo "-- $scene"
  "$bin/zelray" "scenes/$scene.toml" "${options[@]}"
done
echo "-- cloud-octaves (single scattering beside six octaves)"
"$bin/zelray" scenes/cloud-octaves.toml "${options[@]}"
if [ "$loop" = 1 ]; then
  echo "-- sea-loop (48 frames)"
  "$bin/zelray" scenes/sea-loop.toml "${options[@]}"
fi

echo
echo "library:      $(pwd)/build/release/lib/libzelShaders.so"
echo "declarations: $(pwd)/zelShaders.mi"
echo "images:       $(pwd)/out/ (EXR and PNG; the animation in out/loop/)"
