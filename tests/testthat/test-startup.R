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
  }
)
startup_helpers <- lapply(startup_helpers, function(f) { environment(f) <- globalenv(); f })

scenario <- spawned_scenarios()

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
    pids <- h$announced()
    list(res = res, secs = secs, pids = pids, gone = h$gone_within(pids, 5))
  }, list(h = startup_helpers, interrupt_at = interrupt_at), timeout = 60,
  env = c(STANDIN_AFTER_MERGE = mode), lib = standin_lib())
}

test_that("a start whose workers are lost before the process table ends within its bound", {
  cases <- list(
    list(mode = "exit", interrupt_at = NA, res = "worker \\(pid [0-9]+\\) died during its start-up"),
    list(mode = "hang", interrupt_at = 2, res = "^interrupted$")
  )
  for (case in cases) {
    v <- fn_value(start_lost_workers(case$mode, case$interrupt_at))
    if (is.null(v)) next
    expect_match(v$res, case$res, info = case$mode)
    # Well inside the 20 s bound, and the stand-ins that joined are ended.
    expect_lt(v$secs, 15)
    expect_length(v$pids, 2)
    expect_true(v$gone, info = case$mode)
  }
})
