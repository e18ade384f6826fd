#!/bin/sh
# An export across the two simulated hosts (tests/multihost): the session
# and 4 workers on vh1, 4 workers on vh2.  Counts the bytes that leave vh1
# on its veth end, and the summed PSS of each host's workers once every
# worker has read the value; with Velk.shared on and off.
# Usage (root, from the repository root): sh bench/shared-hosts.sh [MiB]
# Writes bench/results/shared-hosts.md.
set -u
MIB=${1:-1024}
root=$(pwd)
mh=$root/tests/multihost
owner=$$
sh "$mh/vhosts.sh" check || exit 1
sh "$mh/vhosts.sh" up "$owner" || exit 1
trap 'sh "$mh/vhosts.sh" down "$owner"' EXIT INT TERM
work=$(mktemp -d /run/velk-vhosts/bench-XXXXXX)
printf 'vh1 slots=5\nvh2 slots=4\n' > "$work/hosts"
cat > "$work/session.R" <<EOF
.libPaths(c("$root/.lib", .libPaths()))
suppressPackageStartupMessages(library(Velk))
sent <- function() as.numeric(readLines("/sys/class/net/eth0/statistics/tx_bytes"))
pss <- function() {
  l <- readLines("/proc/self/smaps_rollup")
  as.numeric(sub("^Pss:\\\\s+([0-9]+) kB", "\\\\1", grep("^Pss:", l, value = TRUE))) * 1024
}
cl <- velkCluster(NA)
hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
velkExport(cl, "pss")
rows <- character()
for (shared in c(TRUE, FALSE)) {
  options(Velk.shared = shared)
  x <- runif($MIB * 2^17)
  invisible(velkCall(cl, function() { if (exists("x")) rm(x, envir = globalenv()); gc() }))
  before <- unlist(velkCall(cl, pss))
  t0 <- sent()
  secs <- system.time(velkExport(cl, "x"))[["elapsed"]]
  bytes <- sent() - t0
  ok <- all(unlist(velkCall(cl, function() sum(x))) == sum(x))
  extra <- unlist(velkCall(cl, pss)) - before
  rows <- c(rows, sprintf("| %s | %s | %.0f | %.0f | %.0f | %.2f | %s |", if (shared) "on" else "off",
                          paste(table(hosts), collapse = " + "), bytes / 2^20, sum(extra[hosts == "vh1"]) / 2^20,
                          sum(extra[hosts == "vh2"]) / 2^20, secs, ok))
}
velkStop(cl)
writeLines(rows, "$work/rows.md")
EOF
env="OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_plm_rsh_agent=$mh/onhost.sh"
env="$env OMPI_MCA_btl_tcp_if_include=10.77.0.0/24 OMPI_MCA_oob_tcp_if_include=10.77.0.0/24"
env="$env OMPI_MCA_rmaps_base_oversubscribe=1 R_HOME=$(R RHOME)"
worker=$(Rscript -e "cat(system.file('VelkWorker64', package = 'Velk', lib.loc = '$root/.lib'))")
timeout 1200 sh "$mh/onhost.sh" vh1 "cd $work && env $env mpirun --hostfile hosts -n 1 Rscript session.R : -n 8 $worker" \
  > "$work/out.log" 2>&1
if [ ! -f "$work/rows.md" ]; then tail -30 "$work/out.log"; exit 1; fi
{
  echo "# An export across two simulated hosts"
  echo
  echo "Run of $(date '+%Y-%m-%d %H:%M') on $(hostname), load average $(cut -d' ' -f1-3 /proc/loadavg):"
  echo "\`sh bench/shared-hosts.sh $MIB\`: $MIB MiB of doubles exported from a session on vh1 to 4 workers"
  echo "on vh1 and 4 on vh2 (network namespaces on one bridge).  MiB sent: what left vh1 on its veth"
  echo "end during the export; extra: the summed PSS of each host's workers, once each read the value."
  echo
  echo "| Velk.shared | workers | MiB sent | extra on vh1 (MiB) | extra on vh2 (MiB) | time (s) | right value |"
  echo "|---|---|---|---|---|---|---|"
  cat "$work/rows.md"
} > bench/results/shared-hosts.md
cat bench/results/shared-hosts.md
rm -rf "$work"
