# The future backend Velk::velk: future's own conformance suite, and what a
# user of future, future.apply and doFuture counts on.

test_that("future's conformance suite passes against Velk workers", {
  skip_unless_spawn()
  skip_if_light()
  skip_without("future", "future.tests")
  # The command a backend's author runs, as written.
  libs <- paste(c(velk_lib(), velk_deps_lib()), collapse = ":")
  r <- run_isolated(file.path(R.home("bin"), "Rscript"),
                    c("-e", "future.tests::check", "--args", shQuote("--test-plan=Velk::velk, workers = 2")),
                    timeout = 600, env = c(R_LIBS = libs))
  expect_false(is.na(r$status), info = "future.tests::check timed out")
  summary <- grep("^Results:", r$out, value = TRUE)
  expect_length(summary, 1)
  record_figure(paste("future.tests against Velk::velk, workers = 2:", summary))
  counts <- function(word) as.integer(sub(sprintf(".* ([0-9]+) %s.*", word), "\\1", summary))
  expect_gt(counts("ok"), 50)
  expect_identical(counts("errors"), 0L)
  expect_identical(counts("timeouts"), 0L)
  expect_identical(r$status, 0L)
})

# Futures, future.apply and doFuture on a Velk cluster: one session, run
# once; the tests after it each look at one behaviour of its run.
as_user <- local({
  run <- NULL
  function() {
    skip_unless_spawn()
    skip_without("future", "future.apply", "doFuture")
    if (is.null(run)) run <<- run_fn(timeout = 180, function() {
      suppressPackageStartupMessages({ library(future); library(future.apply); library(doFuture) })
      cl <- velkCluster(2)
      plan(Velk::velk, workers = cl)
      stamp <- function(tag) { t0 <- Sys.time(); Sys.sleep(1.5); list(tag = tag, pid = Sys.getpid(), from = t0, to = Sys.time()) }
      f1 <- future(stamp("a")); f2 <- future(stamp("b"))
      early <- c(resolved(f1), resolved(f2))       # a blocking resolved() would have waited for TRUE
      # Another operation while both futures run: their answers are kept.
      between <- velkLapply(cl, 1:2, function(x) x * 3)
      v1 <- value(f1); v2 <- value(f2)
      overlap <- v1$from < v2$to && v2$from < v1$to
      late <- c(resolved(f1), resolved(f2))

      # Output and conditions come back with the value, in order.
      f <- future({ cat("out one\n"); message("note"); warning("careful"); cat("out two\n"); 42 })
      seen <- character()
      out <- capture.output(val <- withCallingHandlers(value(f),
        message = function(m) { seen <<- c(seen, paste("message:", conditionMessage(m))); invokeRestart("muffleMessage") },
        warning = function(w) { seen <<- c(seen, paste("warning:", conditionMessage(w))); invokeRestart("muffleWarning") }))
      custom <- tryCatch(value(future(stop(structure(class = c("myError", "error", "condition"),
                                                       list(message = "mine", call = NULL))))),
                         myError = function(e) paste("caught", conditionMessage(e)))
      # More futures than workers: each waits for a free one.
      many <- vapply(lapply(1:5, function(i) future(i^2)), value, 1)
      # Globals travel with the future.
      k <- 7
      global <- value(future(k * 6))

      # cancel() interrupts a running future at once (FutureCanceledError, as the
      # backends of package future give); a stale interrupt (sent as a future ended)
      # does not fail the next job of that worker.
      slow <- future({ Sys.sleep(30); "finished" })
      Sys.sleep(0.5)
      t0 <- Sys.time()
      cancel(slow)
      canceled <- tryCatch(value(slow), error = function(e) class(e)[1])
      cancel_secs <- as.numeric(Sys.time() - t0, units = "secs")
      fast <- future(Sys.getpid()); fast_pid <- value(fast)
      tools::pskill(fast_pid, tools::SIGINT); Sys.sleep(0.2)
      after_stale <- vapply(lapply(1:2, function(i) future(i)), value, 1)
      stale_call <- velkLapply(cl, 1:4, function(i) i)

      # future.apply: the same numbers as a sequential plan with the same seed.
      fa <- future_lapply(1:6, function(i) c(i, runif(1)), future.seed = 123)
      plan(sequential)
      fa_seq <- future_lapply(1:6, function(i) c(i, runif(1)), future.seed = 123)
      plan(Velk::velk, workers = cl)
      # doFuture: foreach with %dofuture%.
      df <- foreach(i = 1:4, .combine = c) %dofuture% (i * 10)
      v <- list(early = early, between = between, overlap = overlap, pids = c(v1$pid, v2$pid), late = late,
                out = out, val = val, seen = seen, custom = custom, many = many, global = global,
                fa = fa, fa_seq = fa_seq, df = df, workers = nbrOfWorkers(), canceled = canceled,
                cancel_secs = cancel_secs, after_stale = after_stale, stale_call = stale_call)
      velkStop(cl)
      v
    })
    run
  }
})

