# The applies as users call them: output and conditions replayed on the
# master, errors that keep their class and say where they happened, chunks,
# contiguous blocks, velkMap and progress.  One session with 2 spawned workers
# (a function run by run_fn in a fresh process) goes through all of it; the
# tests below each look at one behaviour of that run.

# Each scenario runs once, however many tests look at it.
scenario <- spawned_scenarios()

applies <- function() scenario("applies", timeout = 240, function() {
  cl <- velkCluster(2)
  rank <- function(...) getOption("Velk.mpi.rank")
  err <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)
  v <- list()

  # Output and conditions, in order: the handlers write into the same stream
  # that captures the replayed output, so one string shows the interleaving.
  noisy <- function(x) {
    cat("out", x, "")
    message("msg", x)
    if (x == 2) warning("warn", x)
    print(x)
    x * 10
  }
  order_of <- function(run) {
    res <- NULL
    out <- capture.output(res <- withCallingHandlers(run,
      message = function(m) { cat("[M ", trimws(conditionMessage(m)), "]", sep = ""); invokeRestart("muffleMessage") },
      warning = function(w) { cat("[W ", conditionMessage(w), " worker ", w$velk_worker, " element ", w$velk_element, "]", sep = "")
                              invokeRestart("muffleWarning") }))
    list(out = paste(out, collapse = "|"), res = unlist(res))
  }
  v$order_lb <- order_of(velkLapplyLB(cl, 1:3, noisy))
  v$order_seq <- order_of(velkLapply(cl, 1:3, noisy))
  v$order_chunk <- order_of(velkLapplyLB(cl, 1:3, noisy, chunk.size = 2))
  v$warning_call <- tryCatch(velkLapply(cl, 2, function(x) warning("w")), warning = function(w) deparse(conditionCall(w)))
  v$order_call <- order_of(velkCall(cl, function() { r <- getOption("Velk.mpi.rank"); cat("hello", r, ""); message("m", r); r }))
  warned <- 0
  v$suppressed <- capture.output(type = "message", r <- withCallingHandlers(
    suppressMessages(suppressWarnings(velkSapply(cl, 1:4, noisy))), warning = function(w) warned <<- warned + 1))
  v$suppressed_warned <- warned
  options(Velk.capture = FALSE)
  v$direct <- capture.output(d <- velkSapply(cl, 1:2, function(x) { cat("DIRECT", x, "\n"); x }))
  options(Velk.capture = NULL)

  # Errors.
  fails <- function(x) {
    if (x %in% c(3, 5)) {
      warning("before ", x)
      stop(structure(class = c("myError", "error", "condition"), list(message = paste("bad", x), call = NULL, data = 7)))
    }
    x
  }
  warned <- character()
  e_lb <- withCallingHandlers(err(velkLapplyLB(cl, c(a = 1, b = 2, c = 3, d = 4, e = 5), fails)),
                              warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
  e_chunk <- err(velkLapplyLB(cl, as.list(1:6), fails, chunk.size = 4))
  e_blocks <- suppressWarnings(err(velkLapply(cl, as.list(1:6), fails, split = "blocks")))
  e_plain <- suppressWarnings(err(velkSapply(cl, 1:3, function(x) if (x == 2) stop("plain two") else x)))
  e_call <- err(velkCall(cl, function() if (getOption("Velk.mpi.rank") == 2) stop("on two") else 1))
  v$caught <- tryCatch(velkLapplyLB(cl, 1:5, fails), myError = function(e) "caught as myError")
  passed <- suppressWarnings(velkLapplyLB(cl, 1:5, fails, .errors = "pass"))
  v <- c(v, list(e_lb_class = class(e_lb), e_lb_msg = conditionMessage(e_lb),
                 e_lb_fields = unclass(e_lb)[c("position", "name", "worker", "count", "data")],
                 e_lb_remote = class(e_lb$remote), warned_before = warned,
                 e_chunk = unclass(e_chunk)[c("position", "count")], e_blocks = unclass(e_blocks)[c("position", "count")],
                 e_plain_class = class(e_plain), e_plain_msg = conditionMessage(e_plain),
                 e_call_msg = conditionMessage(e_call), e_call_worker = e_call$worker,
                 passed_classes = lapply(passed, class), passed_msg = conditionMessage(passed[[3]]),
                 passed_where = passed[[5]][c("velk_element", "velk_worker")],
                 usable_after = velkSapply(cl, 1:2, function(x) x)))

  # Chunks and blocks: the same answers as lapply, and who computed what.
  shapes <- list(plain = as.list(1:7), named = as.list(c(a = 1, b = 2, c = 3)), nulls = list(1, NULL, 3, NULL), empty = list())
  ident <- function(x) x
  same <- list()
  for (s in names(shapes)) for (k in c(1, 3, 100))
    same[[paste(s, k)]] <- identical(velkLapplyLB(cl, shapes[[s]], ident, chunk.size = k), lapply(shapes[[s]], ident))
  for (s in names(shapes))
    same[[paste(s, "blocks")]] <- identical(velkLapply(cl, shapes[[s]], ident, split = "blocks"), lapply(shapes[[s]], ident))
  v$same <- same
  v$who_chunks <- velkSapplyLB(cl, 1:10, function(x) { Sys.sleep(0.01); getOption("Velk.mpi.rank") }, chunk.size = 5)
  v$who_blocks <- velkSapply(cl, 1:7, rank, split = "blocks")
  v$who_roundrobin <- velkSapply(cl, 1:7, rank)

  # velkMap against clusterMap itself.
  pc <- parallel::makeCluster(1)
  maps <- list(
    list(f = function(a, b) a + b, args = list(1:3, 4:6), more = NULL),
    list(f = function(a, b, k) paste(a, b, k), args = list(c(x = "p", y = "q"), 1:4), more = list(k = "!")),
    list(f = function(a) toupper(a), args = list(c("u", "v")), more = NULL),
    list(f = "max", args = list(1:4, 4:1), more = NULL))
  v$map_static <- lapply(maps, function(m) do.call(velkMap, c(list(cl, m$f), m$args, list(MoreArgs = m$more))))
  v$map_dynamic <- lapply(maps, function(m) do.call(velkMap, c(list(cl, m$f), m$args, list(MoreArgs = m$more, .scheduling = "dynamic"))))
  v$map_want <- lapply(maps, function(m) do.call(parallel::clusterMap, c(list(pc, m$f), m$args, list(MoreArgs = m$more))))
  v$map_simplify <- velkMap(cl, function(a, b) a * b, 1:3, 2, SIMPLIFY = TRUE)
  v$map_norecycle <- velkMap(cl, function(a, b) a + b, 1:3, 1:2, RECYCLE = FALSE)
  v$map_zero <- conditionMessage(err(velkMap(cl, function(a, b) a, 1:3, integer())))
  parallel::stopCluster(pc)

  # Progress: a cli bar driven by the results, and progressr updates that
  # reach the master while the apply is still running.
  options(cli.progress_handlers_only = "logger", cli.progress_show_after = 0)
  v$bar <- capture.output(b <- velkLapplyLB(cl, 1:7, function(x) x, .progress = TRUE))
  v$bar_blocks <- capture.output(b_blocks <- velkSapply(cl, 1:7, function(x) getOption("Velk.mpi.rank") * 10 + x,
                                                        .progress = TRUE, split = "blocks"))
  v$b_blocks <- b_blocks
  options(cli.progress_handlers_only = NULL)
  if (requireNamespace("progressr", quietly = TRUE)) {
    options(progressr.enable = TRUE)  # progressr stays quiet in a non-interactive session otherwise
    t0 <- Sys.time(); seen <- numeric()
    progressr::with_progress(handlers = progressr::handler_void(), {
      p <- progressr::progressor(steps = 40)
      withCallingHandlers(velkLapplyLB(cl, 1:40, function(x, p) { Sys.sleep(0.05); p(); x }, p = p),
                          progression = function(c) seen <<- c(seen, as.numeric(Sys.time() - t0, units = "secs")))
    })
    v$progressr <- list(n = length(seen), first = min(seen), total = as.numeric(Sys.time() - t0, units = "secs"))
    # A handler that leaves in the middle: the apply ends with it, the workers
    # are back in step first.
    slow <- function(x, p) { Sys.sleep(0.02); p(); x }
    progressr::with_progress(handlers = progressr::handler_void(), {
      p <- progressr::progressor(steps = 20)
      left_error <- tryCatch(withCallingHandlers(velkLapplyLB(cl, 1:20, slow, p = p),
                                                 progression = function(c) stop("handler gave up")),
                             error = conditionMessage)
      left_exit <- tryCatch(velkLapplyLB(cl, 1:20, slow, p = p), progression = function(c) "left")
    })
    v$left <- list(error = left_error, exit = left_exit, after = velkSapplyLB(cl, 1:3, function(x) x * 2))
  }
  velkStop(cl)
  v
})

