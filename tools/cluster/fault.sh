#!/usr/bin/env bash
# Injects one fault into the cluster of with-slurm.sh, as an administrator
# or a failing machine would, while an R call waits on its jobs:
#   tools/cluster/fault.sh FAULT PREFIX OUT
# waits (at most 120 s) for a running job whose name starts with PREFIX,
# then, by FAULT:
#   requeue   requeues it (scontrol requeue: Slurm reruns its script), and
#             makes it eligible 3 s later, where Slurm would hold it 2 min
#   cancel    cancels it (scancel)
#   node      the job's node fails: its node daemon (by its pid file) and
#             the job's processes there (its step daemon, found by the
#             title naming this job, and that one's descendants) stop at
#             once; Slurm requeues the job when it declares the node
#             down, and the job is made eligible soon as above; the
#             node comes back, with a new daemon, once the job has left it
#   nodes     every node fails as above (daemons and the job's processes),
#             so that nothing can run; they come back once the job is no
#             longer in the queue
#   interrupt sends the waiting R session (pid in PREFIX's $OUT.pid) SIGINT
# and writes "JOBID NODE" to OUT.  Exits 0 when the fault was made.
set -euo pipefail
fault=$1 prefix=$2 out=$3
dir=${OSKEL_CLUSTER_DIR:?run under with-slurm.sh}

running() {
  squeue -h --me -t R -o '%i %j %N' | awk -v p="$prefix" 'index($2, p) == 1 { print $1, $3; exit }'
}
in_queue() { squeue -h --me -j "$1" -o %i 2>/dev/null | grep -q .; }

job="" node=""
for i in $(seq 600); do
  read -r job node < <(running) || true
  [ -n "$job" ] && break
  sleep 0.2
done
[ -n "$job" ] || { echo "fault.sh: no running job named $prefix* within 120 s" >&2; exit 1; }
# Let the job be well under way, past its R start-up.
sleep 2
echo "$job $node" >"$out"

# A process and all its descendants, by pid.
tree() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1" || true); do tree "$p"; done
}
kill_job_processes() {
  local stepd
  stepd=$(ps -eo pid=,args= | awk -v t="slurmstepd: [$1.batch]" '{ p = $1; $1 = ""; if (substr($0, 2) == t) print p }')
  [ -n "$stepd" ] && kill -9 $(tree "$stepd") 2>/dev/null || true
}

# Waits (at most 120 s) for the job to be pending again, then lets it
# start.  Not at once: the node revokes the old run's credential with a
# time in whole seconds, and refuses a start within that second (Slurm's
# own 2 minutes avoid this).
release() {
  local i
  for i in $(seq 1200); do
    [ "$(squeue -h -j "$1" -o %T 2>/dev/null)" = PENDING ] && break
    sleep 0.1
  done
  sleep 3
  scontrol update JobId="$1" StartTime=now
}

restart_node() {
  slurmd -f "$SLURM_CONF" -N "$1"
}

case $fault in
  requeue)
    scontrol requeue "$job"
    release "$job" ;;
  cancel)
    scancel "$job" ;;
  node)
    kill -9 "$(cat "$dir/slurmd.$node.pid")"
    kill_job_processes "$job"
    release "$job"
    restart_node "$node" ;;
  nodes)
    for n in $OSKEL_CLUSTER_NODES; do kill -9 "$(cat "$dir/slurmd.$n.pid")"; done
    for j in $(squeue -h --me -t R,CG -o %i); do kill_job_processes "$j"; done
    for i in $(seq 900); do in_queue "$job" || break; sleep 0.2; done
    for n in $OSKEL_CLUSTER_NODES; do restart_node "$n"; done ;;
  interrupt)
    kill -INT "$(cat "$out.pid")" ;;
  *) echo "fault.sh: unknown fault $fault" >&2; exit 2 ;;
esac
