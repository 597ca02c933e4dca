#!/usr/bin/env bash
# A fog sphere (a level-set sphere of radius 1, 128 voxels across, turned
# into fog) rendered at 640x360 with 1 sample per pixel by zelray, as a
# density file converted with zel-lwc, and by the OpenVDB tools' own
# vdb_render, from the same camera and light; on one thread and on every
# core, best of REPEATS runs each, in the same run. Prints both times and
# each image's mean over three patches (lit side, shaded side, centre).
#
# vdb_render takes its absorption and scattering per voxel and dims its
# shadow rays' extinction by 1 / (1 + 0.2 t) unless told -gain 0. Its
# defaults (0.1 and 1.5 per voxel, gain 0.2) make an optical depth of about
# 200 across the sphere, a different and unresolved picture; the timed
# comparison gives it the scene's coefficients per world unit times the
# voxel size and -gain 0, so both render the same medium (optical depth 3.2
# across) and their patch means agree. The run with vdb_render's defaults
# is printed too, for reference, with its patch means.
# Usage: bench/fog_sphere.sh [BUILD_DIR] [REPEATS]
# Needs vdb_tool and vdb_render (Debian package libopenvdb-tools).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
repeats=${2:-3}
for tool in vdb_tool vdb_render; do
  if ! command -v "$tool" >/dev/null; then
    echo "fog_sphere: $tool not found (apt-get install libopenvdb-tools)" >&2
    exit 1
  fi
done
for f in bin/zelray bin/zel-lwc bench/exr_patches lib/libzelShaders.so; do
  if [ ! -e "$build/$f" ]; then
    echo "fog_sphere: $build/$f missing: build the release tree first" >&2
    exit 1
  fi
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

vdb_tool -sphere r=1.0 d=128 -ls2fog -write "$dir/fog.vdb" >/dev/null 2>&1
"$build/bin/zel-lwc" from-vdb "$dir/fog.vdb" --grid ls2fog_sphere -o "$dir/fog.lwc" >/dev/null
read -r nx ny nz < <("$build/bin/zel-lwc" info "$dir/fog.lwc" | awk '/dimensions/ {print $2, $4, $6}')
# Node spacing of the sphere's voxels: its extent in world units.
extent=$(awk -v n="$nx" 'BEGIN {printf "%.6f", (n - 1) * 2.0 / 122}')

# Camera 4 units out on +z looking at the centre; vdb_render's default lens
# (41.2 mm aperture, 50 mm focal length) is 44.8 degrees across, 26.1 up.
# Light from (0.3, 0.3, 0) with colour 0.7; extinction 1.6 per unit
# (absorption 0.1 + scattering 1.5), the same cutoff of 0.005.
# vdb_render's in-scattering has no phase factor while the cloud's
# isotropic phase is 1/(4 pi), so its scattering colour is 1.5 times 4 pi
# for the same brightness.
cat >"$dir/fog.toml" <<SCENE
[options]
resolution = [640, 360]
samples = 1
library = "$(realpath "$build/lib/libzelShaders.so")"
declarations = "$(pwd)/zelShaders.mi"

[camera]
position = [0, 0, 4]
target = [0, 0, 0]
fov = 26.104

[light.sun]
direction = [-0.70711, -0.70711, 0]
color = [0.7, 0.7, 0.7]

[shader.box]
use = "zel_cloud_surface"

[shader.fog]
use = "zel_cloud_shader"
res_x = $nx
res_y = $nz
res_z = $ny
size_x = $extent
size_y = $extent
size_z = $extent
base_name = "$dir/fog"
lights = ["sun"]
mean_free_path = [0.625, 0.625, 0.625]
scatter_color = [18.85, 18.85, 18.85]
self_shadow = true
ambient_color = [0, 0, 0]
phase_peaking = 0
density_threshold = 0.005
refine_step = 1
cutoff_transmittance = 0.005
refine_threshold = 0

[object.fog_box]
type = "box"
size = [$extent, $extent, $extent]
material = "box"
volume = "fog"
SCENE

