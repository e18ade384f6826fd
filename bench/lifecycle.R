# Workers that come and go in one R session: 50 cycles of start 2 workers,
# apply, stop, with the session's descriptors, threads, child processes and
# memory along the way; and the start-up of a first and a second cluster
# against makePSOCKcluster's.
# Usage (from the repository root): Rscript bench/lifecycle.R
# Writes bench/results/lifecycle.md.

source(file.path("bench", "common.R"))

probe <- '
fds <- function() length(list.files("/proc/self/fd"))
threads <- function() as.integer(sub("Threads:\\\\s+", "", grep("^Threads:", readLines("/proc/self/status"), value = TRUE)))
children <- function() {
  me <- as.character(Sys.getpid())
  sum(vapply(list.files("/proc", pattern = "^[0-9]+$"), function(p) {
    s <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE), error = function(e) "")
    length(s) == 1 && nzchar(s) && strsplit(sub(".*\\\\) ", "", s), " ")[[1]][2] == me
  }, TRUE))
}
rss_mb <- function() as.numeric(sub("VmRSS:\\\\s+([0-9]+).*", "\\\\1", grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE))) / 1024
'

cycles <- measure(c(probe, '
suppressPackageStartupMessages(library(Velk))
out <- commandArgs(TRUE)[1]
n <- 50
rows <- list()
for (i in seq_len(n)) {
  t0 <- Sys.time()
  invisible(capture.output(cl <- velkCluster(2)))
  t1 <- Sys.time()
  velkLapplyLB(cl, 1:100, function(x) x)
  velkStop(cl)
  t2 <- Sys.time()
  rows[[i]] <- data.frame(cycle = i, start = as.numeric(t1 - t0, units = "secs"),
                          cycle_s = as.numeric(t2 - t0, units = "secs"),
                          fds = fds(), threads = threads(), children = children(), rss = rss_mb())
}
saveRDS(do.call(rbind, rows), out)
'))

first_second <- function(kind) measure(c(sprintf('
out <- commandArgs(TRUE)[1]
kind <- %s', deparse(kind)), '
start <- function() if (kind == "Velk") { capture.output(cl <- Velk::velkCluster(2)); cl } else parallel::makePSOCKcluster(2)
stop_ <- function(cl) if (kind == "Velk") Velk::velkStop(cl) else parallel::stopCluster(cl)
suppressPackageStartupMessages(if (kind == "Velk") library(Velk) else library(parallel))
t <- numeric(3)
for (i in 1:3) {
  t0 <- Sys.time(); cl <- start(); t[i] <- as.numeric(Sys.time() - t0, units = "secs")
  stop_(cl)
}
saveRDS(t, out)
'))

reps <- 3
starts <- list(Velk = list(), PSOCK = list())
for (r in seq_len(reps)) for (k in c("Velk", "PSOCK")) starts[[k]][[r]] <- first_second(k)
med <- function(k, i) median(vapply(starts[[k]], function(t) t[i], 0))

picked <- cycles[cycles$cycle %in% c(1, 2, 10, 25, 50), ]
lines <- c(
  "# Workers that come and go in one R session",
  "",
  sprintf("Measured %s on %s (%d cores); Open MPI, workers spawned on this host.", format(Sys.time(), "%Y-%m-%d %H:%M"),
          Sys.info()[["nodename"]], parallel::detectCores()),
  "",
  "## 50 cycles of start 2 workers, load-balanced apply of 100 elements, stop",
  "",
  "| cycle | start-up (s) | whole cycle (s) | descriptors | threads | child processes | RSS (MB) |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %d | %.2f | %.2f | %d | %d | %d | %.0f |", picked$cycle, picked$start, picked$cycle_s, picked$fds,
          picked$threads, picked$children, picked$rss),
  "",
  sprintf("Median cycle %.2f s; the 50th start-up %.2f s against the 1st %.2f s (the 1st starts MPI and its daemon).",
          median(cycles$cycle_s), cycles$start[50], cycles$start[1]),
  sprintf("From the 2nd cycle to the 50th: descriptors %+d, threads %+d, child processes %+d, RSS %+.1f MB.",
          cycles$fds[50] - cycles$fds[2], cycles$threads[50] - cycles$threads[2],
          cycles$children[50] - cycles$children[2], cycles$rss[50] - cycles$rss[2]),
  "",
  "## Start-up of 2 workers: first, second and third cluster of one session (median of 3 sessions)",
  "",
  "| | first | second | third |",
  "|---|---|---|---|",
  sprintf("| Velk | %.2f | %.2f | %.2f |", med("Velk", 1), med("Velk", 2), med("Velk", 3)),
  sprintf("| makePSOCKcluster | %.2f | %.2f | %.2f |", med("PSOCK", 1), med("PSOCK", 2), med("PSOCK", 3))
)
writeLines(lines, file.path(root, "bench", "results", "lifecycle.md"))
cat(lines, sep = "\n")
