# Session life: start-up, the process table, spawning, the mpiexec world and
# a clean shutdown.  Every scenario is an R function run once in a process of
# its own, under a time-out; the tests after it each look at one behaviour of
# that run.

abort_text <- "exited on signal|aborted|Abort|SIGPIPE|ORTE has lost|mpirun noticed|Primary job"
scenario <- scenario_memo()

# The value of a run whose exit status counts: a failed or timed-out run
# fails the test with its output.
world_value <- function(r) {
  expect_ran(r)
  r$value
}

alone <- function() scenario("alone", run_fn(function() {
  .Call(Velk:::Velk_mpi_initialize)
  v <- list(rank = getOption("Velk.mpi.rank"), procs = getOption("Velk.mpi.procs"),
            ccomm = typeof(getOption("Velk.mpi.c.comm")), fcomm = is.integer(getOption("Velk.mpi.f.comm")))
  w <- NULL
  h <- withCallingHandlers(.Call(Velk:::Velk_gethandle, NA_integer_),
                           warning = function(c) { w <<- conditionMessage(c); invokeRestart("muffleWarning") })
  v$na_warning <- w
  v$again <- tryCatch(.Call(Velk:::Velk_mpi_initialize), warning = conditionMessage)
  .Call(Velk:::Velk_mpi_finalize)
  v$after <- list(getOption("Velk.mpi.rank"), getOption("Velk.mpi.procs"),
                  getOption("Velk.mpi.c.comm"), getOption("Velk.mpi.f.comm"))
  v$fin2 <- tryCatch(.Call(Velk:::Velk_mpi_finalize), warning = conditionMessage)
  v$init2 <- tryCatch(.Call(Velk:::Velk_mpi_initialize), warning = conditionMessage)
  v$handle2 <- tryCatch(.Call(Velk:::Velk_gethandle, 2L), warning = conditionMessage)
  cat("still here\n")
  v
}))

test_that("a session alone publishes its rank, size and communicators", {
  v <- fn_ran(alone())
  expect_identical(v$rank, 0L)
  expect_identical(v$procs, 1L)
  expect_identical(v$ccomm, "externalptr")
  expect_true(v$fcomm)
})

test_that("a session alone warns that it has no workers, and that it started already", {
  v <- fn_ran(alone())
  expect_identical(v$na_warning, "No worker processes found. Ensure mpirun was used with -n > 1.")
  expect_identical(v$again, "Velk already initialized.")
})

test_that("finalizing withdraws the options; MPI calls after it warn and the session goes on", {
  r <- alone()
  v <- fn_ran(r)
  expect_identical(v$after, list(NULL, NULL, NULL, NULL))
  expect_identical(v$fin2, "Velk were already finalized.")
  expect_identical(v$init2, "Velk were already finalized.")
  expect_identical(v$handle2, "Velk already finalized.")
  expect_true(any(r$out == "still here"))
})

test_that("a session alone prints a process table of one row", {
  r <- alone()
  fn_ran(r)
  expect_match(r$out[1], "^ rank/procs\\(     f\\.comm\\) : processor_name {19}:   pid$")
  rows <- table_rows(r$out)
  expect_equal(rows$rank, 0L)
  expect_equal(rows$procs, 1L)
  expect_true(any(grepl("^Detected MPI world size: 1$", r$out)))
})

spawn4 <- function() scenario("spawn4", {
  skip_unless_spawn()
  run_fn(function() {
    .Call(Velk:::Velk_mpi_initialize)
    h <- .Call(Velk:::Velk_gethandle, 4L)
    v <- list(n = .Call(Velk:::Velk_number_of_worker, h), procs = getOption("Velk.mpi.procs"))
    v$w0 <- tryCatch(.Call(Velk:::Velk_gethandle, 0L), warning = conditionMessage)
    v$w2 <- tryCatch(.Call(Velk:::Velk_gethandle, 2L), warning = conditionMessage)
    h2 <- suppressWarnings(.Call(Velk:::Velk_gethandle, 2L))
    v$n2 <- .Call(Velk:::Velk_number_of_worker, h2)
    .Call(Velk:::Velk_mpi_finalize)
    cat("finalized\n")
    v
  })
})

test_that("spawning 4 workers makes a world of 5", {
  v <- fn_ran(spawn4())
  expect_identical(v$n, 4L)
  expect_identical(v$procs, 5L)
})

test_that("a count of zero is refused, and a second spawn keeps the workers there are", {
  v <- fn_ran(spawn4())
  expect_identical(v$w0, "Positive process count required for spawn.")
  expect_identical(v$w2, "Communicator already expanded. Returning current handle.")
  expect_identical(v$n2, 4L)
})

test_that("spawning 4 workers prints a table of 5 with four worker processes", {
  r <- spawn4()
  fn_ran(r)
  rows <- table_rows(r$out)
  spawned <- rows[rows$procs == 5L, ]
  expect_equal(spawned$rank, 0:4)
  expect_length(unique(spawned$pid[spawned$rank > 0]), 4)
})

test_that("finalizing after a spawn ends every worker without an abort", {
  r <- spawn4()
  fn_ran(r)
  rows <- table_rows(r$out)
  workers <- rows$pid[rows$procs == 5L & rows$rank > 0]
  expect_length(workers, 4)
  expect_false(any(vapply(workers, pid_alive, TRUE)))
  expect_false(any(grepl(abort_text, r$err)), info = paste(r$err, collapse = "\n"))
  expect_true(any(r$out == "finalized"))
})

