#!/bin/sh
# run-isolated.sh SECONDS STATUSFILE OUTFILE ERRFILE command [args...]
# Runs the command in a session of its own, kills it when the time is up, and
# afterwards kills whatever it left in that session (MPI daemons, workers), so
# that a hung test costs its time-out and nothing more.
t=$1; st=$2; out=$3; err=$4; shift 4
# A preloaded sanitizer runtime is meant for the command, not for the tools
# used here to watch and clean up (pkill hangs under it).
preload="${LD_PRELOAD:-}"
unset LD_PRELOAD
if [ -n "$preload" ]; then
  LD_PRELOAD="$preload" setsid "$@" >"$out" 2>"$err" </dev/null &
else
  setsid "$@" >"$out" 2>"$err" </dev/null &
fi
pid=$!
# The watchdog keeps no descriptor of ours open and takes its sleep along when
# it is stopped, so nothing outlives this script.
(
  trap 'kill "$s" 2>/dev/null; exit 0' TERM
  sleep "$t" & s=$!
  wait "$s"
  echo timeout > "$st.timeout"
  kill -KILL -"$pid" 2>/dev/null
  pkill -KILL -s "$pid" 2>/dev/null
) >/dev/null 2>&1 </dev/null &
killer=$!
wait "$pid"
rc=$?
kill "$killer" 2>/dev/null
pkill -KILL -s "$pid" 2>/dev/null
echo "$rc" > "$st"
