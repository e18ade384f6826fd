# Test helpers: everything that starts MPI runs in a subprocess of its own,
# with a time-out, because MPI starts once per process and a hang must fail a
# test instead of stopping the run.

# The library that holds the Velk under test: the one make built, or, under
# R CMD check, wherever the loaded package came from.
velk_lib <- function() {
  lib <- Sys.getenv("VELK_TEST_LIB")
  if (nzchar(lib)) return(lib)
  if ("Velk" %in% loadedNamespaces()) return(dirname(getNamespaceInfo("Velk", "path")))
  normalizePath(file.path(test_path(), "..", "..", ".lib"), mustWork = FALSE)
}
velk_small_lib <- function() Sys.getenv("VELK_TEST_SMALL_LIB")
# The CRAN packages of the tests (future, future.tests, ...), or "" without them.
velk_deps_lib <- function() {
  d <- Sys.getenv("VELK_TEST_DEPS_LIB")
  if (!nzchar(d)) d <- normalizePath(file.path(test_path(), "..", "..", ".lib-deps"), mustWork = FALSE)
  if (dir.exists(d)) d else ""
}
# (Loading parallelly asks Slurm's scontrol about the machine, which warns
# where Slurm is installed but not running.)
skip_without <- function(...) {
  for (p in c(...))
    if (!suppressWarnings(requireNamespace(p, quietly = TRUE, lib.loc = c(velk_deps_lib()[nzchar(velk_deps_lib())], .libPaths()))))
      skip(paste(p, "is not installed (make deps-cran)"))
}

if (!"Velk" %in% loadedNamespaces()) library(Velk, lib.loc = velk_lib())

# Open MPI on loopback, allowed to oversubscribe and to run as root.
mpi_test_env <- c(
  OMPI_MCA_btl_tcp_if_include = "lo",
  OMPI_MCA_oob_tcp_if_include = "lo",
  OMPI_MCA_rmaps_base_oversubscribe = "1",
  OMPI_ALLOW_RUN_AS_ROOT = "1",
  OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1",
  R_DEFAULT_SERIALIZE_VERSION = ""
)

# Runs a command isolated, with a time-out.  Returns status (NA on time-out),
# stdout and stderr.  run_fn (below) cannot serve where the R session under
# test is not ours to start: a launcher (mpirun, mpiexec, srun) starts it
# beside its workers, a shell starts it inside a namespace or with a script on
# its standard input.  This runner starts that command instead, in a session
# of its own, and ends whatever the session left (the launcher's daemons,
# workers outside the process tree) with it.
run_isolated <- function(command, args = character(), timeout = 60, env = character()) {
  st <- tempfile(); out <- tempfile(); err <- tempfile()
  runner <- normalizePath(file.path(test_path(), "run-isolated.sh"))
  # A temporary directory of its own, removed afterwards: a launcher's session
  # files, and whatever a killed run leaves, go with it.
  tmp <- tempfile("run-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  env_all <- c(TMPDIR = tmp, mpi_test_env, env)
  env_all <- env_all[!duplicated(names(env_all), fromLast = TRUE)]
  old <- Sys.getenv(names(env_all), unset = NA, names = TRUE)
  on.exit({
    for (n in names(old)) if (is.na(old[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old[n]))
  }, add = TRUE)
  do.call(Sys.setenv, as.list(env_all))
  # Through sh: a package tarball need not keep the script executable.
  system2("sh", c(runner, timeout, st, out, err, command, args), wait = TRUE)
  status <- if (file.exists(paste0(st, ".timeout"))) NA_integer_ else as.integer(readLines(st, warn = FALSE)[1])
  list(status = status, out = readLines(out, warn = FALSE), err = readLines(err, warn = FALSE),
       stdout = paste(readLines(out, warn = FALSE), collapse = "\n"),
       stderr = paste(readLines(err, warn = FALSE), collapse = "\n"))
}

expect_ran <- function(r) {
  if (is.na(r$status)) fail(paste("timed out\n", r$stdout, "\n", r$stderr))
  else expect(identical(r$status, 0L),
              sprintf("exit status %s\nstdout:\n%s\nstderr:\n%s", r$status, r$stdout, r$stderr))
  invisible(r)
}

# Process-table rows printed on the master: rank, procs, pid.
table_rows <- function(lines) {
  rows <- grep("^ *[0-9]+/ *[0-9]+\\( *-?[0-9]+\\) : ", lines, value = TRUE)
  data.frame(rank = as.integer(sub("^ *([0-9]+)/.*", "\\1", rows)),
             procs = as.integer(sub("^ *[0-9]+/ *([0-9]+)\\(.*", "\\1", rows)),
             pid = as.integer(sub(".* : *([0-9]+)$", "\\1", rows)))
}

pid_alive <- function(pid) file.exists(file.path("/proc", pid))

# Scenarios that take minutes or gigabytes, or need root and the checkout
# (simulated hosts, Slurm, the conformance suite of future); tests/testthat.R
# (R CMD check) sets VELK_TEST_LIGHT=1, make test runs everything.
skip_if_light <- function() {
  if (identical(Sys.getenv("VELK_TEST_LIGHT"), "1")) skip("heavy scenario: VELK_TEST_LIGHT=1")
}

# A sanitizer's runtime, preloaded (make sanitize), keeps freed memory in
# quarantine: figures of a process's memory mean nothing there.
skip_memory_figures_under_sanitizer <- function() {
  if (nzchar(Sys.getenv("LD_PRELOAD"))) skip("memory figures under a preloaded sanitizer runtime")
}

mpi_kind <- function() Sys.getenv("VELK_TEST_MPI", "openmpi")
skip_unless_spawn <- function() {
  if (mpi_kind() == "mpich") skip("MPICH on Debian 12 has no dynamic processes (MPI_Comm_spawn fails)")
}

# Open MPI's own names of its tools: with MPICH installed too, the plain names
# may belong to either.
openmpi_tool <- function(name) {
  own <- Sys.which(paste0(name, ".openmpi"))
  if (nzchar(own)) own else Sys.which(name)
}

# Figures a test measured (latencies, memory): printed as a message, and kept
# in the file VELK_TEST_FIGURES names, when set.
record_figure <- function(text) {
  f <- Sys.getenv("VELK_TEST_FIGURES")
  if (nzchar(f)) cat(text, "\n", file = f, append = TRUE, sep = "")
  message(text)
}

# The lines of an R script that loads Velk from `lib`, runs fun(args) and
# saves its value in the file `out`: for sessions that a launcher, a
# namespace or a shell starts, where run_fn cannot.  The function goes into
# the script as its source (with its comments, when kept), so it sees only
# its arguments and the packages it names, as under run_fn; the arguments go
# beside it in an .rds file, functions among them without their
# environments.
fn_script <- function(fun, args = list(), out, lib = velk_lib()) {
  args_file <- paste0(out, ".args")
  saveRDS(lapply(args, function(a) { if (is.function(a)) environment(a) <- globalenv(); a }), args_file)
  c(sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(lib), collapse = "")),
    "suppressPackageStartupMessages(library(Velk))",
    "scenario <-", deparse(fun, control = c("useSource", "keepInteger", "keepNA", "niceNames", "showAttributes")),
    sprintf("saveRDS(do.call(scenario, readRDS(%s)), %s)", deparse(args_file), deparse(out)))
}

