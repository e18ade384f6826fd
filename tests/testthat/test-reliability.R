# A dead worker, a user interrupt, quit() on a worker, bad input: the user's
# session neither hangs nor dies, and says what happened.  Each scenario is
# one R session (a function run by run_fn in a fresh process, under a
# time-out); the tests after it each look at one behaviour of its run.

# Helpers the scenarios get as arguments.
reliability_helpers <- list(
  err = function(expr) tryCatch({ expr; "no error" }, error = conditionMessage),
  caught = function(expr) tryCatch(expr, interrupt = function(e) "interrupted", error = conditionMessage),
  # A user interrupt from outside, as Ctrl-C at the console would send it.
  interrupt_me = function(after, times = 1, gap = 0.5) {
    me <- Sys.getpid()
    parallel::mcparallel({
      Sys.sleep(after)
      for (i in seq_len(times)) { tools::pskill(me, tools::SIGINT); Sys.sleep(gap) }
    }, detached = TRUE)
    invisible()
  },
  # Whether the processes are all gone within `secs`.
  gone_within = function(pids, secs) {
    t0 <- Sys.time()
    while (any(file.exists(file.path("/proc", pids))) && as.numeric(Sys.time() - t0, units = "secs") < secs)
      Sys.sleep(0.05)
    !any(file.exists(file.path("/proc", pids)))
  }
)
reliability_helpers <- lapply(reliability_helpers, function(f) { environment(f) <- globalenv(); f })

reliability_run <- local({
  runs <- list()
  function(name, fun, timeout = 60) {
    skip_unless_spawn()
    if (is.null(runs[[name]])) {
      environment(fun) <- globalenv()
      runs[[name]] <<- run_fn(fun, list(h = reliability_helpers), timeout = timeout)
    }
    runs[[name]]
  }
})

