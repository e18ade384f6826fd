# Many workers, idle workers and the session's limits: 64 workers on this
# machine, workers that block in their idle wait and are rung awake, a master
# that does not ring, and spawns that cannot fit in the limit on open files.

# Scenarios live in the global environment of their run: a closure sent on to
# the workers carries its enclosing environments along.
in_global <- function(f) { environment(f) <- globalenv(); f }

many <- local({
  run <- NULL
  function() {
    skip_if_light()
    skip_unless_spawn()
    if (is.null(run)) run <<- run_fn(timeout = 600, in_global(function() {
      # A busy machine may take minutes to start 64 R processes on two cores.
      options(Velk.spawn.timeout = 400)
      t0 <- proc.time()[["elapsed"]]
      cl <- velkCluster(64)
      pids <- unlist(velkCall(cl, Sys.getpid))
      started <- proc.time()[["elapsed"]] - t0
      velkExport(cl, "pids")
      v <- list(pids = pids, started = started,
                ranks = unlist(velkCall(cl, function() getOption("Velk.mpi.rank"))),
                # Found only in the workers' global environment: the export's.
                seen = unlist(velkCall(cl, local(function() length(pids), globalenv()))),
                lb = unlist(velkLapplyLB(cl, as.list(1:640), function(i) i * 2L)),
                split = unlist(velkLapply(cl, as.list(1:640), function(i) -i)),
                # Every worker ends up with work of its own in a long apply.
                busy = length(unique(unlist(velkLapplyLB(cl, as.list(1:256), function(i) { Sys.sleep(0.01); Sys.getpid() })))))
      velkStop(cl)
      # Looked at here: whatever the session leaves goes with its run.
      t0 <- Sys.time()
      while (any(file.exists(file.path("/proc", pids))) && as.numeric(Sys.time() - t0, units = "secs") < 10)
        Sys.sleep(0.1)
      v$left <- pids[file.exists(file.path("/proc", pids))]
      v
    }))
    fn_value(run)
  }
})

test_that("64 workers start on two cores, each with its own rank", {
  v <- many()
  expect_length(unique(v$pids), 64)
  expect_identical(v$ranks, 1:64)
  # An export reaches every one of them.
  expect_identical(v$seen, rep(64L, 64))
  record_figure(sprintf("64 workers: first answer from all after %.1f s", v$started))
})

test_that("64 workers compute applies of both kinds, and all share a long one", {
  v <- many()
  expect_identical(v$lb, (1:640) * 2L)
  expect_identical(v$split, -(1:640))
  expect_gt(v$busy, 32)
})

test_that("64 workers stop cleanly", {
  # (The run returned after velkStop(): many() fails the test otherwise.)
  v <- many()
  expect_length(v$pids, 64)
  expect_identical(v$left, integer(0), info = "workers left running after velkStop()")
})

# /proc/PID/syscall starts with the number of the system call a blocked
# process sits in (x86-64: poll 7, ppoll 271; a sleep is nanosleep 35 or
# clock_nanosleep 230).
test_that("idle workers block in poll() on their doorbell and answer the next call at once", {
  skip_unless_spawn()
  skip_if(!file.exists("/proc/self/syscall") || R.version$arch != "x86_64", "needs /proc/PID/syscall on x86-64")
  v <- fn_value(run_fn(timeout = 120, in_global(function() {
    cl <- velkCluster(3)
    pids <- unlist(velkCall(cl, Sys.getpid))
    # A worker that was rung polls for its message for up to two seconds
    # before it blocks again.
    Sys.sleep(2.5)
    # Sampled: a blocked worker still looks at MPI now and then.
    polls <- sapply(1:20, function(i) { Sys.sleep(0.01); sapply(pids, function(p)
      sub(" .*", "", readLines(sprintf("/proc/%d/syscall", p), warn = FALSE))) })
    # After each idle period, of every length around the block threshold
    # and the bounds of the blocked wait, the same answers.
    answers <- lapply(c(0.015, 0.03, 0.3, 2.5), function(idle) {
      Sys.sleep(idle)
      list(call = unlist(velkCall(cl, function(x) x + 1, 1)),
           lb = unlist(velkLapplyLB(cl, as.list(1:6), function(i) i)))
    })
    velkStop(cl)
    list(polls = polls, answers = answers)
  })))
  # Most samples of every worker find it in poll().
  share <- rowMeans(matrix(v$polls %in% c("7", "271"), nrow = nrow(v$polls)))
  expect_length(share, 3)
  expect_true(all(share >= 0.8), info = paste(v$polls, collapse = " "))
  expect_length(v$answers, 4)
  for (a in v$answers) {
    expect_identical(a$call, c(2, 2, 2))
    expect_identical(a$lb, 1:6)
  }
})

