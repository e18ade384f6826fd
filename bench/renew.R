# What renewal saves: velkRenew after two of four workers died, and velkGrow
# by two, against what a user would do without them (stop, start a fresh
# cluster of the same size, and set it up again), with the same set-up: a
# package attached, a 64 MiB export and random streams.
# Usage (from the repository root): Rscript bench/renew.R
# Writes bench/results/renew.md.

source(file.path("bench", "common.R"))

times <- measure('
suppressPackageStartupMessages(library(Velk))
out <- commandArgs(TRUE)[1]
data <- runif(8 * 2^20)  # 64 MiB
set_up <- function(cl) {
  velkEvalQ(cl, suppressPackageStartupMessages(library(stats4)))
  velkExport(cl, "data")
  velkSetRNGStream(cl, 1)
}
# Workers 2 and 3 end themselves in a retrying apply: the cluster goes on
# with the other two.
lose_two <- function(cl) {
  pids <- unlist(velkCall(cl, Sys.getpid))
  suppressWarnings(velkLapplyLB(cl, 1:40, function(i, pids) {
    if (i > 8 && Sys.getpid() %in% pids[2:3]) tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(0.01)
    i
  }, pids = pids, retry = TRUE))
}
check <- function(cl, n) stopifnot(identical(unlist(velkCall(cl, function() length(data))), rep(length(data), n)))
rows <- list()
for (rep in 1:5) {
  invisible(capture.output(cl <- velkCluster(4)))
  set_up(cl)
  lose_two(cl)
  t <- system.time(invisible(capture.output(cl <- velkRenew(cl))))[["elapsed"]]
  check(cl, 4)
  rows[[length(rows) + 1]] <- data.frame(case = "replace 2 of 4", how = "velkRenew", rep = rep, seconds = t)
  t <- system.time(invisible(capture.output(cl <- velkGrow(cl, 2))))[["elapsed"]]
  check(cl, 6)
  rows[[length(rows) + 1]] <- data.frame(case = "grow 4 to 6", how = "velkGrow", rep = rep, seconds = t)
  velkStop(cl)
  for (n in c(4, 6)) {
    invisible(capture.output(cl <- velkCluster(n)))
    set_up(cl)
    if (n == 4) lose_two(cl)
    t <- system.time({
      velkStop(cl)
      invisible(capture.output(cl <- velkCluster(n)))
      set_up(cl)
    })[["elapsed"]]
    check(cl, n)
    rows[[length(rows) + 1]] <- data.frame(case = if (n == 4) "replace 2 of 4" else "grow 4 to 6",
                                           how = "stop, fresh cluster, set-up again", rep = rep, seconds = t)
    velkStop(cl)
  }
}
saveRDS(do.call(rbind, rows), out)
')

# What the workers a growth adds cost the host: the proportional set size
# (shared pages split among their users) of the two new workers, with the
# replay sharing the export's vector and with Velk.shared = FALSE for the
# growth alone (each new worker then unserializes a copy of its own).
memory <- measure('
suppressPackageStartupMessages(library(Velk))
out <- commandArgs(TRUE)[1]
data <- runif(8 * 2^20)  # 64 MiB
pss <- function() {
  x <- readLines("/proc/self/smaps_rollup")
  as.numeric(strsplit(grep("^Pss:", x, value = TRUE), " +")[[1]][2]) / 1024
}
environment(pss) <- globalenv()
rows <- list()
for (rep in 1:3) for (shared in c(TRUE, FALSE)) {
  invisible(capture.output(cl <- velkCluster(2)))
  velkExport(cl, "data")
  old <- options(Velk.shared = shared)
  invisible(capture.output(cl <- velkGrow(cl, 2)))
  options(old)
  invisible(velkCall(cl, gc))
  mib <- unlist(velkCall(cl, pss))
  rows[[length(rows) + 1]] <- data.frame(shared = shared, rep = rep, added = sum(mib[3:4]))
  velkStop(cl)
}
saveRDS(do.call(rbind, rows), out)
')

lines <- c("# Renewal and growth against a fresh cluster",
           "",
           measured_on(),
           "",
           "Set-up on every worker: library(stats4), a 64 MiB export, velkSetRNGStream. Seconds, median of 5 runs.",
           "",
           "| case | velkRenew / velkGrow | stop, fresh cluster, set-up again | ratio |",
           "|---|---|---|---|")
for (case in unique(times$case)) {
  s <- times[times$case == case, ]
  ours <- median(s$seconds[s$how != "stop, fresh cluster, set-up again"])
  fresh <- median(s$seconds[s$how == "stop, fresh cluster, set-up again"])
  lines <- c(lines, sprintf("| %s | %s | %s | %.2f |", case, f2(ours), f2(fresh), ours / fresh))
}
lines <- c(lines, "",
           "## What two added workers cost the host, with a 64 MiB export replayed",
           "",
           "Proportional set size of the two new workers after velkGrow(cl, 2) on 2 workers (shared pages split among their users), MiB, median of 3.",
           "",
           "| replay | two new workers |",
           "|---|---|",
           sprintf("| the export's vector in one segment (default) | %.0f |", median(memory$added[memory$shared])),
           sprintf("| a copy per worker (Velk.shared = FALSE for the growth) | %.0f |", median(memory$added[!memory$shared])))
write_results(lines, "renew.md")
