# Large results, start-up and the first apply of a session, Velk against
# makePSOCKcluster and mirai: one fresh R process per system and point, the
# systems alternating within each round, ratios taken within the run.
#   - large results: P tasks each returning a 100 MiB numeric vector, the
#     first such apply of a session and the median of three more; the
#     session's peak memory above its level before the apply;
#   - tiny tasks: the first apply of a session and the median of three more;
#   - start-up: seconds until every worker answered a call.
# Usage (from the repository root): Rscript bench/results.R
# VELK_BENCH_ROUNDS (default 3) rounds; VELK_BENCH_STARTUP (default
# "2,8,14,32,64") the start-up counts; VELK_BENCH_WORKERS (default "2,8,14")
# the apply counts.  Writes bench/results/results.md.

source(file.path("bench", "common.R"))

num_list <- function(var, default) as.integer(strsplit(Sys.getenv(var, default), ",")[[1]])
rounds <- as.integer(Sys.getenv("VELK_BENCH_ROUNDS", "3"))
startup_counts <- num_list("VELK_BENCH_STARTUP", "2,8,14,32,64")
apply_counts <- num_list("VELK_BENCH_WORKERS", "2,8,14")

peers_lib <- file.path(root, ".lib-peers")
if (!nzchar(system.file(package = "mirai", lib.loc = c(peers_lib, .libPaths())))) {
  dir.create(peers_lib, showWarnings = FALSE)
  try(install.packages("mirai", lib = peers_lib, repos = "https://cloud.r-project.org", quiet = TRUE), silent = TRUE)
}
have_mirai <- nzchar(system.file(package = "mirai", lib.loc = c(peers_lib, .libPaths())))
systems <- c("Velk", "PSOCK", if (have_mirai) "mirai")

# What each system does, as R code run by the measuring process.
ops <- list(
  Velk = list(load = "suppressPackageStartupMessages(library(Velk))",
              start = "invisible(capture.output(cl <- velkCluster(P))); invisible(velkCall(cl, Sys.getpid))",
              apply = "velkLapplyLB(cl, X, f)", stop = "velkStop(cl)"),
  PSOCK = list(load = "library(parallel)",
               start = "cl <- makePSOCKcluster(P); invisible(clusterCall(cl, Sys.getpid))",
               apply = "parLapplyLB(cl, X, f)", stop = "stopCluster(cl)"),
  mirai = list(load = sprintf(".libPaths(c(%s, .libPaths())); suppressPackageStartupMessages(library(mirai))", deparse(peers_lib)),
               start = "daemons(P); invisible(everywhere(Sys.getpid())); invisible(mirai_map(seq_len(P), function(i) Sys.getpid())[])",
               apply = "mirai_map(X, f)[]", stop = "daemons(0)"))

hwm_code <- 'hwm <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) * 1024
rss <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmRSS", readLines("/proc/self/status"), value = TRUE))) * 1024
reset_hwm <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
el <- function() proc.time()[["elapsed"]]'

# One process: start-up, then the first apply of `kind` and three more.
run_point <- function(sys, P, kind) {
  o <- ops[[sys]]
  work <- if (kind == "large") c("X <- as.list(seq_len(P))", "f <- function(i) rep(as.numeric(i), 100 * 2^17)")
          else c(sprintf("X <- as.list(seq_len(%d))", if (sys == "Velk") 20000 else 5000), "f <- function(x) x")
  code <- c(sprintf("P <- %d", P), hwm_code, o$load, work,
            "t0 <- el()", o$start, "startup <- el() - t0",
            "gc(); reset_hwm(); base <- rss()",
            "times <- numeric(4); peak <- NA",
            "for (i in 1:4) {",
            sprintf("  t0 <- el(); r <- %s; times[i] <- el() - t0", o$apply),
            "  if (i == 1) { peak <- hwm() - base; ok <- identical(r, lapply(X, f)) }",
            "  rm(r); gc()", "}",
            o$stop,
            "saveRDS(list(startup = startup, first = times[1], warm = median(times[-1]), peak = peak, ok = ok, n = length(X)), commandArgs(TRUE)[1])")
  measure(code, timeout = 600, required = FALSE)
}

