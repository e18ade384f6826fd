# Benchmarks of Velk against its peers, side by side in one run on one machine.
# Usage (from the repository root): Rscript bench/run.R [workload numbers...]
# Writes bench/results/latest.md and bench/results/scaling.png.
#
# Every measurement runs in a fresh Rscript (MPI starts once per process, and
# peers must not disturb each other) under a time-out.

`%||%` <- function(a, b) if (is.null(a)) b else a
args <- commandArgs(trailingOnly = TRUE)
which_workloads <- if (length(args)) as.integer(args) else 1:7
# VELK_BENCH_TARGETS=1: only the workloads, worker counts and peers that the
# targets compare (a run that fits a busy machine's time budget).
targets_only <- Sys.getenv("VELK_BENCH_TARGETS") == "1"
if (targets_only && !length(args)) which_workloads <- c(1:4, 7)
target_peers <- c("Velk", "parLapplyLB (PSOCK)", "parLapply (PSOCK)", "PSOCK (parallel)", "makePSOCKcluster")
keep_cases <- function(cases) if (targets_only) cases[names(cases) %in% target_peers] else cases
root <- normalizePath(".")
lib <- file.path(root, ".lib")
runner <- file.path(root, "tests", "testthat", "run-isolated.sh")
work <- file.path(root, "bench", "work")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
dir.create(file.path(root, "bench", "results"), showWarnings = FALSE)

# Processes that peers start themselves (mirai's daemons, PSOCK workers) find
# the peers installed inside the checkout too.
Sys.setenv(R_LIBS = paste(c(lib, file.path(root, ".lib-deps"), file.path(root, ".lib-peers"), Sys.getenv("R_LIBS")), collapse = ":"))
Sys.setenv(OMPI_MCA_btl_tcp_if_include = "lo", OMPI_MCA_oob_tcp_if_include = "lo",
           OMPI_MCA_rmaps_base_oversubscribe = "1", OMPI_ALLOW_RUN_AS_ROOT = "1",
           OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1")

# ---- peers -------------------------------------------------------------------

ensure_peers <- function() {
  status <- list()
  deb <- c(Rmpi = "r-cran-rmpi", snow = "r-cran-snow", future.apply = "r-cran-future.apply")
  # Only look: loading Rmpi would start MPI in this process.
  have <- function(p) nzchar(system.file(package = p, lib.loc = c(file.path(root, ".lib-peers"), .libPaths())))
  missing <- names(deb)[!vapply(names(deb), have, TRUE)]
  if (length(missing) && Sys.info()[["effective_user"]] == "root")
    system(paste("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq", paste(deb[missing], collapse = " "),
                 ">/dev/null 2>&1"))
  # clustermq is not installed: no workload uses it, and building it (ZeroMQ)
  # takes longer on two cores than the whole benchmark.
  for (p in c("mirai", "doMPI")) {
    if (!have(p)) {
      userlib <- file.path(root, ".lib-peers")
      dir.create(userlib, showWarnings = FALSE)
      .libPaths(c(userlib, .libPaths()))
      try(suppressWarnings(install.packages(p, lib = userlib, repos = "https://cloud.r-project.org", quiet = TRUE)),
          silent = TRUE)
    }
  }
  for (p in c("Velk", "parallel", "Rmpi", "snow", "future.apply", "mirai", "doParallel", "doMPI")) {
    ok <- if (p == "Velk") file.exists(file.path(lib, "Velk")) else have(p)
    status[[p]] <- if (ok) "available" else "could not be installed"
  }
  status
}

peer_libs <- function() paste(deparse(c(lib, file.path(root, ".lib-deps"), file.path(root, ".lib-peers"), .libPaths())), collapse = "")

# ---- running one case --------------------------------------------------------

# Runs `setup`, then `body` `reps` times (each timed), then `teardown`, in a
# fresh Rscript.  `extra` is R code run after the repetitions whose value
# (a list) is returned as $extra.  Returns the times (NA on failure).
run_case <- function(setup, body, teardown = "", reps = 3, timeout = 300, extra = "NULL") {
  script <- tempfile(tmpdir = work, fileext = ".R")
  out <- tempfile(tmpdir = work, fileext = ".rds")
  writeLines(c(
    sprintf(".libPaths(%s)", peer_libs()),
    "suppressPackageStartupMessages({",
    setup,
    "})",
    "times <- numeric(0)",
    sprintf("for (rep in seq_len(%d)) {", reps),
    "  t0 <- proc.time()[['elapsed']]",
    body,
    "  times <- c(times, proc.time()[['elapsed']] - t0)",
    # Saved after every repetition: a case that runs into the time-out still
    # reports the repetitions it finished.
    sprintf("  saveRDS(list(times = times, extra = NULL, partial = TRUE), %s)", deparse(out)),
    "}",
    sprintf("extra <- {%s}", extra),
    sprintf("saveRDS(list(times = times, extra = extra), %s)", deparse(out)),
    teardown), script)
  st <- tempfile(tmpdir = work)
  system2(runner, c(timeout, st, file.path(work, "last.out"), file.path(work, "last.err"),
                    file.path(R.home("bin"), "Rscript"), script))
  if (!file.exists(out)) {
    err <- tail(readLines(file.path(work, "last.err"), warn = FALSE), 3)
    return(list(times = NA_real_, extra = NULL, error = paste(err, collapse = " | ")))
  }
  res <- readRDS(out)
  if (isTRUE(res$partial)) res$error <- sprintf("time-out after %d of %d runs", length(res$times), reps)
  res
}

summarise <- function(times) c(median = median(times), min = min(times), max = max(times))

md_table <- function(rows, unit, velk_name = "Velk", higher_better = FALSE, digits = 3) {
  velk <- rows[[velk_name]]["median"]
  lines <- c(sprintf("| peer | median %s | min | max | relative to Velk |", unit), "|---|---|---|---|---|")
  for (p in names(rows)) {
    r <- rows[[p]]
    if (all(is.na(r))) {
      lines <- c(lines, sprintf("| %s | failed | | | |", p))
      next
    }
    rel <- if (higher_better) velk / r["median"] else r["median"] / velk
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", p, signif(r["median"], digits),
                              signif(r["min"], digits), signif(r["max"], digits),
                              if (p == velk_name) "1" else sprintf("%.2fx", rel)))
  }
  lines
}

