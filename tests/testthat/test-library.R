# What the shared library shows the processes that load it.

test_that("the library exports only its entry points, its routines and the session's data", {
  skip_if(.Platform$OS.type != "unix" || Sys.info()[["sysname"]] == "Darwin", "an ELF library")
  skip_if(!nzchar(Sys.which("nm")), "no nm")
  so <- system.file("libs", paste0("Velk", .Platform$dynlib.ext), package = "Velk", lib.loc = velk_lib())
  out <- system2("nm", c("-D", "--defined-only", so), stdout = TRUE)
  symbols <- sub("^[0-9a-fA-F]* *[A-Za-z] ", "", out)
  # A sanitizer build adds one indicator per exported variable.
  symbols <- grep("^__odr_asan", symbols, value = TRUE, invert = TRUE)
  registered <- vapply(getDLLRegisteredRoutines("Velk")$.Call, function(r) r$name, "")
  data <- c("MPI_procs", "MPI_rank", "MYSCHED", "VELK_Comm", "finalize", "initialize")
  # Anything else exported would be taken over by a worker program's own
  # copy when a worker loads the library.
  expect_setequal(symbols, c("R_init_Velk", registered, data))
})
