# The environment relay: the relay program against a stand-in server, and the
# master's relay client with Open MPI's launcher.

relay_bin <- function() system.file("envrelay64", package = "Velk", lib.loc = velk_lib())

build_relay_server <- function() {
  bin <- file.path(tempdir(), "relay_server")
  if (file.exists(bin)) return(bin)
  src <- normalizePath(file.path(test_path(), "..", ".."))
  rc <- system2("g++", c("-std=c++17", "-O1", paste0("-I", file.path(src, "src", "platform")),
                         file.path(test_path(), "progs", "relay_server.cpp"),
                         file.path(src, "src", "platform", "platform_posix.cpp"), "-o", bin))
  if (rc != 0) skip("cannot build the relay test server")
  bin
}

# Runs the relay under the stand-in server with the given environment.
relay_run <- function(mode = "eot", env = character(), args = character()) {
  block <- tempfile()
  # A clean environment: only what the case sets (plus PATH) reaches the relay.
  envargs <- c("-i", paste0("PATH=", Sys.getenv("PATH")), if (length(env)) paste0(names(env), "=", env))
  r <- run_isolated("env", c(envargs, build_relay_server(), mode, block, relay_bin(), args), timeout = 30)
  r$block <- if (file.exists(block)) readBin(block, "raw", 9000) else raw(0)
  r$entries <- if (length(r$block)) strsplit(rawToChar(r$block[seq_len(max(0, which(r$block == 0)[1] - 1))]), "") else NULL
  r
}

block_entries <- function(block) {
  if (!length(block)) return(NULL)
  out <- character(); at <- 1
  while (at <= length(block) && block[at] != 0) {
    end <- at
    while (block[end] != 0) end <- end + 1
    out <- c(out, rawToChar(block[at:(end - 1)]))
    at <- end + 1
  }
  out
}

test_that("the relay sends exactly the launcher's variables and leaves on the notice", {
  skip_if(mpi_kind() != "openmpi", "the POSIX relay selects Open MPI's variables")
  r <- relay_run("eot", c(OMPI_A = "1", PMIX_B = "two", ompi_c = "3", PMI_D = "4", OMPIX = "5", HOME = "/x"))
  expect_true(any(r$out == "connected 1 exit 0"), info = paste(r$stdout, r$stderr))
  expect_length(r$block, 8192)
  expect_setequal(block_entries(r$block), c("OMPI_A=1", "PMIX_B=two"))
})

test_that("without the launcher's variables the relay sends an empty block", {
  skip_if(mpi_kind() != "openmpi", "the POSIX relay selects Open MPI's variables")
  none <- relay_run("eot", c(HOME = "/x"))
  expect_identical(none$block, raw(8192))
})

test_that("the relay sends a variable that fits its buffer and refuses one that does not", {
  skip_if(mpi_kind() != "openmpi", "the POSIX relay selects Open MPI's variables")
  fits <- relay_run("eot", c(OMPI_X = strrep("v", 8189 - 7)))  # "OMPI_X=" + value: 8189 characters
  expect_true(any(fits$out == "connected 1 exit 0"), info = fits$stderr)
  expect_identical(nchar(block_entries(fits$block)), 8189L)
  over <- relay_run("eot", c(OMPI_X = strrep("v", 8190 - 7)))
  expect_true(any(over$out == "connected 0 exit 1"), info = over$stdout)
  expect_match(over$stderr, "Velk:envrelay: so long environment strings\ntry change RELAY_BUF_SZ in envrelay", fixed = TRUE)
})

test_that("the relay without its one pipe-name argument never connects", {
  skip_if(mpi_kind() != "openmpi", "the POSIX relay selects Open MPI's variables")
  for (args in list("-", c("extra"))) {
    bad <- relay_run("eot", args = args)
    expect_true(any(bad$out == "connected 0 exit 1"), info = bad$stdout)
    expect_match(bad$stderr, "Velk:envrelay: can't get pipename", fixed = TRUE)
  }
})

test_that("the relay whose pipe closes before the notice says so and fails", {
  skip_if(mpi_kind() != "openmpi", "the POSIX relay selects Open MPI's variables")
  closed <- relay_run("close", c(OMPI_A = "1"))
  expect_true(any(closed$out == "connected 1 exit 255"), info = closed$stdout)
  expect_match(closed$stderr, "Can't detected Velk_finalize() on envrelay[pipe:", fixed = TRUE)
})

skip_under_preload <- function() {
  # mpirun and the shells it starts hang with a sanitizer runtime preloaded
  # into them (make sanitize); the relay's own code is covered by the tests above.
  if (nzchar(Sys.getenv("LD_PRELOAD"))) skip("a launcher does not run under a preloaded sanitizer runtime")
}

scenario <- scenario_memo()
# A session started outside any launcher's job, whatever the test run's own
# environment says.
no_job <- c(OMPI_COMM_WORLD_SIZE = "", PMIX_RANK = "")

