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

# The hosts are removed at the end of this file's tests, also when one of
# them fails (another test run may be waiting for them).  The removal is
# registered here, at the file's top level: registered by the first test
# that needs the hosts, it ran as soon as that test returned when the test
# sat inside a local() block (whose evaluation frame is this file's
# environment), and the next test found no hosts.
file_env <- environment()
mh_owner <- NULL
withr::defer(if (!is.null(mh_owner)) system2(vhosts, c("down", mh_owner)), envir = file_env)
mh_up <- local({
  state <- NULL
  function() {
    if (!is.null(state)) return(state)
    mh_owner <<- as.character(Sys.getpid())
    out <- suppressWarnings(system2(vhosts, c("up", mh_owner), stdout = TRUE, stderr = TRUE))
    state <<- if (is.null(attr(out, "status"))) "up" else paste(out, collapse = "\n")
    state
  }
})

# Runs `command` (a shell command line) on a simulated host in a fresh work
# directory that both hosts see, then lists what is left on the hosts.
# `files` are written into the directory first; the command finds
# fun(args) (see fn_script) in session.R, and the run comes back with the
# function's value in $values.
run_on_host <- function(host, command, fun = NULL, args = list(), files = list(), timeout = 120) {
  state <- mh_up()
  if (state != "up") skip(paste("simulated hosts could not be set up:", state))
  work <- tempfile("mh-", tmpdir = "/run/velk-vhosts")
  dir.create(work)
  rds <- file.path(work, "values.rds")
  if (!is.null(fun)) writeLines(fn_script(fun, args, rds), file.path(work, "session.R"))
  for (f in names(files)) writeLines(files[[f]], file.path(work, f))
  env <- c(OMPI_ALLOW_RUN_AS_ROOT = 1, OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = 1,
           OMPI_MCA_plm_rsh_agent = file.path(mh_dir, "onhost.sh"),
           OMPI_MCA_btl_tcp_if_include = "10.77.0.0/24", OMPI_MCA_oob_tcp_if_include = "10.77.0.0/24",
           OMPI_MCA_rmaps_base_oversubscribe = 1, R_HOME = R.home(), WORKER = velk_worker())
  line <- sprintf("cd %s && env %s sh -c %s; rc=$?; echo \"== left\"; sleep 2; %s; exit $rc", shQuote(work),
                  paste0(names(env), "=", shQuote(env), collapse = " "), shQuote(command),
                  file.path(mh_dir, "leftovers.sh"))
  r <- run_isolated(file.path(mh_dir, "onhost.sh"), c(host, shQuote(line)), timeout = timeout)
  r$values <- if (file.exists(rds)) readRDS(rds) else list()
  at <- match("== left", r$out)
  r$left <- if (is.na(at)) NA_character_ else r$out[-seq_len(at)]
  unlink(work, recursive = TRUE)
  r
}

velk_worker <- function() system.file("VelkWorker64", package = "Velk", lib.loc = velk_lib())

hosts_file <- c("vh1 slots=2", "vh2 slots=2")

# Each scenario runs once; the tests after it each look at one behaviour.
scenario <- scenario_memo()

# The values of a session that must have ended cleanly.
ran_values <- function(r) {
  expect_ran(r)
  r$values
}

# An error's message, or "no error" (run in the sessions).
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)

# Kills worker `victim` (1-based) 1.5 s into an apply of slow tasks, then
# checks that the session goes on and stops (run in the sessions).  Each
# worker has forked a child that outlives it: the child must not hide its
# parent's death.
kill_during_apply <- function(cl, victim, err) {
  pids <- unlist(velkCall(cl, Sys.getpid))
  hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
  kids <- unlist(velkCall(cl, function() parallel::mcparallel(Sys.sleep(60))$pid))
  dead <- pids[victim]
  parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(dead, tools::SIGKILL) }, detached = TRUE)
  t0 <- Sys.time()
  msg <- err(velkLapplyLB(cl, as.list(1:40), function(x) { Sys.sleep(0.5); x }))
  latency <- as.numeric(Sys.time() - t0, units = "secs") - 1.5
  tools::pskill(kids, tools::SIGKILL)
  after <- sum(1:10)
  t0 <- Sys.time()
  velkStop(cl)
  list(msg = msg, latency = latency, after = after, dead = dead, hosts = hosts,
       stop_secs = as.numeric(Sys.time() - t0, units = "secs"))
}

