# A bootstrap on a large data frame that every worker holds: 200 linear
# fits, each on 50,000 rows drawn with replacement.  It reads the frame at
# random rows, which is what a shared value must do as fast as a private
# one.  Velk with sharing, without it, parallel's PSOCK cluster and mirai's
# daemons run the same steps: the frame goes to every worker (timed), then
# the 200 fits as a balanced apply (the median of three rounds), and the workers' summed PSS
# after the fits less the sum before the export.
# Usage (from the repository root): Rscript bench/bootstrap.R [MiB...] [-- workers...]
# Defaults: 229 and 1024 MiB, 8 and 14 workers.  mirai is taken from the
# libraries on R_LIBS or .lib-peers (install.packages("mirai", lib = ".lib-peers")).
# Writes bench/results/bootstrap.md.

args <- commandArgs(trailingOnly = TRUE)
cut <- match("--", args)
sizes <- as.numeric(if (is.na(cut)) args else args[seq_len(cut - 1)])
counts <- as.numeric(if (is.na(cut)) character() else args[-seq_len(cut)])
if (!length(sizes)) sizes <- c(229, 1024)
if (!length(counts)) counts <- c(8, 14)
source(file.path("bench", "common.R"))

common <- function(mib) sprintf('
out <- commandArgs(TRUE)[1]
pss <- function(pids) sum(vapply(pids, function(p) {
  l <- readLines(sprintf("/proc/%%d/smaps_rollup", p))
  as.numeric(sub("^Pss:\\\\s+([0-9]+) kB", "\\\\1", grep("^Pss:", l, value = TRUE))) * 1024
}, 0))
set.seed(1)
cols <- 30
rows <- round(%.0f * 2^20 / (8 * cols))
big <- as.data.frame(matrix(runif(rows * cols), ncol = cols, dimnames = list(NULL, paste0("c", 1:cols))))
fit <- function(i) {
  idx <- sample.int(nrow(big), 50000, replace = TRUE)
  coef(lm(c1 ~ ., data = big[idx, 1:10]))
}
', mib)

# One peer, through the steps every peer takes: start, pids, export, fits, stop.
case <- function(mib, n, api) c(common(mib), sprintf('
%s
pids <- unlist(%s)
invisible(%s)
before <- pss(pids)
t_export <- system.time(%s)[["elapsed"]]
environment(fit) <- globalenv()
# Three rounds, the median: the machine is shared, and one round varies by a third.
rounds <- numeric(3)
for (k in 1:3) rounds[k] <- system.time(res <- %s)[["elapsed"]]
t_fits <- median(rounds)
extra <- pss(pids) - before
ok <- length(res) == 200 && all(vapply(res, length, 0L) == 10)
%s
saveRDS(list(export = t_export, fits = t_fits, extra = extra, ok = ok), out)
', sprintf(api$start, n), api$pids, api$gc, api$export, api$fits, api$stop))

velk <- function(shared) list(
  start = paste0("library(Velk)\noptions(Velk.shared = ", shared, ")\ncl <- velkCluster(%d)"),
  pids = "velkCall(cl, Sys.getpid)", gc = "velkCall(cl, gc)", export = "velkExport(cl, \"big\")",
  fits = "velkLapplyLB(cl, 1:200, fit)", stop = "velkStop(cl)")
psock <- list(start = "library(parallel)\ncl <- makePSOCKcluster(%d)", pids = "clusterCall(cl, Sys.getpid)",
              gc = "clusterCall(cl, gc)", export = "clusterExport(cl, \"big\")",
              fits = "parLapplyLB(cl, 1:200, fit)", stop = "stopCluster(cl)")
# everywhere() assigns into each daemon's global environment; the fits are
# mirai_map() over the elements.
mirai <- list(start = "library(mirai)\ninvisible(daemons(%d))",
              pids = "lapply(everywhere(Sys.getpid()), function(m) call_mirai(m)$data)",
              gc = "lapply(everywhere(gc()), call_mirai)",
              export = "invisible(lapply(everywhere({}, big = big), call_mirai))",
              fits = "mirai_map(1:200, fit)[]", stop = "daemons(0)")
have_mirai <- nzchar(system.file(package = "mirai", lib.loc = c(file.path(root, ".lib-peers"),
                                                               strsplit(Sys.getenv("R_LIBS"), ":")[[1]], .libPaths())))
peers <- list("Velk" = velk(TRUE), "Velk, Velk.shared = FALSE" = velk(FALSE), "PSOCK" = psock)
if (have_mirai) peers[["mirai"]] <- mirai

# The peers that give every worker its own copy are left out where those
# copies would pass VELK_BENCH_MEMORY_GIB (default 12) on a shared machine.
budget <- as.numeric(Sys.getenv("VELK_BENCH_MEMORY_GIB", "12"))
rows <- list()
for (mib in sizes) for (n in counts) for (peer in names(peers)) {
  if (peer != "Velk" && mib * n / 1024 > budget) next
  r <- measure(case(mib, n, peers[[peer]]), required = FALSE)
  if (is.null(r)) r <- list(export = NA, fits = NA, extra = NA, ok = NA)
  rows[[length(rows) + 1]] <- data.frame(frame_mib = mib, workers = n, peer = peer, export_s = round(r$export, 2),
                                         fits_s = round(r$fits, 2), extra_mib = round(r$extra / 2^20), ok = r$ok)
  print(rows[[length(rows)]])
}
tab <- do.call(rbind, rows)
write_results(c("# Bootstrap on a data frame every worker holds", "", measured_on(),
                sprintf("`Rscript bench/bootstrap.R %s -- %s`; load average at the end: %s.",
                        paste(sizes, collapse = " "), paste(counts, collapse = " "),
                        tryCatch(readLines("/proc/loadavg"), error = function(e) "?")),
                "200 fits of lm(c1 ~ ., big[idx, 1:10]), idx 50,000 rows drawn with replacement from a frame of",
                "30 double columns; export: the frame to every worker; fits: the balanced apply (median of three); extra memory: the",
                "workers' summed PSS after the fits less before the export.", "",
                "| frame (MiB) | workers | peer | export (s) | fits (s) | extra memory (MiB) | results right |",
                "|---|---|---|---|---|---|---|",
                sprintf("| %g | %d | %s | %s | %s | %s | %s |", tab$frame_mib, tab$workers, tab$peer, tab$export_s,
                        tab$fits_s, tab$extra_mib, tab$ok)),
              "bootstrap.md")
