# foreach's %dopar% on Velk workers: what %do% gives, with every option a
# loop can carry, and doRNG's reproducible streams.

like_do <- local({
  run <- NULL
  function() {
    skip_unless_spawn()
    skip_without("foreach", "doRNG")
    if (is.null(run)) run <<- run_fn(timeout = 120, function() {
      suppressPackageStartupMessages({ library(foreach); library(doRNG) })
      cl <- velkCluster(2)
      registerDoVelk(cl)
      # Globals as a script has them, where foreach looks for what a loop uses.
      evalq({
        square <- function(x) x^2
        twice <- function(x) 2 * square(x)          # a global calling a global
        hidden <- 7
        big <- 1:10
      }, globalenv())
      cases <- list(
        list_default = quote(foreach(i = 1:5) %op% twice(i)),
        combine_c = quote(foreach(i = 1:7, .combine = c) %op% i^2),
        combine_rbind = quote(foreach(i = 1:3, .combine = rbind) %op% c(a = i, b = -i)),
        combine_plus = quote(foreach(i = 1:10, .combine = "+") %op% i),
        two_vars = quote(foreach(a = 1:3, b = c("x", "y", "z"), .combine = c) %op% paste0(b, a)),
        chunked = quote(foreach(i = 1:10, .combine = c, .options.velk = list(chunkSize = 3)) %op% (i * 10)),
        export = quote(foreach(i = 1:2, .export = "hidden") %op% (get("hidden") + i)),
        noexport = quote(foreach(i = 1:2, .noexport = "big", .combine = c) %op% { if (FALSE) big; exists("big") }),
        packages = quote(foreach(i = 1:2, .packages = "tools", .combine = c) %op% file_ext(paste0("f.", i))),
        dots = quote((function(...) foreach(i = 1:3, .combine = c) %op% sum(i, ...))(100, 1000)),
        remove = quote(foreach(i = 1:5, .errorhandling = "remove", .combine = c) %op% if (i %% 2 == 0) stop("even") else i),
        pass = quote(lapply(foreach(i = 1:3, .errorhandling = "pass") %op% if (i == 2) stop("two") else i,
                            function(r) if (inherits(r, "error")) conditionMessage(r) else r)),
        stop = quote(tryCatch(foreach(i = 1:6, .options.velk = list(chunkSize = 1)) %op% if (i == 3) stop("three") else i,
                              error = conditionMessage)),
        empty = quote(foreach(i = integer(0), .combine = c) %op% i)
      )
      # Evaluated at top level, where foreach finds the variables a loop uses.
      run_all <- function(op) lapply(cases, function(e) eval(do.call(substitute, list(e, list(`%op%` = as.name(op)))), globalenv()))
      want <- run_all("%do%")
      got <- run_all("%dopar%")
      # Out of order: the quick tasks end first and are combined first.
      unordered <- foreach(s = c(0.6, 0, 0, 0), .inorder = FALSE, .combine = c,
                           .options.velk = list(chunkSize = 1)) %dopar% { Sys.sleep(s); s }
      pids <- foreach(i = 1:10, .combine = c, .options.velk = list(chunkSize = 5)) %dopar% Sys.getpid()
      rng <- function(k) { set.seed(42); foreach(i = 1:8, .combine = c, .options.velk = list(chunkSize = k)) %dorng% runif(1) }
      rng_1 <- rng(1); rng_5 <- rng(5)
      registerDoSEQ()
      rng_seq <- { set.seed(42); foreach(i = 1:8, .combine = c) %dorng% runif(1) }
      registerDoVelk(cl, chunkSize = 4)
      v <- list(want = want, got = got, unordered = unordered, pids = pids, rng_1 = rng_1, rng_5 = rng_5,
                rng_seq = rng_seq, workers = getDoParWorkers(), name = getDoParName(),
                after = velkLapply(cl, 1:2, function(x) x + 1),
                bad_package = tryCatch(foreach(i = 1:2, .packages = "no.such.package") %dopar% i, error = conditionMessage),
                bad_chunk = tryCatch(registerDoVelk(cl, chunkSize = 0), error = conditionMessage))
      velkStop(cl)
      v
    })
    run
  }
})

test_that("%dopar% on Velk workers gives what %do% gives, option by option", {
  v <- fn_ran(like_do())
  # .noexport is the one option meant to differ: the worker does not get `big`.
  for (case in setdiff(names(v$want), "noexport")) expect_identical(v$got[[case]], v$want[[case]], label = case)
  expect_identical(v$got$stop, 'task 3 failed - "three"')
  expect_identical(v$got$pass, list(1L, "two", 3L))
  expect_identical(v$got$noexport, c(FALSE, FALSE))
})

test_that("%dopar% with .inorder = FALSE combines the quick tasks first", {
  v <- fn_ran(like_do())
  expect_identical(v$unordered[4], 0.6)
})

test_that("%dopar% runs a chunk's tasks in one process", {
  v <- fn_ran(like_do())
  # chunks of five tasks: each half of the loop ran in one process
  expect_length(unique(v$pids[1:5]), 1)
  expect_length(unique(v$pids[6:10]), 1)
})

test_that("%dorng% on Velk workers draws the numbers of a sequential run, whatever the chunks", {
  v <- fn_ran(like_do())
  expect_identical(v$rng_1, v$rng_5)
  expect_identical(v$rng_1, v$rng_seq)
})