velk_setup <- function(n) sprintf("library(Velk); cl <- velkCluster(%d)", n)
velk_teardown <- "velkStop(cl)"

report <- c("# Benchmarks", "",
            sprintf("Run on %s: %s, %d cores, R %s.", format(Sys.time(), "%Y-%m-%d %H:%M"),
                    Sys.info()[["nodename"]], parallel::detectCores(), getRversion()), "")
peers <- ensure_peers()
report <- c(report, "Peers: ", paste0("- ", names(peers), ": ", unlist(peers)), "")
scaling <- list()

# The targets Velk is held to, one row each, filled in by the workloads that
# measure them and written at the top of the report.
targets <- list()
add_target <- function(name, goal, measured, met) {
  targets[[length(targets) + 1]] <<- list(name = name, goal = goal, measured = measured, met = met)
}
target_verdict <- function(met) if (is.na(met)) "not measured" else if (met) "met" else "**missed**"
# Seconds a peer that busy-polls MPI gets before it counts as not finishing.
slow_timeout <- 30

# ---- workload 1: tiny tasks, load-balanced ----------------------------------

if (1 %in% which_workloads) {
  report <- c(report, "## 1. Tiny tasks, load-balanced (20,000 calls of identity)", "",
              "Figure: tasks per second (higher is better); relative = Velk's tasks/s divided by the peer's.",
              "parLapplyLB runs with chunk.size = 1 so that every call is scheduled on its own, as in the others;",
              "future_lapply uses its default chunking (one future per element would take minutes).", "")
  X <- "X <- as.list(seq_len(20000)); f <- function(x) x"
  notes <- character()
  for (n in if (targets_only) 2 else c(2, 4)) {
    cases <- list(
      Velk = list(paste(velk_setup(n), X, sep = "; "), "r <- velkLapplyLB(cl, X, f)", velk_teardown),
      Rmpi = list(sprintf("library(Rmpi); mpi.spawn.Rslaves(nslaves = %d, quiet = TRUE); %s", n, X),
                  "r <- mpi.applyLB(X, f)", "mpi.close.Rslaves(); mpi.exit()"),
      `snow (MPI)` = list(sprintf("library(snow); cl <- makeMPIcluster(%d); %s", n, X),
                          "r <- clusterApplyLB(cl, X, f)", "stopCluster(cl); Rmpi::mpi.exit()"),
      `parLapplyLB (PSOCK)` = list(sprintf("library(parallel); cl <- makePSOCKcluster(%d); %s", n, X),
                                   "r <- parLapplyLB(cl, X, f, chunk.size = 1)", "stopCluster(cl)"),
      `future_lapply (multisession)` = list(sprintf("library(future.apply); plan(multisession, workers = %d); %s", n, X),
                                            "r <- future_lapply(X, f)", "plan(sequential)"),
      mirai = list(sprintf("library(mirai); daemons(%d); %s", n, X), "r <- mirai_map(X, f)[]", "daemons(0)"),
      # The adaptors, beside their peers: foreach as it is used (one task per
      # element; doVelk sends them in chunks by default), future_lapply with
      # its default chunking.
      `foreach (doVelk)` = list(paste(velk_setup(n), "; library(foreach); registerDoVelk(cl);", X),
                                "r <- foreach(x = X) %dopar% f(x)", velk_teardown),
      `foreach (doParallel, PSOCK)` = list(sprintf("library(doParallel); cl <- makePSOCKcluster(%d); registerDoParallel(cl); %s", n, X),
                                           "r <- foreach(x = X) %dopar% f(x)", "stopCluster(cl)"),
      # doMPI's spawned workers load doMPI from where the session found it.
      `foreach (doMPI)` = list(sprintf("Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ':')); library(doMPI); cl <- startMPIcluster(%d, verbose = FALSE); registerDoMPI(cl); %s", n, X),
                               "r <- foreach(x = X) %dopar% f(x)", "closeCluster(cl); Rmpi::mpi.exit()"),
      `future_lapply (Velk)` = list(paste(velk_setup(n), "; library(future.apply); plan(Velk::velk, workers = cl);", X),
                                    "r <- future_lapply(X, f)", velk_teardown))
    rows <- list()
    cases <- keep_cases(cases)
    for (p in names(cases)) {
      c <- cases[[p]]
      res <- run_case(c[[1]], c[[2]], c[[3]], reps = 3, timeout = if (p %in% c("Rmpi", "snow (MPI)", "foreach (doMPI)")) slow_timeout else 90)
      rows[[p]] <- summarise(20000 / res$times)
      if (all(is.na(res$times)))
        notes <- c(notes, sprintf("- %s, %d workers: not one run of 20,000 tasks finished within %d s (under %d tasks/s).",
                                  p, n, slow_timeout, floor(20000 / slow_timeout)))
      else if (!is.null(res$error)) notes <- c(notes, sprintf("- %s, %d workers: %s.", p, n, res$error))
      cat(sprintf("w1 n=%d %-30s %s\n", n, p, paste(round(rows[[p]]), collapse = " ")))
    }
    scaling[[paste0("w1_", n)]] <- rows
    report <- c(report, sprintf("### %d workers", n), "", md_table(rows, "tasks/s", higher_better = TRUE), "")
  }
  if (length(notes)) report <- c(report, "Cases cut short by the time-out:", notes, "")
  v <- scaling$w1_2$Velk["median"]; ps <- scaling$w1_2$`parLapplyLB (PSOCK)`["median"]
  add_target("Load-balanced tiny tasks, 2 workers", ">= 50,000 tasks/s", sprintf("%.0f tasks/s", v), v >= 50000)
  add_target("Load-balanced tiny tasks, 2 workers", ">= 7x parLapplyLB(chunk.size = 1) on PSOCK",
             sprintf("%.1fx (%.0f against %.0f tasks/s)", v / ps, v, ps), v / ps >= 7)
  # What the back-off costs: the same Velk run with pure polling.
  if (!targets_only) {
    res <- run_case(paste("options(Velk.wait.spin = 1e9);", velk_setup(2), "; X <- as.list(seq_len(20000)); f <- function(x) x"),
                    "r <- velkLapplyLB(cl, X, f)", velk_teardown, reps = 3)
    spin <- summarise(20000 / res$times)
    report <- c(report, sprintf(paste("Velk with the back-off switched off (Velk.wait.spin = 1e9 us, pure polling), 2 workers:",
                                      "%s tasks/s median, against %s with the default back-off."),
                                round(spin["median"]), round(scaling$w1_2$Velk["median"])), "")
  }
}

