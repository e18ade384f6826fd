# The build against MPICH: MPICH on Debian 12 cannot spawn, so the scenario is
# the world that its mpiexec starts (the session plus three workers), run
# once; the tests after it each look at one behaviour of that run.

scenario <- scenario_memo()
mpich_world <- function() {
  lib <- Sys.getenv("VELK_TEST_MPICH_LIB")
  skip_if(!nzchar(lib), "no MPICH build (make test builds one)")
  launcher <- Sys.which("mpiexec.mpich")
  skip_if(launcher == "", "no mpiexec.mpich")
  scenario("world", run_world(launcher, lib, function() {
    cl <- velkCluster(NA)
    v <- list(workers = velkWorkers(cl), doubled = unlist(velkLapply(cl, 1:6, function(x) x * 2)),
              procs = unlist(velkLapplyLB(cl, 1:6, function(x) getOption("Velk.mpi.procs"))),
              # 2 MiB answers: sent from where they lie, made where they land
              big = velkLapplyLB(cl, 1:4, function(i) { x <- numeric(2^18); x[] <- i; if (i %% 2) x else list(i, x) }))
    velkStop(cl)
    v
  }, env = c(OMPI_MCA_rmaps_base_oversubscribe = "")))
}

test_that("with MPICH, the workers that mpiexec started are found and serve", {
  v <- mpich_world()$value
  expect_identical(v$workers, 3L)
  expect_identical(v$doubled, c(2, 4, 6, 8, 10, 12))
  expect_identical(v$procs, rep(4L, 6))
  expect_identical(v$big, lapply(1:4, function(i) { x <- numeric(2^18); x[] <- i; if (i %% 2) x else list(i, x) }))
})

test_that("with MPICH, the session prints the world's process table", {
  r <- mpich_world()
  rows <- table_rows(r$out)
  expect_equal(sort(rows$rank), 0:3)
})

test_that("with MPICH, the session and the world end cleanly after velkStop", {
  r <- mpich_world()
  expect_ran(r)
  expect_false(is.null(r$value))
})
