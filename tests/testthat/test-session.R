# Session life: start-up, the process table, spawning, the mpiexec world and
# a clean shutdown.  Every scenario is a subprocess with a time-out.

abort_text <- "exited on signal|aborted|Abort|SIGPIPE|ORTE has lost|mpirun noticed|Primary job"

test_that("a session alone starts, publishes its place and shuts down", {
  r <- expect_ran(run_r('
    .Call(Velk:::Velk_mpi_initialize)
    report(rank = getOption("Velk.mpi.rank"), procs = getOption("Velk.mpi.procs"),
           ccomm = typeof(getOption("Velk.mpi.c.comm")), fcomm = is.integer(getOption("Velk.mpi.f.comm")))
    w <- NULL
    h <- withCallingHandlers(.Call(Velk:::Velk_gethandle, NA_integer_),
                             warning = function(c) { w <<- conditionMessage(c); invokeRestart("muffleWarning") })
    report(na_warning = w)
    w2 <- tryCatch(.Call(Velk:::Velk_mpi_initialize), warning = conditionMessage)
    report(again = w2)
    .Call(Velk:::Velk_mpi_finalize)
    report(after = list(getOption("Velk.mpi.rank"), getOption("Velk.mpi.procs"),
                        getOption("Velk.mpi.c.comm"), getOption("Velk.mpi.f.comm")))
    report(fin2 = tryCatch(.Call(Velk:::Velk_mpi_finalize), warning = conditionMessage),
           init2 = tryCatch(.Call(Velk:::Velk_mpi_initialize), warning = conditionMessage),
           handle2 = tryCatch(.Call(Velk:::Velk_gethandle, 2L), warning = conditionMessage))
    cat("still here\n")
  '))
  v <- r$values
  expect_identical(v$rank, 0L)
  expect_identical(v$procs, 1L)
  expect_identical(v$ccomm, "externalptr")
  expect_true(v$fcomm)
  expect_identical(v$na_warning, "No worker processes found. Ensure mpirun was used with -n > 1.")
  expect_identical(v$again, "Velk already initialized.")
  expect_identical(v$after, list(NULL, NULL, NULL, NULL))
  expect_identical(v$fin2, "Velk were already finalized.")
  expect_identical(v$init2, "Velk were already finalized.")
  expect_identical(v$handle2, "Velk already finalized.")
  expect_match(r$out[1], "^ rank/procs\\(     f\\.comm\\) : processor_name {19}:   pid$")
  rows <- table_rows(r$out)
  expect_equal(rows$rank, 0L)
  expect_equal(rows$procs, 1L)
  expect_true(any(grepl("^Detected MPI world size: 1$", r$out)))
  expect_true(any(r$out == "still here"))
})

test_that("spawning 4 workers prints a table of 5 and leaves nothing behind", {
  skip_unless_spawn()
  r <- expect_ran(run_r('
    .Call(Velk:::Velk_mpi_initialize)
    h <- .Call(Velk:::Velk_gethandle, 4L)
    report(n = .Call(Velk:::Velk_number_of_worker, h), procs = getOption("Velk.mpi.procs"))
    w0 <- tryCatch(.Call(Velk:::Velk_gethandle, 0L), warning = conditionMessage)
    w2 <- tryCatch(.Call(Velk:::Velk_gethandle, 2L), warning = conditionMessage)
    h2 <- suppressWarnings(.Call(Velk:::Velk_gethandle, 2L))
    report(w0 = w0, w2 = w2, n2 = .Call(Velk:::Velk_number_of_worker, h2))
    .Call(Velk:::Velk_mpi_finalize)
    cat("finalized\n")
  '))
  v <- r$values
  expect_identical(v$n, 4L)
  expect_identical(v$procs, 5L)
  expect_identical(v$w0, "Positive process count required for spawn.")
  expect_identical(v$w2, "Communicator already expanded. Returning current handle.")
  expect_identical(v$n2, 4L)
  rows <- table_rows(r$out)
  spawned <- rows[rows$procs == 5L, ]
  expect_equal(spawned$rank, 0:4)
  workers <- spawned$pid[spawned$rank > 0]
  expect_length(unique(workers), 4)
  expect_false(any(vapply(workers, pid_alive, TRUE)))
  expect_false(grepl(abort_text, r$stderr), info = r$stderr)
  expect_true(any(r$out == "finalized"))
})

test_that("the R functions start, report and stop workers", {
  skip_unless_spawn()
  r <- expect_ran(run_r('
    cl <- velkCluster(2)
    print(cl)
    report(n = velkWorkers(cl))
    velkStop(cl)
    print(cl)
    again <- velkCluster(3)
    report(again = velkWorkers(again))
  '))
  expect_identical(r$values$n, 2L)
  expect_true(any(grepl("<Velk cluster: 2 workers, usable>", r$out, fixed = TRUE)))
  expect_true(any(grepl("<Velk cluster: stopped>", r$out, fixed = TRUE)))
  expect_identical(r$values$again, 3L)
})

test_that("under mpirun the world's workers can be stopped and new ones spawned beside them", {
  skip_if(openmpi_tool("mpirun") == "", "no mpirun")
  skip_unless_spawn()
  r <- run_world(openmpi_tool("mpirun"), velk_lib(), c(
    "world <- velkCluster(NA)",
    "wp <- unlist(velkCall(world, Sys.getpid))",
    "velkStop(world)",
    "print(world)",
    "cl <- velkCluster(2)",
    "sp <- unlist(velkCall(cl, Sys.getpid))",
    "cat('squares:', unlist(velkLapplyLB(cl, 1:4, function(i) i^2)), '\\n')",
    "cat('distinct:', length(unique(c(wp, sp))), '\\n')",
    "cat('again:', tryCatch(velkCluster(NA), error = conditionMessage), '\\n')",
    "velkStop(cl)",
    "cat('done\\n')"), env = c(OMPI_MCA_orte_enable_recovery = "1"))
  expect_identical(r$status, 0L, info = paste(r$stdout, r$stderr))
  expect_true(any(r$out == "<Velk cluster: stopped>"), info = r$stdout)
  expect_true(any(grepl("^squares: 1 4 9 16 $", r$out)), info = r$stdout)
  expect_true(any(grepl("^distinct: 5 $", r$out)))
  expect_true(any(grepl("^again: Velk: the workers mpiexec started beside this session were stopped", r$out)))
  expect_true(any(r$out == "done"))
})

test_that("under mpirun the workers started beside the session are found", {
  skip_if(openmpi_tool("mpirun") == "", "no mpirun")
  r <- run_world(openmpi_tool("mpirun"), velk_lib(), c(
    ".Call(Velk:::Velk_mpi_initialize)",
    "h <- .Call(Velk:::Velk_gethandle, NA_integer_)",
    "cat('workers:', .Call(Velk:::Velk_number_of_worker, h), '\\n')",
    "cat('procs:', getOption('Velk.mpi.procs'), '\\n')",
    "print(unlist(.Call(Velk:::Velk_mpi_worker_call, h, list('Sys.getpid', list()), 1L, 0L)))",
    ".Call(Velk:::Velk_mpi_finalize)",
    "cat('done\\n')"))
  expect_identical(r$status, 0L, info = paste(r$stdout, r$stderr))
  expect_true(any(grepl("^workers: 3 $", r$out)), info = r$stdout)
  expect_true(any(grepl("^procs: 4 $", r$out)))
  expect_true(any(grepl("^Detected MPI world size: 4$", r$out)))
  rows <- table_rows(r$out)
  expect_equal(sort(rows$rank), 0:3)
  expect_true(all(rows$procs == 4L))
  expect_true(any(r$out == "done"))
})