# What kill_during_apply gave, one behaviour each: the dead worker named
# within 2 s; the session went on and velkStop returned within its bound;
# nothing left anywhere.
kill_tests <- function(run, victim, mode) {
  test_that(sprintf("%s: worker %d killed during an apply is an error that names it within 2 s", mode, victim), {
    r <- run()
    v <- r$values
    expect_match(v$msg, sprintf("worker %d \\(host %s, pid %d\\) died during a load-balanced apply",
                                victim, v$hosts[victim], v$dead), info = r$stderr)
    expect_lt(v$latency, 2)
  })
  test_that(sprintf("%s: after worker %d's death the session goes on, and velkStop returns in time", mode, victim), {
    v <- run()$values
    expect_identical(v$after, 55L)
    expect_lt(v$stop_secs, 15)
    record_figure(sprintf("%s: worker on %s killed, noticed after %.2f s; velkStop %.2f s",
                          mode, v$hosts[victim], v$latency, v$stop_secs))
  })
  test_that(sprintf("%s: after worker %d's death nothing is left on either host", mode, victim), {
    r <- run()
    expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
  })
}

world <- function() scenario("world", {
  mh_skip()
  run_on_host("vh1", paste("VELK_WAIT_SPIN_US=5 mpirun --hostfile hosts -n 1 Rscript session.R",
                           ": -x VELK_WAIT_SPIN_US -n 2 $WORKER"),
              files = list(hosts = hosts_file), fun = function() {
    options(Velk.wait.maxsleep = 777)
    cl <- velkCluster(NA)
    v <- list(hosts = unlist(velkCall(cl, function() Sys.info()[["nodename"]])),
              spin = unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_SPIN_US")),
              maxsleep = unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_MAXSLEEP_US")),
              sums = unlist(velkLapplyLB(cl, as.list(1:50), function(i) sum(seq_len(i)))))
    velkStop(cl)
    v
  })
})

test_that("an mpirun world across two hosts computes on both", {
  v <- ran_values(world())
  expect_setequal(v$hosts, c("vh1", "vh2"))
  expect_identical(v$sums, vapply(1:50, function(i) sum(seq_len(i)), 1L))
})

test_that("the workers of an mpirun world across two hosts take the launcher's and the session's wait settings", {
  v <- ran_values(world())
  # From the launcher's -x, and from the session's option when it joined.
  expect_identical(v$spin, c("5", "5"))
  expect_identical(v$maxsleep, c("777", "777"))
})

test_that("an mpirun world across two hosts leaves nothing", {
  r <- world()
  ran_values(r)
  expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
})

# In an mpirun world told to recover, a worker killed on either host is an
# error, not the end.  The survivor ends with the job when the session ends.
for (victim in 1:2) local({
  victim <- victim
  kill_tests(function() scenario(paste("world, killed", victim), {
    mh_skip()
    run_on_host("vh1", "mpirun --enable-recovery --hostfile hosts -n 1 Rscript session.R : -n 2 $WORKER",
                files = list(hosts = hosts_file), args = list(victim = victim, kill = kill_during_apply, err = err),
                fun = function(victim, kill, err) {
      cl <- velkCluster(NA)
      kill(cl, victim, err)
    })
  }), victim, "mpirun world")
})

