# The process table: gathered as text rows, printed as they came and kept for the
# liveness checks and the error messages, which name a worker's host.

# A host name over the 32 characters a row shows, set in a UTS namespace of
# the scenario's own (root only).
long_host <- "a-host-name-longer-than-thirty-two-characters"
cut_host <- substr(long_host, 1, 32)

# Runs fun(args) (see fn_script) in an Rscript on the long host name; the
# run comes back with the function's value in $value.
run_on_long_host <- function(fun, args = list(), timeout = 90) {
  skip_unless_spawn()
  probe <- suppressWarnings(system2("unshare", c("--uts", "true"), stdout = FALSE, stderr = FALSE))
  if (!identical(probe, 0L)) skip("no UTS namespace here (unshare --uts needs root)")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(fn_script(fun, args, out), script)
  r <- run_isolated("unshare", c("--uts", "sh", "-c",
                                 shQuote(sprintf("hostname %s && exec %s %s", long_host,
                                                 file.path(R.home("bin"), "Rscript"), script))),
                    timeout = timeout)
  r$value <- if (file.exists(out)) readRDS(out)
  r
}

on_long_host <- local({
  run <- NULL
  function() {
    if (is.null(run)) run <<- run_on_long_host(function() {
      cl <- velkCluster(2)
      pids <- unlist(velkCall(cl, Sys.getpid))
      failed <- tryCatch(velkCall(cl, function(p) if (Sys.getpid() == p) stop("boom") else 1, pids[2]),
                         error = conditionMessage)
      tools::pskill(pids[2])
      died <- tryCatch(velkLapplyLB(cl, 1:4, function(i) { Sys.sleep(0.2); i }), error = conditionMessage)
      velkStop(cl)
      list(pids = pids, failed = failed, died = died)
    })
    expect_ran(run)
    run
  }
})

test_that("a host name over 32 characters is cut in the rows of the table", {
  r <- on_long_host()
  rows <- grep("^ *[0-9]+/ *3\\(", r$out, value = TRUE)
  expect_length(rows, 3)
  expect_true(all(grepl(sprintf(" : %s : ", cut_host), rows, fixed = TRUE)), info = paste(rows, collapse = "\n"))
  expect_identical(table_rows(rows)$pid[2:3], r$value$pids)
})

test_that("the kept rows give the cut host and the pid of a failing worker", {
  v <- on_long_host()$value
  expect_match(v$failed, sprintf("worker 2 (host %s, pid %d)", cut_host, v$pids[2]), fixed = TRUE)
})

test_that("the kept rows give the cut host and the pid of a dead worker", {
  v <- on_long_host()$value
  expect_match(v$died, sprintf("worker 2 (host %s, pid %d) died during", cut_host, v$pids[2]), fixed = TRUE)
})

# ---- the rows on the wire ---------------------------------------------------
# Every process sends the 256-byte text row; a peer that knows nothing else
# (a master or worker written from the rows alone) pairs with ours.

test_that("a master that knows only the text rows prints the worker's row, then drives it", {
  skip_unless_spawn()
  r <- run_fake_master()
  rows <- table_rows(r$out)
  expect_identical(rows$rank, 0:1, info = r$stdout)
  expect_identical(rows$procs, c(2L, 2L))
  # The row's host field is the processor name MPI gives (here the host name).
  worker_row <- grep("^ +1/ +2\\(", r$out, value = TRUE)
  expect_match(worker_row, sprintf(" : %-32.32s : ", Sys.info()[["nodename"]]), fixed = TRUE)
  expect_identical(r$value, 6)
})

