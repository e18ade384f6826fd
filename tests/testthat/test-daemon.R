# The session outlives its MPI daemon: the orted that Open MPI forks for a
# session that starts MPI itself.  Its loss ends the running operation with
# an R error and leaves no worker behind; from then on the session refuses to
# start workers, and it still ends cleanly.  Each scenario is one R session
# (a function run by run_fn in a fresh process, under a time-out); the tests
# after it each look at one behaviour of its run.

# Helpers the scenarios get as arguments.
daemon_helpers <- list(
  err = function(expr) tryCatch({ expr; "no error" }, error = conditionMessage),
  alive = function(pids) file.exists(file.path("/proc", pids)),
  # Nobody reaps the killed daemon: it stays a zombie until the session ends.
  running = function(pid) {
    s <- tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE), error = function(e) "")
    length(s) == 1 && nzchar(s) && !startsWith(sub(".*\\) ", "", s), "Z")
  },
  gone_within = function(pids, secs) {
    t0 <- Sys.time()
    while (any(file.exists(file.path("/proc", pids))) && as.numeric(Sys.time() - t0, units = "secs") < secs)
      Sys.sleep(0.1)
    !any(file.exists(file.path("/proc", pids)))
  },
  since = function(t0) as.numeric(Sys.time() - t0, units = "secs"),
  # The daemon of this session: its child process named orted.
  session_orted = function() {
    me <- as.character(Sys.getpid())
    for (p in list.files("/proc", pattern = "^[0-9]+$")) {
      s <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE), error = function(e) "")
      if (length(s) == 1 && startsWith(s, paste0(p, " (orted) ")) &&
          strsplit(sub(".*\\) ", "", s), " ")[[1]][2] == me) return(as.integer(p))
    }
    NA_integer_
  }
)
daemon_helpers <- lapply(daemon_helpers, function(f) { environment(f) <- globalenv(); f })

# The set-up of every scenario: two workers and the session's daemon, which
# `loss(cl, pids, orted, h)` then takes away.  The workers' and the daemon's
# pids go to the file `out` first, for the clean-up of a run that fails.
daemon_session <- function(loss, h, out) {
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  orted <- h$session_orted()
  saveRDS(list(pids = pids, orted = orted), out)
  v <- c(list(pids = pids, orted = orted), loss(cl, pids, orted, h))
  cat("END OF SCRIPT\n")
  v
}
environment(daemon_session) <- globalenv()

# Whatever a failed run left: its workers are children of the dead daemon,
# outside the process group that the time-out cleans up.
end_left_workers <- function(pids) for (p in pids[vapply(pids, pid_alive, TRUE)]) tools::pskill(p, tools::SIGKILL)

scenario <- scenario_memo()
daemon_run <- function(name, loss) {
  skip_unless_spawn()
  scenario(name, {
    out <- tempfile(fileext = ".rds")
    environment(loss) <- globalenv()
    r <- run_fn(daemon_session, list(loss = loss, h = daemon_helpers, out = out), timeout = 90)
    if (file.exists(out)) end_left_workers(readRDS(out)$pids)
    unlink(out)
    r
  })
}

gone_text <- "the MPI runtime of this session is gone: the connection to its daemon \\(Open MPI's orted\\) was lost"

# The session outlives the loss: the scenario ran to its end, and the session
# ended without MPI_Finalize, which could only report the lost daemon.
expect_session_ended_cleanly <- function(r) {
  v <- fn_value(r)
  expect_false(is.na(v$orted))
  expect_true("END OF SCRIPT" %in% r$out)
  expect_no_match(paste(r$err, collapse = "\n"), "ORTE_ERROR_LOG")
}

during_apply <- function() daemon_run("during an apply", function(cl, pids, orted, h) {
  # Killed from a shell: a fork of this R would share its MPI connections.
  killed_at <- tempfile()
  system(sprintf("sleep 1; date +%%s.%%N > %s; kill -KILL %d", killed_at, orted), wait = FALSE)
  msg <- h$err(velkLapplyLB(cl, as.list(1:8), function(i) { Sys.sleep(4); i }))
  latency <- as.numeric(Sys.time()) - as.numeric(readLines(killed_at))
  # Before any velkStop: the workers end with their daemon.
  t0 <- Sys.time()
  workers_gone <- h$gone_within(pids, 20)
  workers_secs <- h$since(t0)
  t0 <- Sys.time()
  again <- h$err(velkCluster(2))
  list(msg = msg, latency = latency, workers_gone = workers_gone, workers_secs = workers_secs,
       orted_running = h$running(orted), again = again, again_secs = h$since(t0), stop = h$err(velkStop(cl)))
})

test_that("the daemon's death during an apply ends the apply soon with an R error", {
  v <- fn_value(during_apply())
  expect_false(v$orted_running)
  expect_match(v$msg, paste(gone_text, "during a load-balanced apply"))
  # PMIx reports the loss about a second after it; the tasks take 4 s each,
  # the apply 16 s.
  expect_lt(v$latency, 3)
  record_figure(sprintf("MPI daemon killed during an apply: R error after %.2f s, workers gone %.2f s later",
                        v$latency, v$workers_secs))
})

test_that("the workers end with their daemon, before any velkStop()", {
  expect_true(fn_value(during_apply())$workers_gone)
})

test_that("after its daemon died the session refuses to start workers, at once, and stops the old cluster", {
  v <- fn_value(during_apply())
  expect_match(v$again, paste0(gone_text, "; no workers can be started in this R session: start a new R session"))
  expect_lt(v$again_secs, 2)
  expect_identical(v$stop, "no error")
})

test_that("a session whose daemon died during an apply ends cleanly", {
  expect_session_ended_cleanly(during_apply())
})

while_idle <- function() daemon_run("while idle", function(cl, pids, orted, h) {
  tools::pskill(orted, tools::SIGKILL)
  # PMIx reports the loss about a second later.
  Sys.sleep(3)
  t0 <- Sys.time()
  call <- h$err(velkCall(cl, Sys.getpid))
  list(call = call, call_secs = h$since(t0), state = capture.output(print(cl)),
       workers_gone = h$gone_within(pids, 20), gethandle = h$err(.Call(Velk:::Velk_gethandle, 2L)))
})

test_that("a daemon lost while the session is idle fails the next operation at once with the cause", {
  v <- fn_value(while_idle())
  expect_match(v$call, gone_text)
  expect_match(v$call, "start a new R session to use Velk again")
  expect_lt(v$call_secs, 2)
  expect_match(v$state, paste0("^<Velk cluster: unusable: ", gone_text))
})

test_that("a daemon lost while the session is idle takes the workers along, and no more start", {
  v <- fn_value(while_idle())
  expect_true(v$workers_gone)
  expect_match(v$gethandle, paste0(gone_text, "; no workers can be started"))
})

test_that("a session whose daemon died while idle ends cleanly", {
  expect_session_ended_cleanly(while_idle())
})