test_that("futures run side by side on Velk workers, and resolved() does not wait", {
  v <- fn_ran(as_user())
  expect_identical(v$early, c(FALSE, FALSE))
  expect_true(v$overlap)
  expect_length(unique(v$pids), 2)
  expect_identical(v$late, c(TRUE, TRUE))
})

test_that("an operation on the plan's cluster while futures run leaves both their answers", {
  v <- fn_ran(as_user())
  expect_identical(v$between, list(3, 6))
})

test_that("a future's output, messages and warnings come back with its value, in order", {
  v <- fn_ran(as_user())
  expect_identical(v$out, c("out one", "out two"))
  expect_identical(v$val, 42)
  expect_identical(v$seen, c("message: note\n", "warning: careful"))
})

test_that("a future's error keeps its own class", {
  v <- fn_ran(as_user())
  expect_identical(v$custom, "caught mine")
})

test_that("more futures than workers wait their turn, and globals travel with them", {
  v <- fn_ran(as_user())
  expect_identical(v$workers, 2L)
  expect_identical(v$many, c(1, 4, 9, 16, 25))
  expect_identical(v$global, 42)
})

test_that("cancel() ends a running future at once, and a stale interrupt fails nothing after it", {
  v <- fn_ran(as_user())
  expect_identical(v$canceled, "FutureCanceledError")
  expect_lt(v$cancel_secs, 10)
  expect_identical(v$after_stale, c(1, 2))
  expect_identical(v$stale_call, as.list(1:4))
})

test_that("future.apply draws a sequential plan's numbers, and %dofuture% runs on Velk workers", {
  v <- fn_ran(as_user())
  expect_identical(v$fa, v$fa_seq)
  expect_identical(v$df, c(10, 20, 30, 40))
})

# The scenarios below are each one R session (a function run by run_fn in a
# fresh process, under a time-out); the tests after each look at one
# behaviour of its run.
err_class <- function(expr) tryCatch({ expr; "ok" }, error = function(e) class(e)[1])

future_scenario <- local({
  runs <- list()
  function(name, fun, timeout = 120) {
    if (is.null(runs[[name]])) {
      skip_unless_spawn()
      runs[[name]] <<- run_fn(fun, list(err = err_class), timeout = timeout)
    }
    runs[[name]]
  }
})

