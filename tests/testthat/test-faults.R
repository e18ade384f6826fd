# Misuse and faults outside the user's function: the session neither crashes
# nor hangs, the workers stay usable where they can, and every refusal is an
# R error that says what to do.  Each scenario is one R session (a function
# run by run_fn in a fresh process, under a time-out); the tests after it
# each look at one behaviour of its run.

err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
alive <- function(pids) vapply(pids, function(p) file.exists(file.path("/proc", p)), TRUE)

# Functions sent to a run keep nothing of this file: a closure a scenario
# sends on to the workers carries its environments along.
global_fn <- function(f) { environment(f) <- globalenv(); f }

# Runs a scenario once per test file; fun(err, alive, ...) gets `args` besides.
scenario <- scenario_memo()
faults_run <- function(name, fun, args = list(), timeout = 60, spawn = TRUE, env = character()) {
  if (spawn) skip_unless_spawn()
  scenario(name, {
    args <- lapply(c(list(err = err, alive = alive), args), function(a) if (is.function(a)) global_fn(a) else a)
    run_fn(global_fn(fun), args, timeout = timeout, env = env)
  })
}

session_lived <- function(r) expect_true(any(r$out == "session alive"), info = paste(r$out, collapse = "\n"))

refusals <- function() faults_run("refusals", spawn = FALSE, function(err, alive) {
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
  here <- environment()
  v <- list(before = lapply(before, function(e) err(eval(e, here))), own = velkWorkers(h))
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
  v$after <- lapply(after, function(e) err(eval(e, here)))
  v$dotcall <- tryCatch(.Call(Velk:::Velk_mpi_worker_call, h, job, 1L, 1L), warning = conditionMessage)
  cat("session alive\n")
  v
})

test_that("every operation refuses a pointer that is not a communicator, and takes the session's own", {
  v <- fn_value(refusals())
  foreign <- setdiff(names(v$before), "na_alone")
  expect_length(foreign, 6)
  for (n in foreign) expect_identical(v$before[[n]], "it's not MPI_Comm external pointer\n", info = n)
  expect_identical(v$own, 0L)
})

test_that("velkCluster(NA) outside mpiexec says how to start a world", {
  v <- fn_value(refusals())
  expect_match(v$before$na_alone, "not started by mpiexec.*velkCluster\\(n\\).*mpirun -n 1 Rscript main.R : -n 3 /")
})

test_that("after velkFinalize() every operation says MPI has ended, and the session lives on", {
  r <- refusals()
  v <- fn_value(r)
  expect_length(v$after, 8)
  for (n in names(v$after))
    expect_match(v$after[[n]], "MPI was ended by velkFinalize\\(\\).*start a new R session", info = n)
  # The routine underneath keeps its warning.
  expect_identical(v$dotcall, "Velk were already finalized.")
  session_lived(r)
})

