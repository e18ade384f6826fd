#!/bin/sh
# vhosts.sh up OWNER | down OWNER | sweep HOST | check
# Two simulated hosts on this machine for the multi-host tests: network
# namespaces vh1 (10.77.0.11) and vh2 (10.77.0.12) on a bridge that holds
# 10.77.0.1, their names in /etc/hosts.  `down` removes all of it (also what
# an interrupted run left) and restores /etc/hosts; it is safe to repeat.
# Needs root and `ip netns`.
#
# The names are the machine's, so two test runs at once would tear down each
# other's hosts: OWNER (a process id) holds them from `up` until `down`, and
# another owner waits (at most VHOSTS_WAIT seconds) until it is done or gone.
set -u
BR=velkbr0
HOSTS="vh1 vh2"
MARK="# velk-vhosts"
STATE=/run/velk-vhosts
LOCK=/run/velk-vhosts.owner

addr_of() { case "$1" in vh1) echo 10.77.0.11 ;; vh2) echo 10.77.0.12 ;; esac; }

down() {
  for h in $HOSTS; do
    if ip netns list 2>/dev/null | grep -qw "^$h"; then
      # Whatever still runs "on" the host goes with it.
      for p in $(ip netns pids "$h" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
      ip netns del "$h" 2>/dev/null
    fi
    ip link del "v-$h" 2>/dev/null
  done
  ip link del "$BR" 2>/dev/null
  if grep -q "$MARK" /etc/hosts 2>/dev/null; then
    # /etc/hosts may be a bind mount: rewrite it in place, never replace it.
    grep -v "$MARK" /etc/hosts > "$STATE.hosts" && cat "$STATE.hosts" > /etc/hosts
    rm -f "$STATE.hosts"
  fi
  rm -rf "$STATE"
  return 0
}

up() {
  down
  mkdir -p "$STATE" || exit 1
  ip link add "$BR" type bridge || exit 1
  ip addr add 10.77.0.1/24 dev "$BR" && ip link set "$BR" up || exit 1
  for h in $HOSTS; do
    a=$(addr_of "$h")
    ip netns add "$h" || exit 1
    ip link add "v-$h" type veth peer name eth0 netns "$h" || exit 1
    ip link set "v-$h" master "$BR" && ip link set "v-$h" up || exit 1
    ip netns exec "$h" ip addr add "$a/24" dev eth0 || exit 1
    ip netns exec "$h" ip link set eth0 up && ip netns exec "$h" ip link set lo up || exit 1
    mkdir -p "$STATE/$h/tmp" && chmod 1777 "$STATE/$h/tmp"
    echo "$a $h $MARK" >> /etc/hosts
  done
}

take() {
  waited=0
  while ! mkdir "$LOCK" 2>/dev/null; do
    holder=$(cat "$LOCK/pid" 2>/dev/null)
    if [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null; then
      rm -rf "$LOCK"  # its owner is gone: what it left is cleaned by `up`
      continue
    fi
    [ "$waited" -ge "${VHOSTS_WAIT:-600}" ] && { echo "held by process $holder"; exit 1; }
    sleep 1; waited=$((waited + 1))
  done
  echo "$1" > "$LOCK/pid"
}

owned_by() { [ "$(cat "$LOCK/pid" 2>/dev/null)" = "$1" ]; }

case "${1:-}" in
  up) take "${2:?owner}"; up ;;
  down) if owned_by "${2:?owner}"; then down; rm -rf "$LOCK"; fi ;;
  sweep)  # ends whatever still runs "on" one host
    for p in $(ip netns pids "${2:?host}" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done ;;
  check)
    [ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
    command -v ip >/dev/null && ip netns list >/dev/null 2>&1 || { echo "needs ip netns"; exit 1; }
    command -v unshare >/dev/null || { echo "needs unshare"; exit 1; } ;;
  *) echo "usage: vhosts.sh up|down|sweep|check" >&2; exit 2 ;;
esac
