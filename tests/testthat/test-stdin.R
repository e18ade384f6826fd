# A session whose R reads its script from standard input (R < script.R, as
# R CMD check runs examples) must get all of it: neither Open MPI's daemon nor
# a launcher may read it away.

test_that("a script read from standard input runs to its end after MPI starts", {
  skip_unless_spawn()
  cases <- list(
    spawn = "",
    relay = if (mpi_kind() == "openmpi" && openmpi_tool("mpirun") != "")
      sprintf('options(Velk.mpiexec = "%s -n 1")', openmpi_tool("mpirun"))
  )
  for (name in names(cases)) {
    if (is.null(cases[[name]])) next
    script <- tempfile(fileext = ".R")
    # Far more than any read-ahead buffer of R's input.
    padding <- sprintf("n <- n + 1  # %s", strrep("x", 60))
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())),
                 "suppressPackageStartupMessages(library(Velk))", cases[[name]],
                 "n <- 0", "cl <- velkCluster(2)", "Sys.sleep(1)",
                 rep(padding, 3000),
                 "cat('workers', unlist(velkCall(cl, function() 1)), 'lines', n, '\\n')",
                 "velkStop(cl)"), script)
    r <- run_isolated("sh", c("-c", shQuote(sprintf("'%s' --vanilla --slave < '%s'",
                                                    file.path(R.home("bin"), "R"), script))),
                      env = c(OMPI_COMM_WORLD_SIZE = "", PMIX_RANK = ""))
    expect_ran(r)
    expect_true(any(grepl("^workers 1 1 lines 3000 $", r$out)), info = paste(name, r$stdout, r$stderr))
  }
})