# Through the relay, workers spawn on both hosts; a death on either is an
# error, stop cleans every host, and new workers come again.
for (victim in 2:1) local({
  victim <- victim
  relay <- function() scenario(paste("relay, killed", victim), {
    mh_skip()
    run_on_host("vh1", "Rscript session.R", files = list(hosts = hosts_file),
                args = list(victim = victim, kill = kill_during_apply, err = err),
                fun = function(victim, kill, err) {
      options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts", Velk.wait.maxsleep = 777)
      cl <- velkCluster(2)
      v <- list(maxsleep = unlist(velkCall(cl, Sys.getenv, "VELK_WAIT_MAXSLEEP_US")),
                layer = unlist(velkCall(cl, Sys.getenv, c("OMPI_MCA_pml", "UCX_NET_DEVICES", "OMPI_MCA_hwloc_base_topo_file"))),
                sq = unlist(velkLapply(cl, as.list(1:6), function(i) i^2)))
      v <- c(v, kill(cl, victim, err))
      # New workers, in the same session.
      cl <- velkCluster(2)
      v$again_hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
      v$again <- unlist(velkLapplyLB(cl, as.list(1:8), function(i) i + 100L))
      velkStop(cl)
      v
    })
  })
  test_that(sprintf("through the relay, workers spawn on both hosts and compute (worker %d to die)", victim), {
    v <- ran_values(relay())
    expect_setequal(v$hosts, c("vh1", "vh2"))
    expect_identical(v$sq, (1:6)^2)
  })
  test_that(sprintf("through the relay, the workers take the session's settings (worker %d to die)", victim), {
    v <- ran_values(relay())
    expect_identical(v$maxsleep, c("777", "777"))
    # UCX, chosen by the session, reaches the remote worker by the network.
    # no topology file either: it would describe the session's host only
    expect_identical(unname(v$layer), c("ucx", "", "", "ucx", "", ""))
  })
  kill_tests(relay, victim, "relay")
  # (Which host each gets is the launcher's choice: right after a death its
  # daemons may not have taken back the dead worker's slot yet, and both go
  # to vh2.)
  test_that(sprintf("through the relay, after worker %d's death new workers start and compute", victim), {
    v <- ran_values(relay())
    expect_length(v$again_hosts, 2)
    expect_true(all(v$again_hosts %in% c("vh1", "vh2")), info = paste(v$again_hosts, collapse = " "))
    expect_identical(v$again, 101:108)
  })
})

elsewhere <- function() scenario("elsewhere", {
  mh_skip()
  # mpirun fills its own host first when the hostfile names it: leave it out.
  run_on_host("vh1", "Rscript session.R", files = list(hosts = hosts_file[2]), args = list(err = err),
              fun = function(err) {
    options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts")
    list(msg = err(velkCluster(2)), mpi = is.null(getOption("Velk.mpi.rank")), pmix = Sys.getenv("PMIX_RANK", NA))
  })
})

test_that("a relay that the launcher places on another host is refused before MPI starts", {
  v <- ran_values(elsewhere())
  expect_match(v$msg, "started the relay on host vh2, not on this session's host vh1.*\nPut this host \\(vh1\\) first in the hostfile")
  expect_true(v$mpi)
  expect_identical(v$pmix, NA_character_)
})

test_that("a relay refused for its host leaves nothing", {
  r <- elsewhere()
  ran_values(r)
  expect_identical(r$left, character())
})

