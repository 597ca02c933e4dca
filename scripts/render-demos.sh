#!/usr/bin/env bash
# The main job: installs what is needed, builds the library, zelray and the
# data tools, makes the demo data and renders the demo scenes into out/.
#   --quick   smaller images and one sample per pixel, for a first look
#   --no-loop skip the 240-frame animation and its movie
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
# every 20 s (240 frames at 12 frames per second): five peak periods of its
# 5 m/s sea, so its waves keep their frequencies.
"$bin/zel-ktg" ocean -o out/data/sea --frames 1-1 --size 256 --res 512 --wind 9 --seed 7
"$bin/zel-lwc" cumulus -o out/data/cumulus.lwc --res 128 128 96 --seed 5 --lwc-max 0.5   # g/m3
if [ "$loop" = 1 ]; then
  "$bin/zel-ktg" ocean -o out/data/loop --frames 1-240 --fps 12 --loop 20 --size 128 --res 256 --wind 5 --seed 11
fi

echo "== renders"
options=(--quiet)
[ "$quick" = 1 ] && options+=(--res 320x180 --spp 1)
for scene in sky-noon sky-low sky-horizon sea cloud underwater output-scaler; do
  [ -f "scenes/$scene.toml" ] || continue
  echo "-- $scene"
  "$bin/zelray" "scenes/$scene.toml" "${options[@]}"
done
echo "-- cloud-octaves (single scattering beside eight octaves)"
"$bin/zelray" scenes/cloud-octaves.toml "${options[@]}"
if [ "$loop" = 1 ]; then
  echo "-- sea-loop (240 frames)"
  loop_options=(--quiet)
  [ "$quick" = 1 ] && loop_options+=(--res 192x108)
  rm -f out/loop/sea.*.png
  "$bin/zelray" scenes/sea-loop.toml "${loop_options[@]}"
  echo "-- movie"
  # H.264 in the pixel format every player reads; the GIF is small enough
  # for the README (every other frame, half size, its own palette).
  ffmpeg -loglevel error -y -framerate 12 -i out/loop/sea.%04d.png -c:v libx264 -pix_fmt yuv420p -crf 20 \
    -vf "scale=trunc(iw/2)*2:trunc(ih/2)*2" out/sea-loop.mp4
  ffmpeg -loglevel error -y -framerate 12 -i out/loop/sea.%04d.png \
    -vf "fps=6,scale=240:-1:flags=lanczos,split[a][b];[a]palettegen=max_colors=64[p];[b][p]paletteuse=dither=bayer" \
    -loop 0 out/sea-loop.gif
fi

echo
echo "library:      $(pwd)/build/release/lib/libzelShaders.so"
echo "declarations: $(pwd)/zelShaders.mi"
echo "images:       $(pwd)/out/ (EXR and PNG; the animation in out/loop/, out/sea-loop.mp4 and .gif)"
