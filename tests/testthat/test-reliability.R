# A dead worker, a user interrupt, quit() on a worker, bad input: the user's
# session neither hangs nor dies, and says what happened.

reliability_prelude <- '
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
# A user interrupt from outside, as Ctrl-C at the console would send it.
interrupt_me <- function(after, times = 1, gap = 0.5) {
  me <- Sys.getpid()
  parallel::mcparallel({
    Sys.sleep(after)
    for (i in seq_len(times)) { tools::pskill(me, tools::SIGINT); Sys.sleep(gap) }
  }, detached = TRUE)
  invisible()
}
caught <- function(expr) tryCatch(expr, interrupt = function(e) "interrupted", error = conditionMessage)
'

test_that("a killed worker ends the operation with a clear error and stop still works", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(reliability_prelude, '
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    victim <- pids[2]
    me <- Sys.getpid()
    parallel::mcparallel({ Sys.sleep(1); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
    t0 <- Sys.time()
    msg <- err(velkLapplyLB(cl, as.list(1:6), function(x) { Sys.sleep(2); x }))
    # the kill lands 1 s in
    latency <- as.numeric(Sys.time() - t0, units = "secs") - 1
    later <- err(velkCall(cl, "sum", 1))
    velkStop(cl)
    report(msg = msg, latency = latency, later = later, pids = pids, victim = victim)
    cat("session alive\n")
  '), timeout = 60))
  v <- r$values
  expect_match(v$msg, sprintf("worker 2 \\(host .+, pid %d\\) died during a load-balanced apply", v$victim))
  expect_lt(v$latency, 2)
  expect_match(v$later, "this handle is unusable: worker 2")
  expect_false(any(vapply(v$pids, pid_alive, TRUE)))
  expect_true(any(r$out == "session alive"))
  record_figure(sprintf("dead worker noticed after %.2f s", v$latency))
})

test_that("an interrupt drains the running operation and the workers stay usable", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(reliability_prelude, '
    cl <- velkCluster(2)
    slow <- function(x) { Sys.sleep(1); x }
    interrupt_me(1.5)
    t0 <- Sys.time()
    lb <- caught(velkLapplyLB(cl, as.list(1:20), slow))
    lb_secs <- as.numeric(Sys.time() - t0, units = "secs")
    lb_next <- velkLapplyLB(cl, as.list(1:4), function(x) x + 1)
    interrupt_me(0.5)
    sq <- caught(velkLapply(cl, as.list(1:4), slow))
    sq_next <- velkLapply(cl, as.list(1:2), function(x) x * 3)
    interrupt_me(0.5)
    call <- caught(velkCall(cl, function() { Sys.sleep(3); 1 }))
    call_next <- velkCall(cl, "sum", 5)
    report(lb = lb, lb_secs = lb_secs, lb_next = lb_next, sq = sq, sq_next = sq_next,
           call = call, call_next = call_next)
    velkStop(cl)
  '), timeout = 90))
  v <- r$values
  expect_identical(v$lb, "interrupted")
  # 20 one-second tasks on 2 workers: draining stops well before 10 s
  expect_lt(v$lb_secs, 5)
  expect_identical(v$lb_next, list(2, 3, 4, 5))
  expect_identical(v$sq, "interrupted")
  expect_identical(v$sq_next, list(3, 6))
  expect_identical(v$call, "interrupted")
  expect_identical(v$call_next, list(5, 5))
  record_figure(sprintf("interrupt during a load-balanced apply of 1 s tasks: back after %.2f s", v$lb_secs))
})

test_that("a second interrupt abandons the operation and leaves an unusable handle", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(reliability_prelude, '
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    interrupt_me(0.5, times = 2, gap = 0.5)
    t0 <- Sys.time()
    out <- caught(velkLapply(cl, as.list(1:2), function(x) { Sys.sleep(20); x }))
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    later <- err(velkCall(cl, "sum", 1))
    velkStop(cl)
    report(out = out, secs = secs, later = later, pids = pids)
  '), timeout = 90))
  v <- r$values
  expect_match(v$out, "abandoned after a second interrupt")
  expect_lt(v$secs, 5)
  expect_match(v$later, "unusable")
  expect_false(any(vapply(v$pids, pid_alive, TRUE)))
})

test_that("quit() on a worker comes back as an error and the worker goes on", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(reliability_prelude, '
    cl <- velkCluster(2)
    report(q1 = err(velkCall(cl, function() quit("no"))),
           q2 = err(velkLapplyLB(cl, list(1), function(x) q())),
           q3 = err(velkLapply(cl, list(1), function(x) base::quit(status = 3))),
           after = velkCall(cl, "sum", 2))
    velkStop(cl)
  '), timeout = 60))
  v <- r$values
  expect_match(v$q1, "^2 remote produced an errors; first error: Error: quit\\(\\) is not allowed on a Velk worker")
  expect_match(v$q2, "quit\\(\\) is not allowed on a Velk worker")
  expect_match(v$q3, "quit\\(\\) is not allowed on a Velk worker")
  expect_identical(v$after, list(2, 2))
})

test_that("bad input gets a clear error and nothing is sent", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(reliability_prelude, '
    cl <- velkCluster(2)
    h <- Velk:::cluster_ptr(cl)
    saved <- unserialize(serialize(cl, NULL))
    job <- list("sqrt", list())
    cases <- list(
      nonlist_lb = quote(.Call(Velk:::Velk_mpi_lapply_LB, h, 1:3, job, 1L)),
      nonlist_seq = quote(.Call(Velk:::Velk_mpi_lapply_seq, h, letters, job, 1L)),
      saved_handle = quote(velkCall(saved, "sum", 1)),
      not_a_handle = quote(velkCall(list(1), "sum", 1)),
      na_count = quote(velkCluster(c(1, 2))),
      negative_count = quote(velkCluster(-1)),
      absurd_count = quote(velkCluster(1e9)),
      fractional_count = quote(velkCluster(1.5)),
      missing_function = quote(velkLapply(cl, 1:2, "no_such_function_here")),
      bad_fun_arg = quote(velkCall(cl, 42))
    )
    msgs <- lapply(cases, function(e) err(eval(e)))
    in_step <- velkLapplyLB(cl, 1:3, function(x) x * 2)
    velkStop(cl)
    stopped <- err(.Call(Velk:::Velk_mpi_worker_call, h, list("sum", list(1)), 1L, 1L))
    velkFinalize()
    after <- tryCatch(.Call(Velk:::Velk_mpi_worker_call, h, list("sum", list(1)), 1L, 1L), warning = conditionMessage)
    report(msgs = msgs, in_step = in_step, stopped = stopped, after = after)
  '), timeout = 60))
  v <- r$values
  want <- c(nonlist_lb = "X must be a list", nonlist_seq = "X must be a list",
            saved_handle = "restored from a saved workspace", not_a_handle = "must be a cluster",
            na_count = "one positive whole number", negative_count = "one positive whole number",
            absurd_count = "one positive whole number", fractional_count = "one positive whole number",
            missing_function = "could not find function \"no_such_function_here\"",
            bad_fun_arg = "must be a function or the name of one")
  for (n in names(want)) expect_match(v$msgs[[n]], want[[n]], fixed = TRUE, info = n)
  expect_identical(v$in_step, list(2, 4, 6))
  # A stopped cluster's handle never reaches workers again; the routine
  # underneath keeps its warning once MPI has ended.
  expect_match(v$stopped, "this cluster was stopped")
  expect_identical(v$after, "Velk were already finalized.")
})
