# What the per-element evaluation costs the workers when the user's function
# prints and signals nothing: the plain guarded call (a job without options,
# as the .Call routines take it) against the evaluation under the capture
# handler, with and without capturing, and the same with the error summary
# and unwrapping done in R.  Pre-split applies of tiny tasks, so that the
# workers' evaluation is what is timed, not the messages.
# Usage (from the repository root): Rscript bench/capture.R [elements] [rounds]
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 2e5
rounds <- if (length(args) >= 2) args[2] else 7
.libPaths(c(file.path(getwd(), ".lib"), .libPaths()))
Sys.setenv(OMPI_MCA_btl_tcp_if_include = "lo", OMPI_MCA_oob_tcp_if_include = "lo",
           OMPI_MCA_rmaps_base_oversubscribe = "1", OMPI_ALLOW_RUN_AS_ROOT = "1",
           OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1")
suppressPackageStartupMessages(library(Velk))
cl <- invisible(velkCluster(2))
h <- Velk:::cluster_ptr(cl)
X <- as.list(seq_len(n))
f <- function(x) x
variants <- list(
  plain = function() .Call(Velk:::Velk_mpi_lapply_seq, h, X, list(f, list()), 1L),
  handler = function() .Call(Velk:::Velk_mpi_lapply_seq, h, X, list(f, list(), list(capture = FALSE)), 1L),
  capture = function() .Call(Velk:::Velk_mpi_lapply_seq, h, X, list(f, list(), list(capture = TRUE)), 1L),
  velkLapply = function() velkLapply(cl, X, f))
times <- matrix(NA_real_, rounds, length(variants), dimnames = list(NULL, names(variants)))
for (r in seq_len(rounds)) for (v in sample(names(variants)))   # interleaved: the machine's load drifts
  times[r, v] <- system.time(variants[[v]]())[["elapsed"]]
# Per element on one worker (2 workers share the work).  The best round shows
# the cost itself; the median how much a loaded machine blurs it.
per <- function(stat) apply(times, 2, stat) / n * 1e6 * 2
best <- per(min)
mid <- per(median)
cat(sprintf("%d elements, 2 workers, %d rounds; us per element per worker\n", n, rounds))
cat(sprintf("  %-10s %9s %9s %12s\n", "", "best", "median", "best - plain"))
for (v in names(best)) cat(sprintf("  %-10s %9.3f %9.3f %+12.3f\n", v, best[[v]], mid[[v]], best[[v]] - best[["plain"]]))
velkStop(cl)
