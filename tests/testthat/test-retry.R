# Applies that outlive their workers: with retry, the elements a dead worker
# held run again on the others and the answer is the one a run without a
# death gives; without retry, or past the bound, the error still carries
# what was computed.  And a forked copy of a session that started MPI never
# uses it.

scenario <- scenario_memo()

# A task that makes worker `victim` (a pid) SIGKILL itself once, at the
# start of the first element from `at` on that it runs: a death in the
# middle of the apply, of a worker that holds the element it runs.  (A
# worker killed from outside may die halfway through sending an answer,
# which ends the apply by design: what it sent cannot be completed.)
killer <- function(i, victim, at, flag, draw) {
  if (i >= at && victim > 0 && Sys.getpid() == victim && !file.exists(flag)) {
    file.create(flag)
    tools::pskill(victim, tools::SIGKILL)
  }
  Sys.sleep(0.005)
  list(i = i, draw = if (draw) runif(1))
}

# Point-to-point to the survivors must go on over either transport of Open
# MPI: UCX (what Velk picks) and TCP.
transports <- list(ucx = character(), tcp = c(OMPI_MCA_pml = "ob1", OMPI_MCA_btl = "self,tcp"))

lost_worker <- function(transport) scenario(paste("lost", transport), run_scenario(
  timeout = 120, env = transports[[transport]], function(killer) {
  warnings_of <- function(expr) {
    seen <- character()
    value <- withCallingHandlers(expr, warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(value = value, warnings = seen)
  }
  out <- list()
  for (seeded in c(FALSE, TRUE)) {
    cl <- velkCluster(4)
    pids <- unlist(velkCall(cl, Sys.getpid))
    seed <- if (seeded) 42 else NULL
    flag <- tempfile()
    # The same apply without a death, on the same workers, first.
    ref <- velkLapplyLB(cl, 1:200, killer, victim = 0, at = 0, flag = flag, draw = seeded, seed = seed)
    run <- warnings_of(velkLapplyLB(cl, 1:200, killer, victim = pids[2], at = 60, flag = flag, draw = seeded,
                                    seed = seed, retry = TRUE))
    after <- tryCatch(unlist(velkCall(cl, Sys.getpid)), error = conditionMessage)
    velkStop(cl)
    out[[if (seeded) "seeded" else "plain"]] <- list(ref = ref, run = run, victim = pids[2], killed = file.exists(flag),
                                                     after = after, pids = pids)
  }
  out
}, args = list(killer = killer)))

test_that("a balanced apply that loses a worker returns every element, as without the death", {
  skip_unless_spawn()
  for (transport in names(transports)) for (case in c("plain", "seeded")) {
    v <- fn_value(lost_worker(transport))
    r <- v[[case]]
    case <- paste(transport, case)
    expect_true(r$killed, info = case)
    expect_length(r$run$value, 200)
    expect_identical(r$run$value, r$ref, info = case)
    expect_identical(vapply(r$run$value, `[[`, 0, "i"), as.numeric(1:200), info = case)
  }
  # Seeded: every element drew from its own stream, wherever it ran again.
  expect_true(all(vapply(fn_value(lost_worker("ucx"))$seeded$run$value, function(x) is.numeric(x$draw), NA)))
})

test_that("one warning names the dead worker and the elements run again; the cluster goes on without it", {
  skip_unless_spawn()
  for (transport in names(transports)) for (case in c("plain", "seeded")) {
    r <- fn_value(lost_worker(transport))[[case]]
    case <- paste(transport, case)
    expect_length(r$run$warnings, 1)
    expect_match(r$run$warnings, sprintf("worker 2 \\(host .*, pid %d\\) died during a load-balanced apply", r$victim),
                 info = case)
    expect_match(r$run$warnings, "held \\([0-9, ]+\\) (was|were) run again", info = case)
    expect_match(r$run$warnings, "The cluster goes on with the other workers", info = case)
    expect_identical(r$after, r$pids[-2], info = case)
  }
})

looped <- function() scenario("foreach", run_scenario(timeout = 120, function() {
  suppressPackageStartupMessages(library(foreach))
  cl <- velkCluster(3)
  registerDoVelk(cl)
  victim <- velkCall(cl, Sys.getpid)[[1]]
  flag_file <- tempfile()
  # (foreach exports what the loop's own frame holds.)
  loop <- function(victim, opts, flag = flag_file, k = 10) {
    foreach(i = 1:40, .errorhandling = "pass", .options.velk = opts) %dopar% {
      if (i == 15 && victim > 0 && !file.exists(flag)) { file.create(flag); tools::pskill(victim, tools::SIGKILL) }
      Sys.sleep(0.01)
      if (i == 30) stop("thirty")
      i * k
    }
  }
  plain <- loop(0, list())
  warned <- character()
  lost <- withCallingHandlers(loop(victim, list(retry = TRUE, chunkSize = 2)),
                              warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
  velkStop(cl)
  list(plain = plain, lost = lost, warned = warned, killed = file.exists(flag_file))
}))

test_that("a foreach loop with re-runs loses a worker and still returns every task", {
  skip_unless_spawn()
  skip_without("foreach")
  v <- fn_value(looped())
  expect_true(v$killed)
  expect_identical(v$lost[-30], v$plain[-30])
  expect_identical(unlist(v$lost[-30]), (1:40)[-30] * 10)
  expect_s3_class(v$lost[[30]], "error")
  expect_identical(conditionMessage(v$lost[[30]]), "thirty")
  expect_length(v$warned, 1)
  expect_match(v$warned, "worker 1 .* died .* held \\([0-9, ]+\\) (was|were) run again")
})

# parallel's own load-balanced applies on a Velk cluster, with the option
# Velk.retry: a dead worker's node lives on as a slot that the survivors
# serve.
parallel_lost <- function() scenario("parallel", run_scenario(timeout = 150, function(killer) {
  library(parallel)
  warnings_of <- function(expr) {
    seen <- character()
    value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
    list(value = value, warnings = seen)
  }
  cl <- velkCluster(4)
  pids <- unlist(velkCall(cl, Sys.getpid))
  flag <- tempfile()
  ref <- parLapplyLB(cl, 1:60, killer, victim = 0, at = 0, flag = flag, draw = FALSE, chunk.size = 1)
  options(Velk.retry = TRUE)
  # Without a death the option changes nothing.
  same <- parLapplyLB(cl, 1:60, killer, victim = 0, at = 0, flag = flag, draw = FALSE, chunk.size = 1)
  lost <- warnings_of(parLapplyLB(cl, 1:60, killer, victim = pids[3], at = 20, flag = flag, draw = FALSE,
                                  chunk.size = 1))
  # On the cluster that goes on without it: the dead node's jobs go to the others.
  after <- warnings_of(list(lb = parSapplyLB(cl, 1:12, function(i) i^2),
                            map = clusterMap(cl, function(a, b) a * b, 1:6, 6:1, .scheduling = "dynamic"),
                            pids = unlist(clusterApplyLB(cl, 1:8, function(i) Sys.getpid()))))
  # A worker killed while the cluster is idle is found at the first send.
  tools::pskill(pids[1], tools::SIGKILL)
  Sys.sleep(0.5)
  idle <- warnings_of(parLapplyLB(cl, 1:10, function(i) i + 0.5, chunk.size = 1))
  # A call for every node still refuses the dead ones.
  call <- tryCatch(clusterCall(cl, Sys.getpid), error = conditionMessage)
  velkStop(cl)
  # A task that kills every worker it runs on, past the bound.
  cl <- velkCluster(3)
  options(Velk.retry = 1)
  # The tasks after it are slow: they still run on the survivor when the
  # apply gives up, and their answers must reach nobody.
  poisoned <- warnings_of(parLapplyLB(cl, 1:20, function(i) {
    if (i == 4) tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(if (i > 4) 1 else 0.01)
    i
  }, chunk.size = 1))
  survivor <- tryCatch(unlist(velkCall(cl, function() 1)), error = conditionMessage)
  next_lb <- tryCatch(parLapplyLB(cl, 1:6, function(i) i * 100, chunk.size = 1), error = conditionMessage)
  velkStop(cl)
  list(ref = ref, same = same, lost = lost, after = after, idle = idle, call = call, pids = pids,
       killed = file.exists(flag), poisoned = list(message = conditionMessage(poisoned$value),
                                                   warnings = poisoned$warnings), survivor = survivor,
       next_lb = next_lb)
}, args = list(killer = killer)))

test_that("parallel's balanced applies with Velk.retry lose a worker and still return every task", {
  skip_unless_spawn()
  v <- fn_value(parallel_lost())
  expect_true(v$killed)
  expect_identical(v$same, v$ref)
  expect_identical(v$lost$value, v$ref)
  expect_length(v$lost$warnings, 1)
  expect_match(v$lost$warnings, sprintf("worker 3 \\(host .*, pid %d\\) died during a load-balanced apply of package parallel",
                                        v$pids[3]))
  expect_match(v$lost$warnings, "The task it held \\(2[0-9]\\) was run again")
  # Afterwards: no warning, every answer, and only survivors answered.
  expect_length(v$after$warnings, 0)
  expect_identical(v$after$value$lb, (1:12)^2)
  expect_identical(v$after$value$map, as.list(1:6 * 6:1))
  expect_true(all(v$after$value$pids %in% v$pids[-3]))
  expect_identical(v$idle$value, as.list(1:10 + 0.5))
  expect_length(v$idle$warnings, 1)
  expect_match(v$idle$warnings, sprintf("worker 1 \\(host .*, pid %d\\) died", v$pids[1]))
  expect_match(v$call, "worker 1 .* is gone")
})

test_that("a task that kills every worker it runs on ends parallel's apply after the bound, naming it", {
  skip_unless_spawn()
  p <- fn_value(parallel_lost())$poisoned
  expect_match(p$message, "task 4 of the load-balanced apply killed every worker it ran on \\(2 workers\\)")
  expect_match(p$message, "Velk.retry = 1")
  expect_length(p$warnings, 1)
  expect_identical(fn_value(parallel_lost())$survivor, 1)
  # The next apply gets its own answers, not those of the tasks the
  # poisoned one left running.
  expect_identical(fn_value(parallel_lost())$next_lb, as.list(1:6 * 100))
})

# A task that kills every worker it runs on: element `bad` ends its own worker.
poison <- function(i, bad) {
  if (i %in% bad) tools::pskill(Sys.getpid(), tools::SIGKILL)
  Sys.sleep(0.01)
  i * 10
}

ended <- function() scenario("ended", run_scenario(timeout = 150, function(poison) {
  caught <- function(expr) tryCatch(expr, error = function(e) e)
  cases <- list(
    # One element, re-run once: two workers die, the third survives.
    bound = list(workers = 3, bad = 5, chunk.size = 1, retry = 1),
    # Chunks: the chunk holding the element is what is named.
    chunked = list(workers = 3, bad = 6, chunk.size = 4, retry = 1),
    # Every worker dies before the bound is reached.
    all_dead = list(workers = 2, bad = 7, chunk.size = 1, retry = 5),
    # No retry: the first death ends the apply, as before.
    no_retry = list(workers = 2, bad = 12, chunk.size = 1, retry = FALSE),
    # The other balanced applies pass retry on.
    sapply = list(workers = 3, bad = 5, chunk.size = 1, retry = 1, via = "sapply"),
    map = list(workers = 3, bad = 5, chunk.size = 1, retry = 1, via = "map"))
  X <- setNames(1:30, paste0("e", 1:30))
  lapply(cases, function(k) {
    cl <- velkCluster(k$workers)
    e <- caught(switch(if (is.null(k$via)) "lapply" else k$via,
      lapply = velkLapplyLB(cl, X, poison, bad = k$bad, chunk.size = k$chunk.size, retry = k$retry),
      sapply = velkSapplyLB(cl, X, poison, bad = k$bad, retry = k$retry),
      map = velkMap(cl, poison, X, MoreArgs = list(bad = k$bad), .scheduling = "dynamic", retry = k$retry)))
    velkStop(cl)
    list(class = class(e), message = conditionMessage(e), results = e$results, computed = e$computed,
         failed = e$failed)
  })
}, args = list(poison = poison)))

test_that("a task that kills its workers ends the apply with an error naming it and carrying what was computed", {
  skip_unless_spawn()
  v <- fn_value(ended())
  want_failed <- list(bound = 5L, chunked = 5:8, all_dead = 7L, no_retry = NULL, sapply = 5L, map = 5L)
  for (case in names(v)) {
    e <- v[[case]]
    expect_true("velkApplyError" %in% e$class, info = case)
    expect_true("error" %in% e$class, info = case)
    expect_identical(e$failed, want_failed[[case]], info = case)
    expect_length(e$results, 30)
    # (velkMap's elements are lists of its arguments, unnamed.)
    if (case != "map") expect_identical(names(e$results), paste0("e", 1:30), info = case)
    # Every computed value is the right one, and nothing else is there.
    got <- unname(which(e$computed))
    expect_true(length(got) >= 3, info = case)
    expect_identical(unname(unlist(e$results[got])), got * 10, info = case)
    expect_true(all(vapply(e$results[-got], is.null, NA)), info = case)
    expect_false(any(e$computed[want_failed[[case]]]), info = case)
    expect_match(e$message, sprintf("%d of 30 elements were computed", length(got)), info = case)
  }
  expect_match(v$bound$message, "element 5 killed every worker it ran on: it was running on each of 2 workers")
  expect_match(v$bound$message, "retry = 1")
  expect_match(v$chunked$message, "chunk of elements 5, 6, 7, 8 killed every worker")
  expect_match(v$all_dead$message, "element 7 killed every worker it ran on: it was running on each of 2 workers")
  expect_match(v$no_retry$message, "worker [12] \\(host .*\\) died during a load-balanced apply")
})

# ---- a forked copy of the session ------------------------------------------------

forked <- function() scenario("forked", run_scenario(timeout = 90, function() {
  suppressPackageStartupMessages({ library(future); library(future.apply); library(doFuture) })
  velkInit()
  main <- Sys.getpid()
  plan(list(tweak("multicore", workers = 2), Velk::velk))
  nested <- value(future({
    inner <- future(Sys.getpid())
    list(child = Sys.getpid(), inner = value(inner), backend = class(plan("backend"))[1])
  }))
  # future.apply and doFuture, nested the same way.
  applied <- future_lapply(1:2, function(i) unlist(future_lapply(1:3, function(j) i * j)))
  dofuture <- foreach(i = 1:2) %dofuture% { foreach(j = 1:2, .combine = c) %dofuture% (i + j) }
  registerDoFuture()
  dopar <- foreach(i = 1:2) %dopar% { foreach(j = 1:2, .combine = c) %dopar% (i * 100 + j) }
  plan(sequential)
  # Velk's own operations in a forked child: a clear error at once.
  refused <- parallel::mclapply(1:2, function(i) tryCatch(velkCluster(1), error = conditionMessage),
                                mc.cores = 2)
  # A Velk plan made before the fork: its futures in a child run there.
  plan(Velk::velk, workers = 1)
  in_child <- parallel::mclapply(1:2, function(i) value(future(Sys.getpid())), mc.cores = 2)
  at_home <- value(future(Sys.getpid()))
  plan(sequential)
  list(main = main, nested = nested, applied = applied, dofuture = dofuture, dopar = dopar, refused = refused,
       in_child = in_child, at_home = at_home)
}))

test_that("futures in a forked copy of an MPI session run sequentially, at once, and Velk there refuses", {
  skip_unless_spawn()
  skip_without("future", "future.apply", "doFuture")
  v <- fn_value(forked())
  expect_identical(v$nested$backend, "SequentialFutureBackend")
  expect_identical(v$nested$inner, v$nested$child)
  expect_false(v$nested$child == v$main)
  expect_identical(v$applied, list(1:3 * 1L, 1:3 * 2L))
  expect_identical(v$dofuture, list(2:3, 3:4))
  expect_identical(v$dopar, list(c(101, 102), c(201, 202)))
  for (msg in v$refused)
    expect_match(msg, sprintf("forked copy \\(process [0-9]+\\) of the session that started MPI \\(process %d\\)",
                              v$main))
  pids <- unlist(v$in_child)
  expect_false(any(pids == v$main))
  expect_false(any(pids == v$at_home))
  expect_length(unique(pids), 2)
})

# ---- answers a dead worker sent before it died ------------------------------------

# The master is held up in the handler of the first answer while worker 3
# answers its element and is then killed: its answer is there when the death
# is found.  That element is done: it is not blamed for the death, not run
# again, not reported as run again, and the handler hears of it once.  (The
# handler is the routine's own hook, which progress bars use.)
left_behind <- function() scenario("left behind", run_scenario(timeout = 120, function() {
  lapply(list(retry2 = 2L, retry0 = 0L), function(bound) {
    cl <- velkCluster(3)
    victim <- unlist(velkCall(cl, Sys.getpid))[3]
    task <- function(i, victim) {
      Sys.sleep(if (Sys.getpid() == victim) 0.1 else 0.01)
      Sys.getpid()
    }
    heard <- integer()
    units <- as.list(1:12)
    attr(units, "velk.on.result") <- function(pos, value, ...) {
      heard <<- c(heard, pos)
      if (length(heard) == 1) {
        Sys.sleep(0.4)
        tools::pskill(victim, tools::SIGKILL)
        Sys.sleep(0.6)
      }
    }
    sink <- new.env()
    attr(units, "velk.partial") <- sink
    attr(units, "velk.retry") <- bound
    job <- list(task, list(victim = victim), Velk:::eval_options(capture = FALSE))
    res <- tryCatch(.Call(Velk:::Velk_mpi_lapply_LB, Velk:::whole_cluster_ptr(cl), units, job, 1L),
                    error = conditionMessage)
    velkStop(cl)
    list(res = res, heard = heard, rerun = sink$rerun, victim = victim)
  })
}))

test_that("an answer sent before its worker died counts once, and its element is not run again", {
  skip_unless_spawn()
  for (case in c("retry2", "retry0")) {
    v <- fn_value(left_behind())[[case]]
    expect_true(is.list(v$res), info = paste(case, v$res))
    expect_identical(unlist(v$res)[3], v$victim, info = case)
    expect_identical(sort(v$heard), as.numeric(1:12), info = case)
    expect_length(v$rerun, 0)
  }
})
