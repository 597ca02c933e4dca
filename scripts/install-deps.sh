#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds with. Needs root (or sudo).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang binutils
  googletest libgtest-dev libbenchmark-dev
  libembree-dev libtbb-dev
  libopenexr-dev libimath-dev libpng-dev
  libopencolorio-dev ffmpeg
  libtomlplusplus-dev libcli11-dev
  libfftw3-dev
  libopenvdb-dev libboost-iostreams-dev
  libopenvdb-tools                      # vdb_tool, vdb_render: bench/fog_sphere.sh only
  slurm-wlm munge
  clang-format-14                       # scripts/format-check.sh
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq "${missing[@]}"
