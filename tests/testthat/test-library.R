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

test_that("an unloaded library leaves nothing behind that would call into it", {
  skip_unless_spawn()
  # After unloading, R collects the handles (their finalizers were ours) and
  # maps memory (through functions MPI had patched to call into itself).
  after_unload <- '
    library.dynam.unload("Velk", system.file(package = "Velk"))
    rm(cl); for (i in 1:3) invisible(gc())
    matched <- regexpr("a+b", strrep("ab", 1000), perl = TRUE) == 1
  '
  stopped <- expect_ran(run_r(c('cl <- velkCluster(1)', 'velkStop(cl)', after_unload, 'report(matched = matched)')))
  expect_true(stopped$values$matched)
  # Still running: unloading stops the workers and lets go of an answer
  # taken in and never collected (19 MB).
  running <- expect_ran(run_r(c('
    vector_mb <- function() gc()["Vcells", "used"] * 8 / 2^20
    cl <- velkCluster(1)
    pid <- velkCall(cl, Sys.getpid)[[1]]
    Velk:::node_send(cl, 1, function() raw(2e7), owner = "future")
    Velk:::node_send(cl, 1, function() 1, owner = "parallel")
    Velk:::node_recv(cl, 1, owner = "parallel")
    held <- vector_mb()
  ', after_unload, '
    Sys.sleep(0.5)
    report(matched = matched, freed = held - vector_mb(), worker = file.exists(file.path("/proc", pid)))
  ')))
  v <- running$values
  expect_true(v$matched)
  expect_gt(v$freed, 15)
  expect_false(v$worker)
})
