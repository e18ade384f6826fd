# Worker deaths: noticed within the check interval whatever the other workers
# do, the dead worker and the operation named as the user called it.  The
# relay's refusal of another host's job.

# Kills worker 2 while the session is idle, then runs one operation.
death_case <- function(op) c(reliability_free_prelude, sprintf('
  options(Velk.wait.spin = 7, Velk.wait.maxsleep = 900)
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  spin <- unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_SPIN_US"))
  tools::pskill(pids[2], tools::SIGKILL)
  while (file.exists(file.path("/proc", pids[2]))) Sys.sleep(0.05)
  big <- 1:10
  t0 <- Sys.time()
  msg <- err(%s)
  report(msg = msg, secs = as.numeric(Sys.time() - t0, units = "secs"), pids = pids, spin = spin)
  velkStop(cl)
', op))

reliability_free_prelude <- 'err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)'

test_that("a worker that died while idle is named, with the operation the user called", {
  skip_unless_spawn()
  cases <- c(
    "an export" = 'velkExport(cl, "big")',
    "a remote evaluation" = "velkEvalQ(cl, 1 + 1)",
    "a remote call" = 'velkCall(cl, "sum", 1)',
    "a pre-split apply" = "velkSapply(cl, 1:4, sqrt)",
    "a load-balanced apply" = "velkLapplyLB(cl, 1:4, sqrt)"
  )
  for (name in names(cases)) {
    r <- expect_ran(run_r(death_case(cases[[name]]), timeout = 60))
    v <- r$values
    expect_match(v$msg, sprintf("worker 2 \\(host .+, pid %d\\) died during %s\\.", v$pids[2], name),
                 info = name)
    expect_lt(v$secs, 2)
    # The wait settings reached the workers through the spawn.
    expect_identical(v$spin, c("7", "7"))
  }
})

test_that("a death is noticed while the other workers keep answering", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(reliability_free_prelude, '
    cl <- velkCluster(2)
    victim <- unlist(velkCall(cl, Sys.getpid))[2]
    parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
    t0 <- Sys.time()
    # The victim sits in a long task while worker 1 returns tiny ones without pause.
    msg <- err(velkLapplyLB(cl, as.list(1:1e6), function(x, v) { if (Sys.getpid() == v) Sys.sleep(60); x },
                            v = victim))
    report(msg = msg, latency = as.numeric(Sys.time() - t0, units = "secs") - 1.5, victim = victim)
    velkStop(cl)
  '), timeout = 90))
  v <- r$values
  expect_match(v$msg, sprintf("worker 2 \\(host .+, pid %d\\) died during a load-balanced apply", v$victim))
  expect_lt(v$latency, 2)
  record_figure(sprintf("death noticed under traffic from the other worker after %.2f s", v$latency))
})
