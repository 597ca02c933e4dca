#!/usr/bin/env bash
# zel-farm on a real single-node Slurm cluster: a 6-frame array over 3 tasks
# gives the same bytes as a local render; a task requeued while rendering
# finishes its part without redoing frames already on disk; a task that
# cannot write is reported failed; the frames make a movie.
#
#   slurm_test.sh ZELRAY ZEL-KTG ZEL-FARM SCENE
# Exit 0 passed, 1 failed, 77 skipped (the daemons could not start; with
# CI=true that is a failure too).
set -uo pipefail
zelray=$1 ktg=$2 farm=$3 scene_source=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=cluster.sh
source "$here/cluster.sh"

tmp=$(mktemp -d /tmp/zel-slurm-test.XXXXXX)
cleanup()
{
    cluster_stop
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail()
{
    echo "FAIL: $*"
    cluster_logs
    local f
    for f in "$tmp"/farm/logs/*.log; do
        [ -f "$f" ] || continue
        echo "---- $f"
        tail -n 25 "$f"
    done
    exit 1
}

skip()
{
    if [ "${CI:-}" = true ]; then
        echo "FAIL: the Slurm test cannot run here and CI=true makes that a failure: $*"
        exit 1
    fi
    echo "SKIP: no Slurm cluster for the farm test: $*"
    exit 77
}

cluster_start "$tmp/cluster" || skip "$cluster_why"
echo "cluster up after ${SECONDS} s"

farm=("$farm" --dir "$tmp/farm" --zelray "$zelray")
shot=$tmp/shot
mkdir -p "$shot/data"
cp "$scene_source" "$shot/waves.toml"
scene=$shot/waves.toml
"$ktg" ocean -o "$shot/data/waves" --frames 1-6 --res 64 --size 64 --wind 8 --seed 3 >/dev/null || fail "zel-ktg ocean"

images=(w.0001 w.0002 w.0003 w.0004 w.0005 w.0006)

# Submits and prints the job id.
submit()
{
    local out
    out=$("${farm[@]}" submit "$@") || fail "zel-farm submit $*"
    echo "$out" | sed -n 's/^submitted job \([0-9][0-9]*\):.*/\1/p'
}

# Polls zel-farm status until nothing is queued or rendering (bounded);
# leaves its exit status in $status_rc and its output in $status_out.
wait_done()
{
    local job=$1 limit=$2 end=$((SECONDS + $2))
    while :; do
        status_out=$("${farm[@]}" status "$job" 2>&1)
        status_rc=$?
        [ $status_rc -ne 3 ] && return 0
        [ $SECONDS -lt $end ] || fail "job $job not done after ${limit} s:"$'\n'"$status_out"
        sleep 0.5
    done
}

task_is()
{
    [ "$(squeue -h -j "$1" -o %T 2>/dev/null)" = "$2" ]
}

same_as_local()
{
    local local_dir=$1 farm_dir=$2 i ext
    for i in "${images[@]}"; do
        for ext in png exr; do
            cmp -s "$local_dir/$i.$ext" "$farm_dir/$i.$ext" || fail "$farm_dir/$i.$ext differs from the local render"
        done
    done
}

# ---- 1. Six frames over three tasks, byte for byte a local render.
"$zelray" "$scene" --quiet -o "$tmp/local/w.%04d.png" -o "$tmp/local/w.%04d.exr" || fail "local render"
job=$(submit "$scene" --frames 1-6 --tasks 3 --time 5 -o "$tmp/a/w.%04d.png" -o "$tmp/a/w.%04d.exr")
[ -n "$job" ] || fail "no job id from zel-farm submit"
wait_done "$job" 90
[ $status_rc -eq 0 ] || fail "status of job $job exited $status_rc:"$'\n'"$status_out"
grep -q "done       6" <<<"$status_out" || fail "status does not count 6 frames done:"$'\n'"$status_out"
same_as_local "$tmp/local" "$tmp/a"
parts=("1-2" "3-4" "5-6")
for task in 0 1 2; do
    log=$tmp/farm/logs/waves-${job}_$task.log
    [ -s "$log" ] || fail "no log $log"
    grep -q "chunk $((task + 1))/3 (from SLURM_ARRAY_TASK_ID): frames ${parts[$task]}" "$log" ||
        fail "task $task did not render frames ${parts[$task]}: $(cat "$log")"
done
echo "job $job: 6 frames over 3 tasks, identical to the local render (${SECONDS} s)"

"${farm[@]}" status "$scene" -o "$tmp/a/w.%04d.png" -o "$tmp/a/w.%04d.exr" >/dev/null ||
    fail "status by scene does not see the frames done"
"${farm[@]}" movie "$job" --movie "$tmp/waves.mp4" >/dev/null || fail "zel-farm movie"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$tmp/waves.mp4")
[ "$frames" = 6 ] || fail "the movie has '$frames' frames, not 6"
echo "movie of job $job: 6 frames"

# ---- 2. Requeue a task while it renders: --resume keeps what it finished.
# Slow the frames down to about 4 s each on one core, whatever the build: a
# loaded machine takes seconds between seeing frame 3 and the requeue, and
# frame 4 must not be finished by then.
start=$(date +%s.%N)
"$zelray" "$scene" --quiet --threads 1 --frames 1 --spp 8 -o "$tmp/calibrate.png" || fail "calibration render"
spp=$(python3 -c "import sys; t = float(sys.argv[2]) - float(sys.argv[1]); print(max(8, min(16384, int(8 * 4 / max(t, 0.001)))))" \
    "$start" "$(date +%s.%N)")
"$zelray" "$scene" --quiet --spp "$spp" -o "$tmp/local2/w.%04d.png" -o "$tmp/local2/w.%04d.exr" || fail "local render"
job=$(submit "$scene" --frames 1-6 --tasks 3 --time 5 -o "$tmp/b/w.%04d.png" -o "$tmp/b/w.%04d.exr" -- --spp "$spp")
[ -n "$job" ] || fail "no job id from zel-farm submit"
cluster_wait 90 test -e "$tmp/b/w.0003.exr" || fail "task 1 wrote no frame 3"
state=$(squeue -h -j "${job}_1" -o %T)
[ "$state" = RUNNING ] || fail "task 1 is $state, not rendering its second frame (frames of $spp samples too quick?)"
had4=no
[ -e "$tmp/b/w.0004.exr" ] && had4=yes
inode3=$(stat -c %i "$tmp/b/w.0003.png")
inode3e=$(stat -c %i "$tmp/b/w.0003.exr")
scontrol requeue "${job}_1" || fail "scontrol requeue ${job}_1"
"${farm[@]}" status "$job" >"$tmp/status-running.txt" 2>&1
rc=$?
[ $rc -eq 3 ] || fail "status while a task is requeued exited $rc, not 3: $(cat "$tmp/status-running.txt")"
"${farm[@]}" movie "$job" --movie "$tmp/early.mp4" >"$tmp/movie-early.txt" 2>&1
rc=$?
[ $rc -eq 1 ] && grep -q "not done yet" "$tmp/movie-early.txt" || fail "movie before the frames are done: $rc $(cat "$tmp/movie-early.txt")"
[ ! -e "$tmp/early.mp4" ] || fail "a movie was written before the frames were done"
# A requeued task waits about two minutes before it may start again: let it go now.
cluster_wait 30 task_is "${job}_1" PENDING || fail "task 1 not pending after the requeue"
cluster_wait 10 scontrol update JobId="${job}_1" StartTime=now || fail "cannot release task 1"
wait_done "$job" 120
[ $status_rc -eq 0 ] || fail "status of job $job exited $status_rc:"$'\n'"$status_out"
log=$tmp/farm/logs/waves-${job}_1.log
second=$(sed -n '/try 2,/,$p' "$log")
[ -n "$second" ] || fail "task 1 did not run a second time: $(cat "$log")"
grep -q "frame 3: its images are all there, skipped" <<<"$second" || fail "the second try did not skip frame 3: $second"
grep -q "wrote $tmp/b/w.0003" <<<"$second" && fail "the second try wrote frame 3 again: $second"
if [ $had4 = no ]; then
    grep -q "wrote $tmp/b/w.0004.png" <<<"$second" || fail "the second try did not render frame 4: $second"
fi
[ "$(stat -c %i "$tmp/b/w.0003.png")" = "$inode3" ] && [ "$(stat -c %i "$tmp/b/w.0003.exr")" = "$inode3e" ] ||
    fail "frame 3 was written again"
partials=$(find "$tmp/b" -name '*.partial')
[ -z "$partials" ] || fail "temporary files left: $partials"
same_as_local "$tmp/local2" "$tmp/b"
echo "job $job: task 1 requeued mid-frame ($spp samples a pixel), resumed at frame 4, identical to the local render (${SECONDS} s)"

# ---- 3. Tasks that cannot write fail, and status says which frames.
echo "a file, not a folder" >"$tmp/plain"
job=$(submit "$scene" --frames 1-4 --tasks 2 --time 5 -o "$tmp/plain/w.%04d.png")
[ -n "$job" ] || fail "no job id from zel-farm submit"
wait_done "$job" 60
[ $status_rc -eq 1 ] || fail "status of the failing job $job exited $status_rc:"$'\n'"$status_out"
grep -q "failed     4: 1, 2, 3, 4" <<<"$status_out" || fail "status does not name the failed frames:"$'\n'"$status_out"
grep -q "task 1 failed without all its frames" <<<"$status_out" || fail "status does not name the failed task:"$'\n'"$status_out"
grep -q "cannot write in '$tmp/plain'" "$tmp/farm/logs/waves-${job}_0.log" || fail "the task log does not say why"
echo "job $job: unwritable output reported as 4 failed frames (${SECONDS} s)"
echo "passed in ${SECONDS} s"