test_that("rung workers whose broadcast comes late through other workers are not left asleep", {
  skip_unless_spawn()
  # Every worker is stopped while blocked; the session rings them and
  # broadcasts a call, and they are let go one by one, the last rank first:
  # the header reaches a worker through workers let go after it.  A rung
  # worker that blocked again would sleep out its 2 s bound.
  v <- fn_value(run_fn(timeout = 120, in_global(function() {
    cl <- velkCluster(8)
    pids <- unlist(velkCall(cl, Sys.getpid))
    Sys.sleep(0.5)
    tools::pskill(pids, tools::SIGSTOP)
    parallel::mcparallel({
      Sys.sleep(0.2)
      for (p in rev(pids)) { Sys.sleep(0.04); tools::pskill(p, tools::SIGCONT) }
    }, detached = TRUE)
    t0 <- proc.time()[["elapsed"]]
    got <- unlist(velkCall(cl, Sys.getpid))
    v <- list(took = proc.time()[["elapsed"]] - t0, same = identical(got, pids))
    velkStop(cl)
    v
  })))
  expect_true(v$same)
  # The releases end at 0.52 s; a worker left asleep would add 2 s.
  expect_lt(v$took, 1.9)
  record_figure(sprintf("8 workers released one by one after the ring: the call took %.2f s", v$took))
})

test_that("a broadcast held up in the tree does not leave workers behind it asleep", {
  skip_unless_spawn()
  # Calls back to back ring nobody by the clock; rank 1 passes each call's
  # broadcast on to others and is stopped for 0.3 s in the middle of them.
  # The workers behind it wait past their block threshold: asleep without
  # a ring they would wait out their bound (seconds per level of the tree).
  v <- fn_value(run_fn(timeout = 120, in_global(function() {
    cl <- velkCluster(8)
    pids <- unlist(velkCall(cl, Sys.getpid))
    p1 <- pids[1]
    parallel::mcparallel({
      Sys.sleep(1)
      tools::pskill(p1, tools::SIGSTOP)
      Sys.sleep(0.3)
      tools::pskill(p1, tools::SIGCONT)
    }, detached = TRUE)
    took <- numeric()
    until <- proc.time()[["elapsed"]] + 3
    while (proc.time()[["elapsed"]] < until) {
      t0 <- proc.time()[["elapsed"]]
      ok <- identical(unlist(velkCall(cl, function() 1)), rep(1, 8))
      took <- c(took, if (ok) proc.time()[["elapsed"]] - t0 else NA)
    }
    velkStop(cl)
    took
  })))
  expect_false(anyNA(v))
  expect_gt(length(v), 10)
  # The stop itself takes 0.3 s.  A worker asleep without a ring waits out
  # its bound, and the workers behind it in the tree wait for it in turn:
  # 5 to 25 s before broadcasts rang every worker.
  expect_lt(max(v), 1.9)
  record_figure(sprintf("calls back to back with rank 1 stopped for 0.3 s: slowest %.2f s", max(v)))
})

test_that("a worker blocked in its idle wait still serves a master that speaks only MPI", {
  skip_unless_spawn()
  # The stand-in idles for a second before its call: the worker has long
  # blocked, and nothing rings it.
  r <- run_fake_master(env = c(FAKE_MASTER_IDLE_MS = "1000"))
  expect_true(any(r$out == "sent finalize"), info = paste(r$stdout, r$stderr))
  expect_identical(r$value, 6)
  took <- as.numeric(sub("call after idle took ([0-9.]+) ms", "\\1", grep("call after idle", r$out, value = TRUE)))
  expect_length(took, 1)
  record_figure(sprintf("a call from a master that does not ring, after 1 s idle: %.1f ms", took))
})

test_that("after every kind of exchange, a broadcast held up in the tree finds its workers awake", {
  skip_unless_spawn()
  # A ring names its header by the session's count of headers sent to that
  # worker, and the worker counts those it receives.  Woken for a header
  # that has not come yet, it stays awake; woken for one it took already, it
  # blocks again.  Were one kind of exchange counted on one side only, the
  # ring of a broadcast that rank 1 passes on late would look taken, and the
  # workers behind rank 1 would sleep out their bound of a second.  The long
  # apply wraps the counts.
  v <- fn_value(run_fn(timeout = 180, in_global(function() {
    cl <- velkCluster(8)
    p1 <- velkCall(cl, Sys.getpid)[[1]]
    exchanges <- list(
      call = function() velkCall(cl, function() 1),
      evalq = function() velkEvalQ(cl, 1 + 1),
      export = function() { big <- 1:10; velkExport(cl, "big") },
      presplit = function() velkLapply(cl, as.list(1:30), identity),
      balanced = function() velkLapplyLB(cl, as.list(1:3000), identity),
      remote_error = function() try(velkLapplyLB(cl, list(1, "a"), function(x) x + 1), silent = TRUE),
      single_jobs = function() parallel::clusterApplyLB(cl, 1:20, function(i) i * 2))
    took <- sapply(exchanges, function(ex) {
      ex()
      Sys.sleep(0.1)  # every worker blocks
      tools::pskill(p1, tools::SIGSTOP)
      parallel::mcparallel({ Sys.sleep(0.2); tools::pskill(p1, tools::SIGCONT) }, detached = TRUE)
      t0 <- proc.time()[["elapsed"]]
      velkCall(cl, function() 1)
      proc.time()[["elapsed"]] - t0
    })
    velkStop(cl)
    took
  })))
  expect_length(v, 7)
  # Rank 1 is stopped for 0.2 s; a worker asleep behind it adds a second.
  expect_true(all(v < 0.9), info = paste(names(v), round(v, 3), collapse = ", "))
})

