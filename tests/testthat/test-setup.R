# The set-up log and its replay on chosen workers: what a session set up on
# a cluster (exports, set-up evaluations and calls, random number streams)
# is kept in order and run again on workers that start empty.  One session
# sets up 3 workers, empties worker 2's global environment with a single
# job, replays the log there, and compares; the tests below each look at one
# behaviour of that run.

scenario <- spawned_scenarios()

replay_session <- function() scenario("replay", timeout = 180, function() {
  # Functions that run on the workers refer to their global environment
  # only (this frame, which holds the cluster, stays here).
  remote <- function(f) { environment(f) <- globalenv(); f }
  err <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)
  single <- function(cl, rank, f, timeout = 30) {
    tk <- Velk:::node_ticket()
    Velk:::node_send(cl, rank, remote(f), list(), owner = tk)
    Velk:::node_recv(cl, rank, timeout = timeout, owner = tk)$value
  }
  v <- list()
  cl <- velkCluster(3)

  a <- 1:5
  b <- "first"
  velkExport(cl, c("a", "b"))
  velkEvalQ(cl, {
    sq <- function(x) x^2 + a[1]
    library(stats4)
  })
  velkEvalQ(cl, skipped <- TRUE, setup = FALSE)
  velkCall(cl, remote(function(k) { assign("before_apply", k, envir = globalenv()); NULL }), 11)
  invisible(velkLapply(cl, 1:3, sqrt))
  # After the first apply: only what says setup = TRUE is set-up.
  velkCall(cl, remote(function() { assign("not_setup", TRUE, envir = globalenv()); NULL }))
  velkEvalQ(cl, late_eval <- TRUE)
  velkCall(cl, remote(function(k) { assign("late", k, envir = globalenv()); NULL }), 22, .setup = TRUE)
  velkCall(cl, remote(function() { assign("late_nores", TRUE, envir = globalenv()); NULL }),
           .results = FALSE, .setup = TRUE)
  b <- "second"
  velkExport(cl, "b")
  velkSetRNGStream(cl, 99)
  v$log <- vapply(Velk:::setup_log(cl), function(e) paste(c(e$kind, e$name), collapse = " "), "")
  v$log_b <- Filter(function(e) identical(e$name, "b"), Velk:::setup_log(cl))

  look <- remote(function() {
    g <- globalenv()
    list(a = get0("a", g), b = get0("b", g), sq = if (exists("sq", g)) sq(3),
         stats4 = "package:stats4" %in% search(),
         before_apply = get0("before_apply", g), late = get0("late", g),
         late_nores = exists("late_nores", g), skipped = exists("skipped", g),
         not_setup = exists("not_setup", g), late_eval = exists("late_eval", g),
         seed = get0(".Random.seed", g))
  })
  v$before <- velkCall(cl, look, .setup = FALSE)

  # Worker 2 forgets everything: a started worker knows no more.
  wipe <- function() {
    rm(list = ls(globalenv(), all.names = TRUE), envir = globalenv())
    detach("package:stats4")
    RNGkind("default", "default", "default")
    set.seed(1)
    NULL
  }
  single(cl, 2L, wipe)
  v$wiped <- single(cl, 2L, look)
  v$replayed <- Velk:::setup_replay(cl, 2L)
  v$after <- velkCall(cl, look, .setup = FALSE)
  velkSetRNGStream(cl, 99)
  v$fresh_streams <- velkCall(cl, remote(function() .Random.seed), .setup = FALSE)

  # A set-up step that leans on state the log does not hold fails on the
  # wiped worker: the error names it and the step, the steps after it are
  # not run, and the cluster goes on.
  velkCall(cl, remote(function() { assign("helper_fn", function() "ok", envir = globalenv()); NULL }))
  velkEvalQ(cl, helper_fn(), setup = TRUE)
  velkEvalQ(cl, after_failed <- TRUE, setup = TRUE)
  single(cl, 3L, wipe)
  v$failure <- err(Velk:::setup_replay(cl, 3L))
  v$after_failed <- single(cl, 3L, function() exists("after_failed", globalenv()))
  v$usable_after_failure <- velkCall(cl, function() 1, .setup = FALSE)

  # A step that outlasts the bound: an error, and the cluster goes on once
  # the step is done.
  velkCall(cl, remote(function() Sys.sleep(4)), .setup = TRUE)
  t0 <- Sys.time()
  v$slow <- err(Velk:::setup_replay(cl, 1L, timeout = 0.5))
  v$slow_secs <- as.numeric(Sys.time() - t0, units = "secs")
  v$usable_after_slow <- velkCall(cl, function() 2, .setup = FALSE)

  velkStop(cl)
  v
})

