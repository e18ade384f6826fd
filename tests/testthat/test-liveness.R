# Worker deaths: noticed within the check interval whatever the other workers
# do, the dead worker and the operation named as the user called it.  Each
# scenario is one R session (a function run by run_fn in a fresh process,
# under a time-out); the tests after it each look at one behaviour of its run.

liveness_err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
environment(liveness_err) <- globalenv()

scenario <- scenario_memo()
liveness_run <- function(name, fun, args = list(), timeout = 60) {
  skip_unless_spawn()
  # In the run's global environment: a closure sent on to the workers
  # carries its enclosing environments along.
  environment(fun) <- globalenv()
  fn_value(scenario(name, run_fn(fun, c(list(err = liveness_err), args), timeout = timeout)))
}

# The operations, as the error names them, each run after worker 2 was
# killed while the session was idle.
idle_death_ops <- list(
  "an export" = quote(velkExport(cl, "big")),
  "a remote evaluation" = quote(velkEvalQ(cl, 1 + 1)),
  "a remote call" = quote(velkCall(cl, "sum", 1)),
  "a pre-split apply" = quote(velkSapply(cl, 1:4, sqrt)),
  "a load-balanced apply" = quote(velkLapplyLB(cl, 1:4, sqrt))
)

# (The table goes whole: a call among run_fn's arguments would be evaluated.)
idle_death <- function(name) liveness_run(paste("idle", name), args = list(ops = idle_death_ops, name = name),
                                          function(err, ops, name) {
  options(Velk.wait.spin = 7, Velk.wait.maxsleep = 900)
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  spin <- unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_SPIN_US"))
  tools::pskill(pids[2], tools::SIGKILL)
  while (file.exists(file.path("/proc", pids[2]))) Sys.sleep(0.05)
  big <- 1:10
  t0 <- Sys.time()
  here <- environment()
  msg <- err(eval(ops[[name]], here))
  v <- list(msg = msg, secs = as.numeric(Sys.time() - t0, units = "secs"), pids = pids, spin = spin)
  velkStop(cl)
  v
})

test_that("a worker that died while idle is named, with the operation the user called", {
  for (name in names(idle_death_ops)) {
    v <- idle_death(name)
    expect_match(v$msg, sprintf("worker 2 \\(host .+, pid %d\\) died during the idle time before %s( \\(Open MPI's own messages[^)]*\\))?; nothing was sent",
                                v$pids[2], name), info = name)
  }
})

test_that("a worker that died while idle is noticed by the next operation within 2 s", {
  for (name in names(idle_death_ops)) expect_lt(idle_death(name)$secs, 2, label = name)
})

test_that("the wait settings reach the workers through the spawn", {
  for (name in names(idle_death_ops)) expect_identical(idle_death(name)$spin, c("7", "7"), info = name)
})

test_that("a death is noticed while the other workers keep answering", {
  v <- liveness_run("under traffic", timeout = 90, function(err) {
    cl <- velkCluster(2)
    victim <- unlist(velkCall(cl, Sys.getpid))[2]
    parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
    t0 <- Sys.time()
    # The victim sits in a long task while worker 1 returns tiny ones without pause.
    task <- local(function(x, v) { if (Sys.getpid() == v) Sys.sleep(60); x }, globalenv())
    msg <- err(velkLapplyLB(cl, as.list(1:1e6), task, v = victim))
    v <- list(msg = msg, latency = as.numeric(Sys.time() - t0, units = "secs") - 1.5, victim = victim)
    velkStop(cl)
    v
  })
  expect_match(v$msg, sprintf("worker 2 \\(host .+, pid %d\\) died during a load-balanced apply", v$victim))
  expect_lt(v$latency, 2)
  record_figure(sprintf("death noticed under traffic from the other worker after %.2f s", v$latency))
})
