#!/usr/bin/env bash
# Runs every speed-ratio script in bench/ratios/ and prints one table of
# every ratio against its goal, with the machine and its load.
# Usage: bench/compare.sh [BUILD_DIR]   (default build/release)
# A script that fails or prints no rows shows as one row saying so.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scripts=(bench/ratios/*.sh)

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "machine: $(nproc) cores, ${cpu:-unknown cpu}, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
echo
printf '| area | goal | measured | target | |\n| --- | --- | --- | --- | --- |\n'
failed=0
for script in "${scripts[@]}"; do
  [ -f "$script" ] || continue
  area=$(basename "$script" .sh)
  out=$(bash "$script" "$build" 2>"$build/compare.$area.err")
  status=$?
  rows=$(printf '%s\n' "$out" | awk -F' [|] ' 'NF == 4')
  if [ -n "$rows" ]; then
    printf '%s\n' "$rows" | awk -F' [|] ' -v a="$area" '{ printf "| %s | %s | %s | %s | %s |\n", a, $1, $2, $3, $4 }'
  fi
  if [ "$status" -ne 0 ] || [ -z "$rows" ]; then
    failed=1
    why=$(tail -n 1 "$build/compare.$area.err" | tr '|' '/')
    printf '| %s | (script %s: %s) | - | - | missing |\n' "$area" \
      "$([ "$status" -ne 0 ] && echo "failed, exit $status" || echo "printed no rows")" "${why:-no message}"
  fi
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
