# A worker that dies outside an apply with re-runs: the operation that lost
# its answer fails and names it (an apply's error carries what the others
# computed), nothing else is lost, the cluster goes on with the survivors,
# and velkRenew makes it whole again, set-up and all.

scenario <- scenario_memo()

deaths <- function() scenario("deaths", run_scenario(timeout = 200, function() {
  # Each case kills worker 2 of 2 in its own way; victim is its pid.
  kill_self <- function(v) if (Sys.getpid() == v) tools::pskill(v, tools::SIGKILL)
  cases <- list(
    call = function(cl, victim) velkCall(cl, function(v, k) { k(v); Sys.sleep(0.3); 1 }, victim, kill_self),
    lb = function(cl, victim) velkSapplyLB(cl, 1:12, function(i, v, k) { if (i > 3) k(v); Sys.sleep(0.05); i },
                                           v = victim, k = kill_self),
    presplit = function(cl, victim) velkSapply(cl, 1:12, function(i, v, k) { if (i > 3) k(v); Sys.sleep(0.05); i },
                                               v = victim, k = kill_self),
    export = function(cl, victim) {
      # Busy when the export comes, and dead before it reads it.
      velkCall(cl, function(v, k) if (Sys.getpid() == v) { Sys.sleep(0.5); k(v) }, victim, kill_self,
               .results = FALSE, .setup = FALSE)
      z <- 1:5
      velkExport(cl, "z")
    },
    idle = function(cl, victim) {
      tools::pskill(victim, tools::SIGKILL)
      Sys.sleep(0.5)
      velkCall(cl, function() 1)
    },
    idle_print = function(cl, victim) {
      tools::pskill(victim, tools::SIGKILL)
      Sys.sleep(0.5)
      capture.output(print(cl))
    },
    idle_retry = function(cl, victim) {
      tools::pskill(victim, tools::SIGKILL)
      Sys.sleep(0.5)
      velkSapplyLB(cl, 1:6, function(i) i * 10, retry = TRUE)
    })
  lapply(cases, function(case) {
    cl <- velkCluster(2)
    x <- 42
    velkExport(cl, "x")
    velkEvalQ(cl, y <- x + 1)
    pids <- unlist(velkCall(cl, Sys.getpid))
    warned <- character()
    r <- tryCatch(withCallingHandlers(case(cl, pids[2]), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
    after <- tryCatch(unlist(velkCall(cl, Sys.getpid)), error = conditionMessage)
    cl <- tryCatch(velkRenew(cl), error = conditionMessage)
    renewed <- if (is.character(cl)) cl else {
      v <- tryCatch(velkCall(cl, function() list(pid = Sys.getpid(), y = y)), error = conditionMessage)
      velkStop(cl)
      v
    }
    list(error = if (inherits(r, "error")) conditionMessage(r), value = if (!inherits(r, "error")) r,
         computed = if (inherits(r, "error")) r$computed, results = if (inherits(r, "error")) r$results,
         warned = warned, after = after, renewed = renewed, pids = pids)
  })
}))

test_that("a death fails the operation that lost an answer, naming the worker, and the cluster goes on", {
  skip_unless_spawn()
  v <- fn_value(deaths())
  ops <- c(call = "a remote call", lb = "a load-balanced apply", presplit = "a pre-split apply",
           export = "an export", idle = "the idle time before a remote call")
  for (case in names(ops)) {
    r <- v[[case]]
    expect_match(r$error, sprintf("worker 2 \\(host .*, pid %d\\) died during %s", r$pids[2], ops[[case]]),
                 info = case)
    expect_match(r$error, "The cluster goes on with the other workers; velkRenew\\(cl\\) starts replacements",
                 info = case)
  }
  expect_match(v$idle$error, "nothing was sent to the workers")
  # The applies carry what the survivor computed, and only that.
  for (case in c("lb", "presplit")) {
    r <- v[[case]]
    got <- which(r$computed)
    expect_true(length(got) >= 3, info = case)
    expect_identical(unlist(r$results[got]), got, info = case)
    expect_match(r$error, sprintf("%d of 12 elements were computed", length(got)), info = case)
  }
  # Looking at the cluster finds the death too, and says so.
  expect_match(v$idle_print$value, "^<Velk cluster: 1 of 2 workers alive, usable; worker gone: 2 ")
  expect_length(v$idle_print$warned, 1)
  expect_match(v$idle_print$warned, "worker 2 \\(host .*\\) died during the idle time( \\(Open MPI's own messages[^)]*\\))?\\.\nThe cluster goes on")
  # With re-runs an idle death costs a warning, not an element.
  expect_identical(v$idle_retry$value, 1:6 * 10)
  expect_length(v$idle_retry$warned, 1)
  expect_match(v$idle_retry$warned, "worker 2 \\(host .*\\) died during the idle time before a load-balanced apply")
})

test_that("after a death the survivors answer, and velkRenew gives a whole cluster with its set-up", {
  skip_unless_spawn()
  v <- fn_value(deaths())
  for (case in names(v)) {
    r <- v[[case]]
    expect_identical(r$after, r$pids[1], info = case)
    expect_true(is.list(r$renewed), info = paste(case, r$renewed))
    expect_identical(r$renewed[[1]], list(pid = r$pids[1], y = 43), info = case)
    expect_false(r$renewed[[2]]$pid %in% r$pids, info = case)
    expect_identical(r$renewed[[2]]$y, 43, info = case)
  }
})