# Code that runs inside futures changes the plan, and cancel() comes at any
# moment: the worker that runs the future must outlive both.
inside <- function() future_scenario("inside", timeout = 240, function(err) {
  suppressPackageStartupMessages({ library(future); library(doFuture) })
  invisible(capture.output(cl <- velkCluster(2)))
  pids <- unlist(velkCall(cl, Sys.getpid))
  plan(tweak(Velk::velk, workers = cl))
  own_plan <- tryCatch(value(future({ plan("sequential"); "ok" })), error = conditionMessage)
  # The backend reached the worker inside the plan stack the future carried:
  # it must do nothing there, in a future of a future too.
  nested_plan <- tryCatch(value(future({ plan("sequential"); value(future({ plan("sequential"); 2 })) })),
                          error = conditionMessage)
  plan(list(tweak(Velk::velk, workers = cl), sequential))
  rounds <- vapply(1:10, function(k) tryCatch({
    foreach(ii = 1:2) %dofuture% plan("sequential")
    "ok"
  }, error = conditionMessage), "")
  plan(tweak(Velk::velk, workers = cl))
  set.seed(7)
  canceled <- vapply(1:40, function(k) {
    f <- future({ Sys.sleep(runif(1, 0, 0.02)); k })
    Sys.sleep(runif(1, 0, 0.03))
    cancel(f)
    err(value(f))
  }, "")
  list(own_plan = own_plan, nested_plan = nested_plan, rounds = rounds, canceled = canceled,
       state = capture.output(print(cl)), pids_after = unlist(velkCall(cl, Sys.getpid)), pids = pids)
})

test_that("plan() inside a future leaves the future its value", {
  skip_without("future", "doFuture")
  v <- fn_value(inside())
  expect_identical(v$own_plan, "ok")
  expect_identical(v$nested_plan, 2)
})

test_that("%dofuture% iterations that call plan() under a nested plan neither fail nor end workers", {
  skip_without("future", "doFuture")
  v <- fn_value(inside())
  expect_identical(v$rounds, rep("ok", 10))
})

test_that("cancel() at any moment of a future leaves its worker running and quiet", {
  skip_without("future", "doFuture")
  r <- inside()
  v <- fn_value(r)
  expect_true(all(v$canceled %in% c("FutureCanceledError", "ok")), info = paste(unique(v$canceled), collapse = ", "))
  expect_identical(v$state, "<Velk cluster: 2 workers, usable>")
  expect_identical(v$pids_after, v$pids)
  # Nothing of the interrupted futures reaches the terminal through the workers.
  expect_false(any(grepl("leaving after|Warning message|In rm\\(", r$err)), info = paste(r$err, collapse = "\n"))
})

# Progress updates from futures reach the session while the futures run: each
# task waits until the session has seen its update (an acknowledgement file
# the session's handler writes), which it can only do if the update travelled
# ahead of the task's result.
progress <- function() future_scenario("progress", timeout = 240, function(err) {
  suppressPackageStartupMessages({ library(future); library(future.apply); library(doFuture); library(progressr) })
  options(progressr.enable = TRUE)
  handlers(handler_void())
  invisible(capture.output(cl <- velkCluster(2)))
  plan(tweak(Velk::velk, workers = cl))
  acks <- tempfile("acks-")
  run <- function(tag, loop) {
    dir <- file.path(acks, tag)
    dir.create(dir, recursive = TRUE)
    seen <- character()
    got <- with_progress({
      p <- progressor(4)
      task <- function(i) {
        key <- sprintf("%s-%d", tag, i)
        p(key)
        t0 <- Sys.time()
        while (!file.exists(file.path(dir, key)) && Sys.time() - t0 < 10) Sys.sleep(0.05)
        file.exists(file.path(dir, key))
      }
      withCallingHandlers(loop(task), progression = function(cond) {
        key <- cond$message
        if (length(key) == 1 && startsWith(key, tag)) {
          seen <<- c(seen, key)
          file.create(file.path(dir, key))
        }
      })
    })
    list(acked = unlist(got), seen = sort(seen))
  }
  loops <- list(
    lapply = function(task) future_lapply(1:4, task),
    lapply_1 = function(task) future_lapply(1:4, task, future.chunk.size = 1),
    dofuture = function(task) foreach(i = 1:4) %dofuture% task(i),
    furrr = function(task) furrr::future_map(1:4, task)
  )
  if (!requireNamespace("furrr", quietly = TRUE)) loops$furrr <- NULL
  lapply(setNames(nm = names(loops)), function(tag) run(tag, loops[[tag]]))
})

