# What a journal costs: the load-balanced apply with checkpoint = path
# against the same apply without one (runs in pairs, back to back, on the
# same workers), for tiny tasks, for tasks of 1 ms, and for large results,
# whose journal is compared with the disk's own speed (dd with fdatasync).
# Every checkpointed run starts without a journal: it writes all of it.
# Usage (from the repository root): Rscript bench/checkpoint.R
# Writes bench/results/checkpoint.md.

source(file.path("bench", "common.R"))

# The journals go where a user's would: on the disk, not in memory.
jdir <- file.path(root, "bench", "journal-tmp")
dir.create(jdir, showWarnings = FALSE)

pairs <- measure(sprintf('
suppressPackageStartupMessages(library(Velk))
out <- commandArgs(TRUE)[1]
journal <- file.path(%s, "bench.vj")
rows <- list()
run <- function(cl, X, f, ck) {
  unlink(journal)
  gc()
  t <- system.time(velkLapplyLB(cl, X, f, checkpoint = if (ck) journal))[["elapsed"]]
  list(t = t, bytes = if (ck) file.size(journal) else NA)
}
cases <- list(
  list(kind = "tiny", workers = 2, X = 1:50000, f = function(x) x, reps = 25),
  list(kind = "tiny", workers = 4, X = 1:50000, f = function(x) x, reps = 25),
  list(kind = "1 ms", workers = 4, X = 1:4000, f = function(x) { Sys.sleep(0.001); x }, reps = 20))
for (case in cases) {
  invisible(capture.output(cl <- velkCluster(case$workers)))
  run(cl, case$X, case$f, TRUE)  # warm-up
  for (rep in seq_len(case$reps)) for (ck in if (rep %%%% 2) c(FALSE, TRUE) else c(TRUE, FALSE)) {
    r <- run(cl, case$X, case$f, ck)
    rows[[length(rows) + 1]] <- data.frame(kind = case$kind, workers = case$workers, ck = ck, rep = rep,
                                           rate = length(case$X) / r$t, bytes = r$bytes)
  }
  velkStop(cl)
}
saveRDS(do.call(rbind, rows), out)
', deparse(jdir)))

large <- measure(sprintf('
suppressPackageStartupMessages(library(Velk))
out <- commandArgs(TRUE)[1]
journal <- file.path(%s, "large.vj")
invisible(capture.output(cl <- velkCluster(4)))
# 32 results of 32 MiB each: 1 GiB in all.
f <- function(i) rep(as.double(i), 4 * 1024^2)
velkLapplyLB(cl, 1:4, f)
rows <- list()
for (rep in 1:5) for (ck in if (rep %%%% 2) c(FALSE, TRUE) else c(TRUE, FALSE)) {
  unlink(journal)
  gc()
  t <- system.time(velkLapplyLB(cl, 1:32, f, checkpoint = if (ck) journal))[["elapsed"]]
  rows[[length(rows) + 1]] <- data.frame(ck = ck, rep = rep, t = t, bytes = if (ck) file.size(journal) else NA)
}
velkStop(cl)
unlink(journal)
# The disk itself: the same number of bytes, written and flushed.
dd <- sapply(1:3, function(k) {
  t <- system.time(system2("dd", c("if=/dev/zero", paste0("of=", journal), "bs=1M", "count=1024", "conv=fdatasync"),
                           stdout = FALSE, stderr = FALSE))[["elapsed"]]
  unlink(journal)
  t
})
saveRDS(list(rows = do.call(rbind, rows), dd = dd), out)
', deparse(jdir)))

pair_line <- function(d, label) {
  p <- pair_ratios(d, d$ck)
  sprintf("| %s | %.0f | %.0f | %.3f | %.3f - %.3f | %.0f |", label, p$base, p$with,
          p$median, p$q[1], p$q[2], median(p$rows$bytes) / 1024)
}

lines <- c("# Journals (checkpoint = path): their cost", "", measured_on(),
           "The journal on the machine's disk (ext4 on a virtual disk); every checkpointed run writes a fresh one.",
           "Runs in pairs, back to back, in turn in either order; the ratio is the median of each pair's own ratio.",
           "", "## The load-balanced apply, elements per second", "",
           "| tasks, workers | no journal | journal | journal / none, median of pairs | quartiles | journal KiB |",
           "|---|---|---|---|---|---|")
for (k in unique(paste(pairs$kind, pairs$workers))) {
  d <- pairs[paste(pairs$kind, pairs$workers) == k, ]
  lines <- c(lines, pair_line(d, sprintf("%s (%d elements), %d workers", d$kind[1],
                                         if (d$kind[1] == "tiny") 50000L else 4000L, d$workers[1])))
}
lr <- large$rows
plain_t <- lr$t[!lr$ck][order(lr$rep[!lr$ck])]
ck_t <- lr$t[lr$ck][order(lr$rep[lr$ck])]
gib <- median(lr$bytes[lr$ck]) / 1024^3
lines <- c(lines, "", "## Large results: 32 of 32 MiB (1 GiB) on 4 workers, seconds, median of 5 pairs", "",
           "| | seconds | GiB/s |", "|---|---|---|",
           sprintf("| no journal | %s | %s |", f2(median(plain_t)), f2(gib / median(plain_t))),
           sprintf("| journal (%.2f GiB written) | %s | %s |", gib, f2(median(ck_t)), f2(gib / median(ck_t))),
           sprintf("| what the journal added | %s | %s |", f2(median(ck_t - plain_t)), f2(gib / median(ck_t - plain_t))),
           sprintf("| dd of 1 GiB with fdatasync (the disk) | %s | %s |", f2(median(large$dd)), f2(1 / median(large$dd))))
unlink(jdir, recursive = TRUE)
write_results(lines, "checkpoint.md")
