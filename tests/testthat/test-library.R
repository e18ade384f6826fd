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

# After unloading, R collects the handles (their finalizers were ours) and
# maps memory (through functions MPI had patched to call into itself): here
# a regular expression compiled for PCRE's JIT.
unload_and_touch <- function(env) {
  library.dynam.unload("Velk", system.file(package = "Velk"))
  rm(list = "cl", envir = env); for (i in 1:3) invisible(gc())
  regexpr("a+b", strrep("ab", 1000), perl = TRUE) == 1
}
environment(unload_and_touch) <- globalenv()

scenario <- scenario_memo()
unloaded <- function(name, fun) {
  skip_unless_spawn()
  environment(fun) <- globalenv()
  fn_value(scenario(name, run_fn(fun, list(unload_and_touch = unload_and_touch))))
}

test_that("a library unloaded after its workers stopped leaves nothing that would call into it", {
  v <- unloaded("stopped", function(unload_and_touch) {
    cl <- velkCluster(1)
    velkStop(cl)
    list(matched = unload_and_touch(environment()))
  })
  expect_true(v$matched)
})

# Still running: unloading stops the workers and lets go of an answer taken in
# and never collected (19 MB).
running <- function() unloaded("running", function(unload_and_touch) {
  vector_mb <- function() gc()["Vcells", "used"] * 8 / 2^20
  cl <- velkCluster(1)
  pid <- velkCall(cl, Sys.getpid)[[1]]
  a <- Velk:::node_ticket()
  b <- Velk:::node_ticket()
  Velk:::node_send(cl, 1, function() raw(2e7), owner = a)
  Velk:::node_send(cl, 1, function() 1, owner = b)
  Velk:::node_recv(cl, 1, owner = b)
  held <- vector_mb()
  matched <- unload_and_touch(environment())
  Sys.sleep(0.5)
  list(matched = matched, freed = held - vector_mb(), worker = file.exists(file.path("/proc", pid)))
})

test_that("a library unloaded with its workers running leaves nothing that would call into it", {
  expect_true(running()$matched)
})

test_that("unloading the library stops its workers and lets go of an answer never collected", {
  v <- running()
  expect_gt(v$freed, 15)
  expect_false(v$worker)
})
