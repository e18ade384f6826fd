# Single jobs on chosen workers, the exchange under the parallel, foreach and
# future adaptors: jobs run side by side, answers are collected without
# blocking, and the workers go back and forth between this and the other
# operations without losing an answer.  Each scenario is one R session (a
# function run by run_fn in a fresh process, under a time-out); the tests
# after it each look at one behaviour of its run.

# Scenarios live in the global environment of their run: a closure sent on to
# the workers carries its enclosing environments along.
in_global <- function(f) { environment(f) <- globalenv(); f }

# One session through every use of single jobs.  (Its frame, which the
# functions it sends carry along, holds no closure of the package: a worker
# would have to load the package to read it.)
node_session <- in_global(function() {
  # Three senders, each with a ticket of its own.
  own <- c(parallel = Velk:::node_ticket(), future = Velk:::node_ticket(), foreach = Velk:::node_ticket())
  send <- function(..., owner = "parallel") Velk:::node_send(..., owner = own[[owner]])
  recv <- function(..., owner = "parallel") Velk:::node_recv(..., owner = own[[owner]])
  err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
  v <- list()
  cl <- velkCluster(2)
  stamp <- function(secs, tag) { t0 <- Sys.time(); Sys.sleep(secs); list(tag = tag, from = t0, to = Sys.time()) }

  # Two jobs on two workers run at the same time; a look finds nothing yet.
  send(cl, 1, stamp, list(1, "a")); send(cl, 2, stamp, list(1, "b"))
  v$look <- recv(cl, timeout = 0)
  got <- list(recv(cl), recv(cl))
  by_worker <- setNames(lapply(got, `[[`, "value"), vapply(got, `[[`, 1L, "worker"))
  v$overlap <- by_worker[["1"]]$from < by_worker[["2"]]$to && by_worker[["2"]]$from < by_worker[["1"]]$to

  # A second job for a busy worker: answers come back in the order sent.
  send(cl, 1, function(x) { Sys.sleep(0.3); x }, list("first"))
  send(cl, 1, function(x) x, list("second"))
  v$order <- c(recv(cl, 1)$value, recv(cl, 1)$value)

  # Two users of one worker (the parallel adaptor and a future, say) each get
  # the answer to their own job, whoever asks first.
  send(cl, 1, function() { Sys.sleep(0.3); "future" }, owner = "future")
  send(cl, 1, function() "parallel")
  v$shared <- c(recv(cl, 1)$value, recv(cl, 1, owner = "future")$value)
  send(cl, 2, function() "foreach", owner = "foreach")
  v$other_owner <- c(err(recv(cl, 2)), recv(cl, 2, owner = "foreach")$value)

  # A job still running when another operation starts: its answer is kept.
  send(cl, 2, function() { Sys.sleep(0.5); "kept" })
  v$lap <- velkLapplyLB(cl, as.list(1:4), function(x) x * 10)
  v$kept_pending <- Velk:::node_pending(cl)
  v$kept <- recv(cl)

  # A failing job: the remote error object, and the worker goes on.
  send(cl, 1, function() stop("node boom"))
  failed <- recv(cl, 1)$value
  v$failed_class <- class(failed)
  v$failed_msg <- failed$message
  send(cl, 1, "sum", list(1, 2))
  v$after <- recv(cl, 1)$value

  # Waiting on one worker leaves the other one's answer queued.
  send(cl, 2, function() "from two"); send(cl, 1, function() { Sys.sleep(0.3); "from one" })
  v$one <- recv(cl, 1)
  v$two <- recv(cl, 2)

  # Events a job sends ahead of its answer come first, in order, to its owner
  # alone, and are kept through another operation that brings the worker back
  # to the broadcast.  Outside a single job nothing is sent.
  event_job <- function(n) {
    ev <- getNativeSymbolInfo("velk_node_event", "(embedding)")$address
    for (k in seq_len(n)) .Call(ev, k)
    Sys.sleep(0.2)
    "done"
  }
  send(cl, 1, event_job, list(3), owner = "future")
  send(cl, 2, function() "plain")
  v$plain <- recv(cl)
  v$drained <- velkCall(cl, function() 1)
  v$events <- lapply(1:4, function(i) recv(cl, 1, owner = "future"))
  v$outside <- velkCall(cl, function() .Call(getNativeSymbolInfo("velk_node_event", "(embedding)")$address, "x"))

  # Payloads in pieces both ways (the small-chunk build crosses piece boundaries).
  big <- as.numeric(1:5000)
  send(cl, 2, function(v) rev(v), list(big))
  v$big_back <- identical(recv(cl, 2)$value, rev(big))

  v$none_running <- err(recv(cl))
  v$no_worker <- err(send(cl, 3, sum))
  v$zero_worker <- err(send(cl, 0, sum))
  v$in_step <- velkCall(cl, "sum", 4)
  # Leaving while a job runs: the stop does not wait for its answer.
  send(cl, 1, function() { Sys.sleep(0.5); 1 })
  velkStop(cl)
  v
})

