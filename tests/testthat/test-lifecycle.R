# Workers that come and go within one R session: stop and start again,
# several clusters at once, a dead worker replaced by a new cluster.  Each
# scenario is one R session (a function run by run_fn in a fresh process,
# under a time-out); the tests below each look at one behaviour of a run.

# What a session holds, read from /proc (run inside the scenarios).
session_probe <- function() {
  status <- readLines("/proc/self/status")
  field <- function(name) as.numeric(sub("^[A-Za-z]+:\\s+([0-9]+).*", "\\1", grep(paste0("^", name, ":"), status, value = TRUE)))
  me <- as.character(Sys.getpid())
  kids <- vapply(list.files("/proc", pattern = "^[0-9]+$"), function(p) {
    s <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE), error = function(e) "")
    length(s) == 1 && nzchar(s) && strsplit(sub(".*\\) ", "", s), " ")[[1]][2] == me
  }, TRUE)
  cells <- colSums(gc()[, 1:2, drop = FALSE])
  c(fds = length(list.files("/proc/self/fd")), threads = field("Threads"), children = sum(kids),
    rss_mb = field("VmRSS") / 1024, r_mb = cells[["(Mb)"]])
}
alive <- function(pids) vapply(pids, function(p) file.exists(file.path("/proc", p)), TRUE)
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)

scenario <- local({
  runs <- list()
  function(name, fun, timeout = 90) {
    if (is.null(runs[[name]])) {
      skip_unless_spawn()
      runs[[name]] <<- run_fn(fun, list(probe = session_probe, alive = alive, err = err), timeout = timeout)
    }
    fn_value(runs[[name]])
  }
})

cycles_50 <- function() scenario("cycles", timeout = 300, function(probe, alive, err) {
  n <- 50
  secs <- numeric(n); pids <- integer(); base <- NULL; results_ok <- TRUE
  for (i in seq_len(n)) {
    t0 <- Sys.time()
    invisible(capture.output(cl <- velkCluster(2)))
    results_ok <- results_ok && identical(unlist(velkLapplyLB(cl, 1:20, function(x) x + 1L)), 2:21)
    pids <- c(pids, unlist(velkCall(cl, Sys.getpid)))
    velkStop(cl)
    secs[i] <- as.numeric(Sys.time() - t0, units = "secs")
    # From the second cycle on: the first starts MPI and its daemon.
    if (i == 2) base <- probe()
  }
  Sys.sleep(0.5)
  list(secs = secs, base = base, end = probe(), results_ok = results_ok, pids = pids,
       alive = alive(pids), state = capture.output(print(cl)), old = err(velkCall(cl, Sys.getpid)))
})

test_that("a session starts, uses and stops clusters 50 times", {
  v <- cycles_50()
  expect_true(v$results_ok)
  expect_length(unique(v$pids), 100)
  expect_false(any(v$alive))
  record_figure(sprintf("start-apply-stop of 2 workers: first %.2f s, median %.2f s, 50th %.2f s",
                        v$secs[1], median(v$secs), v$secs[50]))
})

test_that("50 cycles grow neither descriptors, threads, child processes nor memory", {
  v <- cycles_50()
  for (what in c("fds", "threads", "children")) expect_lte(v$end[[what]], v$base[[what]], label = what)
  # R's heap holds nothing of the stopped clusters: a script of the same
  # cycles stays within 0.1 MB; the scenario's own bookkeeping and the byte
  # compiler's work in its run take a few MB.
  expect_lt(v$end[["r_mb"]] - v$base[["r_mb"]], 10)
  skip_memory_figures_under_sanitizer()
  # Open MPI keeps about 0.2 MB per spawn of two that it never gives back
  # (10 MB over these 48 cycles); the process's own allocator and a loaded
  # machine's timing add as much again.  A leak of an apply's or a stop's
  # buffers per cycle would show as several times that.
  expect_lt(v$end[["rss_mb"]] - v$base[["rss_mb"]], 80)
})

test_that("a stopped cluster says so and never reaches workers again", {
  v <- cycles_50()
  expect_identical(v$state, "<Velk cluster: stopped>")
  expect_match(v$old, "this cluster was stopped by velkStop\\(\\); start new workers with velkCluster\\(\\)")
})

