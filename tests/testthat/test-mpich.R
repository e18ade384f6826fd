# The build against MPICH: MPICH on Debian 12 cannot spawn, so the scenario is
# the world that its mpiexec starts (the session plus three workers).

test_that("with MPICH, the workers that mpiexec started are found and serve", {
  lib <- Sys.getenv("VELK_TEST_MPICH_LIB")
  skip_if(!nzchar(lib), "no MPICH build (make test builds one)")
  launcher <- Sys.which("mpiexec.mpich")
  skip_if(launcher == "", "no mpiexec.mpich")
  r <- run_world(launcher, lib, c(
    "cl <- velkCluster(NA)",
    "cat('workers:', velkWorkers(cl), '\\n')",
    "cat('sum:', unlist(velkLapply(cl, 1:6, function(x) x * 2)), '\\n')",
    "cat('lb:', unlist(velkLapplyLB(cl, 1:6, function(x) getOption('Velk.mpi.procs'))), '\\n')",
    "velkStop(cl)",
    "cat('done\\n')"), env = c(OMPI_MCA_rmaps_base_oversubscribe = ""))
  expect_identical(r$status, 0L, info = paste(r$stdout, r$stderr))
  expect_true(any(grepl("^workers: 3 $", r$out)), info = r$stdout)
  expect_true(any(grepl("^sum: 2 4 6 8 10 12 $", r$out)))
  expect_true(any(grepl("^lb: 4 4 4 4 4 4 $", r$out)))
  rows <- table_rows(r$out)
  expect_equal(sort(rows$rank), 0:3)
  expect_true(any(r$out == "done"))
})
