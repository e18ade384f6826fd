#!/bin/sh
# slurm.sh up DIR [HOST...] | down DIR | check
# A Slurm for the tests: munged, slurmctld and slurmd with their key,
# sockets, configuration, state and logs all inside DIR, on ports of their
# own, so nothing of the machine's own set-up is read or changed.  Commands
# find the cluster through SLURM_CONF=DIR/slurm.conf.
#
# Without HOST, one node: this machine.  With HOSTs (simulated hosts that
# tests/multihost/vhosts.sh has set up), one slurmd runs "on" each, and
# slurmctld stays here, on the address by which those hosts reach this
# namespace.  DIR must then be outside /tmp, which the hosts do not share.
set -u
cmd=${1:-}; dir=${2:-}
[ $# -ge 2 ] && shift 2
nodes="$*"
top=$(cd "$(dirname "$0")/../.." && pwd)

check() {
  [ "$(id -u)" = 0 ] || { echo "needs root (the daemons run as root)"; exit 1; }
  for t in munged slurmctld slurmd sbatch srun nsenter; do
    command -v "$t" >/dev/null || { echo "needs $t (apt-get install slurm-wlm munge)"; exit 1; }
  done
}

# Each daemon takes about 2 s to go: they are stopped together.
stop_pids() {
  [ -n "$*" ] || return 0
  kill "$@" 2>/dev/null
  for i in $(seq 20); do
    alive=
    for p; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -n "$alive" ] || return 0
    sleep 0.2
  done
  kill -KILL "$@" 2>/dev/null
  return 0
}

down() {
  # Jobs first (their processes belong to slurmd's steps), then the daemons.
  [ -f "$dir/slurm.conf" ] && SLURM_CONF="$dir/slurm.conf" scancel --full --quiet --user=root 2>/dev/null
  stop_pids $(cat "$dir"/slurmd*.pid "$dir/slurmctld.pid" "$dir/munged.pid" 2>/dev/null)
  return 0
}

# Starts a daemon "on" a simulated host as tests/multihost/onhost.sh enters
# it (the host's network, its name, its own /tmp, a checkout under /tmp kept
# visible, an empty environment), but through nsenter: `ip netns exec`
# replaces /sys, which leaves slurmd no cgroup file system and so no start.
on_node() {
  h=$1; shift
  t=/run/velk-vhosts/$h/tmp
  [ -d "$t" ] || { echo "no simulated host $h"; return 1; }
  case "$top" in /tmp/*) keep=$top ;; *) keep= ;; esac
  nsenter --net="/run/netns/$h" unshare --uts --mount sh -c '
    hostname "$0" || exit 1
    if [ -n "$2" ]; then
      mkdir -p "$1${2#/tmp}" && mount --bind "$2" "$1${2#/tmp}" || exit 1
    fi
    mount --rbind "$1" /tmp || exit 1
    shift 2
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"' "$h" "$t" "$keep" "$@"
}

up() {
  mkdir -p "$dir/state" "$dir/munge" || exit 1
  chmod 700 "$dir/munge"
  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null
  chmod 400 "$dir/munge/munge.key"
  munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.sock" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/seed" || exit 1
  host=$(hostname)
  base=$((17000 + $$ % 1000 * 2))
  if [ -z "$nodes" ]; then
    ctld=$host
    nodelines="NodeName=$host CPUs=4 State=UNKNOWN"
  else
    first=$(echo "$nodes" | cut -d' ' -f1)
    a=$(getent hosts "$first" | cut -d' ' -f1)
    [ -n "$a" ] || { echo "no address for host $first"; exit 1; }
    # slurmctld insists on its own host name; the address is what the
    # simulated hosts can reach.
    here=$(ip -o route get "$a" | sed -n 's/.* src \([0-9.]*\).*/\1/p')
    [ -n "$here" ] || { echo "no route to $first ($a)"; exit 1; }
    ctld="$host($here)"
    nodelines=
    for n in $nodes; do
      a=$(getent hosts "$n" | cut -d' ' -f1)
      [ -n "$a" ] || { echo "no address for host $n"; exit 1; }
      nodelines="$nodelines
NodeName=$n NodeHostname=$n NodeAddr=$a CPUs=4 State=UNKNOWN"
    done
  fi
  # Each slurmd keeps its spool, pid and log apart (%n: its node name).
  cat > "$dir/slurm.conf" <<CONF
ClusterName=velktest
SlurmctldHost=$ctld
SlurmctldPort=$base
SlurmdPort=$((base + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.sock
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool-%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd-%n.log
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
$nodelines
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES
CONF
  SLURM_CONF="$dir/slurm.conf" slurmctld -f "$dir/slurm.conf" -i || exit 1
  if [ -z "$nodes" ]; then
    mkdir -p "$dir/spool-$host"
    SLURM_CONF="$dir/slurm.conf" slurmd -f "$dir/slurm.conf" -N "$host" || exit 1
  else
    for n in $nodes; do
      mkdir -p "$dir/spool-$n"
      # Its jobs inherit the host's name, network and /tmp from it.
      on_node "$n" slurmd -f "$dir/slurm.conf" -N "$n" || exit 1
    done
  fi
  # Ready when every node takes jobs.
  want=$(echo ${nodes:-$host} | wc -w)
  for i in $(seq 60); do
    state=$(SLURM_CONF="$dir/slurm.conf" sinfo -h -N -o %t 2>/dev/null)
    ready=$(echo "$state" | grep -cE '^(idle|mix|alloc)')
    [ "$ready" -eq "$want" ] && exit 0
    sleep 0.5
  done
  echo "slurm did not come up (node states: $(echo $state))"; exit 1
}

case "$cmd" in
  check) check ;;
  up) [ -n "$dir" ] || exit 2; check; up ;;
  down) [ -n "$dir" ] || exit 2; down ;;
  *) echo "usage: slurm.sh up DIR [HOST...] | down DIR | check" >&2; exit 2 ;;
esac
