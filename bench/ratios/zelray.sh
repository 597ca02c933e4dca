#!/usr/bin/env bash
# zelray's own speed goals, measured in one run:
#  - a multi-frame render of the 2048² displaced sea: every frame after the
#    first against its own pixel time (geometry kept, only refitted);
#  - peak memory of the sea render against a baseline zelray given in
#    ZELRAY_BASELINE (an older build, run here in the same run), if any;
#  - pixel-phase parallel efficiency at all cores on sky, sea and cloud:
#    pixel time at 1 thread / (N x pixel time at N threads) at the scenes' own
#    size, the faster of 2 runs, and
#    the pixel loop's CPU time at 1 thread / at N threads, and the share of
#    the N threads' time spent in tiles (the rest is waiting for one);
#  - beside them, the same scene in N one-thread processes at once (they
#    share nothing, not even memory): what the machine allows the row;
#  - and a control: tasks of exp and log that share nothing, as many
#    as a frame has tiles, through the renderer's scheduler at 1 and N
#    threads (the better of a run before and after the scenes): what the
#    machine itself loses with every core busy;
#  - the renderer's allocate + release pair against calloc + free of the
#    same size, on one thread and on every core (rounds of a batch of each
#    back to back, the fastest batch of each).
# Usage: bench/ratios/zelray.sh [BUILD_DIR]   (THREADS=N to choose N)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/bin
for tool in zelray zel-ktg zel-lwc; do
  [ -x "$bin/$tool" ] || { echo "zelray: $bin/$tool not built" >&2; exit 1; }
done
threads=${THREADS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scenes" "$work/out/data"
cp scenes/sea.toml scenes/sky-noon.toml scenes/cloud.toml "$work/scenes/"
"$bin/zel-ktg" ocean -o "$work/out/data/sea" --frames 1-4 --size 256 --res 512 --wind 9 --seed 7 >/dev/null
"$bin/zel-lwc" cumulus -o "$work/out/data/cumulus.lwc" --res 128 128 96 --seed 5 >/dev/null

row() {  # goal value target(<= or >=) ok
  awk -v g="$1" -v v="$2" -v op="$3" -v t="$4" 'BEGIN {
    ok = (op == "<=") ? (v <= t) : (v >= t)
    printf "%s | %.2f | %s %.2f | %s\n", g, v, op, t, ok ? "ok" : "miss" }'
}

# 1. Frames after the first: the whole frame against its pixel time.
"$bin/zelray" "$work/scenes/sea.toml" --frames 1-4 --quiet --stats -o "$work/sea.%04d.exr" >"$work/frames.txt"
worst=$(awk '/^frame [0-9]+:/ { n++; gsub(/,/, ""); if (n > 1) { r = $3 / $13; if (r > w) w = r } } END { print w + 0 }' "$work/frames.txt")
row "sea 2048² frames 2-4: frame / its pixel time (worst)" "$worst" "<=" 3

# 2. Peak memory of a render of the 2048² displaced sea, against a baseline
# build. The scene uses only what every build knows (the displacer and the
# built-in diffuse), so an older zelray reads it too.
cat >"$work/scenes/memory.toml" <<'SCENE'
[options]
resolution = [640, 360]
samples = 1

[camera]
position = [0, 6, 0]
target = [0, 3, -40]
fov = 50

[light.sun]
direction = [-0.24, -0.3746, 0.8956]
color = [1, 0.96, 0.9]

[shader.waves]
use = "zel_ocean_displacer"
base_name = "../out/data/sea"
scale = 1

[object.sea]
type = "grid"
size = [3000, 3000]
cells = [2048, 2048]
displace = "waves"
SCENE
peak() {  # zelray binary -> peak resident KB, or nothing when it failed
  local z=$1 lib
  lib=$(cd "$(dirname "$z")/../lib" 2>/dev/null && pwd || true)
  if LD_LIBRARY_PATH=${lib}${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} /usr/bin/time -f '%M' -o "$work/rss" \
    "$z" "$work/scenes/memory.toml" --quiet -o "$work/peak.exr" >/dev/null 2>"$work/peak.err"; then
    tail -n 1 "$work/rss"
  fi
}
now=$(peak "$bin/zelray")
base=
if [ -n "${ZELRAY_BASELINE:-}" ] && [ -x "$ZELRAY_BASELINE" ]; then
  base=$(peak "$ZELRAY_BASELINE")
