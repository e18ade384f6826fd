# Workers that come and go within one R session: stop and start again,
# several clusters at once, a dead worker replaced by a new cluster.  Each
# scenario is one R session in a subprocess with a time-out.

lifecycle_prelude <- '
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
fds <- function() length(list.files("/proc/self/fd"))
threads <- function() as.integer(sub("Threads:\\\\s+", "", grep("^Threads:", readLines("/proc/self/status"), value = TRUE)))
children <- function() {
  # Processes whose parent is this session (the MPI daemon among them).
  st <- list.files("/proc", pattern = "^[0-9]+$")
  me <- as.character(Sys.getpid())
  sum(vapply(st, function(p) {
    s <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE), error = function(e) "")
    length(s) == 1 && nzchar(s) && strsplit(sub(".*\\\\) ", "", s), " ")[[1]][2] == me
  }, TRUE))
}
rss_mb <- function() as.numeric(sub("VmRSS:\\\\s+([0-9]+).*", "\\\\1", grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE))) / 1024
kill_worker <- function(cl, w) tools::pskill(unlist(velkCall(cl, Sys.getpid))[w], tools::SIGKILL)
'

test_that("a session starts, uses and stops clusters 50 times without growing", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(lifecycle_prelude, '
    n <- 50
    secs <- numeric(n); pids <- integer()
    for (i in seq_len(n)) {
      t0 <- Sys.time()
      cl <- velkCluster(2)
      res <- velkLapplyLB(cl, 1:20, function(x) x + 1L)
      stopifnot(identical(unlist(res), 2:21))
      pids <- c(pids, unlist(velkCall(cl, Sys.getpid)))
      velkStop(cl)
      secs[i] <- as.numeric(Sys.time() - t0, units = "secs")
      if (i == 2) base <- c(fds = fds(), threads = threads(), children = children(), rss = rss_mb())
    }
    Sys.sleep(0.5)
    report(secs = secs, base = base,
           end = c(fds = fds(), threads = threads(), children = children(), rss = rss_mb()),
           alive = sum(vapply(pids, function(p) file.exists(file.path("/proc", p)), TRUE)),
           distinct = length(unique(pids)), state = capture.output(print(cl)),
           old = err(velkCall(cl, Sys.getpid)))
  '), timeout = 240))
  v <- r$values
  expect_identical(v$distinct, 100L)
  expect_identical(v$alive, 0L)
  # From the second cycle on (the first starts MPI's daemon), nothing grows.
  expect_lte(v$end[["fds"]], v$base[["fds"]])
  expect_lte(v$end[["threads"]], v$base[["threads"]])
  expect_lte(v$end[["children"]], v$base[["children"]])
  expect_lt(v$end[["rss"]] - v$base[["rss"]], 40)
  expect_match(v$old, "this cluster was stopped by velkStop\\(\\); start new workers with velkCluster\\(\\)")
  record_figure(sprintf("start-apply-stop of 2 workers: first %.2f s, median %.2f s, 50th %.2f s",
                        v$secs[1], median(v$secs), v$secs[50]))
})

test_that("a worker's death ends its cluster's operation, and a new cluster computes", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(lifecycle_prelude, '
    cl <- velkCluster(2)
    other <- velkCluster(1)
    victim <- unlist(velkCall(cl, Sys.getpid))[2]
    dead <- err(velkLapplyLB(cl, 1:40, function(i) { if (i == 3) tools::pskill(Sys.getpid(), 9); Sys.sleep(0.05); i }))
    state <- capture.output(print(cl))
    # The other cluster never noticed.
    other_ok <- unlist(velkLapply(other, 1:3, function(i) -i))
    t0 <- Sys.time(); velkStop(cl); stop_secs <- as.numeric(Sys.time() - t0, units = "secs")
    fresh <- velkCluster(2)
    report(dead = dead, state = state, other_ok = other_ok, stop_secs = stop_secs,
           fresh = unlist(velkLapplyLB(fresh, 1:6, function(i) i^2)),
           fresh_pids = unlist(velkCall(fresh, Sys.getpid)),
           other_after = unlist(velkCall(other, function() "still here")))
    velkStop()
  '), timeout = 90))
  v <- r$values
  expect_match(v$dead, "worker [12] \\(host .*, pid [0-9]+\\) died during")
  expect_match(v$state, "unusable: worker [12] .* died")
  expect_identical(v$other_ok, -(1:3))
  expect_lt(v$stop_secs, 3)
  expect_equal(v$fresh, (1:6)^2)
  expect_length(v$fresh_pids, 2)
  expect_identical(v$other_after, "still here")
})

