#!/usr/bin/env bash
# A program stopped while it writes (a farm cancels or requeues a task with
# SIGTERM, a terminal hangs up with SIGHUP) removes its temporary file and
# ends by that signal; nothing appears under the final name. The temporary
# file is made a FIFO that nobody reads, so the writer is stopped mid-write
# every time.
#
#   signal_test.sh ZELRAY ZEL-KTG SCENE
set -uo pipefail
zelray=$1 ktg=$2 scene=$3
tmp=$(mktemp -d /tmp/zel-signal-test.XXXXXX)
reader=
cleanup()
{
    [ -n "$reader" ] && kill "$reader" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*"
    exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for()
{
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.05
    done
}

writing()
{
    ls -l "/proc/$1/fd" 2>/dev/null | grep -q "$2"
}

run_case()
{
    local name=$1 sig=$2 final=$3
    shift 3
    # bash's $$ is the program's process id after exec, so the temporary name
    # is known before the program starts; it waits for the reader to be ready.
    bash -c 'mkfifo "$1.$$.partial" || exit 99
             for _ in $(seq 1 200); do [ -e "$1.ready" ] && break; sleep 0.05; done
             shift; exec "$@"' _ "$final" "$@" >"$tmp/out.txt" 2>&1 &
    local pid=$!
    local fifo=$final.$pid.partial
    wait_for 10 test -p "$fifo" || fail "$name: no FIFO at $fifo"
    # A reader that never reads, on a one-page pipe: the writer blocks early.
    python3 -c 'import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ
open(sys.argv[2], "w").close()
time.sleep(60)' "$fifo" "$final.ready" &
    reader=$!
    wait_for 60 writing "$pid" "$fifo" || fail "$name: the program never opened $fifo: $(cat "$tmp/out.txt")"
    sleep 0.2  # into the write, which fills the pipe and waits
    kill "-$sig" "$pid"
    wait "$pid"
    local rc=$?
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    reader=
    rm -f "$final.ready"
    [ $rc -eq $((128 + $(kill -l "$sig"))) ] || fail "$name: exit status $rc, not that of SIG$sig: $(cat "$tmp/out.txt")"
    [ ! -e "$fifo" ] || fail "$name: the temporary file is still there"
    [ ! -e "$final" ] || fail "$name: $final appeared"
    echo "$name: stopped by SIG$sig mid-write, nothing left"
}

mkdir -p "$tmp/a" "$tmp/b" "$tmp/c" "$tmp/d"
# (An EXR writer seeks, which a FIFO refuses: the PNG writer streams.)
run_case "zelray PNG" TERM "$tmp/a/sky.png" "$zelray" "$scene" --quiet --res 640x360 -o "$tmp/a/sky.png"
run_case "zelray PNG" HUP "$tmp/b/sky.png" "$zelray" "$scene" --quiet --res 640x360 -o "$tmp/b/sky.png"
run_case "zel-ktg" TERM "$tmp/c/sea.0001.ktg" "$ktg" ocean -o "$tmp/c/sea" --frames 1 --res 256
run_case "zel-ktg" HUP "$tmp/d/sea.0001.ktg" "$ktg" ocean -o "$tmp/d/sea" --frames 1 --res 256
echo "passed"