printed <- function() faults_run("print", args = list(saved = tempfile(fileext = ".rds")), function(err, alive, saved) {
  cl <- velkCluster(2)
  fresh <- capture.output(print(cl))
  saveRDS(cl, saved)
  victim <- velkCall(cl, Sys.getpid)[[2]]
  parallel::mcparallel({ Sys.sleep(1); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
  err(velkLapplyLB(cl, as.list(1:4), function(x) { Sys.sleep(3); x }))
  dead <- capture.output(print(cl))
  velkStop(cl)
  list(fresh = fresh, dead = dead, victim = victim, stopped = capture.output(print(cl)), saved = saved)
})

test_that("print() tells whether a cluster can still be used, and why not", {
  v <- fn_value(printed())
  expect_identical(v$fresh, "<Velk cluster: 2 workers, usable>")
  expect_match(v$dead, sprintf("^<Velk cluster: 1 of 2 workers alive, usable; worker gone: 2 \\(host .*, pid %d\\)",
                               v$victim))
  expect_identical(v$stopped, "<Velk cluster: stopped>")
})

test_that("a cluster saved and read back prints as holding no workers", {
  v <- fn_value(printed())
  # Read back in a session that never started MPI (this one).
  expect_identical(capture.output(print(readRDS(v$saved))),
                   "<Velk cluster: unusable: it was saved and read back, and holds no workers>")
})

# Starts of workers that cannot succeed.  Worker processes announce their
# start in the master's last-words directory; a forked watcher acts on them
# as soon as they appear (a signal), and may interrupt the session.
start_cases <- list(
  r_home_nowhere = list(setup = list(r_home = "/nowhere"),
                        want = "worker \\(pid [0-9]+\\) gave up.*said: R could not start \\(R_HOME /nowhere\\): unable to open the base package"),
  killed = list(setup = list(signal = tools::SIGKILL), want = "worker \\(pid [0-9]+\\) died during its start-up"),
  time_out = list(setup = list(spawn_timeout = 2, signal = tools::SIGSTOP),
                  want = "no answer within 2 s \\(option Velk.spawn.timeout\\)"),
  interrupted = list(setup = list(signal = tools::SIGSTOP, interrupt_after = 1.5), want = "^interrupted$")
)

failed_start <- function(case) faults_run(paste0("start-", case), args = list(setup = start_cases[[case]]$setup),
                                          function(err, alive, setup) {
  err_int <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage,
                                     interrupt = function(e) "interrupted")
  started_workers <- function() {
    f <- list.files(file.path(tempdir(), "velk-workers"), "\\.started$")
    as.integer(sub("\\.started$", "", f))
  }
  velkInit()
  home <- Sys.getenv("R_HOME")
  if (!is.null(setup$r_home)) Sys.setenv(R_HOME = setup$r_home)
  if (!is.null(setup$spawn_timeout)) options(Velk.spawn.timeout = setup$spawn_timeout)
  watcher <- NULL
  if (!is.null(setup$signal)) {
    me <- Sys.getpid()
    interrupt_after <- if (is.null(setup$interrupt_after)) NA else setup$interrupt_after
    watcher <- parallel::mcparallel({
      t0 <- Sys.time(); seen <- integer()
      while (as.numeric(Sys.time() - t0, units = "secs") < 20) {
        for (p in setdiff(started_workers(), seen)) { tools::pskill(p, setup$signal); seen <- c(seen, p) }
        if (!is.na(interrupt_after) && as.numeric(Sys.time() - t0, units = "secs") > interrupt_after) {
          tools::pskill(me, tools::SIGINT); interrupt_after <- NA
        }
        Sys.sleep(0.005)
      }
    }, detached = TRUE)
  }
  t0 <- Sys.time()
  msg <- err_int(velkCluster(2))
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  pids <- started_workers()
  Sys.sleep(0.5)
  left <- alive(pids)
  if (!is.null(watcher)) { tools::pskill(watcher$pid, tools::SIGKILL); Sys.sleep(0.2) }
  Sys.setenv(R_HOME = home); options(Velk.spawn.timeout = 60)
  cl <- velkCluster(2)
  v <- list(msg = msg, secs = secs, pids = pids, alive = left,
            again = unlist(velkLapply(cl, 1:4, function(i) i * 10)))
  velkStop()
  cat("session alive\n")
  v
})

test_that("a start of workers that cannot succeed says why", {
  for (n in names(start_cases)) {
    v <- fn_value(failed_start(n))
    expect_match(v$msg, start_cases[[n]]$want, info = n)
    if (n != "interrupted") expect_match(v$msg, "What was started has been ended", info = n)
  }
})

test_that("a start of workers that cannot succeed ends within its bound", {
  for (n in names(start_cases)) {
    v <- fn_value(failed_start(n))
    expect_lt(v$secs, if (n == "time_out") 5 else 4, label = n)
  }
})

test_that("a start of workers that cannot succeed leaves no worker running", {
  for (n in names(start_cases)) {
    v <- fn_value(failed_start(n))
    expect_gt(length(v$pids), 0, label = n)
    expect_false(any(v$alive), info = n)
  }
})

test_that("the session starts workers again after any failed start", {
  for (n in names(start_cases)) {
    r <- failed_start(n)
    expect_equal(fn_value(r)$again, c(10, 20, 30, 40), info = n)
    session_lived(r)
  }
})

test_that("a missing worker program or spawn script is refused before anything is started", {
  skip_unless_spawn()
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  file.copy(file.path(velk_lib(), "Velk"), lib, recursive = TRUE)
  pkg <- file.path(lib, "Velk")
  want <- c(VelkWorker64 = "Failed to locate VelkWorker executable.",
            VelkSpawn.sh = "Failed to resolve Velk worker spawn command.")
  for (f in names(want)) {
    path <- file.path(pkg, f)
    file.rename(path, paste0(path, ".away"))
    r <- run_fn(global_fn(function(err) list(msg = err(velkCluster(2)))), list(err = global_fn(err)), lib = lib)
    file.rename(paste0(path, ".away"), path)
    expect_identical(fn_value(r)$msg, want[[f]], info = f)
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

# velkStop() on workers that loop for ever: it ends them after its bound, or
# at once when the user interrupts it.
stop_cases <- list(bound = list(finalize_timeout = 1, interrupt_after = NA),
                   interrupt = list(finalize_timeout = 60, interrupt_after = 1))

busy_stop <- function(case) faults_run(paste0("stop-", case), timeout = 90, args = list(setup = stop_cases[[case]]),
                                       function(err, alive, setup) {
  err_int <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage,
                                     interrupt = function(e) "interrupted")
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  tmp <- unlist(velkCall(cl, tempdir))
  velkCall(cl, function() repeat NULL, .results = FALSE)
  options(Velk.finalize.timeout = setup$finalize_timeout)
  if (!is.na(setup$interrupt_after)) {
    me <- Sys.getpid()
    parallel::mcparallel({ Sys.sleep(setup$interrupt_after); tools::pskill(me, tools::SIGINT) }, detached = TRUE)
  }
  w <- character()
  t0 <- Sys.time()
  out <- withCallingHandlers(err_int(velkStop(cl)),
                             warning = function(c) { w <<- conditionMessage(c); invokeRestart("muffleWarning") })
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  # Looked at here: the session's temporary directory, the workers' among
  # it, goes with the run.
  v <- list(out = out, w = w, secs = secs, tmp = tmp, tmp_left = dir.exists(tmp), alive = alive(pids),
            later = err(velkCall(cl, sum, 1)))
  cat("session alive\n")
  v
})

test_that("velkStop() ends workers still busy after its bound, and warns", {
  v <- fn_value(busy_stop("bound"))
  expect_lt(v$secs, 4)
  expect_identical(v$out, "no error")
  expect_identical(v$w, "Velk: velkStop() ended 2 workers still busy after 1 s (option Velk.finalize.timeout)")
})

test_that("an interrupt ends velkStop() on busy workers at once", {
  v <- fn_value(busy_stop("interrupt"))
  expect_lt(v$secs, 4)
  expect_identical(v$out, "interrupted")
})

test_that("a stop of busy workers leaves neither workers nor their temporary directories, and ends the handle", {
  for (n in names(stop_cases)) {
    r <- busy_stop(n)
    v <- fn_value(r)
    expect_length(v$tmp, 2)
    expect_false(any(v$alive), info = n)
    expect_false(any(v$tmp_left), info = n)
    expect_match(v$later, "stopped by velkStop", info = n)
    session_lived(r)
  }
})

# The library loaded into a worker's R repeats the frame's globals, which the
# worker program exports: a preloaded sanitizer runtime would call that an ODR
# violation and abort the worker.
odr_quiet <- function() {
  if (!nzchar(Sys.getenv("LD_PRELOAD"))) return(character())
  c(ASAN_OPTIONS = paste0(Sys.getenv("ASAN_OPTIONS"), ":detect_odr_violation=0"))
}

# Each failure outside the user's function, followed by a call the workers
# must answer.
outside <- function() faults_run("outside", timeout = 90, env = odr_quiet(), args = list(lib = velk_lib()),
                                 function(err, alive, lib) {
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
  here <- environment()
  for (n in names(cases)) msgs[[n]] <- c(err(eval(cases[[n]], here)), unlist(velkCall(cl, sum, 1, 2)))
  # An export is any value: only its outer shape is checked.
  v <- list(msgs = msgs, export = .Call(Velk:::Velk_mpi_worker_call, h, list("v", 1:3), 2L, 1L))
  velkStop(cl)
  v
})

expect_messages <- function(msgs, want) {
  for (n in names(want)) expect_match(msgs[[n]][1], want[[n]], info = n)
}

test_that("a result too deep to serialize comes back as an error of the operation", {
  expect_messages(fn_value(outside())$msgs, c(
    deep_call = "^2 remote produced an errors; first error: the result could not be serialized: .*C stack",
    deep_lb = "^one remote produced an error: the result could not be serialized: .*C stack",
    deep_seq = "^one remote produced an error: the result could not be serialized: .*C stack"))
})

test_that("Velk called on a worker refuses, saying this R is a worker", {
  expect_messages(fn_value(outside())$msgs, c(
    init_on_worker = "this R is a Velk worker",
    cluster_on_worker = "this R is a Velk worker",
    call_on_worker = "this R is a Velk worker"))
})

test_that("a malformed job is refused before anything is sent", {
  expect_messages(fn_value(outside())$msgs, c(
    request_not_list = "the job must be a list of the function.*nothing was sent",
    request_short = "the job must be a list of the function.*nothing was sent",
    args_not_list = "arguments of the job must be a list.*nothing was sent",
    job_not_list_lb = "the job must be a list of the function.*nothing was sent",
    args_not_list_seq = "arguments of the job must be a list.*nothing was sent"))
})

test_that("after each failure outside the user's function the workers answer the next call", {
  msgs <- fn_value(outside())$msgs
  expect_length(msgs, 11)
  for (n in names(msgs)) expect_identical(msgs[[n]][-1], c("3", "3"), info = n)
})

test_that("an export request carries any value to the workers", {
  expect_identical(fn_value(outside())$export, list(1:3, 1:3))
})

# An address-space limit leaves no room for a sanitizer runtime's shadow memory.
skip_without_address_limits <- function() {
  skip_if(Sys.which("prlimit") == "", "no prlimit")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "address-space limits do not work under a preloaded sanitizer runtime")
}

vm_bytes <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                                      grep("^VmSize", readLines("/proc/self/status"), value = TRUE))) * 1024