# ---- workload 2: many elements, pre-split -----------------------------------

if (2 %in% which_workloads) {
  report <- c(report, "## 2. Many elements, pre-split (10^6 elements of x + 1, 2 workers)", "",
              "Figure: seconds (lower is better); relative = the peer's time divided by Velk's.", "")
  X <- "X <- as.list(seq_len(1e6)); f <- function(x) x + 1"
  cases <- list(
    Velk = list(paste(velk_setup(2), X, sep = "; "), "r <- velkLapply(cl, X, f)", velk_teardown),
    `mclapply (fork)` = list(paste("library(parallel);", X), "r <- mclapply(X, f, mc.cores = 2)", ""),
    `parLapply (PSOCK)` = list(sprintf("library(parallel); cl <- makePSOCKcluster(2); %s", X),
                               "r <- parLapply(cl, X, f)", "stopCluster(cl)"),
    `Rmpi mpi.parLapply` = list(sprintf("library(Rmpi); mpi.spawn.Rslaves(nslaves = 2, quiet = TRUE); %s", X),
                                "r <- mpi.parLapply(X, f)", "mpi.close.Rslaves(); mpi.exit()"),
    `future_lapply (multisession)` = list(sprintf("library(future.apply); plan(multisession, workers = 2); %s", X),
                                          "r <- future_lapply(X, f)", "plan(sequential)"),
    # foreach over the two pieces, as a pre-split loop is written with it.
    `foreach (doVelk)` = list(paste(velk_setup(2), "; library(foreach); registerDoVelk(cl);", X, "; pieces <- split(X, rep(1:2, length.out = length(X)))"),
                              "r <- foreach(p = pieces, .combine = c) %dopar% lapply(p, f)", velk_teardown),
    `foreach (doParallel, PSOCK)` = list(paste("library(doParallel); cl <- makePSOCKcluster(2); registerDoParallel(cl);", X,
                                               "; pieces <- split(X, rep(1:2, length.out = length(X)))"),
                                         "r <- foreach(p = pieces, .combine = c) %dopar% lapply(p, f)", "stopCluster(cl)"),
    `future_lapply (Velk)` = list(paste(velk_setup(2), "; library(future.apply); plan(Velk::velk, workers = cl);", X),
                                  "r <- future_lapply(X, f)", velk_teardown))
  rows <- list()
  cases <- keep_cases(cases)
  for (p in names(cases)) {
    c <- cases[[p]]
    res <- run_case(c[[1]], c[[2]], c[[3]], reps = 3)
    rows[[p]] <- summarise(res$times)
    if (!is.null(res$error)) report <- c(report, sprintf("- %s: %s.", p, res$error))
    cat(sprintf("w2 %-30s %s\n", p, paste(signif(rows[[p]], 3), collapse = " ")))
  }
  report <- c(report, md_table(rows, "s"), "")
  v <- rows$Velk["median"]; ps <- rows$`parLapply (PSOCK)`["median"]
  add_target("Pre-split, 10^6 elements, 2 workers", "no slower than parLapply on PSOCK",
             sprintf("%.2f s against %.2f s", v, ps), v <= ps)
}

# ---- workload 3: large objects ------------------------------------------------

