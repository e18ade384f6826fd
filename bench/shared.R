# Data that every worker receives: the time of an export and what it adds to
# the workers' memory (the sum of their proportional set sizes, so that pages
# several workers share count once in total), against parallel's socket
# cluster and a plain copy of the object in the session.
# Usage (from the repository root): Rscript bench/shared.R [MiB] [workers...]
# Writes bench/results/shared.md.  Defaults: 256 MiB, 4 and 8 workers (the
# figures of 1 GiB and 8-32 workers need a quiet machine with room for them:
# Rscript bench/shared.R 1024 8 16 32).

args <- as.numeric(commandArgs(trailingOnly = TRUE))
mib <- if (length(args)) args[1] else 256
counts <- if (length(args) > 1) args[-1] else c(4, 8)
root <- normalizePath(".")
lib <- file.path(root, ".lib")
runner <- file.path(root, "tests", "testthat", "run-isolated.sh")
Sys.setenv(R_LIBS = paste(c(lib, file.path(root, ".lib-deps"), file.path(root, ".lib-peers"), Sys.getenv("R_LIBS")),
                          collapse = ":"))
Sys.setenv(OMPI_MCA_btl_tcp_if_include = "lo", OMPI_MCA_oob_tcp_if_include = "lo",
           OMPI_MCA_rmaps_base_oversubscribe = "1", OMPI_ALLOW_RUN_AS_ROOT = "1",
           OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1")
dir.create(file.path(root, "bench", "results"), showWarnings = FALSE)

measure <- function(code, timeout = 900) {
  script <- tempfile(fileext = ".R"); out <- tempfile(fileext = ".rds")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)), code), script)
  st <- tempfile(); so <- tempfile(); se <- tempfile()
  system2("sh", c(runner, timeout, st, so, se, file.path(R.home("bin"), "Rscript"), script, out))
  if (!file.exists(out)) {
    cat(readLines(se, warn = FALSE), sep = "\n")
    return(NULL)
  }
  readRDS(out)
}

# What every measurement script shares: the payloads and the PSS probe.
common <- sprintf('
out <- commandArgs(TRUE)[1]
bytes <- %.0f * 2^20
pss <- function(pids) sum(vapply(pids, function(p) {
  l <- readLines(sprintf("/proc/%%d/smaps_rollup", p))
  as.numeric(sub("^Pss:\\\\s+([0-9]+) kB", "\\\\1", grep("^Pss:", l, value = TRUE))) * 1024
}, 0))
payload <- function(kind) {
  set.seed(1)
  if (kind %%in%% c("vector", "lapply")) return(runif(bytes / 8))
  as.data.frame(lapply(1:8, function(i) runif(bytes / 64)))
}
', mib)

# After the export every worker reads the whole value once (sum over every
# element): PSS counts the pages a worker touched, and a value nobody reads
# costs a shared mapping nothing.  The apply's figure is taken inside the
# last element on each worker, while the argument is alive there: the sum,
# over workers, of the largest PSS increase any of its elements saw.  The
# pre-split apply gives each of 8 workers 8 consecutive elements: the last
# of them reads the argument and the worker's PSS, the others return at once.
reader <- 'reader <- function() { s <- 0; for (v in if (is.list(big)) big else list(big)) s <- s + sum(v); s }'
apply_fun <- 'function(i, x, base) {
  if (i %% 8 != 0) return(NULL)
  s <- sum(x)
  l <- readLines("/proc/self/smaps_rollup")
  p <- as.numeric(sub("^Pss:\\\\s+([0-9]+) kB", "\\\\1", grep("^Pss:", l, value = TRUE))) * 1024
  c(Sys.getpid(), p - base[[as.character(Sys.getpid())]], s)
}'

