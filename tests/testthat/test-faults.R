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
    velkStop()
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
    expect_match(v$after[[n]], "stopped by velkStop\\(\\).*start a new R session", info = n)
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
