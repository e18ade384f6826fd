# The session guards before MPI is started (no MPI call is made, so they run
# in this process).

test_that("every routine refuses with its exact text before start-up", {
  h <- .Call(Velk:::Velk_serialize, 1)  # any non-pointer will do for the type checks
  ptr <- new("externalptr")
  job <- list(sum, list(1))
  expect_warning(r <- .Call(Velk:::Velk_number_of_worker, ptr), "^Velk not initialized\\.$")
  expect_null(r)
  expect_error(.Call(Velk:::Velk_gethandle, 2L), "^Velk_initialize has not been called\\.$")
  expect_warning(r <- .Call(Velk:::Velk_mpi_finalize), "^Velk not initialized\\.$")
  expect_null(r)
  for (routine in list(Velk:::Velk_mpi_worker_call, Velk:::Velk_mpi_lapply_seq, Velk:::Velk_mpi_lapply_LB)) {
    expect_error(.Call(routine, "handle", list(1), job, 1L), "^it's not MPI_Comm external pointer\n$")
    expect_warning(r <- .Call(routine, ptr, list(1), job, 1L), "^Velk not initialized\\.$")
    expect_null(r)
  }
  expect_error(.Call(Velk:::Velk_number_of_worker, list()), "^it's not MPI_Comm external pointer\n$")
})

test_that("exactly the thirteen routines are registered", {
  info <- getDLLRegisteredRoutines("Velk")$.Call
  got <- vapply(info, function(r) r$numParameters, 1L)
  names(got) <- vapply(info, function(r) r$name, "")
  want <- c(Velk_serialize = 1L, Velk_serialize_onlysize = 1L, Velk_serialize_norealloc = 1L,
            Velk_unserialize = 1L, Velk_enquote = 1L, Velk_splitList = 2L, Velk_mpi_initialize = 0L,
            Velk_gethandle = 1L, Velk_mpi_finalize = 0L, Velk_number_of_worker = 1L,
            Velk_mpi_worker_call = 4L, Velk_mpi_lapply_seq = 4L, Velk_mpi_lapply_LB = 4L)
  expect_identical(got[names(want)], want)
  expect_length(got, 13)
})
