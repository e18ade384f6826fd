# A launcher that runs the R script on every rank (mpirun -n 3 Rscript
# main.R, the launch Rmpi and pbdMPI users type): the ranks other than 0 are
# R sessions, not workers.  Every rank must say so and name the launch to
# use, within seconds, instead of waiting for workers that never answer.

# Runs `launch` (the launcher's arguments, with "SCRIPT" and "WORKER" for
# the R script and the worker program) with a script that asks for the
# world's workers and uses them; bounded by the 10 s the launch may take.
run_launch <- function(launcher, lib, launch) {
  script <- tempfile("main-", fileext = ".R")
  writeLines(c(sprintf("suppressPackageStartupMessages(library(Velk, lib.loc = %s))", deparse(lib)),
               "cl <- velkCluster(NA)",
               "print(velkLapply(cl, 1:3, function(i) i))",
               "cat('the apply returned\\n')"), script)
  worker <- system.file("VelkWorker64", package = "Velk", lib.loc = lib)
  args <- replace(launch, launch == "SCRIPT", script)
  args <- replace(args, args == "WORKER", worker)
  r <- run_isolated(launcher, args, timeout = 10, env = c(R_HOME = R.home()))
  r$script <- script
  r$worker <- worker
  r
}

launch_cases <- list(
  "the script on every rank" = list(
    launch = c("-n", "3", file.path(R.home("bin"), "Rscript"), "SCRIPT"),
    rank0 = "ranks 1 and 2 of the 3 processes that mpiexec started are R sessions, not Velk workers",
    others = 1:2, hint = 2),
  "the script on two ranks, a worker on the third" = list(
    launch = c("-n", "2", file.path(R.home("bin"), "Rscript"), "SCRIPT", ":", "-n", "1", "WORKER"),
    rank0 = "rank 1 of the 3 processes that mpiexec started is an R session, not a Velk worker",
    others = 1, hint = 2))

expect_launch_refused <- function(r, case) {
  all <- paste(r$stdout, r$stderr, sep = "\n")
  info <- all
  expect_false(is.na(r$status), info = paste("still running after 10 s", info))
  expect_false(grepl("the apply returned", all, fixed = TRUE), info = info)
  expect_true(grepl(case$rank0, all, fixed = TRUE), info = info)
  for (k in case$others)
    expect_true(grepl(sprintf("this R session is rank %d of the 3 processes that mpiexec started", k), all,
                      fixed = TRUE), info = info)
  # Every rank names the launch to use, with this script and the worker program.
  hint <- paste("mpirun -n 1 Rscript", r$script, ": -n", case$hint, r$worker)
  expect_identical(lengths(regmatches(all, gregexpr(hint, all, fixed = TRUE))), 1L + length(case$others),
                   info = info)
  # Nothing was started and then stopped.
  expect_false(grepl("were stopped", all, fixed = TRUE), info = info)
}

test_that("a launch that runs the R script on several ranks says how to launch, on every rank", {
  skip_if(mpi_kind() == "mpich", "Open MPI's launcher")
  launcher <- openmpi_tool("mpirun")
  skip_if(launcher == "", "no mpirun")
  for (name in names(launch_cases)) {
    r <- run_launch(launcher, velk_lib(), launch_cases[[name]]$launch)
    expect_launch_refused(r, launch_cases[[name]])
  }
})

test_that("with MPICH, a launch that runs the R script on every rank says how to launch", {
  lib <- Sys.getenv("VELK_TEST_MPICH_LIB")
  skip_if(!nzchar(lib), "no MPICH build (make test builds one)")
  launcher <- Sys.which("mpiexec.mpich")
  skip_if(launcher == "", "no mpiexec.mpich")
  case <- launch_cases[["the script on every rank"]]
  expect_launch_refused(run_launch(launcher, lib, case$launch), case)
})
