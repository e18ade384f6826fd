#!/bin/sh
# slurm.sh up DIR | down DIR | check
# A one-machine Slurm for the tests: munged, slurmctld and slurmd with their
# key, sockets, configuration, state and logs all inside DIR, on ports of
# their own, so nothing of the machine's own set-up is read or changed.
# Commands find the cluster through SLURM_CONF=DIR/slurm.conf.
set -u
cmd=${1:-}; dir=${2:-}

check() {
  [ "$(id -u)" = 0 ] || { echo "needs root (the daemons run as root)"; exit 1; }
  for t in munged slurmctld slurmd sbatch; do
    command -v "$t" >/dev/null || { echo "needs $t (apt-get install slurm-wlm munge)"; exit 1; }
  done
}

stop_pidfile() {
  [ -f "$1" ] || return 0
  p=$(cat "$1"); [ -n "$p" ] || return 0
  kill "$p" 2>/dev/null
  for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || return 0; sleep 0.3; done
  kill -KILL "$p" 2>/dev/null
  return 0
}

down() {
  # Jobs first (their processes belong to slurmd's steps), then the daemons.
  [ -f "$dir/slurm.conf" ] && SLURM_CONF="$dir/slurm.conf" scancel --full --quiet --user=root 2>/dev/null
  stop_pidfile "$dir/slurmd.pid"
  stop_pidfile "$dir/slurmctld.pid"
  stop_pidfile "$dir/munged.pid"
  return 0
}

up() {
  mkdir -p "$dir/state" "$dir/spool" "$dir/munge" || exit 1
  chmod 700 "$dir/munge"
  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null
  chmod 400 "$dir/munge/munge.key"
  munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.sock" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/seed" || exit 1
  host=$(hostname)
  base=$((17000 + $$ % 1000 * 2))
  cat > "$dir/slurm.conf" <<CONF
ClusterName=velktest
SlurmctldHost=$host
SlurmctldPort=$base
SlurmdPort=$((base + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.sock
CredType=cred/munge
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
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$host CPUs=4 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES
CONF
  SLURM_CONF="$dir/slurm.conf" slurmctld -f "$dir/slurm.conf" -i || exit 1
  SLURM_CONF="$dir/slurm.conf" slurmd -f "$dir/slurm.conf" || exit 1
  # Ready when the node takes jobs.
  for i in $(seq 60); do
    state=$(SLURM_CONF="$dir/slurm.conf" sinfo -h -o %t 2>/dev/null)
    case "$state" in idle*|mix*|alloc*) exit 0 ;; esac
    sleep 0.5
  done
  echo "slurm did not come up (node state: $state)"; exit 1
}

case "$cmd" in
  check) check ;;
  up) [ -n "$dir" ] || exit 2; check; up ;;
  down) [ -n "$dir" ] || exit 2; down ;;
  *) echo "usage: slurm.sh up DIR | down DIR | check" >&2; exit 2 ;;
esac
