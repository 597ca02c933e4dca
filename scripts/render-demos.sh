#!/usr/bin/env bash
# Installs what is needed, builds the library (and zelray once it exists),
# and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_TESTS=OFF -DZEL_BENCH=OFF
cmake --build build/release -j "$(nproc)"
echo "library: $(pwd)/build/release/lib/libzelShaders.so"
echo "declarations: $(pwd)/zelShaders.mi"
if [ -x build/release/bin/zelray ]; then
  for scene in scenes/*.toml; do
    build/release/bin/zelray "$scene"
  done
  echo "images: $(pwd)/out/"
fi