test_that("output and conditions are replayed on the master in the order they happened", {
  v <- fn_value(applies())
  for (k in c("order_lb", "order_seq", "order_chunk")) {
    expect_match(v[[k]]$out, paste0("^out 1 \\[M msg1\\]\\[1\\] 1\\|out 2 \\[M msg2\\]\\[W warn2 worker [12] element 2\\]",
                                    "\\[1\\] 2\\|out 3 \\[M msg3\\]\\[1\\] 3$"), info = k)
    expect_equal(v[[k]]$res, c(10, 20, 30), info = k)
  }
  expect_identical(v$order_call$out, "hello 1 [M m1]hello 2 [M m2]")
})

test_that("a replayed warning carries the call of its element", {
  v <- fn_value(applies())
  expect_identical(v$warning_call, "FUN(2)")
})

test_that("suppressing messages and warnings on the master silences the workers' ones", {
  v <- fn_value(applies())
  expect_identical(v$suppressed, character())
  expect_identical(v$suppressed_warned, 0)
})

test_that("with Velk.capture = FALSE the workers' output goes straight out, not through the master", {
  r <- applies()
  v <- fn_value(r)
  expect_identical(v$direct, character())
  expect_match(paste(r$out, collapse = "\n"), "DIRECT 1")
})

test_that("a remote error keeps its class and fields and names its element and worker", {
  v <- fn_value(applies())
  expect_identical(v$e_lb_class, c("myError", "velkRemoteError", "error", "condition"))
  expect_match(v$e_lb_msg, "^2 remote produced an errors; first error: .*bad 3\n\nelement 3 \\(\"c\"\\) on worker [12] \\(host .*, pid [0-9]+\\)")
  expect_equal(v$e_lb_fields, list(position = 3, name = "c", worker = v$e_lb_fields$worker, count = 2, data = 7))
  expect_true(v$e_lb_fields$worker %in% 1:2)
  expect_identical(v$e_lb_remote, c("myError", "error", "condition"))
})

