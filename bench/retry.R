# What re-runs cost: the tiny-task rate of the load-balanced apply with
# retry = TRUE against retry = FALSE (runs interleaved on the same
# workers), and the time from a worker's death to the apply's end against
# the same stretch of the same apply without a death.
# Usage (from the repository root): Rscript bench/retry.R
# Writes bench/results/retry.md.

source(file.path("bench", "common.R"))

rate <- measure('
suppressPackageStartupMessages(library(Velk))
out <- commandArgs(TRUE)[1]
rows <- list()
for (w in c(2, 4)) {
  invisible(capture.output(cl <- velkCluster(w)))
  X <- 1:50000
  velkLapplyLB(cl, X, function(x) x)  # warm-up
  # Pairs run back to back, in turn in either order: on a shared machine
  # the load changes from one pair to the next more than within one.
  for (rep in 1:15) for (retry in if (rep %% 2) c(FALSE, TRUE) else c(TRUE, FALSE)) {
    gc()
    t <- system.time(velkLapplyLB(cl, X, function(x) x, retry = retry))[["elapsed"]]
    rows[[length(rows) + 1]] <- data.frame(workers = w, retry = retry, rep = rep, rate = length(X) / t)
  }
  velkStop(cl)
}
saveRDS(do.call(rbind, rows), out)
')

# Package parallel's balanced apply on a Velk cluster: with the option
# Velk.retry its jobs go through the books that let a dead node's slot
# live on.
parallel_rate <- measure('
suppressPackageStartupMessages({library(Velk); library(parallel)})
out <- commandArgs(TRUE)[1]
invisible(capture.output(cl <- velkCluster(4)))
X <- 1:5000
parLapplyLB(cl, X, identity, chunk.size = 1)  # warm-up
rows <- list()
for (rep in 1:25) for (retry in if (rep %% 2) c(FALSE, TRUE) else c(TRUE, FALSE)) {
  options(Velk.retry = retry)
  gc()
  t <- system.time(parLapplyLB(cl, X, identity, chunk.size = 1))[["elapsed"]]
  rows[[length(rows) + 1]] <- data.frame(workers = 4, retry = retry, rep = rep, rate = length(X) / t)
}
velkStop(cl)
saveRDS(do.call(rbind, rows), out)
')

death <- measure('
suppressPackageStartupMessages(library(Velk))
out <- commandArgs(TRUE)[1]
# Element 60 notes when it starts (and, in the run with a death, SIGKILLs
# worker 2 first): from then to the end of the apply is what is compared.
task <- function(i, victim, mark) {
  if (i == 60 && !file.exists(mark)) {
    writeLines(format(as.numeric(Sys.time()), digits = 17), mark)
    if (victim > 0) tools::pskill(victim, tools::SIGKILL)
  }
  Sys.sleep(0.02)
  i
}
rows <- list()
for (rep in 1:5) for (dies in c(FALSE, TRUE)) {
  invisible(capture.output(cl <- velkCluster(4)))
  victim <- if (dies) velkCall(cl, Sys.getpid)[[2]] else 0
  mark <- tempfile()
  t0 <- as.numeric(Sys.time())
  r <- suppressWarnings(velkLapplyLB(cl, 1:200, task, victim = victim, mark = mark, retry = TRUE))
  t1 <- as.numeric(Sys.time())
  stopifnot(identical(unlist(r), 1:200))
  at <- as.numeric(readLines(mark))
  rows[[length(rows) + 1]] <- data.frame(rep = rep, death = dies, whole = t1 - t0, after = t1 - at)
  velkStop(cl)
}
saveRDS(do.call(rbind, rows), out)
')

pairs_row <- function(s, label) {
  p <- pair_ratios(s, s$retry)
  sprintf("| %s | %.0f | %.0f | %.3f | %.3f - %.3f |", label, p$base, p$with, p$median, p$q[1], p$q[2])
}
lines <- c("# Re-runs of lost elements: their cost",
           "",
           measured_on(),
           "",
           "## Tiny tasks (50,000 elements of function(x) x), elements per second, 15 pairs of runs",
           "",
           "Medians over the pairs; the ratio is the median of each pair's own ratio (a pair runs back to back).",
           "",
           "| workers | retry = FALSE | retry = TRUE | retry / plain, median of pairs | quartiles of the pair ratios |",
           "|---|---|---|---|---|")
for (w in unique(rate$workers)) lines <- c(lines, pairs_row(rate[rate$workers == w, ], w))
lines <- c(lines, "",
           "## parallel::parLapplyLB on a Velk cluster (5,000 elements of identity, chunk.size = 1), elements per second, 25 pairs",
           "",
           "The same, with options(Velk.retry) FALSE and TRUE.",
           "",
           "| workers | Velk.retry = FALSE | Velk.retry = TRUE | retry / plain, median of pairs | quartiles of the pair ratios |",
           "|---|---|---|---|---|",
           pairs_row(parallel_rate, "4"))
lines <- c(lines, "",
           "## 200 elements of 20 ms on 4 workers, retry = TRUE; worker 2 SIGKILLed as element 60 starts",
           "",
           "Seconds, median of 5 runs (a fresh cluster each); 'from element 60' is the time from the start of",
           "element 60 (the death, in the runs with one) to the apply's return.",
           "",
           "| | whole apply | from element 60 |",
           "|---|---|---|")
for (d in c(FALSE, TRUE)) {
  s <- death[death$death == d, ]
  lines <- c(lines, sprintf("| %s | %s | %s |", if (d) "a worker dies" else "no death", f2(median(s$whole)),
                            f2(median(s$after))))
}
plain_after <- median(death$after[!death$death])
dead_after <- median(death$after[death$death])
lines <- c(lines, "", sprintf("A death costs %s s from element 60 on (%s s against %s s). Three workers doing the rest alone would take %s s (4/3 of the time without a death); beyond that, the wait for the next liveness check (every 0.1 s) and the re-run of the elements the dead worker held cost %s s.",
                              f2(dead_after - plain_after), f2(dead_after), f2(plain_after), f2(plain_after * 4 / 3),
                              f2(dead_after - plain_after * 4 / 3)))
write_results(lines, "retry.md")