# The session's run on each build: the normal one, and the one whose small
# transfer pieces every payload above crosses.
node_builds <- list(normal = velk_lib, small = velk_small_lib)
scenario <- scenario_memo()
node_run <- function(build) {
  skip_unless_spawn()
  lib <- node_builds[[build]]()
  if (!nzchar(lib)) skip("no small-chunk build (make test builds one)")
  scenario(build, run_fn(node_session, timeout = 90, lib = lib))
}
node_value <- function(build) fn_value(node_run(build))

# The same behaviours on both builds.
for (build in names(node_builds)) local({
  build <- build
  on <- if (build == "small") " (in small pieces)" else ""

  test_that(paste0("single jobs on two workers run side by side, and a look finds nothing yet", on), {
    v <- node_value(build)
    expect_null(v$look)
    expect_true(v$overlap)
  })

  test_that(paste0("answers of one worker come back in the order sent", on), {
    expect_identical(node_value(build)$order, c("first", "second"))
  })

  test_that(paste0("two users of one worker each get the answer to their own job", on), {
    v <- node_value(build)
    expect_identical(v$shared, c("parallel", "future"))
    expect_match(v$other_owner[1], "no job is running")
    expect_identical(v$other_owner[2], "foreach")
  })

  test_that(paste0("an answer still due when another operation runs is kept", on), {
    v <- node_value(build)
    expect_identical(v$lap, list(10, 20, 30, 40))
    expect_identical(v$kept_pending, c(0L, 1L))
    expect_identical(v$kept, list(worker = 2L, value = "kept", event = FALSE))
  })

  test_that(paste0("a failing job answers with the remote error, and the worker goes on", on), {
    v <- node_value(build)
    expect_identical(v$failed_class, "Velk-try-error")
    expect_match(v$failed_msg, "node boom")
    expect_identical(v$after, 3)
  })

  test_that(paste0("waiting on one worker leaves the other one's answer queued", on), {
    v <- node_value(build)
    expect_identical(v$one, list(worker = 1L, value = "from one", event = FALSE))
    expect_identical(v$two, list(worker = 2L, value = "from two", event = FALSE))
  })

  test_that(paste0("a job's events come ahead of its answer, in order, to its owner, through a broadcast", on), {
    v <- node_value(build)
    expect_identical(v$plain, list(worker = 2L, value = "plain", event = FALSE))
    expect_identical(v$drained, list(1, 1))
    expect_identical(v$events, c(lapply(1:3, function(k) list(worker = 1L, value = k, event = TRUE)),
                                 list(list(worker = 1L, value = "done", event = FALSE))))
    # Outside a single job nothing is sent.
    expect_identical(v$outside, list(FALSE, FALSE))
  })

  test_that(paste0("a payload in pieces goes both ways", on), {
    expect_true(node_value(build)$big_back)
  })

  test_that(paste0("a wait with no job running, and a worker that does not exist, are refused", on), {
    v <- node_value(build)
    expect_match(v$none_running, "no job is running")
    expect_match(v$no_worker, "there is no worker 3")
    expect_match(v$zero_worker, "there is no worker 0")
    expect_identical(v$in_step, list(4, 4))
  })

  test_that(paste0("a stop does not wait for the answer of a running job", on), {
    # The session's last act: its run returned.
    r <- node_run(build)
    expect_identical(r$status, 0L, info = paste(c(r$error, r$err), collapse = "\n"))
  })
})

test_that("an interrupt ends a wait for an answer and the answer still arrives", {
  skip_unless_spawn()
  v <- fn_value(run_fn(timeout = 60, in_global(function() {
    cl <- velkCluster(2)
    me <- Sys.getpid()
    parallel::mcparallel({ Sys.sleep(1); tools::pskill(me, tools::SIGINT) }, detached = TRUE)
    ticket <- Velk:::node_ticket()
    Velk:::node_send(cl, 1, function() { Sys.sleep(2); "late" }, owner = ticket)
    waited <- tryCatch(Velk:::node_recv(cl, owner = ticket), interrupt = function(e) "interrupted")
    v <- list(waited = waited, later = Velk:::node_recv(cl, owner = ticket)$value, next_op = velkCall(cl, "sum", 1))
    velkStop(cl)
    v
  })))
  expect_identical(v$waited, "interrupted")
  expect_identical(v$later, "late")
  expect_identical(v$next_op, list(1, 1))
})

test_that("a worker that dies while a foreach loop waits for it is named, and the session goes on", {
  skip_unless_spawn()
  skip_without("foreach")
  r <- run_fn(timeout = 60, in_global(function() {
    suppressPackageStartupMessages(library(foreach))
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    registerDoVelk(cl)
    victim <- pids[2]
    parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
    msg <- tryCatch(foreach(i = 1:4, .options.velk = list(chunkSize = 1)) %dopar% { Sys.sleep(4); i },
                    error = conditionMessage)
    velkStop(cl)
    cat("session alive\n")
    list(msg = msg, victim = victim)
  }))
  v <- fn_value(r)
  expect_match(v$msg, sprintf("worker 2 .*pid %d.* died during a foreach loop", v$victim))
  expect_true(any(r$out == "session alive"))
})