# Runs fun(args) (see fn_script) as rank 0 of a world that `launcher` starts
# with three workers: launcher -n 1 Rscript master : -n 3 worker.  Returns
# the run (run_isolated's) with the function's value in $value, NULL when it
# did not return.
run_world <- function(launcher, lib, fun, args = list(), env = character()) {
  worker <- system.file("VelkWorker64", package = "Velk", lib.loc = lib)
  master <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(fn_script(fun, args, out, lib), master)
  r <- run_isolated(launcher, c("-n", "1", file.path(R.home("bin"), "Rscript"), master, ":", "-n", "3", worker),
                    timeout = 90, env = c(R_HOME = R.home(), env))
  r$value <- if (file.exists(out)) readRDS(out)
  r
}

# Each scenario of a test file runs once, however many of its tests look at
# it: a file makes its own with `scenario <- scenario_memo()` and asks for a
# run with scenario("name", run_fn(...)); the run is forced only the first
# time (a skip inside it skips every test that asks).
scenario_memo <- function() {
  runs <- list()
  function(name, run) {
    if (is.null(runs[[name]])) runs[[name]] <<- run
    runs[[name]]
  }
}

# The memo of a file whose scenarios spawn workers: each is skipped where
# spawning cannot work, and runs (run_scenario) once.  Use it as
# `scenario <- spawned_scenarios()` and scenario("name", fun, timeout = s),
# with args = list(...) for fun's arguments.
spawned_scenarios <- function() {
  memo <- scenario_memo()
  function(name, fun, args = list(), timeout) {
    skip_unless_spawn()
    memo(name, run_scenario(fun, args, timeout = timeout))
  }
}

