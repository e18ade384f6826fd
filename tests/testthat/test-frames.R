# Every operation runs in one frame on one live cluster: a handle left over
# from a stopped cluster is refused at once, and code that runs inside an
# operation (a progress handler) may use other clusters but not disturb the
# one that runs.

scenario <- spawned_scenarios()

# The handle published in the options carries no cluster id; the stopped
# cluster's communicator is kept, so MPI would take the call and wait for
# workers that are gone (over TCP it hung).
stale_option_handle <- function(env) run_scenario(function() {
  invisible(capture.output(cl <- velkCluster(2)))
  h <- getOption("Velk.mpi.c.comm")
  velkStop(cl)
  t0 <- Sys.time()
  err <- tryCatch({ velkCall(h, function() 1); "no error" }, error = conditionMessage)
  list(err = err, secs = as.numeric(Sys.time() - t0, units = "secs"),
       # The options describe what exists: the session's world again.
       procs = getOption("Velk.mpi.procs"),
       fresh = tryCatch({ invisible(capture.output(cl2 <- velkCluster(1)))
                          v <- velkCall(cl2, function() 7)[[1]]; velkStop(cl2); v },
                        error = conditionMessage))
}, timeout = 90, env = env)

transports <- list(
  ucx = character(),
  tcp = c(OMPI_MCA_pml = "ob1", OMPI_MCA_btl = "self,tcp")
)
for (tr in names(transports)) {
  test_that(sprintf("a stopped cluster's handle from the options is refused at once (%s)", tr), {
    skip_unless_spawn()
    v <- fn_value(stale_option_handle(transports[[tr]]))
    expect_match(v$err, "this cluster was stopped by velkStop\\(\\)")
    expect_lt(v$secs, 1)
    expect_identical(v$procs, 1L)
    expect_identical(v$fresh, 7)
  })
}

nested <- function() scenario("nested", function() {
  options(progressr.enable = TRUE)
  library(progressr)
  invisible(capture.output({ cl <- velkCluster(2); cl2 <- velkCluster(1) }))
  lib <- .libPaths()
  velkCall(cl, function(lib) { .libPaths(lib); library(progressr); NULL }, lib)
  seen <- list()
  handlers(make_progression_handler("other", reporter = list(update = function(...) {
    seen[[length(seen) + 1]] <<- tryCatch(velkCall(cl2, function() 42)[[1]], error = conditionMessage)
  })))
  r <- with_progress({
    p <- progressor(20)
    velkLapplyLB(cl, 1:20, function(i, p) { p(); i * 2 }, p = p)
  })
  other <- list(r = unlist(r), seen = unlist(seen),
                after = c(unlist(velkCall(cl, function() 1)), velkCall(cl2, function() 2)[[1]]))
  same <- stopped <- NULL
  handlers(make_progression_handler("same", reporter = list(update = function(...) {
    same <<- tryCatch(velkCall(cl, function() 1), error = conditionMessage)
    stopped <<- tryCatch(velkStop(cl), error = conditionMessage)
  })))
  r2 <- with_progress({
    p <- progressor(4)
    velkLapplyLB(cl, 1:4, function(i, p) { p(); i }, p = p)
  })
  res <- list(other = other, same = same, stopped = stopped, r2 = unlist(r2),
              state = capture.output(print(cl)), after = unlist(velkCall(cl, function() 3)))
  velkStop(cl); velkStop(cl2)
  res
}, timeout = 120)

test_that("a progress handler may call another cluster during an apply; both stay usable", {
  skip_without("progressr")
  v <- fn_value(nested())$other
  expect_identical(v$r, (1:20) * 2)
  expect_identical(v$seen, rep(42, 20))
  expect_identical(v$after, c(1, 1, 2))
})

test_that("the running cluster refuses a nested call and a stop from inside, and finishes", {
  skip_without("progressr")
  v <- fn_value(nested())
  expect_match(v$same, "busy with a load-balanced apply, which is still running")
  expect_match(v$stopped, "velkStop\\(\\) cannot stop this cluster from code that runs inside")
  expect_identical(v$r2, 1:4)
  expect_identical(v$state, "<Velk cluster: 2 workers, usable>")
  expect_identical(v$after, c(3, 3))
})

# A large answer read while it streams in: the read runs inside the guard
# that turns R's failures (no memory for the value) into the element's
# failure, and the waits for its pieces ran there too, so a worker's death
# noticed during them was taken for a failure to read.  The worker schedules
# its own death for the middle of the transfer: its result serializes slowly
# (a million strings) in the small-chunk build's 4 KiB pieces.
# A scenario on the small-chunk build, whose 4 KiB pieces make these
# transfers stream.
small_build_value <- function(fun) {
  skip_unless_spawn()
  skip_if(!nzchar(velk_small_lib()), "no small-chunk test build (make test builds one)")
  fn_value(run_scenario(fun, timeout = 120, lib = velk_small_lib()))
}

death_mid_answer <- function() small_build_value(function() {
  invisible(capture.output(cl <- velkCluster(1)))
  err <- tryCatch({
    velkLapplyLB(cl, 1, function(i) {
      x <- as.list(paste0("s", seq_len(1e6)))
      t <- system.time(serialize(x, NULL))[["elapsed"]]
      system(sprintf("(sleep %.3f; kill -9 %d) >/dev/null 2>&1 &", 1.5 * t, Sys.getpid()))
      x
    })
    "no error"
  }, error = conditionMessage)
  list(err = err, state = capture.output(print(cl)))
})

test_that("a worker's death during a streamed answer ends the apply with the death", {
  v <- death_mid_answer()
  expect_match(v$err, "worker 1 \\(host .*, pid [0-9]+\\) died during a load-balanced apply")
  expect_no_match(v$err, "could not be read")
  expect_match(v$state, "unusable: worker 1 .* died")
})

# Answers of single jobs still on their way are drained when a broadcast
# operation begins; that drain ran outside the exchange frame, so a second
# interrupt there freed the buffer of the wait that MPI may still write into
# (the sanitized small-chunk build runs this too).  Now the drain is part of
# the operation: abandoned, its cluster is marked out of step, the buffer is
# kept, and the session goes on.
interrupted_drain <- function() small_build_value(function() {
  invisible(capture.output(cl <- velkCluster(1)))
  me <- Sys.getpid()
  ticket <- Velk:::node_ticket()
  Velk:::node_send(cl, 1, function() { Sys.sleep(3); as.list(paste0("s", seq_len(1e5))) }, owner = ticket)
  parallel::mcparallel({ Sys.sleep(1); for (i in 1:2) { tools::pskill(me, tools::SIGINT); Sys.sleep(0.5) } },
                       detached = TRUE)
  out <- tryCatch(velkCall(cl, function() 1), error = conditionMessage, interrupt = function(e) "interrupted")
  tryCatch(Sys.sleep(1), interrupt = function(e) NULL)
  # Memory R reclaimed would now be reused by these.
  junk <- lapply(1:200, function(i) runif(1e4)); gc()
  res <- list(out = out, state = capture.output(print(cl)), sum = sum(unlist(junk)) > 0)
  velkStop(cl)
  res
})

test_that("a second interrupt while single jobs' answers drain abandons the operation safely", {
  v <- interrupted_drain()
  expect_match(v$out, "abandoned after a second interrupt")
  expect_match(v$state, "unusable: an operation was abandoned after a second interrupt")
  expect_true(v$sum)
})
