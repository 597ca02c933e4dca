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
# The air over diffuse props: every shading path runs on all threads at once.
sed -e 's/^resolution = .*/resolution = [48, 32]/' -e 's/^samples = .*/samples = 2/' \
  tests/host/scenes/sky.toml >"$out/scene.toml"
cat >>"$out/scene.toml" <<'SCENE'

[object.ball]
type = "sphere"
radius = 0.8
translate = [0, 1.5, -6]
material = "field"
SCENE
echo "== ThreadSanitizer render, 4 threads"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$(pwd)/scripts/tsan.supp" \
  timeout 600 "$build/bin/zelray" "$out/scene.toml" --threads 4 --quiet --stats -o "$out/tsan.exr"
echo "ThreadSanitizer: clean"