test_that("two clusters side by side run applies, calls and parallel's functions independently", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(lifecycle_prelude, '
    a <- velkCluster(2)
    b <- velkCluster(3)
    velkExport(a, "x", envir = list2env(list(x = "from a")))
    velkExport(b, "x", envir = list2env(list(x = "from b")))
    pa <- unlist(velkCall(a, Sys.getpid)); pb <- unlist(velkCall(b, Sys.getpid))
    # Single jobs on both at once: answers never cross over.
    ja <- parallel::parLapply(a, 1:4, function(i) paste(x, i))
    jb <- parallel::clusterApplyLB(b, 1:5, function(i) paste(x, i))
    la <- velkLapplyLB(a, 1:3, function(i) x)
    report(pa = pa, pb = pb, ja = unlist(ja), jb = unlist(jb), la = unlist(la),
           wa = velkWorkers(a), wb = velkWorkers(b),
           ranks_b = unlist(velkCall(b, function() getOption("Velk.mpi.rank"))))
    velkStop(a)
    report(b_after = unlist(velkLapply(b, 1:3, function(i) x)), a_state = capture.output(print(a)))
    velkStop(b)
  '), timeout = 90))
  v <- r$values
  expect_length(intersect(v$pa, v$pb), 0)
  expect_identical(v$ja, paste("from a", 1:4))
  expect_identical(v$jb, paste("from b", 1:5))
  expect_identical(v$la, rep("from a", 3))
  expect_identical(c(v$wa, v$wb), c(2L, 3L))
  expect_identical(v$ranks_b, 1:3)
  expect_identical(v$b_after, rep("from b", 3))
  expect_identical(v$a_state, "<Velk cluster: stopped>")
})

test_that("velkFinalize ends MPI for good and says so; velkStop without a cluster stops them all", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(lifecycle_prelude, '
    a <- velkCluster(1); b <- velkCluster(1)
    pids <- c(unlist(velkCall(a, Sys.getpid)), unlist(velkCall(b, Sys.getpid)))
    velkStop()
    Sys.sleep(0.3)
    report(states = c(capture.output(print(a)), capture.output(print(b))),
           alive = sum(vapply(pids, function(p) file.exists(file.path("/proc", p)), TRUE)))
    c1 <- velkCluster(1)
    velkFinalize()
    report(after = err(velkCluster(1)), c1 = capture.output(print(c1)), call = err(velkCall(c1, Sys.getpid)))
  '), timeout = 60))
  v <- r$values
  expect_identical(v$states, rep("<Velk cluster: stopped>", 2))
  expect_identical(v$alive, 0L)
  expect_match(v$after, "MPI was ended by velkFinalize\\(\\).*start a new R session")
  expect_identical(v$c1, "<Velk cluster: stopped>")
  expect_match(v$call, "MPI was ended by velkFinalize")
})

test_that("workers left running at the end of R leave with it", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(lifecycle_prelude, '
    a <- velkCluster(2); b <- velkCluster(1)
    report(pids = c(unlist(velkCall(a, Sys.getpid)), unlist(velkCall(b, Sys.getpid))))
  '), timeout = 60))
  Sys.sleep(1)
  expect_length(r$values$pids, 3)
  expect_false(any(vapply(r$values$pids, pid_alive, TRUE)))
  expect_false(any(grepl("still busy|Error", r$err)))
})