velk_case <- function(kind, n, op, shared) sprintf('
library(Velk)
options(Velk.shared = %s)
cl <- velkCluster(%d)
pids <- unlist(velkCall(cl, Sys.getpid))
big <- payload("%s")
%s
invisible(velkCall(cl, gc))
before <- pss(pids)
base <- as.list(setNames(vapply(pids, function(p) pss(p), 0), pids))
if ("%s" == "export") {
  t <- system.time(velkExport(cl, "big"))[["elapsed"]]
  environment(reader) <- globalenv()
  invisible(velkCall(cl, reader))
  after <- pss(pids)
  extra <- after - before
} else {
  f <- %s
  t <- system.time(r <- velkLapply(cl, 1:64, f, big, base))[["elapsed"]]
  m <- do.call(rbind, r)
  extra <- sum(tapply(m[, 2], m[, 1], max))
}
velkStop(cl)
saveRDS(list(time = t, extra = extra), out)
', if (shared) "TRUE" else "FALSE", n, kind, reader, op, apply_fun)

psock_case <- function(kind, n, op) sprintf('
library(parallel)
cl <- makePSOCKcluster(%d)
pids <- unlist(clusterCall(cl, Sys.getpid))
big <- payload("%s")
%s
invisible(clusterCall(cl, gc))
before <- pss(pids)
base <- as.list(setNames(vapply(pids, function(p) pss(p), 0), pids))
if ("%s" == "export") {
  t <- system.time(clusterExport(cl, "big"))[["elapsed"]]
  environment(reader) <- globalenv()
  invisible(clusterCall(cl, reader))
  after <- pss(pids)
  extra <- after - before
} else {
  f <- %s
  t <- system.time(r <- parLapply(cl, 1:64, f, big, base))[["elapsed"]]
  m <- do.call(rbind, r)
  extra <- sum(tapply(m[, 2], m[, 1], max))
}
stopCluster(cl)
saveRDS(list(time = t, extra = extra), out)
', n, kind, reader, op, apply_fun)

# One copy of the object in the session, into fresh pages: the time target's unit.
copy_case <- function(kind) '
big <- payload("vector")
t <- system.time({ y <- big; y[1] <- 0 })[["elapsed"]]
saveRDS(list(time = t, extra = NA), out)
'

rows <- list()
add <- function(payload, n, peer, r) {
  if (is.null(r)) r <- list(time = NA, extra = NA)
  rows[[length(rows) + 1]] <<- data.frame(payload = payload, workers = n, peer = peer,
                                          extra_mib = round(r$extra / 2^20), time_s = round(r$time, 3))
  print(rows[[length(rows)]])
}
copy <- measure(c(common, copy_case("vector")))
add(sprintf("%g MiB doubles, one copy in the session", mib), 1, "memcpy", copy)
for (n in counts) {
  for (kind in c("vector", "data frame")) {
    what <- sprintf("%g MiB %s, export", mib, if (kind == "vector") "of doubles" else "data frame (8 columns)")
    add(what, n, "Velk", measure(c(common, velk_case(kind, n, "export", TRUE))))
    add(what, n, "Velk, Velk.shared = FALSE", measure(c(common, velk_case(kind, n, "export", FALSE))))
    add(what, n, "PSOCK clusterExport", measure(c(common, psock_case(kind, n, "export"))))
  }
}
n <- max(counts)
what <- sprintf("velkLapply(1:64, f, big), %g MiB argument", mib / 4)
common_lapply <- sub("bytes <- [0-9.e+]+ \\* 2\\^20", sprintf("bytes <- %.0f * 2^20", mib / 4), common)
add(what, n, "Velk", measure(c(common_lapply, velk_case("lapply", n, "lapply", TRUE))))
add(what, n, "Velk, Velk.shared = FALSE", measure(c(common_lapply, velk_case("lapply", n, "lapply", FALSE))))
add(what, n, "PSOCK parLapply", measure(c(common_lapply, psock_case("lapply", n, "lapply"))))

# Reading a shared value against a private one: sum() on one worker, best of
# five after a first pass that faults the pages in.
sum_case <- function(shared) sprintf('
library(Velk)
options(Velk.shared = %s)
cl <- velkCluster(1)
big <- payload("vector")
velkExport(cl, "big")
t <- velkCall(cl, function() { sum(big); min(replicate(5, system.time(sum(big))[["elapsed"]])) })[[1]]
velkStop(cl)
saveRDS(list(time = t, extra = NA), out)
', if (shared) "TRUE" else "FALSE")
add(sprintf("sum(x) on a worker, %g MiB", mib), 1, "Velk, shared", measure(c(common, sum_case(TRUE))))
add(sprintf("sum(x) on a worker, %g MiB", mib), 1, "Velk, private (Velk.shared = FALSE)", measure(c(common, sum_case(FALSE))))

tab <- do.call(rbind, rows)
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "?")
md <- c("# Data every worker receives",
        "",
        sprintf("Run of %s on %s, load average at the end: %s. `Rscript bench/shared.R %s`.",
                format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]], load,
                paste(c(mib, counts), collapse = " ")),
        "extra memory: the sum of the workers' PSS once every worker has read the whole value, less the",
        "sum before (for the apply: inside its elements, each worker's largest increase, summed);",
        "time: the operation's elapsed time in the session (the export or the apply alone).",
        "",
        "| payload | workers | peer | extra memory (MiB) | time (s) |",
        "|---|---|---|---|---|",
        sprintf("| %s | %d | %s | %s | %s |", tab$payload, tab$workers, tab$peer, tab$extra_mib, tab$time_s))
writeLines(md, file.path(root, "bench", "results", "shared.md"))
cat(md, sep = "\n")