if (3 %in% which_workloads) {
  report <- c(report, "## 3. Large objects (1 GiB numeric vector, 2 workers)", "",
              "Figure: GB/s of payload moved (higher is better); export sends 1 GiB to each worker,",
              "return brings 1 GiB back from each.", "")
  shlib <- file.path(work, "memcpy.so")
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shlib, file.path(root, "bench", "memcpy.c")),
          stdout = FALSE, stderr = FALSE)
  dyn.load(shlib)
  gib <- 2^30
  mc <- replicate(3, .Call("bench_memcpy", gib))
  memcpy_gbs <- gib / 1e9 / median(mc)
  fresh_gbs <- gib / 1e9 / median(replicate(3, .Call("bench_memcpy_fresh", gib)))
  # A real 1 GiB vector: a compact sequence would serialize to a few bytes.
  big <- "big <- runif(2^27)"
  cases <- list(
    Velk = list(paste(velk_setup(2), big, sep = "; "),
                c("t1 <- proc.time()[['elapsed']]; velkExport(cl, 'big'); te <- proc.time()[['elapsed']] - t1",
                  "t1 <- proc.time()[['elapsed']]; r <- velkCall(cl, function() big); tr <- proc.time()[['elapsed']] - t1; rm(r)",
                  "ex <- c(ex, te); rt <- c(rt, tr)"), velk_teardown),
    `PSOCK (parallel)` = list(paste("library(parallel); cl <- makePSOCKcluster(2);", big),
                              c("t1 <- proc.time()[['elapsed']]; clusterExport(cl, 'big'); te <- proc.time()[['elapsed']] - t1",
                                "t1 <- proc.time()[['elapsed']]; r <- clusterEvalQ(cl, big); tr <- proc.time()[['elapsed']] - t1; rm(r)",
                                "ex <- c(ex, te); rt <- c(rt, tr)"), "stopCluster(cl)"))
  rows_e <- list(); rows_r <- list()
  for (p in names(cases)) {
    c <- cases[[p]]
    res <- run_case(paste(c[[1]], "; ex <- numeric(0); rt <- numeric(0)"), c[[2]], c[[3]], reps = 3,
                    extra = "list(ex = ex, rt = rt)")
    ex <- if (is.null(res$extra)) NA else res$extra$ex
    rt <- if (is.null(res$extra)) NA else res$extra$rt
    rows_e[[p]] <- summarise(2 * gib / 1e9 / ex)
    rows_r[[p]] <- summarise(2 * gib / 1e9 / rt)
    cat(sprintf("w3 %-20s export %s GB/s, return %s GB/s\n", p, signif(rows_e[[p]][1], 3), signif(rows_r[[p]][1], 3)))
  }
  report <- c(report, sprintf("memcpy of 1 GiB on this machine: %.2f GB/s between buffers already touched, %.2f GB/s into a buffer never touched before (page faults included, as for every freshly allocated R vector); medians of 3.", memcpy_gbs, fresh_gbs), "",
              "### Export", "", md_table(rows_e, "GB/s", higher_better = TRUE), "",
              sprintf("Velk export: %.0f%% of memcpy, %.0f%% of memcpy into fresh memory.", 100 * rows_e$Velk["median"] / memcpy_gbs, 100 * rows_e$Velk["median"] / fresh_gbs), "",
              "### Return", "", md_table(rows_r, "GB/s", higher_better = TRUE), "",
              sprintf("Velk return: %.0f%% of memcpy, %.0f%% of memcpy into fresh memory.", 100 * rows_r$Velk["median"] / memcpy_gbs, 100 * rows_r$Velk["median"] / fresh_gbs), "")
  # The transport's own limit: a raw MPI broadcast of the same bytes from a
  # singleton to processes it spawned, over the messaging layer and with the
  # environment that a Velk session picks (asked from one).
  chosen <- run_case(velk_setup(1), "", velk_teardown, reps = 1,
                     extra = "as.list(Sys.getenv(c('OMPI_MCA_pml', 'OMPI_MCA_pml_ucx_tls', 'OMPI_MCA_pml_ucx_devices', 'UCX_NET_DEVICES')))")$extra
  chosen <- Filter(nzchar, unlist(chosen))
  bcast_exe <- file.path(work, "mpibcast")
  mpicc <- if (nzchar(Sys.which("mpicc.openmpi"))) "mpicc.openmpi" else "mpicc"
  system2(mpicc, c("-O2", file.path(root, "bench", "mpibcast.c"), "-o", bcast_exe), stdout = FALSE, stderr = FALSE)
  bcast_env <- c(paste0(names(chosen), "=", chosen), "GLIBC_TUNABLES=glibc.malloc.hugetlb=1")
  bc <- suppressWarnings(as.numeric(system2("timeout", c("300", bcast_exe, format(gib, scientific = FALSE), "3", "2"),
                                            stdout = TRUE, stderr = FALSE, env = bcast_env)))
  bcast_gbs <- summarise(2 * gib / 1e9 / bc)
  layer <- if (length(chosen)) paste(names(chosen), chosen, sep = "=", collapse = " ") else "Open MPI's default layer"
  report <- c(report, sprintf("Raw MPI broadcast of 1 GiB from a singleton to 2 processes it spawned (C, bench/mpibcast.c; %s; into fresh memory with huge pages): %.3f GB/s median (min %.3f, max %.3f) of 3.",
                              layer, bcast_gbs["median"], bcast_gbs["min"], bcast_gbs["max"]), "",
              sprintf("Velk export: %.0f%% of the raw broadcast.", 100 * rows_e$Velk["median"] / bcast_gbs["median"]), "")
  add_target("1 GiB export to 2 workers", ">= half the rate of a raw MPI broadcast",
             sprintf("%.0f%% (%.3f against %.3f GB/s)", 100 * rows_e$Velk["median"] / bcast_gbs["median"],
                     rows_e$Velk["median"], bcast_gbs["median"]),
             rows_e$Velk["median"] >= 0.5 * bcast_gbs["median"])

  # 2.2 GB to one worker and back, with the peak resident memory of both
  # sides.  The bound: above what a process held before, no more than the
  # object, the result and two transfer pieces of 2^30 bytes.
  size <- 2.2e9
  mem <- "mem <- function(what) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(what, readLines('/proc/self/status'), value = TRUE))) * 1024"
  huge <- sprintf("huge <- raw(%.0f); huge[length(huge)] <- as.raw(7)", size)
  cases <- list(
    Velk = list(paste(velk_setup(1), ";", mem, "; w0 <- velkCall(cl, mem, 'VmRSS')[[1]]; m0 <- mem('VmRSS');", huge),
                "r <- velkCall(cl, function(x) x, huge)[[1]]; ok <- length(r) == length(huge) && r[length(r)] == as.raw(7); rm(r)",
                velk_teardown, "list(ok = ok, m0 = m0, m = mem('VmHWM'), w0 = w0, w = velkCall(cl, mem, 'VmHWM')[[1]])"),
    `PSOCK (parallel)` = list(paste("library(parallel); cl <- makePSOCKcluster(1);", mem,
                                    "; w0 <- clusterCall(cl, mem, 'VmRSS')[[1]]; m0 <- mem('VmRSS');", huge),
                              "r <- clusterCall(cl, function(x) x, huge)[[1]]; ok <- length(r) == length(huge) && r[length(r)] == as.raw(7); rm(r)",
                              "stopCluster(cl)", "list(ok = ok, m0 = m0, m = mem('VmHWM'), w0 = w0, w = clusterCall(cl, mem, 'VmHWM')[[1]])"),
    Rmpi = list(paste("library(Rmpi); mpi.spawn.Rslaves(nslaves = 1, quiet = TRUE);", huge),
                "mpi.bcast.Robj2slave(huge); ok <- mpi.remote.exec(length(huge))[[1]] == length(huge)",
                "mpi.close.Rslaves(); mpi.exit()", "list(ok = ok)"))
  cases <- keep_cases(cases)
  bound <- 2 * size + 2 * 2^30
  lines <- c(sprintf("### %.1f GB raw vector to one worker and back", size / 1e9), "",
             sprintf("Peak resident memory above what the process held before; the bound is the object, the result and two pieces: %.2f GB.", bound / 1e9), "",
             "| peer | result | seconds | master peak GB | worker peak GB |", "|---|---|---|---|---|")
  trip <- list()
  for (p in names(cases)) {
    c <- cases[[p]]
    res <- run_case(c[[1]], c[[2]], c[[3]], reps = 1, extra = c[[4]], timeout = 900)
    e <- res$extra
    ok <- isTRUE(e$ok)
    verdict <- if (ok) "succeeds" else paste("fails:", substr(res$error %||% "wrong result", 1, 120))
    mg <- if (ok && !is.null(e$m)) (e$m - e$m0) / 1e9 else NA
    wg <- if (ok && !is.null(e$w)) (e$w - e$w0) / 1e9 else NA
    trip[[p]] <- list(ok = ok, secs = if (ok) res$times else NA, mg = mg, wg = wg)
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", p, verdict, if (ok) signif(res$times, 3) else "",
                              if (is.na(mg)) "" else sprintf("%.2f", mg), if (is.na(wg)) "" else sprintf("%.2f", wg)))
    cat("w3 round trip", p, verdict, "\n")
  }
  report <- c(report, lines, "")
  tv <- trip$Velk; tp <- trip$`PSOCK (parallel)`
  add_target("2.2 GB round trip, 1 worker", "no slower than PSOCK",
             sprintf("%.1f s against %.1f s", tv$secs, tp$secs), tv$ok && tp$ok && tv$secs <= tp$secs)
  add_target("2.2 GB round trip, 1 worker", sprintf("peak on each side <= object + result + two pieces (%.2f GB)", bound / 1e9),
             sprintf("master %.2f GB, worker %.2f GB", tv$mg, tv$wg), tv$ok && tv$mg <= bound && tv$wg <= bound)
}