test_that("a worker stopped in its wait takes the command that came meanwhile before it blocks", {
  skip_unless_spawn()
  # MPI takes a message in during the test that reports nothing and shows it
  # at the next test.  The stand-in rings nothing and sends the call while
  # the worker, waiting for it, is stopped; let go, the worker is long past
  # its block threshold, and blocking at once would cost it the 0.1 s bound
  # of a worker that was never rung.  The transport is the session's own.
  ucx <- c(OMPI_MCA_pml = "ucx", OMPI_MCA_pml_ucx_tls = "any", OMPI_MCA_pml_ucx_devices = "any")
  r <- run_fake_master(env = c(ucx, FAKE_MASTER_STOP_MS = "60"))
  expect_true(any(r$out == "sent finalize"), info = paste(r$stdout, r$stderr))
  took <- as.numeric(sub("answer after stop took ([0-9.]+) ms", "\\1", grep("answer after stop", r$out, value = TRUE)))
  expect_length(took, 1)
  expect_lt(took, 60)
  record_figure(sprintf("the answer of a worker let go with its command waiting: %.1f ms", took))
})

# Sockets of a worker and of its forked child on the port of the worker's
# liveness listener, found by inode: the listening one of the worker and
# those established on its port.  (Runs on the worker.)
held_sockets <- function() {
  tcp <- read.table("/proc/net/tcp", header = FALSE, skip = 1, fill = TRUE, stringsAsFactors = FALSE)
  port <- function(a) strtoi(sub(".*:", "", a), 16L)
  socks <- function(pid) {
    links <- Sys.readlink(list.files(sprintf("/proc/%d/fd", pid), full.names = TRUE))
    as.character(sub("socket:\\[([0-9]+)\\]", "\\1", grep("^socket:", links, value = TRUE)))
  }
  mine <- socks(Sys.getpid())
  p <- as.integer(Sys.getenv("VELK_WORKER_WATCH_PORT"))
  listen <- tcp[tcp$V4 == "0A" & as.character(tcp$V10) %in% mine & port(tcp$V2) == p, ]
  channel <- as.character(tcp$V10[port(tcp$V2) == p])
  kid <- parallel::mcparallel({ Sys.sleep(0.3); intersect(socks(Sys.getpid()), channel) })
  list(parent = length(intersect(mine, channel)), listening = nrow(listen),
       child = parallel::mccollect(kid)[[1]])
}

test_that("a worker's forked child holds neither its liveness listener nor the doorbell it accepted", {
  skip_unless_spawn()
  skip_if(!file.exists("/proc/net/tcp"), "needs /proc/net/tcp")
  h <- fn_value(run_fn(timeout = 120, in_global(function(held_sockets) {
    cl <- velkCluster(1)
    velkCall(cl, Sys.getpid)
    Sys.sleep(0.5)  # the worker blocks and accepts the session's connection on the next call
    velkCall(cl, Sys.getpid)
    Sys.sleep(0.5)
    held <- velkCall(cl, held_sockets)[[1]]
    velkStop(cl)
    held
  }), list(held_sockets = in_global(held_sockets))))
  expect_identical(h$listening, 1L)
  expect_gte(h$parent, 2)  # the listener and the accepted connection
  expect_length(h$child, 0)
})

test_that("MPI start-up raises the limit on open files, and a spawn that cannot fit is refused first", {
  skip_unless_spawn()
  skip_if(Sys.which("prlimit") == "", "no prlimit")
  v <- fn_value(run_fn(timeout = 60, in_global(function() {
    # Lowered here, before MPI starts: R itself may raise the soft limit as
    # it starts.
    system2("prlimit", c("--pid", Sys.getpid(), "--nofile=100:300"))
    v <- list(lowered = grep("^Max open files", readLines("/proc/self/limits"), value = TRUE))
    velkInit()
    v$limit <- grep("^Max open files", readLines("/proc/self/limits"), value = TRUE)
    v$msg <- tryCatch({ velkCluster(500); "no error" }, error = conditionMessage)
    cl <- velkCluster(2)
    v$sum <- unlist(velkCall(cl, function() sum(1:10)))
    velkStop(cl)
    v
  })))
  expect_match(v$lowered, "Max open files +100 +300")
  expect_match(v$limit, "Max open files +300 +300")
  expect_match(v$msg, "500 workers do not fit in this session's limit on open files")
  expect_match(v$msg, "the limit is 300 .*room for [0-9]+ workers.*Ask for at most [0-9]+ workers")
  expect_match(v$msg, "Nothing was started")
  # A start that had begun and failed would leave MPI unusable in the session.
  expect_identical(v$sum, c(55L, 55L))
})
