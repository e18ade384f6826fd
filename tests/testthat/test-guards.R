# The session guards before MPI is started (no MPI call is made, so they run
# in this process).

test_that("every routine refuses with its exact text before start-up", {
  # Any external pointer gets the session's warning before start-up, ours or
  # not: a handle written to a file by another session (tagged as one, no
  # block behind it), a native symbol's address, an empty pointer.  Only a
  # running session tells them apart (test-faults.R).
  pointers <- list(saved = readRDS(test_path("fixtures", "saved-handle.rds")),
                   symbol = getNativeSymbolInfo("Velk_serialize", "Velk")$address,
                   empty = new("externalptr"))
  job <- list(sum, list(1))
  routines <- list(workers = list(Velk:::Velk_number_of_worker),
                   call = list(Velk:::Velk_mpi_worker_call, list(1), job, 1L),
                   lapply_seq = list(Velk:::Velk_mpi_lapply_seq, list(1), job, 1L),
                   lapply_lb = list(Velk:::Velk_mpi_lapply_LB, list(1), job, 1L),
                   node_send = list(Velk:::Velk_node_send, 1L, job, 1L, 1L, NULL),
                   node_recv = list(Velk:::Velk_node_recv, 1L, 0, 1L, NULL),
                   node_pending = list(Velk:::Velk_node_pending))
  for (rn in names(routines)) {
    call <- routines[[rn]]
    for (pn in names(pointers)) {
      expect_warning(r <- do.call(.Call, c(call[1], unname(pointers[pn]), call[-1])), "^Velk not initialized\\.$",
                     info = paste(rn, pn))
      expect_null(r)
    }
    # What is no external pointer at all is an error at any time.
    expect_error(do.call(.Call, c(call[1], list("handle"), call[-1])), "^it's not MPI_Comm external pointer\n$",
                 info = rn)
  }
  expect_error(.Call(Velk:::Velk_gethandle, 2L), "^Velk_initialize has not been called\\.$")
  expect_warning(r <- .Call(Velk:::Velk_mpi_finalize), "^Velk not initialized\\.$")
  expect_null(r)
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

test_that("every .Call in the package's R code names a registered routine with its argument count", {
  # R checks the count only when a call runs: a path the other tests do not
  # take would fail in a user's session first.
  ns <- asNamespace("Velk")
  registered <- getDLLRegisteredRoutines("Velk")$.Call
  counts <- vapply(registered, function(r) r$numParameters, 1L)
  names(counts) <- vapply(registered, function(r) r$name, "")
  sites <- list()
  walk <- function(e, where) {
    if (is.function(e)) return(walk(body(e), where))
    if (!is.call(e)) return(invisible())
    if (identical(e[[1]], as.name(".Call"))) {
      args <- as.list(e)[-1]
      if (!is.null(names(args))) args <- args[names(args) != "PACKAGE"]
      sites[[length(sites) + 1]] <<- list(where = where, routine = deparse(args[[1]]), n = length(args) - 1L)
    }
    for (part in as.list(e)[-1]) if (!missing(part)) walk(part, where)
  }
  for (name in ls(ns, all.names = TRUE)) {
    f <- get(name, envir = ns)
    if (is.function(f)) walk(f, name)
  }
  expect_gt(length(sites), 10)
  for (s in sites) {
    expect_true(s$routine %in% names(counts), info = paste(s$where, s$routine))
    expect_identical(s$n, counts[[s$routine]], info = paste(s$where, s$routine))
  }
})