# ---- workload 4: start-up -------------------------------------------------------

if (4 %in% which_workloads) {
  report <- c(report, "## 4. Start-up: seconds until n workers answered a first call", "")
  for (n in if (targets_only) 4 else c(2, 4)) {
    cases <- list(
      Velk = list("library(Velk)", sprintf("cl <- velkCluster(%d); r <- velkCall(cl, 'Sys.getpid')", n), velk_teardown),
      `makePSOCKcluster` = list("library(parallel)", sprintf("cl <- makePSOCKcluster(%d); r <- clusterCall(cl, Sys.getpid)", n),
                                "stopCluster(cl)"),
      Rmpi = list("library(Rmpi)", sprintf("mpi.spawn.Rslaves(nslaves = %d, quiet = TRUE); r <- mpi.remote.exec(Sys.getpid())", n),
                  "mpi.close.Rslaves(); mpi.exit()"),
      mirai = list("library(mirai)", sprintf("daemons(%d); r <- everywhere(Sys.getpid()); r <- mirai_map(1:%d, function(i) Sys.getpid())[]", n, n),
                   "daemons(0)"))
    rows <- list()
    cases <- keep_cases(cases)
    for (p in names(cases)) {
      c <- cases[[p]]
      times <- vapply(1:3, function(i) run_case(c[[1]], c[[2]], c[[3]], reps = 1)$times, 1)
      rows[[p]] <- summarise(times)
      cat(sprintf("w4 n=%d %-20s %s\n", n, p, paste(signif(rows[[p]], 3), collapse = " ")))
    }
    scaling[[paste0("w4_", n)]] <- rows
    report <- c(report, sprintf("### %d workers", n), "", md_table(rows, "s"), "")
  }
  v <- scaling$w4_4$Velk["median"]; ps <- scaling$w4_4$makePSOCKcluster["median"]
  add_target("Start-up of 4 workers", "no slower than makePSOCKcluster(4)",
             sprintf("%.2f s against %.2f s", v, ps), v <= ps)
}

# ---- workload 5: serialization ---------------------------------------------------

if (5 %in% which_workloads) {
  report <- c(report, "## 5. Serialization", "", "Figure: GB/s of serialized output (higher is better).", "")
  for (obj in c("numeric", "list")) {
    make <- if (obj == "numeric") "x <- runif(1e8)" else "x <- as.list(seq_len(1e6))"
    label <- if (obj == "numeric") "800 MB numeric vector" else "list of 10^6 small elements"
    cases <- list(`Velk exact (Velk_serialize_norealloc)` = ".Call(Velk:::Velk_serialize_norealloc, x)",
                  `Velk growing (Velk_serialize)` = ".Call(Velk:::Velk_serialize, x)",
                  `base::serialize(xdr = FALSE)` = "serialize(x, NULL, xdr = FALSE)")
    rows <- list()
    for (p in names(cases)) {
      res <- run_case(paste("library(Velk);", make, "; bytes <- length(serialize(x, NULL, xdr = FALSE))"),
                      paste("r <-", cases[[p]], "; rm(r)"), "", reps = 5, extra = "bytes")
      rows[[p]] <- summarise(res$extra / 1e9 / res$times)
      cat(sprintf("w5 %s %-40s %s\n", obj, p, paste(signif(rows[[p]], 3), collapse = " ")))
    }
    report <- c(report, sprintf("### %s", label), "",
                md_table(rows, "GB/s", velk_name = "Velk exact (Velk_serialize_norealloc)", higher_better = TRUE), "")
  }
}

# ---- workload 6: idle cost ----------------------------------------------------------

