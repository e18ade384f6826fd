# The session outlives its MPI daemon: the orted that Open MPI forks for a
# session that starts MPI itself.  Its loss ends the running operation with
# an R error and leaves no worker behind; from then on the session refuses to
# start workers, and it still ends cleanly.

daemon_prelude <- '
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
alive <- function(pids) file.exists(file.path("/proc", pids))
# Nobody reaps the killed daemon: it stays a zombie until the session ends.
running <- function(pid) {
  s <- tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE), error = function(e) "")
  length(s) == 1 && nzchar(s) && !startsWith(sub(".*\\\\) ", "", s), "Z")
}
gone_within <- function(pids, secs) {
  t0 <- Sys.time()
  while (any(alive(pids)) && as.numeric(Sys.time() - t0, units = "secs") < secs) Sys.sleep(0.1)
  !any(alive(pids))
}
since <- function(t0) as.numeric(Sys.time() - t0, units = "secs")
# The daemon of this session: its child process named orted.
session_orted <- function() {
  me <- as.character(Sys.getpid())
  for (p in list.files("/proc", pattern = "^[0-9]+$")) {
    s <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE), error = function(e) "")
    if (length(s) == 1 && startsWith(s, paste0(p, " (orted) ")) &&
        strsplit(sub(".*\\\\) ", "", s), " ")[[1]][2] == me) return(as.integer(p))
  }
  NA_integer_
}
'

# Whatever a failed run left: its workers are children of the dead daemon,
# outside the process group that the time-out cleans up.
end_left_workers <- function(pids) for (p in pids[vapply(pids, pid_alive, TRUE)]) tools::pskill(p, tools::SIGKILL)

gone_text <- "the MPI runtime of this session is gone: the connection to its daemon \\(Open MPI's orted\\) was lost"

test_that("the daemon's death during an apply ends the apply with an R error, and the session lives", {
  skip_unless_spawn()
  r <- run_r(c(daemon_prelude, '
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    orted <- session_orted()
    report(pids = pids, orted = orted)
    # Killed from a shell: a fork of this R would share its MPI connections.
    killed_at <- tempfile()
    system(sprintf("sleep 1; date +%%s.%%N > %s; kill -KILL %d", killed_at, orted), wait = FALSE)
    msg <- err(velkLapplyLB(cl, as.list(1:8), function(i) { Sys.sleep(4); i }))
    latency <- as.numeric(Sys.time()) - as.numeric(readLines(killed_at))
    # Before any velkStop: the workers end with their daemon.
    t0 <- Sys.time()
    workers_gone <- gone_within(pids, 20)
    workers_secs <- since(t0)
    t0 <- Sys.time()
    again <- err(velkCluster(2))
    report(msg = msg, latency = latency, workers_gone = workers_gone, workers_secs = workers_secs,
           orted_running = running(orted), again = again, again_secs = since(t0), stop = err(velkStop(cl)))
    cat("END OF SCRIPT\\n")
  '), timeout = 90)
  end_left_workers(r$values$pids)
  expect_ran(r)
  v <- r$values
  expect_false(is.na(v$orted))
  expect_false(v$orted_running)
  expect_match(v$msg, paste(gone_text, "during a load-balanced apply"))
  # PMIx reports the loss about a second after it; the tasks take 4 s each,
  # the apply 16 s.
  expect_lt(v$latency, 3)
  expect_true(v$workers_gone)
  expect_match(v$again, paste0(gone_text, "; no workers can be started in this R session: start a new R session"))
  expect_lt(v$again_secs, 2)
  expect_identical(v$stop, "no error")
  expect_true("END OF SCRIPT" %in% r$out)
  # The session's end skips MPI_Finalize, which could only report the lost daemon.
  expect_no_match(r$stderr, "ORTE_ERROR_LOG")
  record_figure(sprintf("MPI daemon killed during an apply: R error after %.2f s, workers gone %.2f s later",
                        v$latency, v$workers_secs))
})

test_that("a daemon lost while the session is idle fails the next operation with the cause", {
  skip_unless_spawn()
  r <- run_r(c(daemon_prelude, '
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    orted <- session_orted()
    report(pids = pids, orted = orted)
    tools::pskill(orted, tools::SIGKILL)
    # PMIx reports the loss about a second later.
    Sys.sleep(3)
    t0 <- Sys.time()
    call <- err(velkCall(cl, Sys.getpid))
    report(call = call, call_secs = since(t0), state = capture.output(print(cl)),
           workers_gone = gone_within(pids, 20), gethandle = err(.Call(Velk:::Velk_gethandle, 2L)))
    cat("END OF SCRIPT\\n")
  '), timeout = 90)
  end_left_workers(r$values$pids)
  expect_ran(r)
  v <- r$values
  expect_false(is.na(v$orted))
  expect_match(v$call, gone_text)
  expect_match(v$call, "start a new R session to use Velk again")
  expect_match(v$state, paste0("^<Velk cluster: unusable: ", gone_text))
  expect_lt(v$call_secs, 2)
  expect_true(v$workers_gone)
  expect_match(v$gethandle, paste0(gone_text, "; no workers can be started"))
  expect_true("END OF SCRIPT" %in% r$out)
})