killed <- function() reliability_run("killed", function(h) {
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  victim <- pids[2]
  parallel::mcparallel({ Sys.sleep(1); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
  t0 <- Sys.time()
  msg <- h$err(velkLapplyLB(cl, as.list(1:6), function(x) { Sys.sleep(2); x }))
  # the kill lands 1 s in
  latency <- as.numeric(Sys.time() - t0, units = "secs") - 1
  later <- h$err(velkCall(cl, "sum", 1))
  velkStop(cl)
  # Looked at here: whatever the session leaves goes with its run.
  v <- list(msg = msg, latency = latency, later = later, pids = pids, victim = victim, gone = h$gone_within(pids, 5))
  cat("session alive\n")
  v
})

test_that("a killed worker ends the operation soon with an error that names it", {
  v <- fn_value(killed())
  expect_match(v$msg, sprintf("worker 2 \\(host .+, pid %d\\) died during a load-balanced apply", v$victim))
  expect_lt(v$latency, 2)
  record_figure(sprintf("dead worker noticed after %.2f s", v$latency))
})

test_that("after a worker was killed the survivor still answers, and stop ends the rest", {
  r <- killed()
  v <- fn_value(r)
  expect_identical(v$later, "no error")
  expect_true(v$gone)
  expect_true(any(r$out == "session alive"))
})

interrupted <- function() reliability_run("interrupted", timeout = 90, function(h) {
  cl <- velkCluster(2)
  slow <- function(x) { Sys.sleep(1); x }
  h$interrupt_me(1.5)
  t0 <- Sys.time()
  lb <- h$caught(velkLapplyLB(cl, as.list(1:20), slow))
  lb_secs <- as.numeric(Sys.time() - t0, units = "secs")
  lb_next <- velkLapplyLB(cl, as.list(1:4), function(x) x + 1)
  h$interrupt_me(0.5)
  sq <- h$caught(velkLapply(cl, as.list(1:4), slow))
  sq_next <- velkLapply(cl, as.list(1:2), function(x) x * 3)
  h$interrupt_me(0.5)
  call <- h$caught(velkCall(cl, function() { Sys.sleep(3); 1 }))
  call_next <- velkCall(cl, "sum", 5)
  velkStop(cl)
  list(lb = lb, lb_secs = lb_secs, lb_next = lb_next, sq = sq, sq_next = sq_next, call = call, call_next = call_next)
})

test_that("an interrupt drains a load-balanced apply soon, and the workers stay usable", {
  v <- fn_value(interrupted())
  expect_identical(v$lb, "interrupted")
  # 20 one-second tasks on 2 workers: draining stops well before 10 s
  expect_lt(v$lb_secs, 5)
  expect_identical(v$lb_next, list(2, 3, 4, 5))
  record_figure(sprintf("interrupt during a load-balanced apply of 1 s tasks: back after %.2f s", v$lb_secs))
})

test_that("an interrupt drains a pre-split apply, and the workers stay usable", {
  v <- fn_value(interrupted())
  expect_identical(v$sq, "interrupted")
  expect_identical(v$sq_next, list(3, 6))
})

test_that("an interrupt drains a call, and the workers stay usable", {
  v <- fn_value(interrupted())
  expect_identical(v$call, "interrupted")
  expect_identical(v$call_next, list(5, 5))
})

# One Ctrl-C keeps what was computed: in the interrupt's condition, and from
# velkInterrupted() afterwards.
kept <- function() reliability_run("kept", timeout = 90, function(h) {
  cl <- velkCluster(2)
  slow <- function(x) { Sys.sleep(0.4); x * 10 }
  h$interrupt_me(1.5)
  cond <- tryCatch(velkLapplyLB(cl, setNames(1:16, letters[1:16]), slow, .progress = TRUE),
                   interrupt = function(e) e)
  after <- velkInterrupted()
  nxt <- velkSapplyLB(cl, 1:4, function(x) x + 1)
  velkStop(cl)
  list(class = class(cond), message = conditionMessage(cond), results = cond$results, computed = cond$computed,
       same = identical(after, cond), nxt = nxt)
})

test_that("after one interrupt the computed elements are in the condition and from velkInterrupted()", {
  skip_without("cli")
  v <- fn_value(kept())
  expect_true(all(c("interrupt", "velkInterrupt") %in% v$class))
  expect_false("error" %in% v$class)
  got <- unname(which(v$computed))
  expect_true(length(got) >= 4)
  expect_identical(names(v$results), letters[1:16])
  expect_identical(unname(unlist(v$results[got])), got * 10)
  expect_true(all(vapply(v$results[-got], is.null, NA)))
  expect_match(v$message, sprintf("%d of 16 elements were computed", length(got)))
  expect_match(v$message, "velkInterrupted\\(\\) returns this condition")
  expect_true(v$same)
  expect_identical(v$nxt, c(2, 3, 4, 5))
})

abandoned <- function() reliability_run("abandoned", timeout = 90, function(h) {
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  h$interrupt_me(0.5, times = 2, gap = 0.5)
  t0 <- Sys.time()
  out <- h$caught(velkLapply(cl, as.list(1:2), function(x) { Sys.sleep(20); x }))
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  later <- h$err(velkCall(cl, "sum", 1))
  velkStop(cl)
  list(out = out, secs = secs, later = later, gone = h$gone_within(pids, 5))
})

test_that("a second interrupt abandons the operation at once", {
  v <- fn_value(abandoned())
  expect_match(v$out, "abandoned after a second interrupt")
  expect_lt(v$secs, 5)
})

test_that("an abandoned operation leaves an unusable handle, and stop still ends its workers", {
  v <- fn_value(abandoned())
  expect_match(v$later, "unusable")
  expect_true(v$gone)
})

test_that("quit() on a worker comes back as an error and the worker goes on", {
  v <- fn_value(reliability_run("quit", function(h) {
    cl <- velkCluster(2)
    v <- list(q1 = h$err(velkCall(cl, function() quit("no"))),
              q2 = h$err(velkLapplyLB(cl, list(1), function(x) q())),
              q3 = h$err(velkLapply(cl, list(1), function(x) base::quit(status = 3))),
              after = velkCall(cl, "sum", 2))
    velkStop(cl)
    v
  }))
  expect_match(v$q1, "^2 remote produced an errors; first error: Error: quit\\(\\) is not allowed on a Velk worker")
  expect_match(v$q2, "quit\\(\\) is not allowed on a Velk worker")
  expect_match(v$q3, "quit\\(\\) is not allowed on a Velk worker")
  expect_identical(v$after, list(2, 2))
})

bad_input <- function() reliability_run("bad-input", function(h) {
  cl <- velkCluster(2)
  ptr <- Velk:::cluster_ptr(cl)
  saved <- unserialize(serialize(cl, NULL))
  job <- list("sqrt", list())
  cases <- list(
    nonlist_lb = quote(.Call(Velk:::Velk_mpi_lapply_LB, ptr, 1:3, job, 1L)),
    nonlist_seq = quote(.Call(Velk:::Velk_mpi_lapply_seq, ptr, letters, job, 1L)),
    saved_handle = quote(velkCall(saved, "sum", 1)),
    not_a_handle = quote(velkCall(list(1), "sum", 1)),
    na_count = quote(velkCluster(c(1, 2))),
    negative_count = quote(velkCluster(-1)),
    absurd_count = quote(velkCluster(1e9)),
    fractional_count = quote(velkCluster(1.5)),
    missing_function = quote(velkLapply(cl, 1:2, "no_such_function_here")),
    bad_fun_arg = quote(velkCall(cl, 42))
  )
  here <- environment()
  msgs <- lapply(cases, function(e) h$err(eval(e, here)))
  in_step <- velkLapplyLB(cl, 1:3, function(x) x * 2)
  velkStop(cl)
  stopped <- h$err(.Call(Velk:::Velk_mpi_worker_call, ptr, list("sum", list(1)), 1L, 1L))
  velkFinalize()
  after <- tryCatch(.Call(Velk:::Velk_mpi_worker_call, ptr, list("sum", list(1)), 1L, 1L), warning = conditionMessage)
  list(msgs = msgs, in_step = in_step, stopped = stopped, after = after)
})

test_that("bad input gets a clear error and nothing is sent", {
  v <- fn_value(bad_input())
  want <- c(nonlist_lb = "X must be a list", nonlist_seq = "X must be a list",
            saved_handle = "restored from a saved workspace", not_a_handle = "must be a cluster",
            na_count = "one positive whole number", negative_count = "one positive whole number",
            absurd_count = "one positive whole number", fractional_count = "one positive whole number",
            missing_function = "could not find function \"no_such_function_here\"",
            bad_fun_arg = "must be a function or the name of one")
  for (n in names(want)) expect_match(v$msgs[[n]], want[[n]], fixed = TRUE, info = n)
  # Nothing of it reached the workers: they answer the next apply in step.
  expect_identical(v$in_step, list(2, 4, 6))
})

test_that("a stopped cluster's handle never reaches workers again, nor once MPI has ended", {
  v <- fn_value(bad_input())
  expect_match(v$stopped, "this cluster was stopped")
  # The routine underneath keeps its warning once MPI has ended.
  expect_identical(v$after, "Velk were already finalized.")
})