if (6 %in% which_workloads) {
  report <- c(report, "## 6. Idle cost (CPU seconds over 10 s)", "",
              "Idle: 10 s after start-up with nothing to do.  Waiting: 10 s while the master waits for one",
              "long task (a 10 s sleep on one worker; the other worker has nothing to do).", "")
  cpu_of <- "cpu <- function(pid) { s <- scan(sprintf('/proc/%d/stat', pid), what = '', quiet = TRUE); sum(as.numeric(s[14:15])) / 100 }"
  cases <- list(
    Velk = list(paste(velk_setup(2), ";", cpu_of, "; pids <- unlist(velkCall(cl, Sys.getpid))"),
                "velkLapplyLB(cl, list(10), function(s) Sys.sleep(s))", velk_teardown),
    Rmpi = list(paste("library(Rmpi); mpi.spawn.Rslaves(nslaves = 2, quiet = TRUE);", cpu_of,
                      "; pids <- unlist(mpi.remote.exec(Sys.getpid()))"),
                "mpi.applyLB(list(10), function(s) Sys.sleep(s))", "mpi.close.Rslaves(); mpi.exit()"),
    `PSOCK (parallel)` = list(paste("library(parallel); cl <- makePSOCKcluster(2);", cpu_of,
                                    "; pids <- unlist(clusterCall(cl, Sys.getpid))"),
                              "parLapplyLB(cl, list(10), function(s) Sys.sleep(s))", "stopCluster(cl)"))
  lines <- c("| peer | master idle | each worker idle | master waiting | each worker waiting |", "|---|---|---|---|---|")
  for (p in names(cases)) {
    c <- cases[[p]]
    setup <- paste(c[[1]], "; Sys.sleep(1); m0 <- cpu(Sys.getpid()); w0 <- sapply(pids, cpu); Sys.sleep(10);",
                   "m1 <- cpu(Sys.getpid()); w1 <- sapply(pids, cpu)")
    body <- c(c[[2]], "m2 <- cpu(Sys.getpid()); w2 <- sapply(pids, cpu)")
    res <- run_case(setup, body, c[[3]], reps = 1,
                    extra = "list(mi = m1 - m0, wi = w1 - w0, mw = m2 - m1, ww = w2 - w1)")
    e <- res$extra
    if (is.null(e)) {
      lines <- c(lines, sprintf("| %s | failed | | | |", p))
      next
    }
    lines <- c(lines, sprintf("| %s | %.2f | %s | %.2f | %s |", p, e$mi, paste(sprintf("%.2f", e$wi), collapse = ", "),
                              e$mw, paste(sprintf("%.2f", e$ww), collapse = ", ")))
    cat("w6", p, unlist(e), "\n")
  }
  report <- c(report, lines, "")
}

# ---- workload 7: scale ----------------------------------------------------------------

