# Single jobs on chosen workers, the exchange under the parallel, foreach and
# future adaptors: jobs run side by side, answers are collected without
# blocking, and the workers go back and forth between this and the other
# operations without losing an answer.

node_script <- '
send <- function(..., owner = "parallel") Velk:::node_send(..., owner = owner)
recv <- function(..., owner = "parallel") Velk:::node_recv(..., owner = owner)
pending <- Velk:::node_pending
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
cl <- velkCluster(2)
stamp <- function(secs, tag) { t0 <- Sys.time(); Sys.sleep(secs); list(tag = tag, from = t0, to = Sys.time()) }

# Two jobs on two workers run at the same time; a look finds nothing yet.
send(cl, 1, stamp, list(1, "a")); send(cl, 2, stamp, list(1, "b"))
look <- recv(cl, timeout = 0)
got <- list(recv(cl), recv(cl))
by_worker <- setNames(lapply(got, `[[`, "value"), vapply(got, `[[`, 1L, "worker"))
overlap <- by_worker[["1"]]$from < by_worker[["2"]]$to && by_worker[["2"]]$from < by_worker[["1"]]$to

# A second job for a busy worker: answers come back in the order sent.
send(cl, 1, function(x) { Sys.sleep(0.3); x }, list("first"))
send(cl, 1, function(x) x, list("second"))
order <- c(recv(cl, 1)$value, recv(cl, 1)$value)

# Two users of one worker (the parallel adaptor and a future, say) each get
# the answer to their own job, whoever asks first.
send(cl, 1, function() { Sys.sleep(0.3); "future" }, owner = "future")
send(cl, 1, function() "parallel")
shared <- c(recv(cl, 1)$value, recv(cl, 1, owner = "future")$value)
other_owner <- { send(cl, 2, function() "foreach", owner = "foreach")
                 c(err(recv(cl, 2)), recv(cl, 2, owner = "foreach")$value) }

# A job still running when another operation starts: its answer is kept.
send(cl, 2, function() { Sys.sleep(0.5); "kept" })
lap <- velkLapplyLB(cl, as.list(1:4), function(x) x * 10)
kept_pending <- pending(cl)
kept <- recv(cl)

# A failing job: the remote error object, and the worker goes on.
send(cl, 1, function() stop("node boom"))
failed <- recv(cl, 1)$value
after <- { send(cl, 1, "sum", list(1, 2)); recv(cl, 1)$value }

# Waiting on one worker leaves the other one\'s answer queued.
send(cl, 2, function() "from two"); send(cl, 1, function() { Sys.sleep(0.3); "from one" })
one <- recv(cl, 1)
two <- recv(cl, 2)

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
plain <- recv(cl)
drained <- velkCall(cl, function() 1)
events <- lapply(1:4, function(i) recv(cl, 1, owner = "future"))
outside <- velkCall(cl, function() .Call(getNativeSymbolInfo("velk_node_event", "(embedding)")$address, "x"))

# Payloads in pieces both ways (the small-chunk build crosses piece boundaries).
big <- as.numeric(1:5000)
send(cl, 2, function(v) rev(v), list(big))
big_back <- identical(recv(cl, 2)$value, rev(big))

report(look = look, overlap = overlap, order = order, shared = shared, other_owner = other_owner, lap = lap, kept_pending = kept_pending,
       kept = kept, failed_class = class(failed), failed_msg = failed$message, after = after,
       one = one, two = two, big_back = big_back, plain = plain, drained = drained, events = events,
       outside = outside,
       none_running = err(recv(cl)), no_worker = err(send(cl, 3, sum)),
       zero_worker = err(send(cl, 0, sum)),
       in_step = velkCall(cl, "sum", 4))
# Leaving while a job runs: the stop does not wait for its answer.
send(cl, 1, function() { Sys.sleep(0.5); 1 })
velkStop(cl)
report(stopped = TRUE)
'

check_node_scenario <- function(lib) {
  r <- expect_ran(run_r(node_script, timeout = 90, lib = lib))
  v <- r$values
  expect_null(v$look)
  expect_true(v$overlap)
  expect_identical(v$order, c("first", "second"))
  expect_identical(v$shared, c("parallel", "future"))
  expect_match(v$other_owner[1], "no job is running")
  expect_identical(v$other_owner[2], "foreach")
  expect_identical(v$lap, list(10, 20, 30, 40))
  expect_identical(v$kept_pending, c(0L, 1L))
  expect_identical(v$kept, list(worker = 2L, value = "kept", event = FALSE))
  expect_identical(v$failed_class, "Velk-try-error")
  expect_match(v$failed_msg, "node boom")
  expect_identical(v$after, 3)
  expect_identical(v$one, list(worker = 1L, value = "from one", event = FALSE))
  expect_identical(v$two, list(worker = 2L, value = "from two", event = FALSE))
  expect_identical(v$plain, list(worker = 2L, value = "plain", event = FALSE))
  expect_identical(v$drained, list(1, 1))
  expect_identical(v$events, c(lapply(1:3, function(k) list(worker = 1L, value = k, event = TRUE)),
                               list(list(worker = 1L, value = "done", event = FALSE))))
  expect_identical(v$outside, list(FALSE, FALSE))
  expect_true(v$big_back)
  expect_match(v$none_running, "no job is running")
  expect_match(v$no_worker, "there is no worker 3")
  expect_match(v$zero_worker, "there is no worker 0")
  expect_identical(v$in_step, list(4, 4))
  expect_true(v$stopped)
}

test_that("single jobs run side by side and their answers are never lost", {
  skip_unless_spawn()
  check_node_scenario(velk_lib())
})

test_that("single jobs cross piece boundaries", {
  skip_unless_spawn()
  if (!nzchar(velk_small_lib())) skip("no small-chunk build (make test builds one)")
  check_node_scenario(velk_small_lib())
})

test_that("an interrupt ends a wait for an answer and the answer still arrives", {
  skip_unless_spawn()
  r <- expect_ran(run_r('
    cl <- velkCluster(2)
    me <- Sys.getpid()
    parallel::mcparallel({ Sys.sleep(1); tools::pskill(me, tools::SIGINT) }, detached = TRUE)
    Velk:::node_send(cl, 1, function() { Sys.sleep(2); "late" }, owner = "future")
    waited <- tryCatch(Velk:::node_recv(cl, owner = "future"), interrupt = function(e) "interrupted")
    report(waited = waited, later = Velk:::node_recv(cl, owner = "future")$value, next_op = velkCall(cl, "sum", 1))
    velkStop(cl)
  ', timeout = 60))
  v <- r$values
  expect_identical(v$waited, "interrupted")
  expect_identical(v$later, "late")
  expect_identical(v$next_op, list(1, 1))
})

test_that("a worker that dies while a foreach loop waits for it is named, and the session goes on", {
  skip_unless_spawn()
  skip_without("foreach")
  r <- expect_ran(run_r('
    suppressPackageStartupMessages(library(foreach))
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    registerDoVelk(cl)
    victim <- pids[2]
    parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
    msg <- tryCatch(foreach(i = 1:4, .options.velk = list(chunkSize = 1)) %dopar% { Sys.sleep(4); i },
                    error = conditionMessage)
    velkStop(cl)
    report(msg = msg, victim = victim)
    cat("session alive\\n")
  ', timeout = 60))
  expect_match(r$values$msg, sprintf("worker 2 .*pid %d.* died during a foreach loop", r$values$victim))
  expect_true(any(r$out == "session alive"))
})
