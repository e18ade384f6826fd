# The worker's command loop, driven by a stand-in master that sends command
# codes the real master never sends.

test_that("unknown command codes are ignored and the worker stays in step", {
  skip_unless_spawn()
  mpicc <- openmpi_tool("mpicc")
  skip_if(mpicc == "", "no mpicc")
  bin <- file.path(tempdir(), "fake_master")
  src <- file.path(test_path(), "progs", "fake_master.c")
  expect_identical(system2(mpicc, c(src, "-o", bin)), 0L)
  req <- tempfile(); res <- tempfile()
  writeBin(.Call(Velk:::Velk_serialize_norealloc, list("sum", list(1, 2, 3))), req)
  spawn <- system.file("VelkSpawn.sh", package = "Velk", lib.loc = velk_lib())
  worker <- system.file("VelkWorker64", package = "Velk", lib.loc = velk_lib())
  # The stand-in does not finalize; the worker must still have left by the
  # time the stand-in exits, so give the check a short grace period.
  r <- run_isolated("sh", c("-c", shQuote(paste(
    shQuote(bin), shQuote(spawn), shQuote(R.home()), shQuote(worker), shQuote(req), shQuote(res),
    "; sleep 3"))), timeout = 60)
  expect_true(any(r$out == "sent finalize"), info = paste(r$stdout, r$stderr))
  expect_identical(.Call(Velk:::Velk_unserialize, readBin(res, "raw", 1e6)), 6)
  expect_false(grepl("leaving after an error", r$stderr), info = r$stderr)
})
