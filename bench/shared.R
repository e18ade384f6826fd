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
source(file.path("bench", "common.R"))
# A case that fails leaves a gap in the table, not the run.
measure_or_null <- function(code) measure(code, required = FALSE)

# What every measurement script shares: the payloads and the PSS probe.
common <- sprintf('
out <- commandArgs(TRUE)[1]
bytes <- %.0f * 2^20
pss <- function(pids) sum(vapply(pids, function(p) {
  l <- readLines(sprintf("/proc/%%d/smaps_rollup", p))
  as.numeric(sub("^Pss:\\\\s+([0-9]+) kB", "\\\\1", grep("^Pss:", l, value = TRUE))) * 1024
}, 0))
# The largest sum of the workers\' PSS while expr runs, sampled every 50 ms
# by another R (a fork would share the threads of some peers\' libraries).
peak_pss <- function(pids, expr) {
  stop_file <- tempfile(); out_file <- tempfile(); script <- tempfile(fileext = ".R")
  writeLines(c("pss <-", deparse(pss), sprintf("pids <- c(%%s)", paste(pids, collapse = ",")),
               "top <- 0; t0 <- Sys.time()",
               sprintf("while (!file.exists(\\"%%s\\") && Sys.time() - t0 < 600) { top <- max(top, tryCatch(pss(pids), error = function(e) 0)); Sys.sleep(0.05) }", stop_file),
               sprintf("writeLines(format(top, digits = 15), \\"%%s\\")", out_file)), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE)
  Sys.sleep(0.5)
  force(expr)
  file.create(stop_file)
  while (!file.exists(out_file)) Sys.sleep(0.05)
  Sys.sleep(0.1)
  as.numeric(readLines(out_file))
}
payload <- function(kind) {
  set.seed(1)
  if (kind %%in%% c("vector", "lapply")) return(runif(bytes / 8))
  as.data.frame(lapply(1:8, function(i) runif(bytes / 64)))
}
', mib)

# After the export every worker reads the whole value once (sum over every
# element): PSS counts the pages a worker touched, and a value nobody reads
# costs a shared mapping nothing.  In the apply each worker reads the
# argument at its first element: once timed, then again in a second apply
# whose first elements wait 1.5 s after the read, while a forked child
# samples the workers' summed PSS (the figure is its peak less the sum
# before).
reader <- 'reader <- function() { s <- 0; for (v in if (is.list(big)) big else list(big)) s <- s + sum(v); s }'
apply_fun <- 'function(i, x, hold) {
  if (!exists(".read_once", envir = globalenv())) {
    assign(".read_once", sum(x), envir = globalenv())
    Sys.sleep(hold)
  }
  NULL
}'

# One case on a cluster of package parallel's kind: Velk's (with or
# without sharing) or a PSOCK cluster, through the same steps; api names
# the set-up and the functions that call, export, apply and stop.
cluster_case <- function(kind, n, op, api) sprintf('
%s
pids <- unlist(%s(cl, Sys.getpid))
big <- payload("%s")
%s
invisible(%s(cl, gc))
before <- pss(pids)
if ("%s" == "export") {
  t <- system.time(%s(cl, "big"))[["elapsed"]]
  environment(reader) <- globalenv()
  invisible(%s(cl, reader))
  after <- pss(pids)
  extra <- after - before
} else {
  f <- %s
  environment(f) <- globalenv()
  forget <- function() { if (exists(".read_once", envir = globalenv())) rm(".read_once", envir = globalenv()); gc() }
  t <- system.time(%s(cl, 1:64, f, big, 0))[["elapsed"]]
  invisible(%s(cl, forget))
  before <- pss(pids)
  extra <- peak_pss(pids, %s(cl, 1:64, f, big, 1.5)) - before
}
%s(cl)
saveRDS(list(time = t, extra = extra), out)
', sprintf(api$start, n), api$call, kind, reader, api$call, op, api$export, api$call, apply_fun, api$lapply,
  api$call, api$lapply, api$stop)

velk_api <- function(shared) list(
  start = paste0("library(Velk)\noptions(Velk.shared = ", if (shared) "TRUE" else "FALSE", ")\ncl <- velkCluster(%d)"),
  call = "velkCall", export = "velkExport", lapply = "velkLapply", stop = "velkStop")
psock_api <- list(start = "library(parallel)\ncl <- makePSOCKcluster(%d)", call = "clusterCall",
                  export = "clusterExport", lapply = "parLapply", stop = "stopCluster")
velk_case <- function(kind, n, op, shared) cluster_case(kind, n, op, velk_api(shared))
psock_case <- function(kind, n, op) cluster_case(kind, n, op, psock_api)

