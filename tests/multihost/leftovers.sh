#!/bin/sh
# leftovers.sh: what still runs on the simulated hosts, one "pid command"
# line each, apart from the caller and its ancestors (the shell that runs
# the scenario).
skip=" "
p=$PPID
while [ -n "$p" ] && [ "$p" -gt 1 ] 2>/dev/null; do
  skip="$skip$p "
  p=$(awk '/^PPid:/ {print $2}' /proc/$p/status 2>/dev/null)
done
for h in vh1 vh2; do
  for p in $(ip netns pids "$h" 2>/dev/null); do
    [ "$p" = "$$" ] && continue
    case "$skip" in *" $p "*) continue ;; esac
    c=$( (tr '\0' ' ' < /proc/$p/cmdline) 2>/dev/null)
    [ -n "$c" ] && echo "$h $p $c"
  done
done
exit 0