joined <- function() scenario("joined", {
  skip_unless_spawn()
  skip_under_preload()
  skip_if(mpi_kind() != "openmpi" || openmpi_tool("mpirun") == "", "needs Open MPI's mpirun")
  run_fn(function(mpirun) {
    options(Velk.mpiexec = paste(mpirun, "-n 1"))
    cl <- velkCluster(2)
    v <- list(sum = velkCall(cl, "sum", 1, 2), rank_var = Sys.getenv("OMPI_COMM_WORLD_RANK"))
    velkStop(cl)
    # The relay stays while MPI does: new workers come through it.
    cl <- velkCluster(1)
    v$again <- velkCall(cl, "sum", 3, 4)
    velkFinalize()
    Sys.sleep(1)
    # Only what this session started: processes younger than itself.
    mine <- as.numeric(system(sprintf("ps -o etimes= -p %d", Sys.getpid()), intern = TRUE))
    ps <- trimws(system("ps -eo etimes=,args=", intern = TRUE))
    age <- as.numeric(sub(" .*", "", ps))
    args <- sub("^[0-9]+ +", "", ps)
    # Everything this session starts names this library (the relay, the
    # launcher that runs it, the workers); other checkouts may run beside us.
    v$left <- args[age <= mine & grepl("^(.*mpirun|orted|.*envrelay64|.*VelkWorker64)", args) &
                   grepl(.libPaths()[1], args, fixed = TRUE)]
    v
  }, list(mpirun = openmpi_tool("mpirun")), timeout = 90, env = no_job)
})

test_that("a session joins a launcher's job through the relay and its workers compute", {
  v <- fn_ran(joined())
  expect_identical(v$sum, list(3, 3))
  expect_identical(v$again, list(7))
})

test_that("a session that joins through the relay takes the launcher's variables and says so", {
  r <- joined()
  v <- fn_ran(r)
  expect_identical(v$rank_var, "0")
  expect_true(any(r$out == "Import MPI environment variables."))
  expect_true(any(grepl("^ OMPI_COMM_WORLD_SIZE=1$", r$out)))
})

test_that("a session that joined through the relay leaves nothing behind after velkFinalize", {
  v <- fn_ran(joined())
  expect_identical(v$left, character())
})

no_launcher <- function() scenario("no launcher", {
  skip_if(mpi_kind() != "openmpi", "the relay runs with Open MPI")
  skip_under_preload()
  run_fn(function() {
    init <- function() {
      t0 <- Sys.time()
      w <- character()
      ok <- withCallingHandlers(velkInit(), warning = function(c) {
        w <<- c(w, conditionMessage(c))
        invokeRestart("muffleWarning")
      })
      list(ok = ok, w = w, secs = as.numeric(Sys.time() - t0, units = "secs"))
    }
    options(Velk.mpiexec = "false", Velk.relay.timeout = 3)
    fail <- init()
    fail$mpi <- is.null(getOption("Velk.mpi.rank"))
    options(Velk.mpiexec = "sleep 47 #")
    slow <- init()
    slow$left <- sum(grepl("^sleep 47", system("ps -eo args=", intern = TRUE)))
    list(fail = fail, slow = slow)
  }, timeout = 60, env = no_job)
})

test_that("a launcher that fails costs a warning at once, and MPI stays unstarted", {
  v <- fn_ran(no_launcher())$fail
  expect_false(v$ok)
  expect_match(v$w[1], "^connection from envrelay seems to have failed\\.\nThe launcher ended")
  expect_identical(v$w[2], "Velk can't initialize.")
  expect_lt(v$secs, 3)
  expect_true(v$mpi)
})

test_that("a launcher that never connects costs a warning after the time-out, and is ended", {
  v <- fn_ran(no_launcher())$slow
  expect_false(v$ok)
  expect_match(v$w[1], "No connection within the time-out")
  expect_identical(v$w[2], "Velk can't initialize.")
  expect_lt(v$secs, 10)
  expect_identical(v$left, 0L)
})

test_that("the relay refuses to open another host's pipe and says why", {
  skip_if(mpi_kind() != "openmpi", "the relay runs with Open MPI")
  relay <- system.file("envrelay64", package = "Velk", lib.loc = velk_lib())
  # A pipe made on another host: the relay says why and never opens it.
  r <- run_isolated(relay, "/nonexistent-dir/Velk_1@not-this-host", timeout = 20)
  expect_identical(r$status, 3L)
  expect_match(r$stderr, "runs on host .+, but the R session on host not-this-host; put the session's host first")
})

refused <- function() scenario("refused", {
  skip_if(mpi_kind() != "openmpi", "the relay runs with Open MPI")
  run_fn(function() {
    try_launcher <- function(launcher) {
      options(Velk.mpiexec = launcher)
      tryCatch({ velkInit(); "started" }, error = conditionMessage)
    }
    # What a relay on another host reports through its launcher (kept with
    # the session's temporary files, not in the directory the tests run in).
    said <- tempfile("relay-report-")
    writeLines("Velk:envrelay: this relay runs on host far, but the R session on host here; put the session's host first in the hostfile", said)
    list(exit3 = try_launcher(sprintf("cat %s >&2; exit 3;", said)),
         elsewhere = try_launcher("env PMIX_HOSTNAME=elsewhere.example OMPI_X=1"),
         imported = Sys.getenv(c("PMIX_HOSTNAME", "OMPI_X"), NA), mpi = is.null(getOption("Velk.mpi.rank")))
  }, timeout = 60, env = c(no_job, PMIX_HOSTNAME = ""))
})

test_that("a relay that ended because it runs on another host is an error that says what to do", {
  v <- fn_ran(refused())
  expect_match(v$exit3, "started the relay on host far, not on this session's host .+\nPut this host \\(.+\\) first in the hostfile")
})

test_that("a block from another host's relay is refused, not imported, and MPI stays unstarted", {
  v <- fn_ran(refused())
  expect_match(v$elsewhere, "started the relay on host elsewhere.example, not on this session's host")
  expect_false(any(v$imported %in% c("elsewhere.example", "1")))
  expect_true(v$mpi)
})
