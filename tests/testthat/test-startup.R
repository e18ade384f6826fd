# Starting workers: whatever happens between the spawn and the cluster given
# to the user (a worker that dies or never answers, an error, an interrupt,
# many workers of other clusters on record), the start either completes or
# leaves nothing running that belongs to it, and never touches anything else.

startup_helpers <- list(
  # A user interrupt from outside, as Ctrl-C at the console would send it.
  interrupt_me = function(after) {
    me <- Sys.getpid()
    parallel::mcparallel({ Sys.sleep(after); tools::pskill(me, tools::SIGINT) }, detached = TRUE)
    invisible()
  },
  # The same, sent `after` seconds after the first worker of the next start
  # announced itself.
  interrupt_on_announce = function(after) {
    me <- Sys.getpid()
    dir <- file.path(tempdir(), "velk-workers")
    before <- list.files(dir)
    parallel::mcparallel({
      t0 <- Sys.time()
      while (!length(setdiff(list.files(dir), before)) && as.numeric(Sys.time() - t0, units = "secs") < 30)
        Sys.sleep(0.005)
      Sys.sleep(after)
      tools::pskill(me, tools::SIGINT)
    }, detached = TRUE)
    invisible()
  },
  # velkCluster(2) under an interrupt: what became of it.
  start_caught = function() {
    cl <- NULL
    res <- tryCatch({
      cl <- velkCluster(2)
      Sys.sleep(3)
      "never raised"
    }, interrupt = function(e) if (is.null(cl)) "start interrupted" else "raised after the start")
    if (!is.null(cl)) velkStop(cl)
    res
  },
  # The workers that announced themselves in this session.
  announced = function() {
    f <- list.files(file.path(tempdir(), "velk-workers"), pattern = "[.]started$")
    as.integer(sub("[.]started$", "", f))
  },
  gone_within = function(pids, secs) {
    t0 <- Sys.time()
    while (any(file.exists(file.path("/proc", pids))) && as.numeric(Sys.time() - t0, units = "secs") < secs)
      Sys.sleep(0.05)
    !any(file.exists(file.path("/proc", pids)))
  },
  # R temporary directories in the run's TMPDIR besides this session's own.
  stray_tempdirs = function() {
    d <- list.files(dirname(tempdir()), pattern = "^Rtmp", full.names = TRUE)
    setdiff(normalizePath(d), normalizePath(tempdir()))
  },
  table_rows = table_rows
)
startup_helpers <- lapply(startup_helpers, function(f) { environment(f) <- globalenv(); f })

# ---- a worker lost between the merge and the process table ----------------

# A start of two stand-in workers (STANDIN_AFTER_MERGE = mode), interrupted
# after `interrupt_at` seconds unless NA.
start_lost_workers <- function(mode, interrupt_at) {
  skip_unless_spawn()
  run_fn(function(h, interrupt_at) {
    options(Velk.spawn.timeout = 20)
    velkInit()
    if (!is.na(interrupt_at)) h$interrupt_me(interrupt_at)
    t0 <- Sys.time()
    res <- tryCatch({ velkCluster(2); "started" }, interrupt = function(e) "interrupted", error = conditionMessage)
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    # Its thread may still be inside MPI: the session must still end cleanly.
    velkFinalize()
    pids <- h$announced()
    list(res = res, secs = secs, pids = pids, gone = h$gone_within(pids, 5))
  }, list(h = startup_helpers, interrupt_at = interrupt_at), timeout = 60,
  env = c(STANDIN_AFTER_MERGE = mode), lib = standin_lib())
}

test_that("a start whose workers are lost before the process table ends within its bound, and MPI after it", {
  cases <- list(
    list(mode = "exit", interrupt_at = NA, res = "worker \\(pid [0-9]+\\) died during its start-up"),
    list(mode = "hang", interrupt_at = 2, res = "^interrupted$")
  )
  for (case in cases) {
    v <- fn_ran(start_lost_workers(case$mode, case$interrupt_at))
    if (is.null(v)) next
    expect_match(v$res, case$res, info = case$mode)
    # Well inside the 20 s bound, and the stand-ins that joined are ended.
    expect_lt(v$secs, 15)
    expect_length(v$pids, 2)
    expect_true(v$gone, info = case$mode)
  }
})

# ---- an error after the spawn -----------------------------------------------

test_that("an error after the spawn stops the workers that joined", {
  lib <- velk_small_lib()
  skip_if(!nzchar(lib), "the test build is not there (VELK_TEST_SMALL_LIB, make build-small)")
  skip_unless_spawn()
  v <- fn_value(run_fn(function(h) {
    velkInit()
    Sys.setenv(VELK_TEST_FAIL_AFTER_SPAWN = "1")
    # The failure comes after the table is printed: its rows name the workers.
    out <- utils::capture.output(failed <- tryCatch({ velkCluster(2); "started" }, error = conditionMessage))
    pids <- h$table_rows(out)$pid[-1]
    gone <- h$gone_within(pids, 10)
    Sys.unsetenv("VELK_TEST_FAIL_AFTER_SPAWN")
    cl <- velkCluster(2)
    after <- velkCall(cl, function() 2)
    velkStop(cl)
    list(failed = failed, pids = pids, gone = gone, after = after)
  }, list(h = startup_helpers), timeout = 90, lib = lib))
  expect_match(v$failed, "a failure after the spawn")
  expect_length(v$pids, 2)
  expect_true(v$gone)
  expect_identical(v$after, list(2, 2))
})