death <- function() scenario("death", function(probe, alive, err) {
  invisible(capture.output({ cl <- velkCluster(2); other <- velkCluster(1) }))
  dead <- err(velkLapplyLB(cl, 1:40, function(i) {
    if (i == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(0.05)
    i
  }))
  state <- capture.output(print(cl))
  other_ok <- unlist(velkLapply(other, 1:3, function(i) -i))
  t0 <- Sys.time()
  velkStop(cl)
  stop_secs <- as.numeric(Sys.time() - t0, units = "secs")
  invisible(capture.output(fresh <- velkCluster(2)))
  out <- list(dead = dead, state = state, other_ok = other_ok, stop_secs = stop_secs,
              fresh = unlist(velkLapplyLB(fresh, 1:6, function(i) i^2)),
              fresh_n = velkWorkers(fresh), other_after = unlist(velkCall(other, function() "still here")))
  velkStop()
  out
})

test_that("a worker's death ends its own cluster's operation with an error that names it", {
  v <- death()
  expect_match(v$dead, "worker [12] \\(host .*, pid [0-9]+\\) died during")
  expect_match(v$state, "1 of 2 workers alive, usable; worker gone: [12] ")
  expect_lt(v$stop_secs, 3)
})

test_that("after a death a new cluster computes, and the other cluster never noticed", {
  v <- death()
  expect_equal(v$fresh, (1:6)^2)
  expect_identical(v$fresh_n, 2L)
  expect_identical(v$other_ok, -(1:3))
  expect_identical(v$other_after, "still here")
})

side_by_side <- function() scenario("side", function(probe, alive, err) {
  invisible(capture.output({ a <- velkCluster(2); b <- velkCluster(3) }))
  velkExport(a, "x", envir = list2env(list(x = "from a")))
  velkExport(b, "x", envir = list2env(list(x = "from b")))
  out <- list(pa = unlist(velkCall(a, Sys.getpid)), pb = unlist(velkCall(b, Sys.getpid)),
              # Single jobs on both: answers never cross over.
              ja = unlist(parallel::parLapply(a, 1:4, function(i) paste(x, i))),
              jb = unlist(parallel::clusterApplyLB(b, 1:5, function(i) paste(x, i))),
              la = unlist(velkLapplyLB(a, 1:3, function(i) x)),
              n = c(velkWorkers(a), velkWorkers(b)),
              ranks_b = unlist(velkCall(b, function() getOption("Velk.mpi.rank"))))
  velkStop(a)
  out$b_after <- unlist(velkLapply(b, 1:3, function(i) x))
  out$a_state <- capture.output(print(a))
  velkStop(b)
  out
})

test_that("two clusters side by side have their own workers, ranks and globals", {
  v <- side_by_side()
  expect_length(intersect(v$pa, v$pb), 0)
  expect_identical(v$n, c(2L, 3L))
  expect_identical(v$ranks_b, 1:3)
  expect_identical(v$la, rep("from a", 3))
})

test_that("parallel's functions run on two clusters at once without crossing answers", {
  v <- side_by_side()
  expect_identical(v$ja, paste("from a", 1:4))
  expect_identical(v$jb, paste("from b", 1:5))
})

test_that("stopping one cluster leaves the other usable", {
  v <- side_by_side()
  expect_identical(v$b_after, rep("from b", 3))
  expect_identical(v$a_state, "<Velk cluster: stopped>")
})

test_that("velkStop() without a cluster stops them all; velkFinalize ends MPI for good and says so", {
  v <- scenario("finalize", function(probe, alive, err) {
    invisible(capture.output({ a <- velkCluster(1); b <- velkCluster(1) }))
    pids <- c(unlist(velkCall(a, Sys.getpid)), unlist(velkCall(b, Sys.getpid)))
    velkStop()
    Sys.sleep(0.3)
    out <- list(states = c(capture.output(print(a)), capture.output(print(b))), alive = alive(pids))
    invisible(capture.output(c1 <- velkCluster(1)))
    velkFinalize()
    c(out, list(after = err(velkCluster(1)), c1 = capture.output(print(c1)), call = err(velkCall(c1, Sys.getpid))))
  })
  expect_identical(v$states, rep("<Velk cluster: stopped>", 2))
  expect_false(any(v$alive))
  expect_match(v$after, "MPI was ended by velkFinalize\\(\\).*start a new R session")
  expect_identical(v$c1, "<Velk cluster: stopped>")
  expect_match(v$call, "MPI was ended by velkFinalize")
})

test_that("workers left running at the end of R leave with it", {
  skip_unless_spawn()
  r <- run_fn(function() {
    invisible(capture.output({ a <- velkCluster(2); b <- velkCluster(1) }))
    c(unlist(velkCall(a, Sys.getpid)), unlist(velkCall(b, Sys.getpid)))
  })
  pids <- fn_value(r)
  Sys.sleep(1)
  expect_length(pids, 3)
  expect_false(any(alive(pids)))
  expect_false(any(grepl("still busy|Error", r$err)))
})