# Runs fun(...) in a fresh R, with Velk and the test's CRAN packages on its
# library path and Open MPI set up as for run_isolated, under a time-out.
# Scenarios are plain R functions (no code in strings); whatever the run
# starts, a launcher in a session of its own among it, is ended with it.
# Returns list(status = 0 / 1 / NA on time-out, value, error, out, err, exit):
# status says whether the function returned; exit is the process's exit
# status (NA on time-out), which a crash as R ends makes non-zero after the
# function returned.
run_fn <- function(fun, args = list(), timeout = 60, env = character(), lib = velk_lib()) {
  out <- tempfile(); err <- tempfile()
  tmp <- tempfile("run-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  deps <- velk_deps_lib()
  # The session's whole library path: under R CMD check the packages the
  # tests use are in the check's own libraries, not in R's site library.
  libs <- unique(c(lib, deps[nzchar(deps)], .libPaths()))
  envs <- c(callr::rcmd_safe_env(), TMPDIR = tmp, R_LIBS = paste(libs, collapse = ":"), mpi_test_env, env)
  envs <- envs[!duplicated(names(envs), fromLast = TRUE)]
  body <- function(fun, args) {
    suppressPackageStartupMessages(library(Velk))
    do.call(fun, args)
  }
  p <- callr::r_bg(body, list(fun, args), libpath = libs, env = envs, stdout = out, stderr = err,
                   supervise = TRUE, cleanup_tree = TRUE)
  # Whatever the run left, in any session: processes that carry its mark.
  on.exit(p$kill_tree(), add = TRUE, after = FALSE)
  p$wait(timeout * 1000)
  res <- if (p$is_alive()) list(status = NA_integer_, exit = NA_integer_) else
    c(tryCatch(list(status = 0L, value = p$get_result()),
               error = function(e) list(status = 1L, error = conditionMessage(e))),
      list(exit = p$get_exit_status()))
  p$kill_tree()
  res$out <- if (file.exists(out)) readLines(out, warn = FALSE) else character()
  res$err <- if (file.exists(err)) readLines(err, warn = FALSE) else character()
  res
}

# The value of a run_fn scenario; a failure or a time-out fails the test with
# what the run printed.
fn_value <- function(r) {
  if (identical(r$status, 0L)) return(r$value)
  fail(sprintf("%s\nerror: %s\nstdout:\n%s\nstderr:\n%s", if (is.na(r$status)) "timed out" else "failed",
               r$error %||% "", paste(r$out, collapse = "\n"), paste(r$err, collapse = "\n")))
  NULL
}
`%||%` <- function(a, b) if (is.null(a)) b else a

# As fn_value, for a scenario whose R must also end cleanly: an exit status
# other than 0 after the function returned fails the test too.
fn_ran <- function(r) {
  v <- fn_value(r)
  if (identical(r$status, 0L))
    expect(identical(r$exit, 0L), sprintf("exit status %s after the function returned\nstdout:\n%s\nstderr:\n%s",
                                          r$exit, paste(r$out, collapse = "\n"), paste(r$err, collapse = "\n")))
  v
}

# Compiles the stand-in master (progs/fake_master.c), which spawns one worker
# through the package's spawn script and sends it a call of sum(1, 2, 3), and
# runs it with `after` appended to its shell line.  Returns the run, and in
# $value what the worker answered (NULL when it did not).
run_fake_master <- function(after = "", env = character()) {
  mpicc <- openmpi_tool("mpicc")
  skip_if(mpicc == "", "no mpicc")
  bin <- file.path(tempdir(), "fake_master")
  src <- file.path(test_path(), "progs", "fake_master.c")
  expect_identical(system2(mpicc, c(src, "-o", bin)), 0L)
  req <- tempfile(); res <- tempfile()
  writeBin(.Call(Velk:::Velk_serialize_norealloc, list("sum", list(1, 2, 3))), req)
  spawn <- system.file("VelkSpawn.sh", package = "Velk", lib.loc = velk_lib())
  worker <- system.file("VelkWorker64", package = "Velk", lib.loc = velk_lib())
  r <- run_isolated("sh", c("-c", shQuote(paste(
    shQuote(bin), shQuote(spawn), shQuote(R.home()), shQuote(worker), shQuote(req), shQuote(res), after))),
    timeout = 60, env = env)
  r$value <- if (file.exists(res) && file.size(res) > 0) .Call(Velk:::Velk_unserialize, readBin(res, "raw", 1e6))
  r
}

# A scenario run as Rscript runs a script: self-contained (nothing of the
# test file travels with it) and without the source references testthat
# keeps, which every closure the scenario makes would otherwise carry to the
# workers (the file's text and parse data, some 300 KB in every job).
run_scenario <- function(fun, ...) {
  drop_source <- function(x) {
    if (!is.call(x)) return(x)
    attr(x, "srcref") <- NULL; attr(x, "srcfile") <- NULL; attr(x, "wholeSrcref") <- NULL
    if (identical(x[[1]], as.name("function")) && length(x) == 4) x[4] <- list(NULL)
    for (i in seq_along(x)) if (is.call(x[[i]])) x[[i]] <- drop_source(x[[i]])
    x
  }
  body(fun) <- drop_source(body(fun))
  environment(fun) <- globalenv()
  run_fn(fun, ...)
}

# A copy of the package whose worker program is the stand-in worker
# (progs/standin_worker.c), which sends only the text row of the process
# table: for run_fn(..., lib = standin_lib()).  Built once per test process.
standin_lib <- local({
  lib <- NULL
  function() {
    if (!is.null(lib)) return(lib)
    mpicc <- openmpi_tool("mpicc")
    skip_if(mpicc == "", "no mpicc")
    dir <- tempfile("standin-lib-")
    dir.create(dir)
    file.copy(file.path(velk_lib(), "Velk"), dir, recursive = TRUE)
    bin <- file.path(dir, "Velk", "VelkWorker64")
    unlink(bin)
    status <- system2(mpicc, c(file.path(test_path(), "progs", "standin_worker.c"), "-o", bin))
    if (!identical(status, 0L)) stop("the stand-in worker did not compile")
    lib <<- dir
    lib
  }
})