test_that("the backend names itself and its workers, and the cluster serves Velk's calls after loops", {
  v <- fn_ran(like_do())
  expect_identical(v$workers, 2L)
  expect_identical(v$name, "doVelk")
  expect_identical(v$after, list(2, 3))
})

test_that("a loop whose package the workers lack, and a chunk size of zero, are errors that say so", {
  v <- fn_ran(like_do())
  expect_match(v$bad_package, "could not set up the loop: .*no.such.package")
  expect_match(v$bad_chunk, "chunkSize must be")
})

# What the tasks print and signal comes to the session in task order, where
# capture.output(), suppressMessages() and calling handlers see it, and
# nothing of it reaches the terminal through the workers.  (One R session,
# run by run_fn; the tests after it look at one behaviour each.)
relayed <- local({
  run <- NULL
  function() {
    skip_unless_spawn()
    skip_without("foreach", "progressr")
    if (is.null(run)) run <<- run_fn(timeout = 120, function() {
      suppressPackageStartupMessages({ library(foreach); library(progressr) })
      options(progressr.enable = TRUE)
      handlers(handler_void())
      invisible(capture.output(cl <- velkCluster(2)))
      registerDoVelk(cl)
      # Task 1 ends last: what it printed still comes first.
      task <- function(i) {
        Sys.sleep(if (i == 1) 1 else 0)
        cat("out", i, "\n")
        message("note ", i)
        if (i %% 2 == 0) warning("warn ", i)
        i
      }
      warned <- character()
      out <- capture.output(res <- suppressMessages(withCallingHandlers(
        foreach(i = 1:4, .combine = c, .options.velk = list(chunkSize = 1)) %dopar% task(i),
        warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })))
      notes <- character()
      chunked <- capture.output(invisible(withCallingHandlers(
        foreach(i = 1:4, .options.velk = list(chunkSize = 2)) %dopar% task(i),
        message = function(m) { notes <<- c(notes, conditionMessage(m)); invokeRestart("muffleMessage") },
        warning = function(w) invokeRestart("muffleWarning"))))
      seen <- character()
      with_progress({
        p <- progressor(4)
        withCallingHandlers(foreach(i = 1:4, .options.velk = list(chunkSize = 1)) %dopar% { p(sprintf("step-%d", i)); i },
          progression = function(cond) if (length(cond$message) == 1 && startsWith(cond$message, "step"))
            seen <<- c(seen, cond$message))
      })
      # Asked for: the workers print on their own consoles.
      options(Velk.capture = FALSE)
      raw <- foreach(i = 1:2, .combine = c) %dopar% { cat("raw", i, "\n"); i }
      velkStop(cl)
      list(out = out, res = res, warned = warned, notes = notes, chunked = chunked, seen = sort(seen), raw = raw)
    })
    run
  }
})

test_that("%dopar% relays what its tasks print, message and warn, in task order", {
  v <- fn_value(relayed())
  expect_identical(v$out, sprintf("out %d ", 1:4))
  expect_identical(v$res, 1:4)
  expect_identical(v$warned, c("warn 2", "warn 4"))
  expect_identical(v$notes, sprintf("note %d\n", 1:4))
  expect_identical(v$chunked, sprintf("out %d ", 1:4))
})

test_that("%dopar% relays progress updates once each", {
  v <- fn_value(relayed())
  expect_identical(v$seen, sprintf("step-%d", 1:4))
})

test_that("the tasks print on the terminal only when the user asks for the workers' consoles", {
  r <- relayed()
  v <- fn_value(r)
  expect_identical(v$raw, 1:2)
  expect_identical(sort(grep("^(out|raw) ", r$out, value = TRUE)), c("raw 1 ", "raw 2 "))
  expect_false(any(grepl("note|warn", r$err)), info = paste(r$err, collapse = "\n"))
})

# Clusters come and go in one session: a loop runs on the cluster registered
# now, and one whose cluster was stopped says so.
test_that("%dopar% runs on whichever cluster is registered", {
  skip_unless_spawn()
  skip_without("foreach")
  v <- fn_value(run_fn(timeout = 90, function() {
    suppressPackageStartupMessages(library(foreach))
    invisible(capture.output({ a <- velkCluster(1); b <- velkCluster(1) }))
    pids <- c(a = velkCall(a, Sys.getpid)[[1]], b = velkCall(b, Sys.getpid)[[1]])
    registerDoVelk(a)
    on_a <- foreach(i = 1:2, .combine = c) %dopar% Sys.getpid()
    registerDoVelk(b)
    on_b <- foreach(i = 1:2, .combine = c) %dopar% Sys.getpid()
    velkStop(b)
    stopped <- tryCatch(foreach(i = 1:2) %dopar% i, error = conditionMessage)
    registerDoVelk(a)
    again <- foreach(i = 1:2, .combine = c) %dopar% Sys.getpid()
    velkStop(a)
    list(pids = pids, on_a = on_a, on_b = on_b, stopped = stopped, again = again)
  }))
  expect_identical(v$on_a, rep(v$pids[["a"]], 2))
  expect_identical(v$on_b, rep(v$pids[["b"]], 2))
  expect_match(v$stopped, "stopped by velkStop")
  expect_identical(v$again, rep(v$pids[["a"]], 2))
})
