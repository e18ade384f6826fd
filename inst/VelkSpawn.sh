#!/bin/sh
# Started by MPI_Comm_spawn for every worker:
#   VelkSpawn.sh R_HOME WORKER_PROGRAM [WAIT_SPIN_US WAIT_MAXSLEEP_US [OWN [JOIN]]]
# Gives the embedded R what it needs, then becomes the worker program (exec
# keeps the process id that the master's process table shows).  The wait
# settings come as arguments: on another host the environment is the remote
# daemon's, not the session's.
R_HOME="$1"
export R_HOME
LD_LIBRARY_PATH="$R_HOME/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
# Huge pages for the worker's malloc unless the user chose otherwise (the
# worker would otherwise start itself again to get them).
case ":${GLIBC_TUNABLES:-}:" in
  *:glibc.malloc.hugetlb=*) ;;
  *) GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"; export GLIBC_TUNABLES ;;
esac
[ -n "${3:-}" ] && { VELK_WAIT_SPIN_US=$3; export VELK_WAIT_SPIN_US; }
[ -n "${4:-}" ] && { VELK_WAIT_MAXSLEEP_US=$4; export VELK_WAIT_MAXSLEEP_US; }
# Only the package's own session says OWN (1): the worker then takes the
# commands beyond the original set from it.  Set either way, so that a value
# left in the environment cannot speak for another master.
VELK_OWN_MASTER=${5:-}
export VELK_OWN_MASTER
# A worker that joins a running cluster (a renewal) is told its place.
[ -n "${6:-}" ] && { VELK_JOIN=$6; export VELK_JOIN; }
exec "$2"