test_that("progress updates of futures reach the session while the futures run, once each", {
  skip_without("future", "future.apply", "doFuture", "progressr")
  runs <- fn_value(progress())
  expect_true(all(c("lapply", "lapply_1", "dofuture") %in% names(runs)))
  for (tag in names(runs)) {
    expect_identical(runs[[tag]]$acked, rep(TRUE, 4), label = tag)
    expect_identical(runs[[tag]]$seen, sprintf("%s-%d", tag, 1:4), label = tag)
  }
})

plans <- function() future_scenario("plans", function(err) {
  suppressPackageStartupMessages(library(future))
  # Without workers, as many as availableCores() counts, as multisession takes.
  invisible(capture.output(plan(Velk::velk)))
  default <- list(workers = nbrOfWorkers(), cores = unname(availableCores()))
  # As the inner level of a nested plan the backend runs on a worker: futures
  # there run one at a time, in that worker.
  invisible(capture.output(plan(list(Velk::velk, Velk::velk))))
  nested <- value(future({
    inner <- future(Sys.getpid())
    list(outer = Sys.getpid(), inner = value(inner), workers = nbrOfWorkers())
  }))
  # A new plan cancels what runs (the future would sleep for a minute) and
  # leaves a result that came back alone.
  invisible(capture.output(plan(Velk::velk)))
  quick <- future(Sys.getpid())
  while (!resolved(quick)) Sys.sleep(0.05)
  slow <- future({ Sys.sleep(60); "slept" })
  Sys.sleep(0.5)
  plan(sequential)
  canceled <- err(value(slow))
  kept <- value(quick)
  # The next plan's workers take futures at once.
  invisible(capture.output(plan(Velk::velk)))
  after <- vapply(1:4, function(i) value(future(i)), 1)
  list(default = default, nested = nested, canceled = canceled, kept_pid = is.numeric(kept), after = after)
})

test_that("without workers the plan takes availableCores() workers", {
  skip_without("future")
  v <- fn_value(plans())
  expect_identical(v$default$workers, v$default$cores)
})

test_that("as the inner level of a nested plan the backend runs futures in the worker", {
  skip_without("future")
  v <- fn_value(plans())
  expect_identical(v$nested$inner, v$nested$outer)
  expect_identical(v$nested$workers, 1L)
})

test_that("a new plan cancels running futures and keeps the results that came back", {
  skip_without("future")
  v <- fn_value(plans())
  expect_identical(v$canceled, "FutureCanceledError")
  expect_true(v$kept_pid)
  expect_identical(v$after, c(1, 2, 3, 4))
})

# The plan's workers can become unusable under it: the user stops the
# cluster, or a worker dies.  With a result back and not collected, the plan
# can still be printed and left, the result keeps its value, and new futures
# get new workers.
gone <- function() future_scenario("gone", function(err) {
  suppressPackageStartupMessages(library(future))
  under <- function(spoil) {
    invisible(capture.output(cl <- velkCluster(2)))
    plan(Velk::velk, workers = cl)
    done <- future(Sys.getpid())
    while (!resolved(done)) Sys.sleep(0.05)
    victim <- spoil(cl)
    out <- list(victim = victim, printed = err(capture.output(print(plan()))), kept = err(value(done)))
    invisible(capture.output(out$again <- value(future("new workers"))))
    out$left <- err(plan(sequential))
    out$after <- value(future("sequential"))
    out
  }
  list(stopped = under(function(cl) { velkStop(cl); "ok" }),
       died = under(function(cl) err(value(future(tools::pskill(Sys.getpid(), tools::SIGKILL))))))
})

test_that("after velkStop() of the plan's cluster the plan is printed, left, and gets new workers", {
  skip_without("future")
  v <- fn_value(gone())
  expect_identical(v$stopped, list(victim = "ok", printed = "ok", kept = "ok", again = "new workers", left = "ok",
                                   after = "sequential"))
})

