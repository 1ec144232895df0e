#!/usr/bin/env bash
# Runs a command against a single-node batch cluster started for it alone:
#   tools/cluster/with-slurm.sh COMMAND [ARGS...]
# A munge daemon with a fresh key, the controller and one node daemon, all
# on this machine, listening on loopback ports picked at random, with every
# file (configuration, key, sockets, state, logs) in one temp directory.
# The command sees SLURM_CONF (so sbatch, squeue and scontrol talk to this
# cluster) and OSKEL_CLUSTER_DIR.  Whatever the command's fate, the trap
# cancels the jobs, stops the three daemons and removes the directory
# (kept, with its logs, when anything failed or KEEP_CLUSTER_DIR=1).  The
# exit status is the command's.  Daemons run as the invoking user (root in
# a container is what this has run as); process tracking by /proc and no
# cgroups, so nothing needs systemd or a kernel feature a container lacks.
# CLUSTER_CPUS sets the node's CPUs (default 4), the jobs run at once.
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
node=$(hostname -s)
ncpus=${CLUSTER_CPUS:-4}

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
  local rc=$?
  set +e
  if [ -s "$dir/slurmctld.pid" ] && kill -0 "$(cat "$dir/slurmctld.pid")" 2>/dev/null; then
    # Job steps outlive a stopped node daemon: end them first.
    scancel --quiet --user="$user" 2>/dev/null
    for i in $(seq 100); do
      [ -z "$(squeue -h -t R,CG,S 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  stop_pidfile "$dir/slurmd.pid"
  stop_pidfile "$dir/slurmctld.pid"
  stop_pidfile "$dir/munged.pid"
  if [ "$keep" = 1 ] || [ "$rc" -ne 0 ]; then
    log "cluster files kept in $dir"
  else
    rm -rf "$dir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two free loopback ports for the controller and the node daemon.
free_port() {
  local p
  while :; do
    p=$(( 20000 + RANDOM % 20000 ))
    # A connection refused means nothing listens there.
    (: <"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done

mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
chmod 700 "$dir/munge"
mungekey --create --keyfile="$dir/munge/munge.key" >/dev/null 2>&1 \
  || dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge/munge.key"
munge_socket="$dir/munge/munge.socket"

cat >"$dir/slurm.conf" <<EOF
ClusterName=oskel
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
LaunchParameters=use_interactive_step
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SlurmdParameters=config_overrides
MailProg=/bin/true
ReturnToService=2
MinJobAge=3600
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$ncpus State=UNKNOWN
PartitionName=oskel Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf"
# batch clients list a user's jobs by $USER, which a container may not set.
export USER="$user"
export OSKEL_CLUSTER_DIR="$dir"

started=0
munged --key-file="$dir/munge/munge.key" --socket="$munge_socket" \
       --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" \
       --seed-file="$dir/munge/munged.seed" --force
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF" -N "$node"

# Ready when the node is idle.
for i in $(seq 100); do
  state=$(sinfo -h -n "$node" -o %t 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.2
done
if [ "$state" != idle ]; then
  log "node not ready (state '${state:-none}'); logs in $dir"
  tail -n 20 "$dir"/*.log >&2 || true
  exit 1
fi
started=1
log "cluster up in $dir: controller on 127.0.0.1:$ctld_port, node $node with $ncpus CPUs"

"$@"