# ---- many workers of other clusters on record --------------------------------

test_that("a failed start ends only its own workers, however many others are on record", {
  skip_unless_spawn()
  v <- fn_value(run_fn(function(h, n_live, n_gone) {
    options(Velk.spawn.timeout = 20)
    velkInit()
    # Live processes announced as workers, as those of other clusters are,
    # and many more records of workers long gone (pids no process can have).
    sleepers <- as.integer(system(sprintf("for i in $(seq %d); do sleep 300 >/dev/null 2>&1 & echo $!; done", n_live),
                                  intern = TRUE))
    on.exit(tools::pskill(sleepers, tools::SIGKILL))
    gone <- as.integer(readLines("/proc/sys/kernel/pid_max")) + seq_len(n_gone)
    dir <- file.path(tempdir(), "velk-workers")
    file.create(file.path(dir, paste0(c(sleepers, gone), ".started")))
    # One stand-in dies before it joins; the other waits for it in the join.
    failed <- tryCatch({ velkCluster(2); "started" }, error = conditionMessage)
    ours <- setdiff(h$announced(), c(sleepers, gone))
    list(failed = failed, n = length(sleepers), alive = sum(file.exists(file.path("/proc", sleepers))),
         ours = ours, ours_gone = h$gone_within(ours, 5))
  }, list(h = startup_helpers, n_live = 1100L, n_gone = 8000L), timeout = 90,
  env = c(STANDIN_AFTER_MERGE = "one-dies"), lib = standin_lib()))
  expect_match(v$failed, "died during its start-up")
  expect_identical(v$alive, v$n)
  expect_length(v$ours, 2)
  expect_true(v$ours_gone)
})

# ---- an interrupt late in a start --------------------------------------------

# Ctrl-C typed at an interactive R session through a pseudo-terminal, while
# the stand-in workers have joined and hold back their rows for a second:
# the last part of a start.  The feeder waits for their announcement, types
# Ctrl-C 0.3 s later, then asks what became of the start.
test_that("Ctrl-C typed late in a start, at an interactive session, ends the start", {
  skip_unless_spawn()
  skip_if(!nzchar(Sys.which("script")), "no script(1) for a pseudo-terminal")
  tmp <- tempfile("pty-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  lines <- c(
    sprintf("suppressPackageStartupMessages(library(Velk, lib.loc = '%s')); velkInit()", standin_lib()),
    "cl <- NULL; cl <- velkCluster(2); returned <- TRUE",
    "cat('OUTCOME', if (is.null(cl)) 'no cluster' else 'a cluster', if (exists('returned')) 'returned' else '-', '\\n')",
    "w <- as.integer(sub('[.]started$', '', list.files(file.path(tempdir(), 'velk-workers'))))",
    "Sys.sleep(2); cat('WORKERS', length(w), sum(file.exists(file.path('/proc', w))), '\\n')",
    "if (!is.null(cl)) velkStop(cl); q('no')")
  feed <- c(
    sprintf("printf '%%s\\n' \"%s\"; sleep 3", gsub('"', '\\\\"', lines[1])),
    sprintf("printf '%%s\\n' \"%s\"", lines[2]),
    "i=0; while [ -z \"$(ls \"$TMPDIR\"/Rtmp*/velk-workers/ 2>/dev/null)\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done",
    "sleep 0.3; printf '\\003'; sleep 3",
    sprintf("printf '%%s\\n' \"%s\"; sleep 1", gsub('"', '\\\\"', lines[3:6])),
    "sleep 5")
  script <- file.path(tmp, "feed.sh")
  writeLines(c(sprintf("{ %s; } | script -q -c '%s --no-save --quiet' /dev/null",
                       paste(feed, collapse = "; "), file.path(R.home("bin"), "R"))), script)
  r <- run_isolated("sh", script, timeout = 60, env = c(TMPDIR = tmp, STANDIN_AFTER_MERGE = "slow"))
  out <- trimws(gsub("[^ -~]", "", r$out))
  expect_true("OUTCOME no cluster -" %in% out, info = paste(r$out, collapse = "\n"))
  # Both stand-ins joined, and both were ended with the start.
  expect_true("WORKERS 2 0" %in% out, info = paste(r$out, collapse = "\n"))
})

test_that("an interrupt at any point of a start is raised, and an interrupted start leaves nothing", {
  skip_unless_spawn()
  v <- fn_value(run_fn(function(h) {
    velkInit()
    outcomes <- character()
    # From the first worker's announcement (before its R starts) to the end.
    for (after in c(0.02, 0.1, 0.2, 0.4, 0.6, 0.8))
      outcomes[[as.character(after)]] <- { h$interrupt_on_announce(after); h$start_caught() }
    pids <- h$announced()
    gone <- h$gone_within(pids, 10)
    list(outcomes = outcomes, gone = gone, stray = h$stray_tempdirs())
  }, list(h = startup_helpers), timeout = 300))
  expect_false(any(v$outcomes == "never raised"), info = paste(names(v$outcomes), v$outcomes, collapse = "; "))
  expect_true(v$gone)
  expect_identical(v$stray, character())
})