if (7 %in% which_workloads) {
  scale_ns <- as.integer(strsplit(Sys.getenv("VELK_BENCH_SCALE_N", "2,8,16,32,64"), ",")[[1]])
  report <- c(report, "## 7. Scale: start-up, idle cost, tiny tasks and a 100 MB export by number of workers", "",
              paste("One R process per point, Velk, PSOCK and mirai alternating, on this machine's cores (more workers",
                    "than cores from 4 on).  Start-up: seconds until every worker answered a first call (median",
                    "of 3 processes), and the CPU seconds the session and every process it started used until then.  Idle: CPU over 10 s with nothing to do, summed over every process the",
                    "session started (workers, and MPI's daemon or mirai's dispatcher), in % of one core.",
                    "Call after idle / busy: one call on every worker right after those 10 s, and the median",
                    "of 20 calls in a row.  Tiny tasks: 20,000 load-balanced calls of identity (parLapplyLB",
                    "with chunk.size = 1, mirai_map).  Export: a 100 MB numeric vector to every worker."), "")
  # CPU seconds of the workers (their pids) and of every process below the
  # session (MPI's daemon, mirai's dispatcher; PSOCK's workers and mirai's
  # daemons are started through a shell that leaves them to init), by /proc:
  # parent links, and schedstat, which counts in nanoseconds.
  cpu_code <- '
    desc_pids <- function(root = Sys.getpid()) {
      ps <- list.files("/proc", pattern = "^[0-9]+$")
      par <- vapply(ps, function(p) {
        s <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE), error = function(e) "")
        if (!length(s) || !nzchar(s)) return(NA_character_)
        strsplit(sub(".*\\\\) ", "", s), " ")[[1]][2]
      }, "")
      kids <- character(); todo <- as.character(root)
      while (length(todo)) { k <- ps[par %in% todo]; kids <- c(kids, k); todo <- k }
      kids
    }
    cpu_of <- function(pids) sum(vapply(unique(as.character(pids)), function(p) tryCatch(
      as.numeric(strsplit(readLines(file.path("/proc", p, "schedstat")), " ")[[1]][1]) / 1e9, error = function(e) 0), 0))
    el <- function() proc.time()[["elapsed"]]
    timed <- function(expr) { t0 <- el(); force(expr); el() - t0 }'
  scale_peers <- list(
    Velk = list(load = "library(Velk)", start = "cl <- velkCluster(%d); pids <- unlist(velkCall(cl, Sys.getpid))",
                call = "velkCall(cl, Sys.getpid)", tasks = "velkLapplyLB(cl, X, f)",
                export = "velkExport(cl, 'big')", stop = "velkStop(cl)"),
    PSOCK = list(load = "library(parallel)", start = "cl <- makePSOCKcluster(%d); pids <- unlist(clusterCall(cl, Sys.getpid))",
                 call = "clusterCall(cl, Sys.getpid)", tasks = "parLapplyLB(cl, X, f, chunk.size = 1)",
                 export = "clusterExport(cl, 'big')", stop = "stopCluster(cl)"),
    mirai = list(load = "library(mirai)",
                 start = "daemons(%1$d); while (status()$connections < %1$d) Sys.sleep(0.002); pids <- unlist(everywhere(Sys.getpid())[])",
                 call = "everywhere(Sys.getpid())[]", tasks = "mirai_map(X, f)[]",
                 export = "everywhere({}, big = big)[]", stop = "daemons(0)"))
  if (!identical(peers$mirai, "available")) scale_peers$mirai <- NULL
  scale_case <- function(p, n, full) {
    sp <- scale_peers[[p]]
    setup <- c(sp$load, cpu_code, "X <- as.list(seq_len(20000)); f <- function(x) x; big <- runif(12.5e6)")
    start <- sprintf(sp$start, n)
    # Start-up CPU: what the session and every process it started used until
    # the first answers (a figure the machine's load hardly changes).
    extra <- if (!full) sprintf("list(startup = timed({%s}), startup_cpu = cpu_of(c(Sys.getpid(), pids, desc_pids())))", start) else sprintf('{
      startup <- timed({%s})
      procs <- unique(c(pids, desc_pids()))
      startup_cpu <- cpu_of(c(Sys.getpid(), procs))
      Sys.sleep(1); c0 <- cpu_of(procs); Sys.sleep(10); c1 <- cpu_of(procs)
      after_idle <- timed(%s)
      busy <- median(vapply(1:20, function(i) timed(%s), 0))
      tasks <- timed(%s)
      export <- timed(%s)
      list(startup = startup, startup_cpu = startup_cpu, idle = 100 * (c1 - c0) / 10, after_idle = after_idle, busy = busy,
           rate = length(X) / tasks, export = export)
    }', start, sp$call, sp$call, sp$tasks, sp$export)
    res <- run_case(setup, "", sp$stop, reps = 1, timeout = 900, extra = extra)
    if (is.null(res$extra)) cat(sprintf("w7 %s n=%d failed: %s\n", p, n, res$error %||% ""))
    res$extra
  }
  sc <- list()
  for (n in scale_ns) {
    for (rep in 1:3) {
      for (p in names(scale_peers)) {
        e <- scale_case(p, n, full = rep == 1)
        key <- paste(p, n)
        if (rep == 1) sc[[key]] <- e %||% list(startup = NA)
        if (!is.null(e)) {
          sc[[key]]$startups <- c(sc[[key]]$startups, e$startup)
          sc[[key]]$startup_cpus <- c(sc[[key]]$startup_cpus, e$startup_cpu)
        }
        if (!is.null(e)) cat(sprintf("w7 n=%d %-6s %s\n", n, p, paste(names(unlist(e)), signif(unlist(e), 3), collapse = " ")))
      }
    }
  }
  g <- function(p, n, what) { v <- sc[[paste(p, n)]][[what]]; if (is.null(v) || !length(v)) NA_real_ else if (what %in% c("startups", "startup_cpus")) median(v) else v }
  fmt <- function(x, d) if (is.na(x)) "failed" else formatC(x, format = "f", digits = d, big.mark = ",")
  cells <- function(n, what, d) paste(vapply(names(scale_peers), function(p) fmt(g(p, n, what), d), ""), collapse = " / ")
  who <- paste(names(scale_peers), collapse = " / ")
  lines <- c(sprintf("| workers | start-up s (%s) | start-up CPU s (%s) | idle %% of a core (%s) | call after 10 s idle / busy, ms (Velk) | tiny tasks/s (%s) | 100 MB export s (%s) |", who, who, who, who, who),
             "|---|---|---|---|---|---|---|")
  for (n in scale_ns)
    lines <- c(lines, sprintf("| %d | %s | %s | %s | %s / %s | %s | %s |", n, cells(n, "startups", 2), cells(n, "startup_cpus", 1), cells(n, "idle", 2),
                              fmt(1000 * g("Velk", n, "after_idle"), 1), fmt(1000 * g("Velk", n, "busy"), 1),
                              cells(n, "rate", 0), cells(n, "export", 2)))
  report <- c(report, lines, "")

  # A call after a minute of idleness, against calls on busy workers.
  idle_n <- if (32 %in% scale_ns) 32L else max(scale_ns)
  lat <- run_case(c("library(Velk)", cpu_code), "", "velkStop(cl)", reps = 1, timeout = 600, extra = sprintf('{
    cl <- velkCluster(%d); invisible(velkCall(cl, Sys.getpid))
    Sys.sleep(60)
    after_idle <- timed(velkCall(cl, Sys.getpid))
    list(after_idle = after_idle, busy = median(vapply(1:20, function(i) timed(velkCall(cl, Sys.getpid)), 0)))
  }', idle_n))$extra
  cat("w7 60 s idle:", unlist(lat), "\n")

  # The demo's bootstrap on 4 workers, load-balanced against pre-split (3
  # of each, alternating, in one session).
  boot <- run_case(c("library(Velk)", "cl <- velkCluster(4); cars <- mtcars",
                     "slope <- function(d) unname(coef(lm(mpg ~ wt, data = d))[2]); velkExport(cl, c('cars', 'slope'))",
                     "replicate_slope <- function(i) { set.seed(i); slope(cars[sample(nrow(cars), replace = TRUE), ]) }"),
                   "", "velkStop(cl)", reps = 1, timeout = 600, extra = '{
    t <- replicate(3, c(seq = system.time(velkSapply(cl, seq_len(4000), replicate_slope))[["elapsed"]],
                        lb = system.time(velkSapplyLB(cl, seq_len(4000), replicate_slope))[["elapsed"]]))
    apply(t, 1, median)
  }')$extra
  cat("w7 bootstrap:", unlist(boot), "\n")

  # The session's instructions per tiny task (callgrind counts them whatever
  # the load): 2 applies of 2,000 tasks inside Velk_mpi_lapply_LB.
  per_task <- c()
  if (nzchar(Sys.which("valgrind"))) {
    for (n in intersect(c(2L, 32L), scale_ns)) {
      out <- file.path(work, sprintf("callgrind.%d.out", n))
      script <- file.path(work, sprintf("callgrind.%d.R", n))
      writeLines(c(sprintf(".libPaths(%s)", peer_libs()), "library(Velk)", sprintf("cl <- velkCluster(%d)", n),
                   "X <- as.list(seq_len(2000)); f <- function(x) x",
                   "invisible(velkLapplyLB(cl, X, f)); invisible(velkLapplyLB(cl, X, f))", "velkStop(cl)"), script)
      unlink(out)
      system2("timeout", c("900", file.path(R.home("bin"), "R"), "-d",
                           shQuote(sprintf("valgrind --tool=callgrind --toggle-collect=Velk_mpi_lapply_LB --callgrind-out-file=%s", out)),
                           "--vanilla", "--slave", "-f", script), stdout = FALSE, stderr = FALSE)
      total <- if (file.exists(out)) as.numeric(sub("^(summary|totals): *", "", grep("^(summary|totals):", readLines(out), value = TRUE)[1])) else NA
      per_task[as.character(n)] <- total / 4000
      cat(sprintf("w7 callgrind n=%d: %.0f instructions per task\n", n, per_task[as.character(n)]))
    }
  }
  report <- c(report,
              sprintf("A call on %d workers after 60 s idle: %s ms; on busy workers (median of 20): %s ms.", idle_n,
                      fmt(1000 * (lat$after_idle %||% NA), 1), fmt(1000 * (lat$busy %||% NA), 1)),
              sprintf("The demo's bootstrap (4,000 lm fits) on 4 workers, median of 3: pre-split %s s, load-balanced %s s.",
                      fmt(boot["seq"] %||% NA, 2), fmt(boot["lb"] %||% NA, 2)),
              if (length(per_task)) sprintf("The session's instructions per tiny task (callgrind, 2 applies of 2,000): %s.",
                                            paste(sprintf("%s workers %s", names(per_task), vapply(per_task, fmt, "", 0)), collapse = ", ")),
              "")

  # Targets.
  vi <- g("Velk", 32, "idle") / 32
  add_target("Idle workers", "32 workers idle for 10 s: <= 0.05 % of a core each",
             sprintf("%.3f %% each (%.2f %% in all)", vi, g("Velk", 32, "idle")), vi <= 0.05)
  add_target("Idle workers", "a call after 60 s idle within 2 ms of a call on busy workers",
             sprintf("%.1f ms against %.1f ms (%d workers)", 1000 * (lat$after_idle %||% NA), 1000 * (lat$busy %||% NA), idle_n),
             (lat$after_idle %||% NA) - (lat$busy %||% NA) <= 0.002)
  r2 <- g("Velk", 2, "rate"); r32 <- g("Velk", 32, "rate")
  add_target("Oversubscribed workers", "tiny tasks at 32 workers on 2 cores >= half the rate at 2 workers",
             sprintf("%.0f against %.0f tasks/s (%.2f)", r32, r2, r32 / r2), r32 >= 0.5 * r2)
  add_target("Oversubscribed workers", "the demo's load-balanced bootstrap on 4 workers no slower than its pre-split one",
             sprintf("%.2f s against %.2f s", boot["lb"] %||% NA, boot["seq"] %||% NA), (boot["lb"] %||% NA) <= (boot["seq"] %||% NA))
  for (n in intersect(c(2L, 8L, 16L, 32L, 64L), scale_ns)) {
    v <- g("Velk", n, "startups"); ps <- g("PSOCK", n, "startups")
    add_target("Start-up at scale", sprintf("%d workers no slower than makePSOCKcluster(%d)", n, n),
               sprintf("%.2f s against %.2f s", v, ps), v <= ps)
  }
  if (all(c("2", "32") %in% names(per_task)))
    add_target("Session cost per task", "instructions per tiny task at 32 workers within 1.5x of 2 workers",
               sprintf("%.0f against %.0f (%.2fx)", per_task["32"], per_task["2"], per_task["32"] / per_task["2"]),
               per_task["32"] <= 1.5 * per_task["2"])
}