# A host cut off during an apply, through the relay and in an mpirun world
# told to recover: vh2's link goes down 1.5 s into the apply and comes back
# only after velkFinalize().
cut_cases <- list(
  relay = list(command = "Rscript session.R",
               start = function() { options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts"); velkCluster(2) }),
  world = list(command = "mpirun --enable-recovery --hostfile hosts -n 1 Rscript session.R : -n 2 $WORKER",
               start = function() velkCluster(NA)))

for (mode in names(cut_cases)) local({
  mode <- mode
  cut_off <- function() scenario(paste("cut", mode), {
    mh_skip()
    r <- run_on_host("vh1", cut_cases[[mode]]$command, files = list(hosts = hosts_file), timeout = 180,
                     args = list(start = cut_cases[[mode]]$start, err = err, leftovers = file.path(mh_dir, "leftovers.sh")),
                     fun = function(start, err, leftovers) {
      options(Velk.host.timeout = 3)
      cl <- start()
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
      here <- grep("^vh1 ", system2(leftovers, stdout = TRUE), value = TRUE)
      link("up")
      list(msg = msg, latency = latency, after = after, pid = pids[cut], cut = cut,
           stop_secs = stop_secs, here = here)
    })
    # mpirun's daemon on vh2 outlives the cut: whatever is left there is
    # ended here so that it cannot count against later scenarios.
    system2(vhosts, c("sweep", "vh2"))
    r
  })
  test_that(sprintf("%s: a host cut off during an apply is named within its time-out", mode), {
    r <- cut_off()
    v <- ran_values(r)
    expect_match(v$msg, sprintf("worker %d \\(host vh2, pid %d\\) was lost during a load-balanced apply: its host did not answer for 3 s",
                                v$cut, v$pid), info = r$stderr)
    expect_lt(v$latency, 3 + 2)
  })
  test_that(sprintf("%s: after a host is cut off the session goes on, and velkFinalize returns in time", mode), {
    v <- ran_values(cut_off())
    expect_identical(v$after, 55L)
    expect_lt(v$stop_secs, 15)
    record_figure(sprintf("%s: vh2 cut off, noticed after %.2f s; velkStop %.2f s", mode, v$latency, v$stop_secs))
  })
  test_that(sprintf("%s: after a host is cut off velkFinalize leaves nothing on the session's host", mode), {
    v <- ran_values(cut_off())
    expect_identical(v$here, character(), info = paste(v$here, collapse = "\n"))
  })
})

sixteen <- function() scenario("sixteen", {
  mh_skip()
  run_on_host("vh1", "Rscript session.R", files = list(hosts = c("vh1 slots=8", "vh2 slots=8")), timeout = 400,
              fun = function() {
    options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts", Velk.spawn.timeout = 300)
    cl <- velkCluster(16)
    hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
    lb <- unlist(velkLapplyLB(cl, as.list(1:160), function(i) i * 3L))
    # Long enough for every worker to block in its idle wait: the session
    # rings the remote ones over the network.
    Sys.sleep(1)
    after <- unlist(velkCall(cl, function() Sys.getpid()))
    velkStop(cl)
    list(hosts = hosts, lb = lb, after = after)
  })
})

test_that("16 workers across two hosts start, 8 on each, and compute", {
  v <- ran_values(sixteen())
  expect_identical(as.vector(table(v$hosts)[c("vh1", "vh2")]), c(8L, 8L))
  expect_identical(v$lb, (1:160) * 3L)
})

test_that("16 workers across two hosts wake from their idle wait", {
  v <- ran_values(sixteen())
  expect_length(unique(v$after), 16)
})

test_that("16 workers across two hosts stop cleanly", {
  r <- sixteen()
  ran_values(r)
  expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
})

# Large values across the two hosts: the session's host maps the session's
# segments; the other host gets the bytes once, to its first worker, whose
# segments that host's workers map.  Bytes leaving the session's host are
# counted on its interface.
shared_hosts <- function() scenario("shared values", {
  mh_skip()
  run_on_host("vh1", "mpirun --hostfile hosts -n 1 Rscript session.R : -n 4 $WORKER",
              files = list(hosts = c("vh1 slots=2", "vh2 slots=3")), fun = function() {
    sent <- function() as.numeric(readLines("/sys/class/net/eth0/statistics/tx_bytes"))
    probe <- function() {
      gc()
      lines <- grep("memfd:velk", readLines("/proc/self/maps"), value = TRUE)
      list(host = Sys.info()[["nodename"]], inodes = unique(vapply(strsplit(lines, " +"), `[`, "", 5)),
           sum = sum(x))
    }
    environment(probe) <- globalenv()
    # No gc() first: garbage a worker still holds counts.
    pss <- function() {
      l <- readLines("/proc/self/smaps_rollup")
      as.numeric(sub("^Pss:\\s+([0-9]+) kB", "\\1", grep("^Pss:", l, value = TRUE))) * 1024
    }
    environment(pss) <- globalenv()
    cl <- velkCluster(NA)
    x <- runif(2^22)  # 32 MiB
    velkExport(cl, c("probe", "pss"))
    before <- unlist(velkCall(cl, pss))
    t0 <- sent()
    velkExport(cl, "x")
    shared_bytes <- sent() - t0
    added <- unlist(velkCall(cl, pss)) - before
    seen <- velkCall(cl, probe)
    # The job's function and extra arguments too, with a worker's change of its own copy.
    lapplied <- unlist(velkLapply(cl, 1:4, function(i, y) { y[i] <- -1; sum(y) }, x))
    options(Velk.shared = FALSE)
    t0 <- sent()
    velkExport(cl, "x")
    plain_bytes <- sent() - t0
    velkStop(cl)
    list(seen = seen, want = sum(x), lapplied = lapplied, want_lapply = sum(x) - x[1:4] - 1, added = added,
         shared_bytes = shared_bytes, plain_bytes = plain_bytes, size = 8 * length(x))
  })
})

test_that("across two hosts, a large export crosses the network once and each host keeps one copy", {
  r <- shared_hosts()
  v <- ran_values(r)
  hosts <- vapply(v$seen, `[[`, "", "host")
  expect_identical(hosts, c("vh1", "vh2", "vh2", "vh2"))
  for (w in v$seen) {
    expect_equal(w$sum, v$want)
    expect_length(w$inodes, 1)
  }
  # The three workers of vh2 map one segment, which is not vh1's.
  inodes <- vapply(v$seen, function(w) w$inodes[1], "")
  expect_length(unique(inodes[2:4]), 1)
  expect_false(inodes[1] == inodes[2])
  expect_equal(v$lapplied, v$want_lapply)
  expect_lte(v$shared_bytes, 1.05 * v$size)
  # One copy on vh2 in all, not one more in the worker that received it.
  expect_lt(sum(v$added[2:4]), 1.5 * v$size)
  record_figure(sprintf("32 MiB export to 1 + 3 workers on two hosts: %.1f MiB left the session's host shared, %.1f MiB plain",
                        v$shared_bytes / 2^20, v$plain_bytes / 2^20))
  expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
})

# The other host's workers with the package's library loaded (user code that
# calls Velk::) still map their own host's segment; and a leader that cannot
# make its segment (no descriptor left under its limit) makes the
# value travel in full, right on every worker.
shared_hosts_faults <- function() scenario("shared values, faults", {
  mh_skip()
  run_on_host("vh1", "mpirun --hostfile hosts -n 1 Rscript session.R : -n 4 $WORKER",
              files = list(hosts = c("vh1 slots=2", "vh2 slots=3")), fun = function() {
    probe <- function(v) {
      lines <- grep("memfd:velk", readLines("/proc/self/maps"), value = TRUE)
      list(host = Sys.info()[["nodename"]], inodes = unique(vapply(strsplit(lines, " +"), `[`, "", 5)),
           sum = sum(get(v)))
    }
    environment(probe) <- globalenv()
    cl <- velkCluster(NA)
    lib <- .libPaths()
    velkCall(cl, function(lib) { .libPaths(lib); suppressPackageStartupMessages(library(Velk)); NULL }, lib)
    x <- runif(2^21)  # 16 MiB
    velkExport(cl, "x")
    loaded <- velkCall(cl, probe, "x")
    velkCall(cl, function() { rm(x, envir = globalenv()); gc(); NULL })
    # The leader's descriptor table filled up to its limit: its holes taken
    # by connections, the limit set to the count (poll() refuses more
    # descriptors than the limit, so it cannot go lower).
    leader <- velkCall(cl, Sys.getpid)[[2]]
    in_use <- velkCall(cl, function() {
      if (getOption("Velk.mpi.rank") != 2) return(NA)
      open <- function() as.integer(list.files("/proc/self/fd"))
      fds <- open()
      holes <- setdiff(seq_len(max(fds) + 1) - 1, fds)
      # One more for the number list.files() held, free again now.
      assign(".fillers", lapply(seq_len(length(holes) + 1), function(i) file("/dev/null", "r")), envir = globalenv())
      length(open()) - 1  # less the one list.files() held
    })[[2]]
    limits <- strsplit(trimws(system2("prlimit", c(paste0("--pid=", leader), "--nofile", "--raw", "--noheadings",
                                                  "--output=SOFT,HARD"), stdout = TRUE)), " +")[[1]]
    y <- runif(2^21) + 1
    system2("prlimit", c(paste0("--pid=", leader), sprintf("--nofile=%d:%s", in_use, limits[2])))
    velkExport(cl, "y")
    system2("prlimit", c(paste0("--pid=", leader), sprintf("--nofile=%s:%s", limits[1], limits[2])))
    velkCall(cl, function() { for (f in get0(".fillers", globalenv(), ifnotfound = list())) close(f); NULL })
    fell_back <- velkCall(cl, probe, "y")
    velkStop(cl)
    list(loaded = loaded, want_x = sum(x), fell_back = fell_back, want_y = sum(y))
  })
})

test_that("across two hosts, workers that load the library map their own host's segment", {
  v <- ran_values(shared_hosts_faults())
  expect_identical(vapply(v$loaded, `[[`, "", "host"), c("vh1", "vh2", "vh2", "vh2"))
  for (w in v$loaded) expect_equal(w$sum, v$want_x)
  inodes <- vapply(v$loaded, function(w) w$inodes[1], "")
  expect_length(unique(inodes[2:4]), 1)
  expect_false(inodes[1] == inodes[2])
})

test_that("across two hosts, a leader that cannot make its segment still gives every worker the value", {
  r <- shared_hosts_faults()
  v <- ran_values(r)
  for (w in v$fell_back) expect_equal(w$sum, v$want_y)
  expect_true(any(grepl("could not keep a shared value", c(r$out, r$err))))
  expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
})

# A host lost during a balanced apply that re-runs elements: a second into
# it, vh2 loses its two workers (its Open MPI daemon lives on), every process
# (the daemon too: the host is gone), or its link.  The two workers of vh1
# finish the apply; the session goes on, stops the cluster and ends MPI in
# bounded time.  Velk.host.timeout is low so that a cut link is noticed soon.
lose_host <- function(start, how, err, leftovers) {
  options(Velk.host.timeout = 3)
  cl <- start()
  pids <- unlist(velkCall(cl, Sys.getpid))
  hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
  task <- function(i) { Sys.sleep(0.2); i^2 }
  ref <- velkLapplyLB(cl, 1:60, task)
  mark <- file.path(getwd(), "lost-at")
  link <- function(state) system2("ip", c("netns", "exec", "vh2", "ip", "link", "set", "eth0", state))
  parallel::mcparallel({
    Sys.sleep(1)
    if (how == "link") {
      link("down")
    } else {
      on <- system2("ip", c("netns", "pids", "vh2"), stdout = TRUE)
      if (how == "workers") on <- intersect(on, pids[hosts == "vh2"])
      tools::pskill(as.integer(on), tools::SIGKILL)
    }
    writeLines(format(as.numeric(Sys.time()), digits = 15), mark)
  }, detached = TRUE)
  warned <- character()
  run <- tryCatch(withCallingHandlers(velkLapplyLB(cl, 1:60, task, retry = TRUE), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = conditionMessage)
  latency <- as.numeric(Sys.time()) - as.numeric(readLines(mark))
  # The cluster goes on with vh1's workers; after vh2's workers died, a
  # renewal starts replacements where the launcher puts them (a spawned
  # cluster), or is refused (the workers mpiexec started).
  survivors <- tryCatch(unlist(velkCall(cl, Sys.getpid)), error = conditionMessage)
  renewed <- if (how == "workers") tryCatch({
    cl <- velkRenew(cl)
    unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
  }, error = conditionMessage)
  after <- sum(1:10)
  t0 <- Sys.time()
  velkStop(cl)
  stop_secs <- as.numeric(Sys.time() - t0, units = "secs")
  t0 <- Sys.time()
  velkFinalize()
  fin_secs <- as.numeric(Sys.time() - t0, units = "secs")
  # What this session started on its own host is gone before a cut link returns.
  here <- grep("^vh1 ", system2(leftovers, stdout = TRUE), value = TRUE)
  if (how == "link") link("up")
  list(pids = pids, hosts = hosts, ref = ref, run = run, warned = warned, latency = latency, survivors = survivors,
       renewed = renewed,
       after = after, stop_secs = stop_secs, fin_secs = fin_secs, here = here)
}

lost_host_modes <- list(
  relay = list(command = "Rscript session.R",
               start = function() { options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts"); velkCluster(4) }),
  world = list(command = "mpirun --enable-recovery --hostfile hosts -n 1 Rscript session.R : -n 4 $WORKER",
               start = function() velkCluster(NA)))
# What vh2 loses, and how the warning names its workers.  Not here: vh2's
# Open MPI daemon killed with its workers (Open MPI 4.1 then ends the whole
# job, vh1's workers with it, so nothing is left to re-run on), and the
# link cut under an mpirun world (mpirun never exits after it).
lost_host_ways <- list(workers = "died",
                       link = "were lost during a load-balanced apply: their host did not answer for 3 s")
lost_host_cases <- list(c("relay", "workers"), c("relay", "link"), c("world", "workers"))

for (case in lost_host_cases) local({
  mode <- case[1]
  how <- case[2]
  what <- sprintf("%s, vh2's %s lost during an apply with re-runs", mode, how)
  lost <- function() scenario(paste("lost host", mode, how), {
    mh_skip()
    r <- run_on_host("vh1", lost_host_modes[[mode]]$command, files = list(hosts = c("vh1 slots=3", "vh2 slots=2")),
                     timeout = 150, fun = lose_host,
                     args = list(start = lost_host_modes[[mode]]$start, how = how, err = err,
                                 leftovers = file.path(mh_dir, "leftovers.sh")))
    # A daemon cut off outlives the session: ended here so that it cannot
    # count against later scenarios (the leftovers were listed before).
    system2(vhosts, c("sweep", "vh2"))
    r
  })
  test_that(sprintf("%s: every element comes back as without the loss, with one warning naming vh2's workers", what), {
    r <- lost()
    v <- ran_values(r)
    if (is.null(v$ref)) return()
    expect_identical(as.vector(table(v$hosts)[c("vh1", "vh2")]), c(2L, 2L))
    expect_identical(v$run, v$ref, info = r$stderr)
    on <- which(v$hosts == "vh2")
    expect_length(v$warned, 1)
    expect_match(v$warned, sprintf("workers %d \\(host vh2, pid %d\\), %d \\(host vh2, pid %d\\) %s.*\nThe elements they held \\([0-9, ]+\\) were run again",
                                   on[1], v$pids[on[1]], on[2], v$pids[on[2]], lost_host_ways[[how]]))
    # The survivors' share of the work (40 elements of 0.2 s on two
    # workers) and the host's time-out, with room to spare.
    expect_lt(v$latency, 15)
  })
  test_that(sprintf("%s: the session goes on, and velkStop and velkFinalize return in time", what), {
    v <- ran_values(lost())
    if (is.null(v$ref)) return()
    expect_identical(v$after, 55L)
    expect_identical(v$survivors, v$pids[v$hosts == "vh1"])
    if (how == "workers" && mode == "relay") expect_length(v$renewed, 4)
    if (how == "workers" && mode == "world") expect_match(v$renewed, "mpiexec started cannot be renewed")
    expect_lt(v$stop_secs, 15)
    expect_lt(v$fin_secs, 20)
    record_figure(sprintf("%s: apply ended %.2f s after the loss; velkStop %.2f s, velkFinalize %.2f s",
                          what, v$latency, v$stop_secs, v$fin_secs))
  })
  test_that(sprintf("%s: nothing is left behind", what), {
    r <- lost()
    v <- ran_values(r)
    if (is.null(v$ref)) return()
    expect_identical(v$here, character(), info = paste(v$here, collapse = "\n"))
    # A cut host keeps what ran on it until it is swept.
    if (how != "link") expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
  })
})

# A checkpointed apply with workers on both hosts: the session's host keeps
# the journal.  The first session is stopped by SIGUSR1 partway; a second
# session, with new workers, runs the same call and completes it.
journal_runs <- function() scenario("journal", {
  mh_skip()
  state <- mh_up()
  if (state != "up") skip(paste("simulated hosts could not be set up:", state))
  jdir <- tempfile("ck-", tmpdir = "/run/velk-vhosts")
  dir.create(jdir)
  journal <- file.path(jdir, "apply.vj")
  session <- function(journal, first) {
    options(Velk.mpiexec = "mpirun -n 1 --hostfile hosts")
    cl <- velkCluster(2)
    hosts <- unlist(velkCall(cl, function() Sys.info()[["nodename"]]))
    task <- function(i) {
      Sys.sleep(0.1)
      list(i = i, host = Sys.info()[["nodename"]], draw = runif(1))
    }
    if (first) {
      me <- Sys.getpid()
      parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(me, tools::SIGUSR1) }, detached = TRUE)
    }
    value <- tryCatch(velkLapplyLB(cl, 1:60, task, seed = 4, checkpoint = journal), error = function(e) e)
    reference <- if (!first) velkLapplyLB(cl, 1:60, task, seed = 4)
    velkStop(cl)
    list(hosts = hosts, value = value, reference = reference)
  }
  out <- list(first = run_on_host("vh1", "Rscript session.R", files = list(hosts = hosts_file), fun = session,
                                  args = list(journal = journal, first = TRUE)),
              second = run_on_host("vh1", "Rscript session.R", files = list(hosts = hosts_file), fun = session,
                                   args = list(journal = journal, first = FALSE)))
  unlink(jdir, recursive = TRUE)
  out
})

test_that("a checkpointed apply over both hosts stops in time and a new session completes it", {
  r <- journal_runs()
  first <- ran_values(r$first)
  second <- ran_values(r$second)
  expect_setequal(first$hosts, c("vh1", "vh2"))
  expect_s3_class(first$value, "velkCheckpointStop")
  expect_gt(first$value$journaled, 0)
  expect_lt(first$value$journaled, 60)
  draws <- function(v) vapply(v, function(x) x$draw, 0)
  expect_identical(vapply(second$value, function(x) x$i, 0L), 1:60)
  expect_identical(draws(second$value), draws(second$reference))
  # The journaled elements came back from the first session's workers, on
  # both hosts.
  expect_setequal(unique(vapply(second$value, function(x) x$host, "")), c("vh1", "vh2"))
})