test_that("after a worker died under a future the plan is printed, left, and gets new workers", {
  skip_without("future")
  v <- fn_value(gone())
  expect_identical(v$died, list(victim = "FutureInterruptError", printed = "ok", kept = "ok", again = "new workers",
                                left = "ok", after = "sequential"))
})

# A worker of the plan's cluster dies while idle: the next future, whose
# exchange finds the death, runs on the other worker, and the cluster goes
# on without the dead one (the user's own calls still work).
idle_death <- function() future_scenario("idle death", function(err) {
  suppressPackageStartupMessages(library(future))
  invisible(capture.output(cl <- velkCluster(2)))
  pids <- unlist(velkCall(cl, Sys.getpid))
  plan(Velk::velk, workers = cl)
  tools::pskill(pids[1], tools::SIGKILL)
  Sys.sleep(0.5)
  ran_on <- value(future(Sys.getpid()))
  after <- tryCatch(unlist(velkCall(cl, Sys.getpid)), error = conditionMessage)
  plan(sequential)
  velkStop(cl)
  list(pids = pids, ran_on = ran_on, after = after)
})

test_that("a worker that died idle leaves the plan's cluster usable, and the future runs on the other", {
  skip_without("future")
  v <- fn_value(idle_death())
  expect_identical(v$ran_on, v$pids[2])
  expect_identical(v$after, v$pids[2])
})

# Workers come and go within one session: each plan gets the number it asks
# for and stops its own when the next plan comes; a dead worker is replaced
# when the next future is launched; a cluster the user passed outlives the
# plan.
comings <- function() future_scenario("comings", timeout = 150, function(err) {
  suppressPackageStartupMessages(library(future))
  pids_of <- function(n) vapply(lapply(seq_len(n), function(i) future({ Sys.sleep(1); Sys.getpid() })), value, 1)
  invisible(capture.output({
    plan(Velk::velk, workers = 2)
    two <- pids_of(2)
    plan(Velk::velk, workers = 3)
    three <- pids_of(3)
  }))
  counts <- c(nbrOfWorkers(), length(unique(two)), length(unique(three)))
  two_gone <- !any(file.exists(file.path("/proc", two)))
  # A death among running futures ends its own future only; the next
  # futures, all at once, get the survivors and a new worker in place of
  # the dead one.
  slow <- lapply(1:2, function(i) future({ Sys.sleep(1.5); Sys.getpid() }))
  died <- err(value(future({ Sys.sleep(0.3); tools::pskill(Sys.getpid(), tools::SIGKILL) })))
  kept <- tryCatch(vapply(slow, value, 1), error = function(e) class(e))
  invisible(capture.output(after <- pids_of(3)))
  invisible(capture.output(cl <- velkCluster(1)))
  plan(Velk::velk, workers = cl)
  on_cl <- value(future(Sys.getpid()))
  plan(sequential)
  list(counts = counts, two_gone = two_gone, died = died, kept = kept, three = three, after = after,
       on_cl = identical(on_cl, velkCall(cl, Sys.getpid)[[1]]), cl_kept = velkCall(cl, function() "here"),
       live = length(Velk:::.velk$live))
})

test_that("each plan gets the workers it asks for, and the next plan ends them", {
  skip_without("future")
  v <- fn_value(comings())
  expect_identical(v$counts, c(3L, 2L, 3L))
  expect_true(v$two_gone)
})

test_that("a future that kills its worker fails alone, and a new worker takes the dead one's place", {
  skip_without("future")
  v <- fn_value(comings())
  expect_identical(v$died, "FutureInterruptError")
  expect_true(is.numeric(v$kept) && all(v$kept %in% v$three), info = paste(v$kept, collapse = " "))
  expect_length(unique(v$after), 3)
  expect_identical(sum(v$after %in% v$three), 2L)
})

test_that("a cluster passed to the plan outlives it, and only it stays", {
  skip_without("future")
  v <- fn_value(comings())
  expect_true(v$on_cl)
  expect_identical(v$cl_kept, list("here"))
  expect_identical(v$live, 1L)
})