run_startup <- function(sys, P) {
  o <- ops[[sys]]
  code <- c(sprintf("P <- %d", P), hwm_code, o$load,
            "t0 <- el()", o$start, "startup <- el() - t0",
            o$stop,
            "saveRDS(list(startup = startup), commandArgs(TRUE)[1])")
  measure(code, timeout = 600, required = FALSE)
}

large <- list(); tiny <- list(); starts <- list()
key <- function(...) paste(..., sep = "/")
add <- function(lst, k, v) { lst[[k]] <- c(lst[[k]], list(v)); lst }
for (round in seq_len(rounds)) {
  for (P in apply_counts) for (sys in systems) {
    large <- add(large, key(sys, P), run_point(sys, P, "large"))
    tiny <- add(tiny, key(sys, P), run_point(sys, P, "tiny"))
    cat(sprintf("round %d, %d workers, %s done\n", round, P, sys))
  }
  for (P in startup_counts) for (sys in systems) starts <- add(starts, key(sys, P), run_startup(sys, P))
  cat(sprintf("round %d: start-ups done\n", round))
}

med <- function(runs, field) {
  v <- unlist(lapply(runs, function(r) if (is.null(r)) NA_real_ else r[[field]]))
  if (all(is.na(v))) NA_real_ else median(v, na.rm = TRUE)
}
fmt <- function(x, d = 2) if (is.na(x)) "failed" else formatC(x, format = "f", digits = d, big.mark = ",")
ratio <- function(a, b) if (is.na(a) || is.na(b)) "-" else formatC(a / b, format = "f", digits = 2)

lines <- c("# Large results, start-up and the first apply", "", measured_on(),
           sprintf("Medians of %d rounds; one R process per system and point, the systems alternating.", rounds), "")

lines <- c(lines, "## P tasks each returning a 100 MiB numeric vector (velkLapplyLB, parLapplyLB, mirai_map)", "",
           "| workers | system | first apply (s) | warm (s) | first / mirai's first | warm / mirai's warm | first / warm | session peak / results | results identical |",
           "|---|---|---|---|---|---|---|---|---|")
for (P in apply_counts) for (sys in systems) {
  r <- large[[key(sys, P)]]; m <- large[[key("mirai", P)]]
  size <- P * 100 * 2^20
  ok <- all(vapply(r, function(x) isTRUE(x$ok), TRUE))
  lines <- c(lines, sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |", P, sys, fmt(med(r, "first")), fmt(med(r, "warm")),
                            if (have_mirai) ratio(med(r, "first"), med(m, "first")) else "-",
                            if (have_mirai) ratio(med(r, "warm"), med(m, "warm")) else "-",
                            ratio(med(r, "first"), med(r, "warm")), ratio(med(r, "peak"), size), ok))
}

lines <- c(lines, "", "## Tiny tasks (function(x) x): tasks per second, first apply of a session and warm", "",
           "| workers | system | tasks | first (tasks/s) | warm (tasks/s) | warm / first |", "|---|---|---|---|---|---|")
for (P in apply_counts) for (sys in systems) {
  r <- tiny[[key(sys, P)]]
  n <- med(r, "n")
  lines <- c(lines, sprintf("| %d | %s | %s | %s | %s | %s |", P, sys, fmt(n, 0), fmt(n / med(r, "first"), 0),
                            fmt(n / med(r, "warm"), 0), ratio(med(r, "first"), med(r, "warm"))))
}

lines <- c(lines, "", "## Start-up: seconds until every worker answered a call", "",
           sprintf("| workers | %s | Velk / PSOCK |", paste(systems, collapse = " | ")),
           paste0("|---|", paste(rep("---|", length(systems) + 1), collapse = "")))
for (P in startup_counts) {
  cells <- vapply(systems, function(s) fmt(med(starts[[key(s, P)]], "startup")), "")
  lines <- c(lines, sprintf("| %d | %s | %s |", P, paste(cells, collapse = " | "),
                            ratio(med(starts[[key("Velk", P)]], "startup"), med(starts[[key("PSOCK", P)]], "startup"))))
}
lines <- c(lines, "", "What limits these figures: bench/limits.md, sections \"Large results\" and \"Start-up on 15 cores\".")
write_results(lines, "results.md")
