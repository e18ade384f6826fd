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

future_script <- '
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
f <- future({ cat("out one\\n"); message("note"); warning("careful"); cat("out two\\n"); 42 })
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

# cancel() interrupts a running future at once; a stale interrupt (sent as
# a future ended) does not fail the next job of that worker.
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
report(early = early, between = between, overlap = overlap, pids = c(v1$pid, v2$pid), late = late,
       out = out, val = val, seen = seen, custom = custom, many = many, global = global,
       fa = fa, fa_seq = fa_seq, df = df, workers = nbrOfWorkers(), canceled = canceled,
       cancel_secs = cancel_secs, after_stale = after_stale, stale_call = stale_call)
velkStop(cl)
'

test_that("futures run side by side on Velk workers and relay what they print and signal", {
  skip_unless_spawn()
  skip_without("future", "future.apply", "doFuture")
  r <- expect_ran(run_r(future_script, timeout = 180))
  v <- r$values
  expect_identical(v$early, c(FALSE, FALSE))
  expect_identical(v$between, list(3, 6))
  expect_true(v$overlap)
  expect_length(unique(v$pids), 2)
  expect_identical(v$late, c(TRUE, TRUE))
  expect_identical(v$out, c("out one", "out two"))
  expect_identical(v$val, 42)
  expect_identical(v$seen, c("message: note\n", "warning: careful"))
  expect_identical(v$custom, "caught mine")
  expect_identical(v$many, c(1, 4, 9, 16, 25))
  expect_identical(v$global, 42)
  expect_identical(v$fa, v$fa_seq)
  expect_identical(v$df, c(10, 20, 30, 40))
  expect_identical(v$workers, 2L)
  expect_identical(v$canceled, "FutureInterruptError")
  expect_lt(v$cancel_secs, 10)
  expect_identical(v$after_stale, c(1, 2))
  expect_identical(v$stale_call, as.list(1:4))
})
