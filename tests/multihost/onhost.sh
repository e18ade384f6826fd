#!/bin/sh
# onhost.sh [options] HOST command...
# Runs a command "on" a simulated host, as ssh would: inside the host's
# network namespace, under its host name, with its own /tmp and an empty
# environment.  Open MPI uses it as its remote shell agent (it may put
# options before the host name; they mean nothing here).
while [ $# -gt 0 ]; do case "$1" in -*) shift ;; *) break ;; esac; done
h=$1; shift
dir=/run/velk-vhosts/$h/tmp
[ -d "$dir" ] || { echo "onhost.sh: no simulated host $h" >&2; exit 255; }
# A checkout under /tmp (a CI clone, say) must stay visible on the host: it
# holds the package library the host's processes load.
top=$(cd "$(dirname "$0")/../.." && pwd)
case "$top" in /tmp/*) keep=$top ;; *) keep= ;; esac
exec ip netns exec "$h" unshare --uts --mount sh -c '
  hostname "$0" || exit 255
  if [ -n "$2" ]; then
    mkdir -p "$1${2#/tmp}" && mount --bind "$2" "$1${2#/tmp}" || exit 255
  fi
  mount --rbind "$1" /tmp || exit 255
  shift 2
  exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="${HOME:-/root}" \
    ${VELK_ONHOST_ENV:-} sh -c "$*"' "$h" "$dir" "$keep" "$@"
