#!/usr/bin/env bash
# Installs what is needed, checks the formatting, builds, and runs every test:
# a release build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== format"
bash scripts/format-check.sh

echo "== release build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON -DZEL_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -f scripts/tsan.sh ]; then
  bash scripts/tsan.sh
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_FUZZ=ON -DZEL_TESTS=OFF -DZEL_HOST=ON \
  -DZEL_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/fuzz -j "$jobs" --target fuzzers
# Each target gets ZEL_FUZZ_SECONDS, else an equal share of ZEL_FUZZ_BUDGET
# (420 s) of at most 60 s, so the stage stays bounded as targets are added.
targets=(build/fuzz/fuzz-bin/*_fuzz)
budget=${ZEL_FUZZ_BUDGET:-420}
share=$(( budget / ${#targets[@]} ))
fuzz_seconds=${ZEL_FUZZ_SECONDS:-$(( share < 60 ? share : 60 ))}
echo "== fuzz targets, ${fuzz_seconds}s each (${#targets[@]} targets)"
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$name" ]; then cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  extra=()
  # The library may end the process while rendering (a set-up that cannot go
  # on); fork mode carries on in a fresh process.
  case "$name" in host_scene_render_fuzz) extra=(-fork=1) ;; esac
  case "$name" in
    host_scene*_fuzz) extra+=(-dict=fuzz/dicts/scene.dict) ;;
    declarations_fuzz | host_declared_defaults_fuzz) extra+=(-dict=fuzz/dicts/declarations.dict) ;;
  esac
  echo "-- $name"
  "$target" "${extra[@]}" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/"$name"- "$corpus" \
    > "build/fuzz/$name.log" 2>&1 || { tail -n 40 "build/fuzz/$name.log"; echo "$name failed"; exit 1; }
  grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^Done' "build/fuzz/$name.log" || true
  grep -E 'oom/timeout/crash' "build/fuzz/$name.log" | tail -n 1 || true
done
echo "all tests passed"