test_that("the R functions start, report and stop workers", {
  skip_unless_spawn()
  r <- run_fn(function() {
    cl <- velkCluster(2)
    print(cl)
    n <- velkWorkers(cl)
    velkStop(cl)
    print(cl)
    again <- velkCluster(3)
    list(n = n, again = velkWorkers(again))
  })
  v <- fn_ran(r)
  expect_identical(v$n, 2L)
  expect_true(any(grepl("<Velk cluster: 2 workers, usable>", r$out, fixed = TRUE)))
  expect_true(any(grepl("<Velk cluster: stopped>", r$out, fixed = TRUE)))
  expect_identical(v$again, 3L)
})

beside <- function() scenario("beside", {
  skip_if(openmpi_tool("mpirun") == "", "no mpirun")
  skip_unless_spawn()
  run_world(openmpi_tool("mpirun"), velk_lib(), function() {
    world <- velkCluster(NA)
    wp <- unlist(velkCall(world, Sys.getpid))
    velkStop(world)
    print(world)
    cl <- velkCluster(2)
    sp <- unlist(velkCall(cl, Sys.getpid))
    v <- list(squares = unlist(velkLapplyLB(cl, 1:4, function(i) i^2)), distinct = length(unique(c(wp, sp))),
              again = tryCatch(velkCluster(NA), error = conditionMessage))
    velkStop(cl)
    v
  }, env = c(OMPI_MCA_orte_enable_recovery = "1"))
})

test_that("under mpirun the world's workers can be stopped and new ones spawned beside them", {
  r <- beside()
  v <- world_value(r)
  expect_true(any(r$out == "<Velk cluster: stopped>"), info = r$stdout)
  expect_identical(v$squares, c(1, 4, 9, 16))
  expect_identical(v$distinct, 5L)
})

test_that("under mpirun the world's workers, once stopped, cannot be had again", {
  v <- world_value(beside())
  expect_match(v$again, "^Velk: the workers mpiexec started beside this session were stopped")
})

# What the session found is saved before it finalizes: the tests of what it
# found do not hang on how the world ends, which a test of its own checks.
found <- function() scenario("found", {
  skip_if(openmpi_tool("mpirun") == "", "no mpirun")
  early <- tempfile(fileext = ".rds")
  r <- run_world(openmpi_tool("mpirun"), velk_lib(), function(early) {
    .Call(Velk:::Velk_mpi_initialize)
    h <- .Call(Velk:::Velk_gethandle, NA_integer_)
    saveRDS(list(workers = .Call(Velk:::Velk_number_of_worker, h), procs = getOption("Velk.mpi.procs"),
                 pids = unlist(.Call(Velk:::Velk_mpi_worker_call, h, list("Sys.getpid", list()), 1L, 0L))), early)
    .Call(Velk:::Velk_mpi_finalize)
    "finalized"
  }, list(early = early))
  r$found <- if (file.exists(early)) readRDS(early)
  r
})

test_that("under mpirun the workers started beside the session are found and answer", {
  v <- found()$found
  expect_identical(v$workers, 3L)
  expect_identical(v$procs, 4L)
  expect_length(unique(v$pids), 3)
})

test_that("under mpirun the process table shows the world of four", {
  r <- found()
  expect_true(any(grepl("^Detected MPI world size: 4$", r$out)), info = r$stdout)
  rows <- table_rows(r$out)
  expect_equal(sort(rows$rank), 0:3)
  expect_true(all(rows$procs == 4L))
})

test_that("under mpirun a session that finalizes ends, and its world with it, cleanly", {
  expect_identical(world_value(found()), "finalized")
})

# velkCluster() with no argument: the launcher's workers where it has some,
# else one worker per core this process may use, as parallelly counts them
# (options(mc.cores) is one of the limits it honours).
default_alone <- function() scenario("default alone", run_fn(function() {
  sizes <- list()
  for (cores in c(2, 3)) {
    options(mc.cores = cores)
    said <- character()
    cl <- withCallingHandlers(velkCluster(), message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    sizes[[length(sizes) + 1L]] <- list(workers = velkWorkers(cl), available = unname(parallelly::availableCores()),
                                        said = said)
    velkStop(cl)
  }
  sizes
}, timeout = 120))

default_world <- function() scenario("default world", {
  skip_if(openmpi_tool("mpirun") == "", "no mpirun")
  run_world(openmpi_tool("mpirun"), velk_lib(), function() {
    options(mc.cores = 1)
    said <- character()
    cl <- withCallingHandlers(velkCluster(), message = function(m) said <<- c(said, conditionMessage(m)))
    v <- list(workers = velkWorkers(cl), said = said)
    velkStop(cl)
    v
  })
})

test_that("velkCluster() gives as many workers as available cores, and says so; under mpirun the world's", {
  skip_unless_spawn()
  for (v in fn_value(default_alone())) {
    expect_identical(v$workers, as.integer(v$available))
    expect_match(v$said, sprintf("^Velk: %d workers, one per core this process may use \\(parallelly::availableCores\\(\\)\\)",
                                 v$available))
  }
  # (R CMD check limits the cores to 2, which parallelly honours too.)
  expect_identical(fn_value(default_alone())[[1]]$workers, 2L)
  w <- world_value(default_world())
  expect_identical(w$workers, 3L)
  expect_length(w$said, 0)
})