fi
if [ -n "$now" ] && [ -n "$base" ]; then
  row "sea 2048² peak memory / baseline's ($((now / 1024)) of $((base / 1024)) MB)" \
    "$(awk -v a="$now" -v b="$base" 'BEGIN { print a / b }')" "<=" 0.5
else
  echo "sea 2048² peak memory / baseline's (${now:+$((now / 1024)) MB; }${ZELRAY_BASELINE:+baseline failed}${ZELRAY_BASELINE:-no ZELRAY_BASELINE given}) | - | <= 0.50 | n/a"
fi

# 2b. What a quick render costs outside its frame (start, libraries, scene,
# images, exit): the whole process's wall time less the frame's, for the
# noon sky at 320x180 with one sample, an EXR and a PNG, on all cores, the
# best of 5; and the whole process against the baseline's in the same runs.
quick() {  # zelray binary -> "wall frame" seconds of the fastest of 5 runs, or nothing
  local z=$1 lib best= frame=
  lib=$(cd "$(dirname "$z")/../lib" 2>/dev/null && pwd || true)
  for _ in 1 2 3 4 5; do
    local t0 t1 out
    t0=$(date +%s.%N)
    out=$(LD_LIBRARY_PATH=${lib}${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$z" "$work/scenes/sky-noon.toml" --res 320x180 \
      --spp 1 --quiet --stats -o "$work/quick.exr" -o "$work/quick.png" 2>/dev/null) || return 0
    t1=$(date +%s.%N)
    local t f
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    f=$(printf '%s\n' "$out" | awk '/^render time/ { print $3 }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t frame=$f; fi
  done
  echo "$best $frame"
}
read -r quick_wall quick_frame <<<"$(quick "$bin/zelray")"
if [ -n "$quick_wall" ]; then
  printf 'time outside the frame, sky-noon 320x180 1 sample, EXR + PNG, all cores (s) | %.3f | - | reference\n' \
    "$(awk -v w="$quick_wall" -v f="$quick_frame" 'BEGIN { print w - f }')"
fi
if [ -n "$quick_wall" ] && [ -n "${ZELRAY_BASELINE:-}" ] && [ -x "$ZELRAY_BASELINE" ]; then
  read -r base_wall _ <<<"$(quick "$ZELRAY_BASELINE")"
  if [ -n "$base_wall" ]; then
    row "quick render's whole process / baseline's ($(printf '%.3f of %.3f' "$quick_wall" "$base_wall") s)" \
      "$(awk -v a="$quick_wall" -v b="$base_wall" 'BEGIN { print a / b }')" "<=" 1
  fi
fi

# 3. Pixel-phase efficiency at all cores: wall time, and (since other work
# on the machine takes cores away) the pixel loop's CPU time of all threads,
# which only grows when threads get in each other's way.
pixel_times() {  # scene threads -> "wall cpu busy%" of the faster of 2 runs
  local best= cpu= busy=
  for _ in 1 2; do
    local out t c b
    out=$("$bin/zelray" "$work/scenes/$1.toml" --quiet --stats --threads "$2" -o "$work/e.exr")
    t=$(printf '%s\n' "$out" | awk '/^pixel time/ { print $3 }')
    c=$(printf '%s\n' "$out" | awk '/^pixel CPU time/ { print $4 }')
    b=$(printf '%s\n' "$out" | awk '/^pixel threads busy/ { print $4 }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t cpu=$c busy=${b:-0}; fi
  done
  echo "$best $cpu $busy"
}
apart() {  # scene -> mean pixel time of N one-thread processes started together, the lower of 2 rounds
  local best=
  for _ in 1 2; do
    local i mean
    for ((i = 0; i < threads; ++i)); do
      "$bin/zelray" "$work/scenes/$1.toml" --quiet --stats --threads 1 -o "$work/apart$i.exr" |
        awk '/^pixel time/ { print $3 }' >"$work/apart$i.txt" &
    done
    wait
    mean=$(cat "$work"/apart*.txt | awk '{ s += $1; n++ } END { if (n) print s / n }')
    rm -f "$work"/apart*.txt "$work"/apart*.exr
    if [ -n "$mean" ] && { [ -z "$best" ] || awk -v a="$mean" -v b="$best" 'BEGIN { exit !(a < b) }'; }; then best=$mean; fi
  done
  echo "$best"
}
control_bin=$build/bench/zelray_scaling_control
# "scalar-efficiency vector-efficiency" (the second empty without 256-bit registers)
control() {
  [ -x "$control_bin" ] && "$control_bin" "$threads" |
    awk '$1 == "scheduler" { s = $4 } $1 == "vector" { v = $4 } END { print s, v }'
}
control_before=$(control || true)
load_before=$(cut -d' ' -f1 /proc/loadavg)
for scene in sky-noon sea cloud; do
  read -r one one_cpu _ <<<"$(pixel_times "$scene" 1)"
  read -r all all_cpu all_busy <<<"$(pixel_times "$scene" "$threads")"
  row "$scene pixel-phase efficiency at $threads threads (load $load_before)" \
    "$(awk -v a="$one" -v b="$all" -v n="$threads" 'BEGIN { print a / (n * b) }')" ">=" 0.85
  row "$scene pixel-phase CPU time, 1 thread / $threads threads" \
    "$(awk -v a="$one_cpu" -v b="$all_cpu" 'BEGIN { print (b > 0) ? a / b : 0 }')" ">=" 0.85
  # The rest of the threads' time went on waiting for a tile.
  printf '%s share of the %s threads'"'"' pixel time spent in tiles | %.2f | - | reference\n' "$scene" "$threads" \
    "$(awk -v b="$all_busy" 'BEGIN { print b / 100 }')"
  # Each process alone on a core, nothing shared: each runs slower only for
  # what the machine itself loses with every core busy.
  mean_apart=$(apart "$scene")
  if [ -n "$mean_apart" ]; then
    printf '%s in %s one-thread processes at once: pixel time alone / their mean (what the machine allows the efficiency) | %.2f | - | reference\n' \
      "$scene" "$threads" "$(awk -v a="$one" -v b="$mean_apart" 'BEGIN { print a / b }')"
  fi
done
control_after=$(control || true)
if [ -n "${control_before// /}${control_after// /}" ]; then
  # The better of the run before the scenes and the one after, per kind.
  best() { printf '%s\n%s\n' "$control_before" "$control_after" | awk -v f="$1" 'NF >= f && $f > b { b = $f } END { print b }'; }
  printf 'control: exp/log tasks sharing nothing, efficiency at %s threads (the machine'"'"'s own loss) | %.2f | - | reference\n' \
    "$threads" "$(best 1)"
  v=$(best 2)
  if [ -n "$v" ]; then
    printf 'control: four-lane exps in 256-bit registers sharing nothing, efficiency at %s threads (the same for wide code) | %.2f | - | reference\n' \
      "$threads" "$v"
  fi
else
  echo "control: exp/log tasks sharing nothing ($control_bin not built) | - | - | n/a"
fi

# 4. Shader memory: the renderer's pair against the bare pair.
services_bench=$build/bench/zelray_services_bench
if [ -x "$services_bench" ]; then
  # Rounds of a bare batch and a renderer batch back to back, threads
  # starting each round together; the fastest batch of each kind.
  "$services_bench" --benchmark_filter='^BM_pair_against_calloc' --benchmark_format=csv 2>/dev/null |
    awk -F, '
      NR == 1 { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); col[$i] = i }; next }
      $1 ~ /^"BM_pair_against_calloc/ {
        th = $1; sub(/.*threads:/, "", th); sub(/"/, "", th)
        v = $col["ratio"]
        printf "mi_mem_allocate + release / calloc + free, %d thread%s | %.2f | <= 2.00 | %s\n", th, (th > 1 ? "s" : ""), v, ((v > 0 && v <= 2) ? "ok" : "miss")
      }'
else
  echo "mi_mem_allocate + release / calloc + free ($services_bench not built) | - | <= 2.00 | n/a"
fi