must_die <- function() faults_run("must-die", timeout = 90, args = list(vm_bytes = vm_bytes),
                                  function(err, alive, vm_bytes) {
  # The value must cross the wire into the worker's own memory: a shared
  # one would only be mapped (and fail on use).
  options(Velk.shared = FALSE)
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  # Worker 1 gets 150 MB of address space beyond what it uses now.
  vm <- velkCall(cl, vm_bytes)[[1]]
  system2("prlimit", c("--pid", pids[1], sprintf("--as=%.0f", vm + 150e6)))
  big <- raw(3e8)
  msg <- err(velkExport(cl, "big"))
  Sys.sleep(1)
  v <- list(msg = msg, pids = pids, alive = alive(pids))
  velkStop(cl)
  v
})

test_that("a worker that must die names itself and says why", {
  skip_without_address_limits()
  v <- fn_value(must_die())
  expect_match(v$msg, sprintf("worker 1 \\(host .*, pid %d\\) died during", v$pids[1]))
  expect_match(v$msg, "Its last words: leaving after an error outside the user's code: .*cannot allocate")
})

test_that("a worker that must die leaves the others running", {
  skip_without_address_limits()
  expect_identical(fn_value(must_die())$alive, c(FALSE, TRUE))
})

test_that("an apply that fails on the master's side finishes the exchange first, and the workers stay in step", {
  skip_without_address_limits()
  v <- fn_value(faults_run("master-side", timeout = 90, args = list(vm_bytes = vm_bytes),
                           function(err, alive, vm_bytes) {
    cl <- velkCluster(2)
    # Made where no closure sees it: the functions sent along must serialize.
    nested <- function(n) { x <- list(); for (k in seq_len(n)) x <- list(x); x }
    msgs <- list()
    msgs$element_lb <- c(err(velkLapplyLB(cl, list(1, 2, nested(1e5), 4, 5), function(x) { Sys.sleep(0.2); 1 })),
                         unlist(velkCall(cl, sum, 1, 2)))
    # From here on this session has 150 MB of address space to spare.
    system2("prlimit", c("--pid", Sys.getpid(), sprintf("--as=%.0f:", vm_bytes() + 150e6)))
    big <- function(i) if (i == 2) raw(3e8) else i
    msgs$result_lb <- c(err(velkLapplyLB(cl, 1:4, big)), unlist(velkCall(cl, sum, 1, 2)))
    msgs$result_seq <- c(err(velkLapply(cl, 1:4, big)), unlist(velkCall(cl, sum, 1, 2)))
    v <- list(msgs = msgs, after = velkLapplyLB(cl, 1:3, function(i) i * 2))
    velkStop(cl)
    v
  }))
  want <- c(element_lb = "^Velk: element 3 of X could not be sent to a worker: C stack usage.*stay usable",
            result_lb = "^Velk: a result of worker [12] could not be read: cannot allocate.*stay usable",
            result_seq = "^Velk: the results of worker [12] could not be read: cannot allocate.*stay usable")
  expect_messages(v$msgs, want)
  for (n in names(want)) expect_identical(v$msgs[[n]][-1], c("3", "3"), info = n)
  expect_identical(v$after, list(2, 4, 6))
})

