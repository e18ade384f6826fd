# What a user sees on the console around calls, set-up, futures and deaths:
# a call without results returns invisibly, a failing set-up evaluation
# names the user's expression, the future backend starts its own workers
# quietly, and Open MPI's and UCX's own reports of a death stay off the
# console, in a log the error names.

scenario <- spawned_scenarios()

session <- function() scenario("console", timeout = 120, function() {
  cl <- velkCluster(2)
  cat("--user table above--\n")
  visible <- list(results = withVisible(velkCall(cl, function() 1))$visible,
                  no_results = withVisible(velkCall(cl, function() 1, .results = FALSE))$visible)
  failing <- list(
    # (The call is built, so that the suite's own scan of the packages it
    # uses does not count this one, which does not exist.)
    library = tryCatch(do.call(velkEvalQ, list(cl, as.call(list(as.name("library"), as.name("notapkg"))))),
                       error = conditionMessage),
    block = tryCatch(velkEvalQ(cl, { x <- 1; stop("in the block") }), error = conditionMessage))
  velkStop(cl)
  cat("--future from here--\n")
  suppressPackageStartupMessages(library(future))
  plan(Velk::velk, workers = 2)
  value_of <- value(future(Sys.getpid()))
  plan(sequential)
  list(visible = visible, failing = failing, future_pid = value_of)
})

test_that("a call without results returns invisibly, one with results visibly", {
  v <- fn_value(session())
  expect_identical(v$visible, list(results = TRUE, no_results = FALSE))
})

test_that("a failing velkEvalQ names the user's expression as the failing call", {
  v <- fn_value(session())
  expect_match(v$failing$library, "there is no package called .notapkg.")
  expect_match(v$failing$library, "failing call: velkEvalQ(library(notapkg))", fixed = TRUE)
  expect_match(v$failing$block, "failing call: velkEvalQ({ x <- 1; stop(\"in the block\") })", fixed = TRUE)
  for (m in v$failing) expect_false(grepl("function(expr, envir, enclos)", m, fixed = TRUE))
})

test_that("the user's cluster prints its process table, the future backend's own start does not", {
  skip_without("future")
  r <- session()
  v <- fn_value(r)
  expect_true(is.numeric(v$future_pid))
  at <- which(r$out == "--future from here--")
  expect_length(at, 1)
  expect_gt(nrow(table_rows(r$out[seq_len(at)])), 2)
  expect_identical(nrow(table_rows(r$out[-seq_len(at)])), 0L)
})

# A worker that crashes: the session's daemon and UCX would print their own
# reports on the console; they stay off it, and the error names the
# daemon's log.
crash <- function() scenario("crash", timeout = 120, function() {
  cl <- velkCluster(2)
  err <- tryCatch(velkLapplyLB(cl, 1:4, function(i) { if (i == 2) tools::pskill(Sys.getpid(), 11L); Sys.sleep(0.3); i }),
                  error = conditionMessage)
  log <- getOption("Velk.mpi.log")
  # The daemon writes when it has seen the death: wait for it, bounded.
  for (i in 1:50) if (!is.null(log) && file.exists(log) && file.size(log) > 0) break else Sys.sleep(0.1)
  list(err = err, log = log, logged = if (!is.null(log) && file.exists(log)) readLines(log, warn = FALSE),
       pml = Sys.getenv("OMPI_MCA_pml"))
})

test_that("a worker's crash leaves Open MPI's and UCX's reports off the console, in the log its error names", {
  r <- crash()
  v <- fn_value(r)
  expect_match(v$err, "died during a load-balanced apply (Open MPI's own messages about it, if any, are in ", fixed = TRUE)
  expect_match(v$err, v$log, fixed = TRUE)
  expect_false(any(grepl("PMIX ERROR", r$err, fixed = TRUE)), info = paste(r$err, collapse = "\n"))
  expect_false(any(grepl("==== backtrace", r$err, fixed = TRUE)), info = paste(r$err, collapse = "\n"))
  # R's own word on the crash stays.
  expect_true(any(grepl("caught segfault", r$err, fixed = TRUE)))
  expect_true(any(grepl("PMIX ERROR", v$logged, fixed = TRUE)))
})
