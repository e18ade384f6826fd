# Two simulated hosts (network namespaces vh1 and vh2, Open MPI's daemons
# started "on" them through an rsh agent): an mpirun world across both, the
# relay spawning on both, workers killed on either host, nothing left behind.

mh_dir <- normalizePath(file.path(test_path(), "..", "multihost"), mustWork = FALSE)
vhosts <- file.path(mh_dir, "vhosts.sh")

mh_skip <- function() {
  skip_if_light()
  skip_if(mpi_kind() != "openmpi", "the multi-host scenarios use Open MPI's launcher")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "a launcher does not run under a preloaded sanitizer runtime")
  why <- suppressWarnings(system2(vhosts, "check", stdout = TRUE, stderr = TRUE))
  if (!identical(attr(why, "status"), NULL)) skip(paste("simulated hosts:", paste(why, collapse = " ")))
}

file_env <- environment()
mh_up <- local({
  state <- NULL
  function() {
    if (!is.null(state)) return(state)
    owner <- as.character(Sys.getpid())
    out <- suppressWarnings(system2(vhosts, c("up", owner), stdout = TRUE, stderr = TRUE))
    # Removed at the end of this file's tests, also when one of them fails
    # (another test run may be waiting for them).
    withr::defer(system2(vhosts, c("down", owner)), envir = file_env)
    state <<- if (is.null(attr(out, "status"))) "up" else paste(out, collapse = "\n")
    state
  }
})

# Runs `command` (a shell command line) on a simulated host in a fresh work
# directory that both hosts see, then lists what is left on the hosts.
# `files` are written into the directory first; the command finds R code in
# session.R, with report() writing to values.rds.
run_on_host <- function(host, command, code = NULL, files = list(), timeout = 120) {
  state <- mh_up()
  if (state != "up") skip(paste("simulated hosts could not be set up:", state))
  work <- tempfile("mh-", tmpdir = "/run/velk-vhosts")
  dir.create(work)
  if (!is.null(code)) {
    prelude <- sprintf(paste(
      ".libPaths(c(%s, .libPaths()))",
      "suppressPackageStartupMessages(library(Velk))",
      ".reported <- list()",
      "report <- function(...) { .reported <<- c(.reported, list(...)); saveRDS(.reported, %s) }",
      "err <- function(expr) tryCatch({ expr; \"no error\" }, error = conditionMessage)",
      sep = "\n"), deparse(velk_lib()), deparse(file.path(work, "values.rds")))
    writeLines(c(prelude, code), file.path(work, "session.R"))
  }
  for (f in names(files)) writeLines(files[[f]], file.path(work, f))
  env <- c(OMPI_ALLOW_RUN_AS_ROOT = 1, OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = 1,
           OMPI_MCA_plm_rsh_agent = file.path(mh_dir, "onhost.sh"),
           OMPI_MCA_btl_tcp_if_include = "10.77.0.0/24", OMPI_MCA_oob_tcp_if_include = "10.77.0.0/24",
           OMPI_MCA_rmaps_base_oversubscribe = 1, R_HOME = R.home(), WORKER = velk_worker())
  line <- sprintf("cd %s && env %s sh -c %s; rc=$?; echo \"== left\"; sleep 2; %s; exit $rc", shQuote(work),
                  paste0(names(env), "=", shQuote(env), collapse = " "), shQuote(command),
                  file.path(mh_dir, "leftovers.sh"))
  r <- run_isolated(file.path(mh_dir, "onhost.sh"), c(host, shQuote(line)), timeout = timeout)
  rds <- file.path(work, "values.rds")
  r$values <- if (file.exists(rds)) readRDS(rds) else list()
  at <- match("== left", r$out)
  r$left <- if (is.na(at)) NA_character_ else r$out[-seq_len(at)]
  unlink(work, recursive = TRUE)
  r
}

velk_worker <- function() system.file("VelkWorker64", package = "Velk", lib.loc = velk_lib())

hosts_file <- c("vh1 slots=2", "vh2 slots=2")

# Kills worker `victim` (1-based) 1.5 s into an apply of slow tasks, then
# checks that the session goes on and stops.  Each worker has forked a child
# that outlives it: the child must not hide its parent's death.
kill_during_apply <- function(victim) sprintf('
  pids <- unlist(velkCall(cl, Sys.getpid))
  hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
  kids <- unlist(velkCall(cl, function() parallel::mcparallel(Sys.sleep(60))$pid))
  dead <- pids[%d]
  parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(dead, tools::SIGKILL) }, detached = TRUE)
  t0 <- Sys.time()
  msg <- err(velkLapplyLB(cl, as.list(1:40), function(x) { Sys.sleep(0.5); x }))
  latency <- as.numeric(Sys.time() - t0, units = "secs") - 1.5
  tools::pskill(kids, tools::SIGKILL)
  after <- sum(1:10)
  t0 <- Sys.time()
  velkStop(cl)
  report(msg = msg, latency = latency, after = after, dead = dead, hosts = hosts,
         stop_secs = as.numeric(Sys.time() - t0, units = "secs"))
