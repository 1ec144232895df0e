#!/usr/bin/env bash
# Runs a command against a batch cluster started for it alone:
#   tools/cluster/with-slurm.sh COMMAND [ARGS...]
# A munge daemon with a fresh key, the controller and one node daemon per
# node (n1, n2, ...: several on one host, each `slurmd -N name` on its own
# loopback port), on ports picked at random, with every file
# (configuration, key, sockets, state, logs) in one temp directory.  The
# command sees SLURM_CONF (so sbatch, squeue and scontrol talk to this
# cluster), OSKEL_CLUSTER_DIR and OSKEL_CLUSTER_NODES (the node names).
# Whatever the command's fate, the trap cancels the jobs, stops every daemon
# it started (by recorded pid) and removes the directory (kept, with its
# logs, when anything failed or KEEP_CLUSTER_DIR=1).  The exit status is
# the command's.  Daemons run as the invoking user (root in a container is
# what this has run as); process tracking by /proc and no cgroups, so
# nothing needs systemd or a kernel feature a container lacks.
#
# Memory is a consumable resource: each node offers CLUSTER_MEMORY MB
# (default 1000), a job gets DefMemPerCPU unless it asks (--mem-per-cpu),
# and a job whose processes use more than it asked is killed.  The kill
# comes from the accounting gatherer polling /proc every second
# (jobacct_gather/linux with OverMemoryKill), not from a cgroup limit, so
# a job can overshoot for up to a second before it is stopped.
# A node daemon that stops is marked DOWN after SlurmdTimeout (10 s here)
# and its running jobs are requeued.
# CLUSTER_NODES sets the number of nodes (default 3), CLUSTER_CPUS each
# node's CPUs (default 1): their product is how many jobs run at once.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
for tool in munged mungekey slurmctld slurmd sbatch squeue scontrol scancel sinfo; do
  command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin"
  command -v "$tool" >/dev/null 2>&1 || { echo "with-slurm: $tool not found (make cluster-test installs it)" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/oskel-slurm.XXXXXX")
chmod 700 "$dir"
keep=${KEEP_CLUSTER_DIR:-0}
user=$(id -un)
host=$(hostname -s)
nnodes=${CLUSTER_NODES:-3}
ncpus=${CLUSTER_CPUS:-1}
memory=${CLUSTER_MEMORY:-1000}
nodes=$(seq -f "n%g" -s " " "$nnodes")

log() { echo "with-slurm: $*" >&2; }

# Stops what this script started, by the pids it recorded, never by name.
stop_pidfile() {
  local f=$1 pid i
  [ -s "$f" ] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  log "pid $pid did not stop; killing it"
  kill -9 "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$? n i left
  set +e
  if [ -s "$dir/slurmctld.pid" ] && kill -0 "$(cat "$dir/slurmctld.pid")" 2>/dev/null; then
    # Job steps outlive a stopped node daemon: end them first.
    scancel --quiet --user="$user" 2>/dev/null
    for i in $(seq 100); do
      [ -z "$(squeue -h -t R,CG,S 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  for n in $nodes; do stop_pidfile "$dir/slurmd.$n.pid"; done
  stop_pidfile "$dir/slurmctld.pid"
  stop_pidfile "$dir/munged.pid"
  # Every daemon of this cluster names its directory on its command line.
  left=$(ps -eo stat=,pid=,args= | DIR="$dir/" awk '$1 !~ /^Z/ && index($0, ENVIRON["DIR"]) { print $2 }')
  if [ -n "$left" ]; then
    log "processes of this cluster still running: $left"
    [ "$rc" -ne 0 ] || rc=1
  else
    log "every daemon stopped"
  fi
  if [ "$keep" = 1 ] || [ "$rc" -ne 0 ]; then
    log "cluster files kept in $dir"
  else
    rm -rf "$dir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Free loopback ports, all distinct: the controller's, then one per node.
ports=()
free_port() {
  local p q
  while :; do
    p=$(( 20000 + RANDOM % 20000 ))
    for q in "${ports[@]}"; do [ "$p" = "$q" ] && continue 2; done
    # A connection refused means nothing listens there.
    (: <"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { ports+=("$p"); return; }
  done
}
free_port
ctld_port=${ports[0]}

mkdir -p "$dir/state" "$dir/munge"
chmod 700 "$dir/munge"
mungekey --create --keyfile="$dir/munge/munge.key" >/dev/null 2>&1 \
  || dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge/munge.key"
munge_socket="$dir/munge/munge.socket"

node_lines=""
for n in $nodes; do
  free_port
  mkdir -p "$dir/spool/$n"
  node_lines+="NodeName=$n NodeHostname=$host NodeAddr=127.0.0.1 Port=${ports[-1]} CPUs=$ncpus RealMemory=$memory State=UNKNOWN"$'\n'
done

cat >"$dir/slurm.conf" <<CONF
ClusterName=oskel
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.%n.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=task=1
JobAcctGatherParams=OverMemoryKill
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
LaunchParameters=use_interactive_step
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
DefMemPerCPU=$(( memory / 2 ))
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SlurmdParameters=config_overrides
MailProg=/bin/true
ReturnToService=2
MinJobAge=3600
SlurmctldTimeout=30
SlurmdTimeout=10
InactiveLimit=0
KillWait=5
${node_lines}PartitionName=oskel Nodes=${nodes// /,} Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$dir/slurm.conf"
# batch clients list a user's jobs by $USER, which a container may not set.
export USER="$user"
export OSKEL_CLUSTER_DIR="$dir"
export OSKEL_CLUSTER_NODES="$nodes"

munged --key-file="$dir/munge/munge.key" --socket="$munge_socket" \
       --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" \
       --seed-file="$dir/munge/munged.seed" --force
slurmctld -f "$SLURM_CONF"
for n in $nodes; do slurmd -f "$SLURM_CONF" -N "$n"; done

# Ready when every node is idle.
states=""
for i in $(seq 150); do
  states=$(sinfo -h -N -o %t 2>/dev/null | sort -u | tr '\n' ' ' || true)
  [ "$states" = "idle " ] && break
  sleep 0.2
done
if [ "$states" != "idle " ]; then
  log "nodes not ready (states '${states:-none}'); logs in $dir"
  tail -n 20 "$dir"/*.log >&2 || true
  exit 1
fi
log "cluster up in $dir: controller on 127.0.0.1:$ctld_port; nodes $nodes, each $ncpus CPU(s) and $memory MB"

"$@"