standin_memo <- scenario_memo()
standin_session <- function() {
  skip_unless_spawn()
  standin_memo("stand-in workers", run_fn(function() {
    cl <- velkCluster(2)
    # The stand-ins end a second after the gather, each on its own clock:
    # the call waits until both are gone, so that its error can name both.
    pids <- Velk:::cluster_members(cl)$pid
    running <- function(p) {
      st <- file.path("/proc", p, "stat")
      isTRUE(!grepl("^[0-9]+ [(].*[)] [ZX] ", readLines(st, warn = FALSE)[1]))
    }
    gone <- function() !any(vapply(pids, function(p) file.exists(file.path("/proc", p, "stat")) &&
                                     suppressWarnings(tryCatch(running(p), error = function(e) FALSE)), NA))
    deadline <- Sys.time() + 20
    while (!gone() && Sys.time() < deadline) Sys.sleep(0.05)
    died <- tryCatch(velkCall(cl, function() 1), error = conditionMessage)
    velkStop(cl)
    list(died = died, host = Sys.info()[["nodename"]], gone = gone())
  }, timeout = 60, lib = standin_lib()))
}

test_that("workers that send only the text row are listed with their host and pid", {
  r <- standin_session()
  v <- fn_value(r)
  rows <- table_rows(r$out)
  spawned <- rows[rows$procs == 3L, ]
  expect_identical(spawned$rank, 0:2, info = paste(r$out, collapse = "\n"))
  expect_true(all(spawned$pid > 0) && !anyDuplicated(spawned$pid))
  line <- grep("^ +2/ +3\\(", r$out, value = TRUE)
  expect_match(line, sprintf(" : %-32.32s : ", v$host), fixed = TRUE)
})

test_that("an error about such a worker names its host and pid from its row", {
  r <- standin_session()
  v <- fn_value(r)
  pids <- table_rows(r$out)
  pids <- pids$pid[pids$procs == 3L & pids$rank > 0]
  expect_true(v$gone)
  expect_match(v$died, sprintf("1 (host %s, pid %d)", v$host, pids[1]), fixed = TRUE)
  expect_match(v$died, sprintf("2 (host %s, pid %d)", v$host, pids[2]), fixed = TRUE)
})

# ---- a worker's pid given to another process -----------------------------------

test_that("the stop leaves alone a process that took a dead worker's pid", {
  skip_unless_spawn()
  # A pid namespace of the scenario's own, where the next pid can be chosen.
  probe <- suppressWarnings(system2("unshare", c("--pid", "--fork", "--mount-proc", "true"),
                                    stdout = FALSE, stderr = FALSE))
  if (!identical(probe, 0L)) skip("no pid namespace here (unshare --pid needs root)")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(fn_script(function() {
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    victim <- pids[2]
    tools::pskill(victim, tools::SIGKILL)
    while (file.exists(file.path("/proc", victim))) Sys.sleep(0.02)
    reused <- FALSE
    for (attempt in 1:20) {
      writeLines(as.character(victim - 1), "/proc/sys/kernel/ns_last_pid")
      job <- parallel::mcparallel(Sys.sleep(60))
      if (job$pid == victim) { reused <- TRUE; break }
      tools::pskill(job$pid, tools::SIGKILL)
    }
    if (!reused) return(list(reused = FALSE))
    velkStop(cl)
    Sys.sleep(0.5)
    # (A child of this session that was killed stays a zombie until reaped.)
    running <- function(p) {
      st <- file.path("/proc", p, "stat")
      file.exists(st) && !grepl("^[0-9]+ [(].*[)] [ZX] ", readLines(st, warn = FALSE)[1])
    }
    alive <- c(running(victim), running(pids[1]))
    tools::pskill(victim, tools::SIGKILL)
    list(reused = TRUE, impostor_alive = alive[1], other_gone = !alive[2])
  }, out = out), script)
  r <- run_isolated("unshare", c("--pid", "--fork", "--mount-proc", file.path(R.home("bin"), "Rscript"), script),
                    timeout = 60, env = c(R_LIBS = paste(c(velk_lib(), .libPaths()), collapse = ":")))
  expect_ran(r)
  v <- if (file.exists(out)) readRDS(out)
  if (isFALSE(v$reused)) skip("the dead worker's pid could not be given to another process")
  expect_true(v$impostor_alive)
  expect_true(v$other_gone)
})
