# Misuse and faults outside the user's function: the session neither crashes
# nor hangs, the workers stay usable where they can, and every refusal is an
# R error that says what to do.

faults_prelude <- '
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
'

test_that("a running session refuses foreign pointers, NA workers alone and calls after stop", {
  r <- expect_ran(run_r(c(faults_prelude, '
    velkInit()
    h <- getOption("Velk.mpi.c.comm")
    sym <- getNativeSymbolInfo("Velk_serialize", "Velk")$address
    job <- list(sum, list(1))
    before <- list(
      workers_r = quote(velkWorkers(sym)),
      call_r = quote(velkCall(sym, "sum", 1)),
      workers = quote(.Call(Velk:::Velk_number_of_worker, sym)),
      call = quote(.Call(Velk:::Velk_mpi_worker_call, sym, job, 1L, 1L)),
      lapply_lb = quote(.Call(Velk:::Velk_mpi_lapply_LB, sym, list(1), job, 1L)),
      lapply_seq = quote(.Call(Velk:::Velk_mpi_lapply_seq, new("externalptr"), list(1), job, 1L)),
      na_alone = quote(velkCluster(NA))
    )
    msgs <- lapply(before, function(e) err(eval(e)))
    report(before = msgs, own = velkWorkers(h))
    velkFinalize()
    after <- list(
      workers = quote(velkWorkers(h)),
      call = quote(velkCall(h, "sum", 1)),
      noresult = quote(velkCall(h, "sum", 1, .results = FALSE)),
      evalq = quote(velkEvalQ(h, 1)),
      export = quote(velkExport(h, "job")),
      lapply = quote(velkLapply(h, 1:2, sqrt)),
      lapply_lb = quote(velkLapplyLB(h, 1:2, sqrt)),
      sapply_lb = quote(velkSapplyLB(h, 1:2, sqrt))
    )
    report(after = lapply(after, function(e) err(eval(e))),
           dotcall = tryCatch(.Call(Velk:::Velk_mpi_worker_call, h, job, 1L, 1L), warning = conditionMessage))
    cat("session alive\\n")
  ')))
  v <- r$values
  for (n in setdiff(names(v$before), "na_alone"))
    expect_identical(v$before[[n]], "it\'s not MPI_Comm external pointer\n", info = n)
  expect_match(v$before$na_alone, "not started by mpiexec.*velkCluster\\(n\\).*mpirun -n 1 Rscript main.R : -n 3 /")
  expect_identical(v$own, 0L)
  for (n in names(v$after))
    expect_match(v$after[[n]], "MPI was ended by velkFinalize\\(\\).*start a new R session", info = n)
  # The routine underneath keeps its warning.
  expect_identical(v$dotcall, "Velk were already finalized.")
  expect_true(any(r$out == "session alive"))
})

test_that("print() tells whether a cluster can still be used, and why not", {
  skip_unless_spawn()
  saved <- tempfile(fileext = ".rds")
  r <- expect_ran(run_r(c(faults_prelude, sprintf('
    cl <- velkCluster(2)
    fresh <- capture.output(print(cl))
    saveRDS(cl, %s)
    victim <- velkCall(cl, Sys.getpid)[[2]]
    parallel::mcparallel({ Sys.sleep(1); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
    err(velkLapplyLB(cl, as.list(1:4), function(x) { Sys.sleep(3); x }))
    dead <- capture.output(print(cl))
    velkStop(cl)
    report(fresh = fresh, dead = dead, victim = victim, stopped = capture.output(print(cl)))
  ', deparse(saved))), timeout = 60))
  v <- r$values
  expect_identical(v$fresh, "<Velk cluster: 2 workers, usable>")
  expect_match(v$dead, sprintf("^<Velk cluster: unusable: worker 2 \\(host .*, pid %d\\) died during", v$victim))
  expect_identical(v$stopped, "<Velk cluster: stopped>")
  # Read back in a session that never started MPI (this one).
  expect_identical(capture.output(print(readRDS(saved))),
                   "<Velk cluster: unusable: it was saved and read back, and holds no workers>")
})

# Worker processes that announced their start in this session (the master's
# last-words directory), acted upon by a forked watcher as soon as they appear.
startup_prelude <- '
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage,
                               interrupt = function(e) "interrupted")
started_workers <- function() {
  f <- list.files(file.path(tempdir(), "velk-workers"), "\\\\.started$")
  as.integer(sub("\\\\.started$", "", f))
}
# Returns the watcher, to be ended before workers are started again.
watch_workers <- function(signal, interrupt_after = NA) {
  me <- Sys.getpid()
  watcher <<- parallel::mcparallel({
    t0 <- Sys.time(); seen <- integer()
    while (as.numeric(Sys.time() - t0, units = "secs") < 20) {
      for (p in setdiff(started_workers(), seen)) { tools::pskill(p, signal); seen <- c(seen, p) }
      if (!is.na(interrupt_after) && as.numeric(Sys.time() - t0, units = "secs") > interrupt_after) {
        tools::pskill(me, tools::SIGINT); interrupt_after <- NA
      }
      Sys.sleep(0.005)
    }
  }, detached = TRUE)
  invisible()
}
watcher <- NULL
stop_watching <- function() if (!is.null(watcher)) { tools::pskill(watcher$pid, tools::SIGKILL); Sys.sleep(0.2) }
'

test_that("a start of workers that cannot succeed ends within its bound, says why and leaves nothing", {
  skip_unless_spawn()
  cases <- list(
    r_home_nowhere = list(code = 'Sys.setenv(R_HOME = "/nowhere")',
                          want = "worker \\(pid [0-9]+\\) gave up.*said: R could not start \\(R_HOME /nowhere\\): unable to open the base package"),
    killed = list(code = 'watch_workers(tools::SIGKILL)', want = "worker \\(pid [0-9]+\\) died during its start-up"),
    time_out = list(code = 'options(Velk.spawn.timeout = 2); watch_workers(tools::SIGSTOP)',
                    want = "no answer within 2 s \\(option Velk.spawn.timeout\\)"),
    interrupted = list(code = 'watch_workers(tools::SIGSTOP, interrupt_after = 1.5)', want = "^interrupted$")
  )
  for (n in names(cases)) {
    r <- expect_ran(run_r(c(startup_prelude, '
      velkInit()
      home <- Sys.getenv("R_HOME")
    ', cases[[n]]$code, '
      t0 <- Sys.time()
      msg <- err(velkCluster(2))
      secs <- as.numeric(Sys.time() - t0, units = "secs")
      pids <- started_workers()
      Sys.sleep(0.5)
      alive <- vapply(pids, function(p) file.exists(file.path("/proc", p)), TRUE)
      stop_watching()
      Sys.setenv(R_HOME = home); options(Velk.spawn.timeout = 60)
      cl <- velkCluster(2)
      report(msg = msg, secs = secs, pids = pids, alive = alive,
             again = unlist(velkLapply(cl, 1:4, function(i) i * 10)))
      velkStop()
      cat("session alive\\n")
    '), timeout = 60))
    v <- r$values
    expect_match(v$msg, cases[[n]]$want, info = n)
    if (n != "interrupted") expect_match(v$msg, "What was started has been ended", info = n)
    expect_lt(v$secs, if (n == "time_out") 5 else 4)
    expect_gt(length(v$pids), 0)
    expect_false(any(v$alive), info = n)
    # The session starts workers again after any failed start.
    expect_equal(v$again, c(10, 20, 30, 40), info = n)
    expect_true(any(r$out == "session alive"), info = n)
  }
})

test_that("a missing worker program or spawn script is refused before anything is started", {
  skip_unless_spawn()
  lib <- tempfile("lib")
  dir.create(lib)
  file.copy(file.path(velk_lib(), "Velk"), lib, recursive = TRUE)
  pkg <- file.path(lib, "Velk")
  for (f in c("VelkWorker64", "VelkSpawn.sh")) {
    path <- file.path(pkg, f)
    file.rename(path, paste0(path, ".away"))
    r <- expect_ran(run_r(c(faults_prelude, '
      report(msg = err(velkCluster(2)))
    '), timeout = 60, lib = lib))
    file.rename(paste0(path, ".away"), path)
    expect_identical(r$values$msg,
                     if (f == "VelkWorker64") "Failed to locate VelkWorker executable."
                     else "Failed to resolve Velk worker spawn command.", info = f)
  }
})

test_that("a script read from standard input runs to its end past the start of workers", {
  skip_unless_spawn()
  script <- tempfile(fileext = ".R")
  # Longer than what R reads ahead, so that the rest is still in the pipe.
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())), "library(Velk)",
               "cl <- velkCluster(1)", sprintf("# filler line %d ..................................", 1:300),
               "cat('after the workers:', velkCall(cl, sum, 2, 3)[[1]], '\\n')", "velkStop(cl)",
               "cat('the end\\n')"), script)
  for (how in c("R --no-save --slave < %s", "Rscript - < %s")) {
    cmd <- sprintf(how, shQuote(script))
    r <- run_isolated("/bin/sh", c("-c", shQuote(paste("cd", tempdir(), "&&", file.path(R.home("bin"), cmd)))),
                      timeout = 60)
    expect_identical(r$status, 0L, info = how)
    expect_true(any(r$out == "after the workers: 5 "), info = paste(how, r$stdout, r$stderr))
    expect_true(any(r$out == "the end"), info = how)
  }
})

test_that("velkStop() ends workers still busy after its bound, or at once on an interrupt", {
  skip_unless_spawn()
  cases <- list(
    bound = list(setup = 'options(Velk.finalize.timeout = 1)', want_secs = 4),
    interrupt = list(setup = 'options(Velk.finalize.timeout = 60); interrupt_me(1)', want_secs = 4)
  )
  for (n in names(cases)) {
    r <- expect_ran(run_r(c(startup_prelude, '
      interrupt_me <- function(after) {
        me <- Sys.getpid()
        parallel::mcparallel({ Sys.sleep(after); tools::pskill(me, tools::SIGINT) }, detached = TRUE)
      }
      cl <- velkCluster(2)
      pids <- unlist(velkCall(cl, Sys.getpid))
      tmp <- unlist(velkCall(cl, tempdir))
      velkCall(cl, function() repeat NULL, .results = FALSE)
    ', cases[[n]]$setup, '
      w <- character()
      t0 <- Sys.time()
      out <- withCallingHandlers(err(velkStop(cl)),
                                 warning = function(c) { w <<- conditionMessage(c); invokeRestart("muffleWarning") })
      secs <- as.numeric(Sys.time() - t0, units = "secs")
      report(out = out, w = w, secs = secs, tmp = tmp, later = err(velkCall(cl, sum, 1)),
             alive = vapply(pids, function(p) file.exists(file.path("/proc", p)), TRUE))
      cat("session alive\\n")
    '), timeout = 90))
    v <- r$values
    expect_lt(v$secs, cases[[n]]$want_secs)
    expect_false(any(v$alive), info = n)
    expect_false(any(dir.exists(v$tmp)), info = n)
    expect_match(v$later, "stopped by velkStop", info = n)
    if (n == "bound") {
      expect_identical(v$out, "no error")
      expect_identical(v$w, "Velk: velkStop() ended 2 workers still busy after 1 s (option Velk.finalize.timeout)")
    } else {
      expect_identical(v$out, "interrupted")
    }
    expect_true(any(r$out == "session alive"), info = n)
  }
})

# The library loaded into a worker's R repeats the frame's globals, which the
# worker program exports: a preloaded sanitizer runtime would call that an ODR
# violation and abort the worker.
odr_quiet <- function() {
  if (!nzchar(Sys.getenv("LD_PRELOAD"))) return(character())
  c(ASAN_OPTIONS = paste0(Sys.getenv("ASAN_OPTIONS"), ":detect_odr_violation=0"))
}

test_that("what fails outside the user's function comes back as an error and the workers stay", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(faults_prelude, sprintf('
    lib <- %s
    cl <- velkCluster(2)
    h <- Velk:::cluster_ptr(cl)
    # A result nested deeper than the C stack can serialize.
    deep <- function(i) { if (i != 2) return(i); x <- list(); for (k in 1:1e5) x <- list(x); x }
    on_worker <- function(lib, what) {
      .libPaths(c(lib, .libPaths()))
      switch(what, init = Velk::velkInit(), cluster = Velk::velkCluster(2),
             call = .Call(Velk:::Velk_mpi_worker_call, getOption("Velk.mpi.c.comm"), list(sum, list(1)), 1L, 1L))
    }
    cases <- list(
      deep_call = quote(velkCall(cl, deep, 2)),
      deep_lb = quote(velkLapplyLB(cl, 1:3, deep)),
      deep_seq = quote(velkLapply(cl, 1:3, deep)),
      init_on_worker = quote(velkCall(cl, on_worker, lib, "init")),
      cluster_on_worker = quote(velkCall(cl, on_worker, lib, "cluster")),
      call_on_worker = quote(velkCall(cl, on_worker, lib, "call")),
      request_not_list = quote(.Call(Velk:::Velk_mpi_worker_call, h, "sum", 1L, 1L)),
      request_short = quote(.Call(Velk:::Velk_mpi_worker_call, h, list(sum), 1L, 1L)),
      args_not_list = quote(.Call(Velk:::Velk_mpi_worker_call, h, list(sum, 1:3), 1L, 1L)),
      job_not_list_lb = quote(.Call(Velk:::Velk_mpi_lapply_LB, h, list(1), "sum", 1L)),
      args_not_list_seq = quote(.Call(Velk:::Velk_mpi_lapply_seq, h, list(1), list(sum, "x"), 1L))
    )
    msgs <- list()
    for (n in names(cases)) msgs[[n]] <- c(err(eval(cases[[n]])), unlist(velkCall(cl, sum, 1, 2)))
    # An export is any value: only its outer shape is checked.
    report(msgs = msgs, export = .Call(Velk:::Velk_mpi_worker_call, h, list("v", 1:3), 2L, 1L))
    velkStop(cl)
  ', deparse(velk_lib()))), timeout = 90, env = odr_quiet()))
  v <- r$values
  want <- c(deep_call = "^2 remote produced an errors; first error: the result could not be serialized: .*C stack",
            deep_lb = "^one remote produced an error: the result could not be serialized: .*C stack",
            deep_seq = "^one remote produced an error: the result could not be serialized: .*C stack",
            init_on_worker = "this R is a Velk worker",
            cluster_on_worker = "this R is a Velk worker",
            call_on_worker = "this R is a Velk worker",
            request_not_list = "the job must be a list of the function.*nothing was sent",
            request_short = "the job must be a list of the function.*nothing was sent",
            args_not_list = "arguments of the job must be a list.*nothing was sent",
            job_not_list_lb = "the job must be a list of the function.*nothing was sent",
            args_not_list_seq = "arguments of the job must be a list.*nothing was sent")
  for (n in names(want)) {
    expect_match(v$msgs[[n]][1], want[[n]], info = n)
    # the workers answer the next call
    expect_identical(v$msgs[[n]][-1], c("3", "3"), info = n)
  }
  expect_identical(v$export, list(1:3, 1:3))
})

# An address-space limit leaves no room for a sanitizer runtime's shadow memory.
skip_without_address_limits <- function() {
  skip_if(Sys.which("prlimit") == "", "no prlimit")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "address-space limits do not work under a preloaded sanitizer runtime")
}

test_that("a worker that must die says why, and the others stay", {
  skip_unless_spawn()
  skip_without_address_limits()
  r <- expect_ran(run_r(c(faults_prelude, '
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    # Worker 1 gets 150 MB of address space beyond what it uses now.
    vm <- velkCall(cl, function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
                                             grep("^VmSize", readLines("/proc/self/status"), value = TRUE))) * 1024)[[1]]
    system2("prlimit", c("--pid", pids[1], sprintf("--as=%.0f", vm + 150e6)))
    big <- raw(3e8)
    msg <- err(velkExport(cl, "big"))
    Sys.sleep(1)
    report(msg = msg, pids = pids, alive = vapply(pids, function(p) file.exists(file.path("/proc", p)), TRUE))
    velkStop(cl)
  '), timeout = 90))
  v <- r$values
  expect_match(v$msg, sprintf("worker 1 \\(host .*, pid %d\\) died during", v$pids[1]))
  expect_match(v$msg, "Its last words: leaving after an error outside the user's code: .*cannot allocate")
  expect_identical(v$alive, c(FALSE, TRUE))
})

test_that("an apply that fails on the master's side finishes the exchange first, and the workers stay in step", {
  skip_unless_spawn()
  skip_without_address_limits()
  r <- expect_ran(run_r(c(faults_prelude, '
    cl <- velkCluster(2)
    deep <- list(); for (k in 1:1e5) deep <- list(deep)
    msgs <- list()
    msgs$element_lb <- c(err(velkLapplyLB(cl, list(1, 2, deep, 4, 5), function(x) { Sys.sleep(0.2); 1 })),
                         unlist(velkCall(cl, sum, 1, 2)))
    # From here on this session has 150 MB of address space to spare.
    vm <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmSize", readLines("/proc/self/status"), value = TRUE))) * 1024
    system2("prlimit", c("--pid", Sys.getpid(), sprintf("--as=%.0f:", vm + 150e6)))
    big <- function(i) if (i == 2) raw(3e8) else i
    msgs$result_lb <- c(err(velkLapplyLB(cl, 1:4, big)), unlist(velkCall(cl, sum, 1, 2)))
    msgs$result_seq <- c(err(velkLapply(cl, 1:4, big)), unlist(velkCall(cl, sum, 1, 2)))
    report(msgs = msgs, after = velkLapplyLB(cl, 1:3, function(i) i * 2))
    velkStop(cl)
  '), timeout = 90))
  v <- r$values
  want <- c(element_lb = "^Velk: element 3 of X could not be sent to a worker: C stack usage.*stay usable",
            result_lb = "^Velk: a result of worker [12] could not be read: cannot allocate.*stay usable",
            result_seq = "^Velk: the results of worker [12] could not be read: cannot allocate.*stay usable")
  for (n in names(want)) {
    expect_match(v$msgs[[n]][1], want[[n]], info = n)
    expect_identical(v$msgs[[n]][-1], c("3", "3"), info = n)
  }
  expect_identical(v$after, list(2, 4, 6))
})

test_that("an interrupt signalled to a worker comes back as an error that says so", {
  skip_unless_spawn()
  r <- expect_ran(run_r(c(faults_prelude, '
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    # An earlier error must not lend its text to the interrupt.
    err(velkCall(cl, function() stop("an earlier error")))
    signal_worker <- function(w) {
      parallel::mcparallel({ Sys.sleep(1); tools::pskill(pids[w], tools::SIGINT) }, detached = TRUE)
      invisible()
    }
    busy <- function(i) { t0 <- Sys.time(); while (Sys.time() - t0 < 3) NULL; i }
    cases <- list(sleeping_call = quote(velkCall(cl, function() { Sys.sleep(3); 1 })),
                  busy_lb = quote(velkLapplyLB(cl, 1:2, busy)),
                  busy_seq = quote(velkLapply(cl, 1:2, busy)))
    msgs <- list()
    for (n in names(cases)) {
      signal_worker(1)
      msgs[[n]] <- c(err(eval(cases[[n]])), unlist(velkCall(cl, sum, 1, 2)))
    }
    # A jump to the top level without an error is no interrupt.
    aborts <- c(call = err(velkCall(cl, function() invokeRestart("abort"))),
                lb = err(velkLapplyLB(cl, 1:3, function(i) if (i == 2) invokeRestart("abort") else i)),
                after = velkCall(cl, sum, 1, 2)[[1]])
    report(msgs = msgs, aborts = aborts)
    velkStop(cl)
  '), timeout = 90))
  expect_match(r$values$aborts[c("call", "lb")],
               "abandoned without an error: .*invokeRestart\\(\"abort\"\\)")
  expect_identical(r$values$aborts[["after"]], "3")
  for (n in names(r$values$msgs)) {
    expect_match(r$values$msgs[[n]][1],
                 "^one remote produced an error: interrupted: the worker received an interrupt signal", info = n)
    expect_identical(r$values$msgs[[n]][-1], c("3", "3"), info = n)
  }
  expect_length(r$values$msgs, 3)
})