test_that("warnings signalled before remote errors are replayed in element order", {
  v <- fn_value(applies())
  expect_identical(v$warned_before, c("before 3", "before 5"))
})

test_that("chunked and block applies report the first failing element and count them all", {
  v <- fn_value(applies())
  expect_equal(v$e_chunk, list(position = 3, count = 2))
  expect_equal(v$e_blocks, list(position = 3, count = 2))
})

test_that("a plain error and an error in velkCall say where they happened", {
  v <- fn_value(applies())
  expect_identical(v$e_plain_class, c("simpleError", "velkRemoteError", "error", "condition"))
  expect_match(v$e_plain_msg, "^one remote produced an error: .*plain two\n\nelement 2 on worker")
  expect_match(v$e_call_msg, "^one remote produced an error: .*on two\n\nworker 2 \\(host")
  expect_identical(v$e_call_worker, 2L)
})

test_that("a remote error is caught by a handler for its own class", {
  v <- fn_value(applies())
  expect_identical(v$caught, "caught as myError")
})

test_that(".errors = \"pass\" returns the conditions in place of their results", {
  v <- fn_value(applies())
  expect_identical(v$passed_classes[c(1, 2, 4)], list("integer", "integer", "integer"))
  expect_identical(v$passed_classes[[3]], c("myError", "error", "condition"))
  expect_identical(v$passed_msg, "bad 3")
  expect_equal(v$passed_where$velk_element, 5)
})

test_that("the cluster computes again after remote errors", {
  v <- fn_value(applies())
  expect_equal(v$usable_after, 1:2)
})

test_that("chunked and block applies give what lapply gives for every shape of input", {
  v <- fn_value(applies())
  expect_true(all(unlist(v$same)), info = paste(names(v$same)[!unlist(v$same)], collapse = ", "))
})

test_that("a chunk is computed by one worker, blocks are contiguous and the default split goes round", {
  v <- fn_value(applies())
  expect_length(unique(v$who_chunks[1:5]), 1)
  expect_length(unique(v$who_chunks[6:10]), 1)
  expect_identical(v$who_blocks, c(1L, 1L, 1L, 1L, 2L, 2L, 2L))
  expect_identical(v$who_roundrobin, c(1L, 2L, 1L, 2L, 1L, 2L, 1L))
})

test_that("velkMap gives what clusterMap gives, with static and dynamic scheduling", {
  v <- fn_value(applies())
  expect_identical(v$map_static, v$map_want)
  expect_identical(v$map_dynamic, v$map_want)
})

test_that("velkMap simplifies, stops short without recycling, and refuses zero-length inputs", {
  v <- fn_value(applies())
  expect_identical(v$map_simplify, c(2, 4, 6))
  expect_identical(v$map_norecycle, list(2L, 4L))
  expect_match(v$map_zero, "zero-length inputs")
})

test_that("a cli progress bar follows the results of both applies", {
  v <- fn_value(applies())
  expect_true(any(grepl("0/7 created", v$bar)), info = paste(v$bar, collapse = "\n"))
  expect_true(any(grepl("7/7 terminated", v$bar)), info = paste(v$bar, collapse = "\n"))
  expect_true(any(grepl("7/7 terminated", v$bar_blocks)), info = paste(v$bar_blocks, collapse = "\n"))
  expect_equal(v$b_blocks %% 10, c(1, 2, 3, 4, 5, 6, 7))
})

test_that("progressr updates reach the master while the apply is still running", {
  v <- fn_value(applies())
  skip_without("progressr")
  expect_identical(v$progressr$n, 40L)
  expect_lt(v$progressr$first, v$progressr$total / 2)
})

test_that("a progress handler that leaves ends the apply with the workers back in step", {
  v <- fn_value(applies())
  skip_without("progressr")
  expect_identical(v$left$error, "handler gave up")
  expect_identical(v$left$exit, "left")
  expect_identical(v$left$after, c(2, 4, 6))
})
