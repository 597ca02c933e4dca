#!/usr/bin/env bash
# Renders one small scene with several threads under ThreadSanitizer: zelray,
# its services module and the shader library all built with -fsanitize=thread.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/tsan
jobs=${ZEL_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TSAN=ON -DZEL_BENCH=OFF -DZEL_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" --target zelray zelShaders

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Data for the cloud-over-the-sea scene, which uses every shader of the
# library: the air, the cloud and its box, the displaced sea, the ocean
# material, the water and the output scaler.
tools=build/release/bin
if [ ! -x "$tools/zel-ktg" ] || [ ! -x "$tools/zel-lwc" ]; then
  tools=$build/bin
  cmake -S . -B "$build" -DZEL_HOST=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target zel-ktg zel-lwc
fi
mkdir -p "$out/scenes" "$out/out/data"
"$tools/zel-ktg" ocean -o "$out/out/data/sea" --frames 1-1 --size 256 --res 128 --wind 9 --seed 7 >/dev/null
"$tools/zel-lwc" cumulus -o "$out/out/data/cumulus.lwc" --res 48 48 32 --seed 5 >/dev/null
sed -e 's/^cells = .*/cells = [128, 128]/' scenes/cloud.toml >"$out/scenes/cloud.toml"
echo "== ThreadSanitizer render, 4 threads"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$(pwd)/scripts/tsan.supp" \
  timeout 900 "$build/bin/zelray" "$out/scenes/cloud.toml" --threads 4 --res 64x36 --spp 1 --quiet --stats \
  -o "$out/tsan.exr"
echo "ThreadSanitizer: clean"
