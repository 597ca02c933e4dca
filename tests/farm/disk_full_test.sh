#!/usr/bin/env bash
# Writing onto a file system that fills up: zelray and zel-ktg say "No space
# left on device", exit 1, leave no temporary file and never a short file
# under a final name; what was written before stays whole.
#
#   disk_full_test.sh ZELRAY ZEL-KTG SCENE
# Exit 0 passed, 1 failed, 77 skipped (no tmpfs can be mounted here).
set -uo pipefail
zelray=$1 ktg=$2 scene=$3

tmp=$(mktemp -d /tmp/zel-disk-full-test.XXXXXX)
mnt=$tmp/small
mkdir -p "$mnt"
mounted=no
cleanup()
{
    [ $mounted = yes ] && umount "$mnt"
    rm -rf "$tmp"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*"
    ls -la "$mnt"
    exit 1
}

if ! mount -t tmpfs -o size=512k tmpfs "$mnt" 2>"$tmp/mount.err"; then
    echo "SKIP: cannot mount a small tmpfs here ($(head -n 1 "$tmp/mount.err")); the file-size-limit tests still run"
    exit 77
fi
mounted=yes

fill()
{
    # Leaves about $1 KiB free.
    rm -f "$mnt/fill"
    dd if=/dev/zero of="$mnt/fill" bs=1k count=100000 2>/dev/null
    [ "$1" -gt 0 ] && truncate -s "-$1K" "$mnt/fill"
    sync
}

# Runs "$@", which must fail with status 1 and say why.
expect_full()
{
    local out rc
    out=$("$@" 2>&1)
    rc=$?
    [ $rc -eq 1 ] || fail "$* exited $rc, not 1: $out"
    grep -q "No space left on device" <<<"$out" || fail "$* did not say why: $out"
    last_out=$out
}

no_partials()
{
    local left
    left=$(find "$mnt" -name '*.partial')
    [ -z "$left" ] || fail "temporary files left: $left"
}

# An older image of the same name survives a failed write untouched.
"$zelray" "$scene" --quiet -o "$mnt/sky.png" || fail "first render"
"$zelray" "$scene" --quiet -o "$mnt/sky.exr" || fail "first render"
before_png=$(md5sum <"$mnt/sky.png")
before_exr=$(md5sum <"$mnt/sky.exr")
fill 0
for ext in png exr; do
    expect_full "$zelray" "$scene" --quiet --res 640x360 -o "$mnt/sky.$ext"
    grep -q "zelray: error: cannot write '$mnt/sky.$ext': " <<<"$last_out" || fail "message names no image: $last_out"
done
[ "$(md5sum <"$mnt/sky.png")" = "$before_png" ] || fail "the older PNG was changed"
[ "$(md5sum <"$mnt/sky.exr")" = "$before_exr" ] || fail "the older EXR was changed"
no_partials

# Room for some frames only: those written are whole, the rest absent.
rm -f "$mnt"/sky.*
fill 48
expect_full "$zelray" "$scene" --quiet --frames 1-40 --res 160x90 -o "$mnt/seq.%04d.png"
count=$(find "$mnt" -name 'seq.*.png' | wc -l)
[ "$count" -ge 1 ] && [ "$count" -lt 40 ] || fail "expected some but not all frames to fit, found $count"
python3 - "$mnt" <<'EOF' || fail "a frame under its final name is not a whole PNG"
import glob, sys
for path in glob.glob(sys.argv[1] + "/seq.*.png"):
    data = open(path, "rb").read()
    if not (data.startswith(b"\x89PNG\r\n\x1a\n") and data.endswith(b"\x00\x00\x00\x00IEND\xaeB`\x82")):
        sys.exit(path)
EOF
no_partials
echo "zelray: $count of 40 frames fitted, each whole; the next write failed cleanly"

# The tools write the same way.
rm -f "$mnt"/seq.*
fill 0
expect_full "$ktg" ocean -o "$mnt/sea" --frames 1-2 --res 64
[ ! -e "$mnt/sea.0001.ktg" ] || fail "zel-ktg left a grid on a full disk"
no_partials
echo "passed"
