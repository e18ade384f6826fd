# A session whose R reads its script from standard input must get all of it
# when it joins a launcher's job through the relay: the launcher forwards what
# it reads to its job, and must not read the session's input.  (The spawn case
# is in test-faults.R.)

test_that("a script read from standard input runs to its end through the relay", {
  skip_unless_spawn()
  skip_if(mpi_kind() != "openmpi" || openmpi_tool("mpirun") == "", "needs Open MPI's mpirun")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "a launcher does not run under a preloaded sanitizer runtime")
  # The workers start through the relay before R has read the rest of its
  # input: the cluster is started and used by top-level calls of these two.
  start <- function(mpirun) {
    options(Velk.mpiexec = paste(mpirun, "-n 1"))
    cl <- velkCluster(2)
    Sys.sleep(1)
    cl
  }
  finish <- function(cl, n) {
    cat("workers", unlist(velkCall(cl, function() 1)), "lines", n, "\n")
    velkStop(cl)
  }
  src <- function(f) deparse(f, control = c("useSource", "keepInteger", "keepNA", "niceNames", "showAttributes"))
  # Far more than any read-ahead buffer of R's input.
  padding <- sprintf("n <- n + 1  # %s", strrep("x", 60))
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())),
               "suppressPackageStartupMessages(library(Velk))",
               "start <-", src(start), "finish <-", src(finish),
               "n <- 0", sprintf("cl <- start(%s)", deparse(unname(openmpi_tool("mpirun")))),
               rep(padding, 3000),
               "finish(cl, n)"), script)
  r <- run_isolated("sh", c("-c", shQuote(sprintf("'%s' --vanilla --slave < '%s'",
                                                  file.path(R.home("bin"), "R"), script))),
                    env = c(OMPI_COMM_WORLD_SIZE = "", PMIX_RANK = ""))
  expect_ran(r)
  expect_true(any(grepl("^workers 1 1 lines 3000 $", r$out)), info = paste(r$stdout, r$stderr))
})