test_that("the log keeps exports, set-up evaluations and calls, and the streams, in order", {
  v <- fn_value(replay_session())
  # skipped (setup = FALSE), not_setup and late_eval (after the apply) are
  # absent; b, exported again after steps that may have read it, is kept
  # twice, each value where it was made.
  expect_identical(v$log, c("export a", "export b", "evalq", "call", "call", "call", "export b", "rng"))
  expect_length(v$log_b, 2)
  expect_identical(vapply(v$log_b, `[[`, "", "value"), c("first", "second"))
})

test_that("a replayed worker sees what the others saw after set-up, and nothing else", {
  v <- fn_value(replay_session())
  # The wipe really emptied it.
  expect_null(v$wiped$a)
  expect_false(v$wiped$stats4)
  expect_identical(v$replayed, 8L)
  # Its neighbours are untouched by the replay.
  expect_identical(v$after[-2], v$before[-2])
  # What was not recorded ran on every worker before, and is gone from the
  # replayed one; everything else is as it was.
  unrecorded <- c("skipped", "not_setup", "late_eval")
  expect_true(all(unlist(v$before[[2]][unrecorded])))
  want <- v$before[[2]]
  want[unrecorded] <- FALSE
  expect_identical(v$after[[2]], want)
  expect_identical(want[c("a", "b", "sq", "stats4", "before_apply", "late", "late_nores")],
                   list(a = 1:5, b = "second", sq = 10, stats4 = TRUE, before_apply = 11, late = 22,
                        late_nores = TRUE))
  # Its stream is the one a fresh velkSetRNGStream gives rank 2.
  expect_identical(v$after[[2]]$seed, v$fresh_streams[[2]])
  expect_false(identical(v$fresh_streams[[1]], v$fresh_streams[[2]]))
})

test_that("a step that fails in the replay names the worker and the step, and stops there", {
  v <- fn_value(replay_session())
  expect_s3_class(v$failure, "velkSetupError")
  expect_match(conditionMessage(v$failure), "failed on worker 3", fixed = TRUE)
  expect_match(conditionMessage(v$failure), "velkEvalQ(helper_fn())", fixed = TRUE)
  expect_match(conditionMessage(v$failure), "helper_fn", fixed = TRUE)
  expect_identical(v$failure$workers, 3L)
  expect_identical(v$failure$entry$expr, quote(helper_fn()))
  expect_false(v$after_failed)
  expect_identical(v$usable_after_failure, list(1, 1, 1))
})

test_that("a replayed step is waited for no longer than the bound", {
  v <- fn_value(replay_session())
  expect_s3_class(v$slow, "velkSetupError")
  expect_match(conditionMessage(v$slow), "worker 1: no answer within 0.5 seconds", fixed = TRUE)
  # (Before the step ended: the bound, not the step, ended the wait.)
  expect_lt(v$slow_secs, 3.5)
  expect_identical(v$usable_after_slow, list(2, 2, 2))
})

test_that("a rank the cluster did not have gets the stream velkSetRNGStream gives that rank", {
  # Streams recorded on 3 workers; ranks up to 5 as a cluster of 5 would get them.
  five <- Velk:::with_lecuyer(99, function(s) {
    out <- list(s)
    for (i in 2:5) out[[i]] <- s <- parallel::nextRNGStream(s)
    out
  })
  entry <- list(kind = "rng", seeds = five[1:3])
  for (r in 1:5) expect_identical(Velk:::setup_job(entry, r)[[2]][[1]], five[[r]], info = r)
})