# mirai's daemons: everywhere() assigns into each daemon's global
# environment; the apply is mirai_map() with the argument in .args.  The
# daemons' process ids: what each answers to everywhere().
mirai_case <- function(kind, n, op) sprintf('
library(mirai)
daemons(%d)
pids <- unlist(lapply(everywhere(Sys.getpid()), function(m) call_mirai(m)$data))
big <- payload("%s")
%s
before <- pss(pids)
if ("%s" == "export") {
  t <- system.time(invisible(lapply(everywhere({}, big = big), call_mirai)))[["elapsed"]]
  environment(reader) <- globalenv()
  invisible(lapply(everywhere(reader(), reader = reader), call_mirai))
  after <- pss(pids)
  extra <- after - before
} else {
  f <- %s
  environment(f) <- globalenv()
  forget <- function() { if (exists(".read_once", envir = globalenv())) rm(".read_once", envir = globalenv()); gc() }
  t <- system.time(mirai_map(1:64, f, .args = list(x = big, hold = 0))[])[["elapsed"]]
  invisible(lapply(everywhere(forget(), forget = forget), call_mirai))
  before <- pss(pids)
  extra <- peak_pss(pids, mirai_map(1:64, f, .args = list(x = big, hold = 1.5))[]) - before
}
daemons(0)
saveRDS(list(time = t, extra = extra, daemons = length(pids)), out)
', n, kind, reader, op, apply_fun)
have_mirai <- nzchar(system.file(package = "mirai", lib.loc = c(file.path(root, ".lib-peers"), .libPaths())))

# One copy of the object in the session, into fresh pages: the time target's unit.
copy_case <- function(kind) '
big <- payload("vector")
t <- system.time({ y <- big; y[1] <- 0 })[["elapsed"]]
saveRDS(list(time = t, extra = NA), out)
'

# VELK_BENCH_SHARED_ONLY=1: only Velk with sharing and the copy it is
# measured against (the other rows need a copy per worker: 1 GiB to 16
# workers takes 17 GiB that a shared machine does not have).
shared_only <- Sys.getenv("VELK_BENCH_SHARED_ONLY") == "1"
rows <- list()
add <- function(payload, n, peer, r) {
  if (is.null(r)) r <- list(time = NA, extra = NA)
  rows[[length(rows) + 1]] <<- data.frame(payload = payload, workers = n, peer = peer,
                                          extra_mib = round(r$extra / 2^20), time_s = round(r$time, 3))
  print(rows[[length(rows)]])
}
copy <- measure_or_null(c(common, copy_case("vector")))
add(sprintf("%g MiB doubles, one copy in the session", mib), 1, "memcpy", copy)
for (n in counts) {
  for (kind in c("vector", "data frame")) {
    what <- sprintf("%g MiB %s, export", mib, if (kind == "vector") "of doubles" else "data frame (8 columns)")
    add(what, n, "Velk", measure_or_null(c(common, velk_case(kind, n, "export", TRUE))))
    if (shared_only) next
    add(what, n, "Velk, Velk.shared = FALSE", measure_or_null(c(common, velk_case(kind, n, "export", FALSE))))
    add(what, n, "PSOCK clusterExport", measure_or_null(c(common, psock_case(kind, n, "export"))))
    if (have_mirai) add(what, n, "mirai everywhere", measure_or_null(c(common, mirai_case(kind, n, "export"))))
  }
}
n <- max(counts)
what <- sprintf("velkLapply(1:64, f, big), %g MiB argument", mib / 4)
common_lapply <- sub("bytes <- [0-9.e+]+ \\* 2\\^20", sprintf("bytes <- %.0f * 2^20", mib / 4), common)
add(what, n, "Velk", measure_or_null(c(common_lapply, velk_case("lapply", n, "lapply", TRUE))))
if (!shared_only) {
  add(what, n, "Velk, Velk.shared = FALSE", measure_or_null(c(common_lapply, velk_case("lapply", n, "lapply", FALSE))))
  add(what, n, "PSOCK parLapply", measure_or_null(c(common_lapply, psock_case("lapply", n, "lapply"))))
  if (have_mirai) add(what, n, "mirai mirai_map", measure_or_null(c(common_lapply, mirai_case("lapply", n, "lapply"))))
}

# Reading a shared value against a private one on one worker: sum(), and
# random access (x[idx], 2e6 random indices), best of five after a first
# pass, and the first pass alone (which pays for faulting the pages in).
read_case <- function(shared, expr, first) sprintf('
library(Velk)
options(Velk.shared = %s)
cl <- velkCluster(1)
big <- payload("vector")
velkExport(cl, "big")
t <- velkCall(cl, function() {
  set.seed(2)
  idx <- sample.int(length(big), 2e6, replace = TRUE)
  once <- system.time(%s)[["elapsed"]]
  if (%s) once else min(replicate(5, system.time(%s)[["elapsed"]]))
})[[1]]
velkStop(cl)
saveRDS(list(time = t, extra = NA), out)
', if (shared) "TRUE" else "FALSE", expr, if (first) "TRUE" else "FALSE", expr)
reads <- list("sum(x)" = c("sum(big)", FALSE), "x[idx], 2e6 random indices" = c("big[idx]", FALSE),
              "cumsum(x), first pass" = c("cumsum(big)", TRUE))
for (r in names(reads)) for (shared in c(TRUE, FALSE))
  add(sprintf("%s on a worker, %g MiB", r, mib), 1,
      if (shared) "Velk, shared" else "Velk, private (Velk.shared = FALSE)",
      measure_or_null(c(common, read_case(shared, reads[[r]][1], as.logical(reads[[r]][2])))))

tab <- do.call(rbind, rows)
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "?")
md <- c("# Data every worker receives",
        "",
        sprintf("Run of %s on %s, load average at the end: %s. `%sRscript bench/shared.R %s`.",
                format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]], load,
                if (shared_only) "VELK_BENCH_SHARED_ONLY=1 " else "", paste(c(mib, counts), collapse = " ")),
        "extra memory: the sum of the workers' PSS once every worker has read the whole value, less the",
        "sum before (for the apply: the peak of that sum while each worker holds the argument it read);",
        "time: the operation's elapsed time in the session (the export or the apply alone).",
        "",
        "| payload | workers | peer | extra memory (MiB) | time (s) |",
        "|---|---|---|---|---|",
        sprintf("| %s | %d | %s | %s | %s |", tab$payload, tab$workers, tab$peer, tab$extra_mib, tab$time_s))
writeLines(md, file.path(root, "bench", "results", if (shared_only) "shared-only.md" else "shared.md"))
cat(md, sep = "\n")
