# The session guards before MPI is started (no MPI call is made, so they run
# in this process).

test_that("every routine refuses with its exact text before start-up", {
  # A handle written to a file by another session: tagged as one, no block behind it.
  saved <- readRDS(test_path("fixtures", "saved-handle.rds"))
  job <- list(sum, list(1))
  expect_warning(r <- .Call(Velk:::Velk_number_of_worker, saved), "^Velk not initialized\\.$")
  expect_null(r)
  expect_error(.Call(Velk:::Velk_gethandle, 2L), "^Velk_initialize has not been called\\.$")
  expect_warning(r <- .Call(Velk:::Velk_mpi_finalize), "^Velk not initialized\\.$")
  expect_null(r)
  for (routine in list(Velk:::Velk_mpi_worker_call, Velk:::Velk_mpi_lapply_seq, Velk:::Velk_mpi_lapply_LB)) {
    expect_error(.Call(routine, "handle", list(1), job, 1L), "^it's not MPI_Comm external pointer\n$")
    expect_warning(r <- .Call(routine, saved, list(1), job, 1L), "^Velk not initialized\\.$")
    expect_null(r)
  }
  expect_error(.Call(Velk:::Velk_number_of_worker, list()), "^it's not MPI_Comm external pointer\n$")
  node_calls <- list(send = list(Velk:::Velk_node_send, 1L, job, 1L, 1L), recv = list(Velk:::Velk_node_recv, 1L, 0, 1L),
                     pending = list(Velk:::Velk_node_pending))
  for (call in node_calls) {
    expect_error(do.call(.Call, c(call[1], list("handle"), call[-1])), "^it's not MPI_Comm external pointer\n$")
    expect_warning(r <- do.call(.Call, c(call[1], list(saved), call[-1])), "^Velk not initialized\\.$")
    expect_null(r)
  }
})

test_that("external pointers that are not handles are refused", {
  foreign <- list(symbol = getNativeSymbolInfo("Velk_serialize", "Velk")$address,
                  empty = new("externalptr"))
  for (n in names(foreign)) {
    expect_error(.Call(Velk:::Velk_number_of_worker, foreign[[n]]),
                 "^it's not MPI_Comm external pointer\n$", info = n)
    expect_error(.Call(Velk:::Velk_mpi_lapply_LB, foreign[[n]], list(1), list(sum, list()), 1L),
                 "^it's not MPI_Comm external pointer\n$", info = n)
  }
})

test_that("the R functions raise an error instead of returning NULL before there are workers", {
  saved <- readRDS(test_path("fixtures", "saved-handle.rds"))
  calls <- list(
    workers = function() velkWorkers(saved),
    call = function() velkCall(saved, "sum", 1),
    evalq = function() velkEvalQ(saved, 1),
    export = function() { a <- 1; velkExport(saved, "a") },
    lapply = function() velkLapply(saved, 1:2, sqrt),
    lapply_lb = function() velkLapplyLB(saved, 1:2, sqrt),
    sapply = function() velkSapply(saved, 1:2, sqrt)
  )
  for (n in names(calls)) {
    expect_error(calls[[n]](), "this R session has no workers: get them with velkCluster()", fixed = TRUE,
                 info = n)
  }
})

test_that("the thirteen routines, the single-job routines and the answer readers are registered", {
  info <- getDLLRegisteredRoutines("Velk")$.Call
  got <- vapply(info, function(r) r$numParameters, 1L)
  names(got) <- vapply(info, function(r) r$name, "")
  want <- c(Velk_serialize = 1L, Velk_serialize_onlysize = 1L, Velk_serialize_norealloc = 1L,
            Velk_unserialize = 1L, Velk_enquote = 1L, Velk_splitList = 2L, Velk_mpi_initialize = 0L,
            Velk_gethandle = 1L, Velk_mpi_finalize = 0L, Velk_number_of_worker = 1L,
            Velk_mpi_worker_call = 4L, Velk_mpi_lapply_seq = 4L, Velk_mpi_lapply_LB = 4L,
            Velk_node_send = 5L, Velk_node_recv = 4L, Velk_node_pending = 1L,
            Velk_result_marks = 1L, Velk_remote_error_text = 2L,
            Velk_cluster_spawn = 1L, Velk_cluster_stop = 1L, Velk_cluster_id = 1L)
  expect_identical(got[names(want)], want)
  expect_length(got, length(want))
})
