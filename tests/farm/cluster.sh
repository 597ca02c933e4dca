# A single-node Slurm cluster on this machine, for tests: munged with its own
# key and socket, slurmctld and slurmd with a minimal cgroup-free slurm.conf,
# all state, spool, logs and ports of their own under one folder.
#
#   source cluster.sh; cluster_start FOLDER || skip; ...; cluster_stop
# cluster_start exports SLURM_CONF, so sbatch, squeue and scontrol talk to it.

cluster_pids=()

cluster_free_ports()
{
    python3 - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

# Waits up to $1 seconds for the command after it to succeed.
cluster_wait()
{
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.2
    done
}

cluster_node_idle()
{
    [ "$(sinfo -h -n zelnode -o %T 2>/dev/null)" = idle ]
}

cluster_start()
{
    local dir=$1
    cluster_dir=$dir
    local tool
    for tool in munged slurmctld slurmd sbatch squeue scontrol sinfo; do
        if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
            cluster_why="$tool is not installed (scripts/install-deps.sh installs slurm-wlm and munge)"
            return 1
        fi
    done
    export PATH="$PATH:/usr/sbin"
    mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
    chmod 700 "$dir/munge"
    head -c 1024 /dev/urandom >"$dir/munge/munge.key"
    chmod 400 "$dir/munge/munge.key"
    munged -F -f --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
        --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
        --seed-file="$dir/munge/seed" >>"$dir/log/munged.out" 2>&1 &
    cluster_pids+=($!)
    if ! cluster_wait 10 test -S "$dir/munge/socket"; then
        cluster_why="munged did not start: $(tail -n 1 "$dir/log/munged.out" 2>/dev/null)"
        return 1
    fi

    local ports cpus
    ports=($(cluster_free_ports 2))
    cpus=$(nproc)
    cat >"$dir/slurm.conf" <<EOF
ClusterName=zeltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
KillWait=5
MinJobAge=600
NodeName=zelnode NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=zel Nodes=zelnode Default=YES MaxTime=INFINITE State=UP
EOF
    export SLURM_CONF=$dir/slurm.conf
    slurmctld -D -i >>"$dir/log/slurmctld.out" 2>&1 &
    cluster_pids+=($!)
    slurmd -D -N zelnode >>"$dir/log/slurmd.out" 2>&1 &
    cluster_pids+=($!)
    if ! cluster_wait 40 cluster_node_idle; then
        cluster_why="slurmctld and slurmd did not bring the node up: $(grep -h -m 1 -i 'error\|fatal' \
            "$dir/log/slurmctld.out" "$dir/log/slurmd.out" 2>/dev/null | head -n 1)"
        return 1
    fi
}

cluster_stop()
{
    local pid
    # Only ever the jobs of this test's own cluster.
    if [ -n "${cluster_dir:-}" ] && [ "${SLURM_CONF:-}" = "$cluster_dir/slurm.conf" ] && [ ${#cluster_pids[@]} -gt 1 ]; then
        scancel --quiet --user="$(id -un)" >/dev/null 2>&1
        cluster_wait 15 test -z "$(squeue -h -t running,completing 2>/dev/null)"
    fi
    for pid in "${cluster_pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${cluster_pids[@]}"; do
        for _ in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    cluster_pids=()
}

# The daemons' logs, for a failure report.
cluster_logs()
{
    local f
    for f in "$cluster_dir"/log/*; do
        echo "---- $f"
        tail -n 15 "$f"
    done
}