', victim)

# What kill_during_apply reported: the dead worker named within 2 s, the
# session went on, velkStop returned within its bound, nothing left anywhere.
expect_survived <- function(r, victim, mode) {
  v <- r$values
  expect_match(v$msg, sprintf("worker %d \\(host %s, pid %d\\) died during a load-balanced apply",
                              victim, v$hosts[victim], v$dead), info = r$stderr)
  expect_lt(v$latency, 2)
  expect_identical(v$after, 55L)
  expect_lt(v$stop_secs, 15)
  expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
  record_figure(sprintf("%s: worker on %s killed, noticed after %.2f s; velkStop %.2f s",
                        mode, v$hosts[victim], v$latency, v$stop_secs))
}

test_that("an mpirun world across two hosts computes and leaves nothing", {
  mh_skip()
  r <- run_on_host("vh1", paste("VELK_WAIT_SPIN_US=5 mpirun --hostfile hosts -n 1 Rscript session.R",
                                 ": -x VELK_WAIT_SPIN_US -n 2 $WORKER"),
                   files = list(hosts = hosts_file), code = '
    options(Velk.wait.maxsleep = 777)
    cl <- velkCluster(NA)
    report(hosts = unlist(velkCall(cl, function() Sys.info()[["nodename"]])),
           spin = unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_SPIN_US")),
           maxsleep = unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_MAXSLEEP_US")),
           sums = unlist(velkLapplyLB(cl, as.list(1:50), function(i) sum(seq_len(i)))))
    velkStop(cl)
  ')
  expect_ran(r)
  v <- r$values
  expect_setequal(v$hosts, c("vh1", "vh2"))
  # From the launcher's -x, and from the session's option when it joined.
  expect_identical(v$spin, c("5", "5"))
  expect_identical(v$maxsleep, c("777", "777"))
  expect_identical(v$sums, vapply(1:50, function(i) sum(seq_len(i)), 1L))
  expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
})

test_that("in an mpirun world told to recover, a worker killed on either host is an error, not the end", {
  mh_skip()
  for (victim in 1:2) {
    r <- run_on_host("vh1", "mpirun --enable-recovery --hostfile hosts -n 1 Rscript session.R : -n 2 $WORKER",
                     files = list(hosts = hosts_file),
                     code = c("cl <- velkCluster(NA)", kill_during_apply(victim)))
    # The survivor ends with the job when the session ends.
    expect_survived(r, victim, "mpirun world")
  }
})

test_that("through the relay, workers spawn on both hosts; a death on either is an error and stop cleans every host", {
  mh_skip()
  for (victim in 2:1) {
    r <- run_on_host("vh1", "Rscript session.R", files = list(hosts = hosts_file), code = c('
      options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts", Velk.wait.maxsleep = 777)
      cl <- velkCluster(2)
      report(maxsleep = unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_MAXSLEEP_US")),
             layer = unlist(velkCall(cl, Sys.getenv, c("OMPI_MCA_pml", "UCX_NET_DEVICES"))),
             sq = unlist(velkLapply(cl, as.list(1:6), function(i) i^2)))
    ', kill_during_apply(victim), '
      # New workers, on both hosts again, in the same session.
      cl <- velkCluster(2)
      report(again_hosts = unlist(velkCall(cl, function() Sys.info()[["nodename"]])),
             again = unlist(velkLapplyLB(cl, as.list(1:8), function(i) i + 100L)))
      velkStop(cl)
    '))
    expect_ran(r)
    v <- r$values
    expect_setequal(v$again_hosts, c("vh1", "vh2"))
    expect_identical(v$again, 101:108)
    expect_setequal(v$hosts, c("vh1", "vh2"))
    expect_identical(v$maxsleep, c("777", "777"))
    # UCX, chosen by the session, reaches the remote worker by the network.
    expect_identical(unname(v$layer), c("ucx", "", "ucx", ""))
    expect_identical(v$sq, (1:6)^2)
    expect_survived(r, victim, "relay")
  }
})

test_that("a relay that the launcher places on another host is refused before MPI starts", {
  mh_skip()
  # mpirun fills its own host first when the hostfile names it: leave it out.
  r <- run_on_host("vh1", "Rscript session.R", files = list(hosts = hosts_file[2]), code = '
    options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts")
    report(msg = err(velkCluster(2)), mpi = is.null(getOption("Velk.mpi.rank")),
           pmix = Sys.getenv("PMIX_RANK", NA))
  ')
  expect_ran(r)
  v <- r$values
  expect_match(v$msg, "started the relay on host vh2, not on this session's host vh1.*\nPut this host \\(vh1\\) first in the hostfile")
  expect_true(v$mpi)
  expect_identical(v$pmix, NA_character_)
  expect_identical(r$left, character())
})

test_that("a host cut off during an apply is named within its time-out, and stop leaves nothing here", {
  mh_skip()
  # The relay, and an mpirun world told to recover: vh2's link goes down 1.5 s
  # into the apply and comes back only after velkStop().
  cases <- list(
    relay = list(command = "Rscript session.R",
                 start = 'options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts"); cl <- velkCluster(2)'),
    world = list(command = "mpirun --enable-recovery --hostfile hosts -n 1 Rscript session.R : -n 2 $WORKER",
                 start = "cl <- velkCluster(NA)"))
  leftovers <- deparse(file.path(mh_dir, "leftovers.sh"))
  for (mode in names(cases)) {
    r <- run_on_host("vh1", cases[[mode]]$command, files = list(hosts = hosts_file), code = c(
      "options(Velk.host.timeout = 3)", cases[[mode]]$start, gsub("LEFTOVERS", leftovers, fixed = TRUE, '
      link <- function(state) system2("ip", c("netns", "exec", "vh2", "ip", "link", "set", "eth0", state))
      pids <- unlist(velkCall(cl, Sys.getpid))
      hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
      cut <- match("vh2", hosts)
      parallel::mcparallel({ Sys.sleep(1.5); link("down") }, detached = TRUE)
      t0 <- Sys.time()
      msg <- err(velkLapplyLB(cl, as.list(1:40), function(x) { Sys.sleep(0.5); x }))
      latency <- as.numeric(Sys.time() - t0, units = "secs") - 1.5
      after <- sum(1:10)
      t0 <- Sys.time()
      # MPI ends too: the relay and its launcher go with it.
      velkFinalize()
      stop_secs <- as.numeric(Sys.time() - t0, units = "secs")
      # What this session started on its own host is gone before the link returns.
      here <- grep("^vh1 ", system2(LEFTOVERS, stdout = TRUE), value = TRUE)
      report(msg = msg, latency = latency, after = after, pid = pids[cut], cut = cut,
             stop_secs = stop_secs, here = here)
      link("up")
    ')), timeout = 180)
    # mpirun's daemon on vh2 outlives the cut: whatever is left there is
    # ended here so that it cannot count against later scenarios.
    system2(vhosts, c("sweep", "vh2"))
    expect_ran(r)
    v <- r$values
    expect_match(v$msg, sprintf("worker %d \\(host vh2, pid %d\\) was lost during a load-balanced apply: its host did not answer for 3 s",
                                v$cut, v$pid), info = r$stderr)
    expect_lt(v$latency, 3 + 2)
    expect_identical(v$after, 55L)
    expect_lt(v$stop_secs, 15)
    expect_identical(v$here, character(), info = paste(v$here, collapse = "\n"))
    record_figure(sprintf("%s: vh2 cut off, noticed after %.2f s; velkStop %.2f s", mode, v$latency, v$stop_secs))
  }
})

test_that("16 workers across two hosts start, compute, wake from their idle wait and stop cleanly", {
  mh_skip()
  r <- run_on_host("vh1", "Rscript session.R", files = list(hosts = c("vh1 slots=8", "vh2 slots=8")), timeout = 400, code = '
    options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts", Velk.spawn.timeout = 300)
    cl <- velkCluster(16)
    hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
    lb <- unlist(velkLapplyLB(cl, as.list(1:160), function(i) i * 3L))
    # Long enough for every worker to block in its idle wait: the session
    # rings the remote ones over the network.
    Sys.sleep(1)
    after <- unlist(velkCall(cl, function() Sys.getpid()))
    velkStop(cl)
    report(hosts = hosts, lb = lb, after = after)
  ')
  expect_ran(r)
  v <- r$values
  expect_identical(as.vector(table(v$hosts)[c("vh1", "vh2")]), c(8L, 8L))
  expect_identical(v$lb, (1:160) * 3L)
  expect_length(unique(v$after), 16)
  expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
})