# ---- plot ------------------------------------------------------------------------------

if (length(scaling) && !targets_only) {
  png(file.path(root, "bench", "results", "scaling.png"), width = 1000, height = 450)
  op <- par(mfrow = c(1, 2), mar = c(4, 4, 3, 1))
  plot_scaling <- function(prefix, ylab, title, log = "") {
    keys <- grep(paste0("^", prefix), names(scaling), value = TRUE)
    if (!length(keys)) return(invisible())
    ns <- as.integer(sub(".*_", "", keys))
    peers <- names(scaling[[keys[1]]])
    m <- sapply(keys, function(k) sapply(peers, function(p) scaling[[k]][[p]]["median"]))
    m <- matrix(m, nrow = length(peers), dimnames = list(peers, ns))
    matplot(ns, t(m), type = "b", pch = 1:length(peers), lty = 1, col = seq_along(peers), log = log,
            xlab = "workers", ylab = ylab, main = title, xaxt = "n")
    axis(1, at = ns)
    legend("topleft", legend = peers, col = seq_along(peers), pch = 1:length(peers), lty = 1, cex = 0.8, bg = "white")
  }
  plot_scaling("w1_", "tasks per second (log)", "Tiny tasks, load-balanced", log = "y")
  plot_scaling("w4_", "seconds to first answer", "Start-up")
  par(op)
  dev.off()
  report <- c(report, "![scaling](scaling.png)", "")
}

# ---- targets and their reading -------------------------------------------------------
# Each missed target is read with what limits it: bench/limits.md holds, per
# target, the explanation and the profile behind it ("## " + target name).

if (length(targets)) {
  limits <- if (file.exists(file.path(root, "bench", "limits.md"))) readLines(file.path(root, "bench", "limits.md")) else character()
  limit_of <- function(name) {
    at <- which(limits == paste("##", name))
    if (!length(at)) return(character())
    end <- c(which(startsWith(limits, "## ")), length(limits) + 1)
    end <- min(end[end > at[1]])
    text <- limits[(at[1] + 1):(end - 1)]
    text[nzchar(text)]
  }
  rows <- vapply(targets, function(t) sprintf("| %s | %s | %s | %s |", t$name, t$goal, t$measured, target_verdict(t$met)), "")
  reading <- character()
  for (name in unique(vapply(targets, `[[`, "", "name"))) {
    mine <- Filter(function(t) t$name == name, targets)
    missed <- Filter(function(t) !isTRUE(t$met), mine)
    if (!length(missed)) next
    reading <- c(reading, sprintf("- **%s**, %s:", name, paste(vapply(missed, `[[`, "", "goal"), collapse = "; ")),
                 paste0("  ", limit_of(name)))
  }
  section <- c("## Targets (ratios within this one run)", "",
               "| workload | target | measured | |", "|---|---|---|---|", rows, "",
               if (length(reading)) c("What limits the missed targets (the profiles are in bench/limits.md):", "", reading, "")
               else c("Every target is met.", ""))
  at <- which(startsWith(report, "Peers:"))
  at <- at + which(report[-seq_len(at)] == "")[1]
  report <- append(report, section, after = at)
}

if (targets_only)
  report <- append(report, c("This was a run of the targets only (VELK_BENCH_TARGETS=1): the peers and worker counts no target compares were left out.", ""),
                   after = 4)
out <- file.path(root, "bench", "results", if (length(args)) "partial.md" else "latest.md")
writeLines(report, out)
cat("wrote", out, "\n")