# Best wall-clock time of REPEATS runs of a command, in seconds.
best_of() {
  local best=""
  for _ in $(seq "$repeats"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN {t = b - a; if (best == "" || t < best) best = t; printf "%.4f", best}')
  done
  echo "$best"
}

# The same scene with the medium taken as uniform: no grid is marched, so
# its time is the renderer's own (load, set-up, tracing, writing), a floor
# under any march.
sed 's/^self_shadow = true$/self_shadow = true\nuniform_density = true/' "$dir/fog.toml" >"$dir/floor.toml"

# The medium per world unit; vdb_render's per voxel.
absorb=0.1
scatter=1.5
voxel=$(awk 'BEGIN {printf "%.9g", 2.0 / 122}')
vdb_absorb=$(awk -v a="$absorb" -v v="$voxel" 'BEGIN {printf "%.9g", a * v}')
vdb_scatter=$(awk -v s="$scatter" -v v="$voxel" 'BEGIN {printf "%.9g", s * v}')
vdb_view=(-res 640x360 -translate 0,0,4 -lookat 0,0,0 -light 0.3,0.3,0,0.7,0.7,0.7 -cutoff 0.005 -samples 1)
vdb_same=("${vdb_view[@]}" -absorb "$vdb_absorb,$vdb_absorb,$vdb_absorb" -scatter "$vdb_scatter,$vdb_scatter,$vdb_scatter"
  -gain 0)
vdb_defaults=("${vdb_view[@]}" -absorb 0.1,0.1,0.1 -scatter 1.5,1.5,1.5)
cores=$(nproc)
vdb_one=$(best_of vdb_render "$dir/fog.vdb" "$dir/vdb.exr" "${vdb_same[@]}" -cpus 1)
zel_one=$(best_of "$build/bin/zelray" "$dir/fog.toml" --threads 1 --quiet -o "$dir/zel.exr")
vdb_all=$(best_of vdb_render "$dir/fog.vdb" "$dir/vdb.exr" "${vdb_same[@]}" -cpus 0)
zel_all=$(best_of "$build/bin/zelray" "$dir/fog.toml" --threads "$cores" --quiet -o "$dir/zel.exr")
vdb_def_one=$(best_of vdb_render "$dir/fog.vdb" "$dir/vdb-defaults.exr" "${vdb_defaults[@]}" -cpus 1)

floor_one=$(best_of "$build/bin/zelray" "$dir/floor.toml" --threads 1 --quiet -o "$dir/floor.exr")
floor_all=$(best_of "$build/bin/zelray" "$dir/floor.toml" --threads "$cores" --quiet -o "$dir/floor.exr")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a / b}'; }
echo "fog sphere ${nx}x${ny}x${nz}, 640x360, 1 sample; best of $repeats wall-clock runs (load, set-up, render, write)"
echo "the same medium in both (vdb_render -absorb $vdb_absorb -scatter $vdb_scatter per voxel, -gain 0):"
printf "  1 thread:    vdb_render %ss  zelray %ss  zelray faster by %s\n" "$vdb_one" "$zel_one" "$(ratio "$vdb_one" "$zel_one")"
printf "  %s threads:  vdb_render %ss  zelray %ss  zelray faster by %s; than vdb_render on 1 thread by %s\n" \
  "$cores" "$vdb_all" "$zel_all" "$(ratio "$vdb_all" "$zel_all")" "$(ratio "$vdb_one" "$zel_all")"
printf "  zelray without the march (uniform medium, same scene): %ss on 1 thread, %ss on %s\n" "$floor_one" \
  "$floor_all" "$cores"
printf "vdb_render with its default medium (0.1 and 1.5 per voxel, gain 0.2; another picture): %ss on 1 thread\n" \
  "$vdb_def_one"
patches=(410,60,470,120 170,200,230,260 290,150,350,210)
echo "  patch means (x0,y0,x1,y1 red green blue): lit side, shaded side, centre"
echo "    vdb_render, the same medium:"
"$build/bench/exr_patches" "$dir/vdb.exr" "${patches[@]}" | sed 's/^/      /'
echo "    zelray:"
"$build/bench/exr_patches" "$dir/zel.exr" "${patches[@]}" | sed 's/^/      /'
echo "    vdb_render, its default medium:"
"$build/bench/exr_patches" "$dir/vdb-defaults.exr" "${patches[@]}" | sed 's/^/      /'
# Worst relative difference of the patch means, zelray against vdb_render.
worst=$(paste <("$build/bench/exr_patches" "$dir/vdb.exr" "${patches[@]}") \
  <("$build/bench/exr_patches" "$dir/zel.exr" "${patches[@]}") | awk '{
    for (c = 2; c <= 4; ++c) { d = $(c + 4) / $c - 1; if (d < 0) d = -d; if (d > w) w = d } } END {printf "%.3f", w}')
echo "  worst difference of the patch means, same medium: $worst"
echo "RATIO fog_1 $(awk -v a="$vdb_one" -v b="$zel_one" 'BEGIN {printf "%.3f", a / b}')"
echo "RATIO fog_all $(awk -v a="$vdb_all" -v b="$zel_all" 'BEGIN {printf "%.3f", a / b}')"
echo "RATIO fog_all_vs_1 $(awk -v a="$vdb_one" -v b="$zel_all" 'BEGIN {printf "%.3f", a / b}')"
echo "RATIO fog_patch_difference $worst"
echo "RATIO fog_defaults_1 $(awk -v a="$vdb_def_one" -v b="$zel_one" 'BEGIN {printf "%.3f", a / b}')"
