# The worker's command loop, driven by a stand-in master that sends command
# codes the real master never sends.

test_that("unknown command codes are ignored and the worker stays in step", {
  skip_unless_spawn()
  # The stand-in does not finalize; the worker must still have left by the
  # time the stand-in exits, so give the check a short grace period.
  r <- run_fake_master("; sleep 3")
  expect_true(any(r$out == "sent finalize"), info = paste(r$stdout, r$stderr))
  expect_identical(r$value, 6)
  expect_false(grepl("leaving after an error", r$stderr), info = r$stderr)
})

# A master that knows only the original command codes and enters every
# collective blocking (progs/blocking_master.c): it sends each header of
# `headers` alone, each followed by a call of sum(1, 2, 3), in a worker it
# spawned without announcing itself, or ("world") in one that mpirun started
# beside it.  Returns the run and, in $values, the answer after each header
# (NULL where none came).
run_blocking_master <- function(headers, how = c("spawned", "world")) {
  how <- match.arg(how)
  mpicc <- openmpi_tool("mpicc")
  skip_if(mpicc == "", "no mpicc")
  bin <- file.path(tempdir(), "blocking_master")
  expect_identical(system2(mpicc, c(file.path(test_path(), "progs", "blocking_master.c"), "-o", bin)), 0L)
  req <- tempfile()
  res <- tempfile()
  writeBin(.Call(Velk:::Velk_serialize_norealloc, list("sum", list(1, 2, 3))), req)
  spawn <- system.file("VelkSpawn.sh", package = "Velk", lib.loc = velk_lib())
  worker <- system.file("VelkWorker64", package = "Velk", lib.loc = velk_lib())
  words <- vapply(headers, function(h) paste(sprintf("%.0f", h), collapse = ","), "")
  args <- c(if (how == "spawned") spawn else "-", R.home(), worker, req, res, words)
  r <- if (how == "spawned") {
    run_isolated(bin, args, timeout = 90)
  } else {
    run_isolated(openmpi_tool("mpirun"), c("-n", "1", bin, args, ":", "-n", "1", worker), timeout = 90,
                 env = c(R_HOME = R.home()))
  }
  r$values <- lapply(seq_along(headers) - 1, function(i) {
    f <- paste0(res, i)
    if (file.exists(f) && file.size(f) > 0) .Call(Velk:::Velk_unserialize, readBin(f, "raw", 1e6))
  })
  r
}

test_that("codes 9 to 11 from a master that did not announce itself are unknown codes: no payload is read", {
  skip_unless_spawn()
  # The mark this package's own master puts in aux: from a master that did
  # not announce itself, the mark alone changes nothing.
  mark <- 0x564c4b21
  headers <- list(
    "single jobs" = c(9, 0, 0, 0, 0),
    "single jobs, with a payload announced" = c(9, 0, 0, 5, 0),
    "shared values" = c(10, 0, 0, 0, 0),
    "shared values, with a payload announced" = c(10, 0, 0, 123, 0),
    "renewal" = c(11, 0, 0, 0, 0),
    "renewal, with a payload announced" = c(11, 0, 0, 7, 0),
    "single jobs, marked" = c(9, mark, 0, 0, 0),
    "shared values, marked, with a payload announced" = c(10, mark, 0, 123, 0),
    "renewal, marked, with a payload announced" = c(11, mark, 0, 7, 0))
  for (how in c("spawned", "world")) {
    r <- run_blocking_master(headers, how)
    info <- paste(how, r$stdout, r$stderr, sep = "\n")
    for (i in seq_along(headers))
      expect_identical(r$values[[i]], 6, info = paste(names(headers)[i], info, sep = ": "))
    # The worker left with the master's CMD_FINALIZE (MPI_Finalize waits for it).
    expect_identical(r$status, 0L, info = info)
    expect_true("finalized" %in% r$out, info = info)
  }
})