signalled <- function() faults_run("worker-interrupt", timeout = 90, function(err, alive) {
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
  here <- environment()
  for (n in names(cases)) {
    signal_worker(1)
    msgs[[n]] <- c(err(eval(cases[[n]], here)), unlist(velkCall(cl, sum, 1, 2)))
  }
  # A jump to the top level without an error is no interrupt.
  aborts <- c(call = err(velkCall(cl, function() invokeRestart("abort"))),
              lb = err(velkLapplyLB(cl, 1:3, function(i) if (i == 2) invokeRestart("abort") else i)),
              after = velkCall(cl, sum, 1, 2)[[1]])
  velkStop(cl)
  list(msgs = msgs, aborts = aborts)
})

test_that("an interrupt signalled to a worker comes back as an error that says so", {
  msgs <- fn_value(signalled())$msgs
  expect_length(msgs, 3)
  for (n in names(msgs)) {
    expect_match(msgs[[n]][1], "^one remote produced an error: interrupted: the worker received an interrupt signal",
                 info = n)
    expect_identical(msgs[[n]][-1], c("3", "3"), info = n)
  }
})

test_that("a jump to the top level on a worker is no interrupt, and the workers go on", {
  aborts <- fn_value(signalled())$aborts
  expect_match(aborts[c("call", "lb")], "abandoned without an error: .*invokeRestart\\(\"abort\"\\)")
  expect_identical(aborts[["after"]], "3")
})
