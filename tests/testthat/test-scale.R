# Many workers, idle workers and the session's limits: 64 workers on this
# machine, workers that block in their idle wait and are rung awake, a master
# that does not ring, and spawns that cannot fit in the limit on open files.

test_that("64 workers start, compute and stop cleanly on two cores", {
  skip_if_light()
  skip_unless_spawn()
  r <- run_r('
    # A busy machine may take minutes to start 64 R processes on two cores.
    options(Velk.spawn.timeout = 400)
    t0 <- proc.time()[["elapsed"]]
    cl <- velkCluster(64)
    pids <- unlist(velkCall(cl, Sys.getpid))
    started <- proc.time()[["elapsed"]] - t0
    velkExport(cl, "pids")
    report(pids = pids, started = started,
           ranks = unlist(velkCall(cl, function() getOption("Velk.mpi.rank"))),
           seen = unlist(velkCall(cl, function() length(pids))),
           lb = unlist(velkLapplyLB(cl, as.list(1:640), function(i) i * 2L)),
           split = unlist(velkLapply(cl, as.list(1:640), function(i) -i)),
           # Every worker ends up with work of its own in a long apply.
           busy = length(unique(unlist(velkLapplyLB(cl, as.list(1:256), function(i) { Sys.sleep(0.01); Sys.getpid() })))))
    velkStop(cl)
    report(stopped = TRUE)
  ', timeout = 600)
  expect_ran(r)
  v <- r$values
  expect_length(unique(v$pids), 64)
  expect_identical(v$ranks, 1:64)
  expect_identical(v$seen, rep(64L, 64))
  expect_identical(v$lb, (1:640) * 2L)
  expect_identical(v$split, -(1:640))
  expect_gt(v$busy, 32)
  expect_true(v$stopped)
  expect_false(any(vapply(v$pids, pid_alive, TRUE)), info = "workers left running after velkStop()")
  record_figure(sprintf("64 workers: first answer from all after %.1f s", v$started))
})

# /proc/PID/syscall starts with the number of the system call a blocked
# process sits in (x86-64: poll 7, ppoll 271; a sleep is nanosleep 35 or
# clock_nanosleep 230).
test_that("idle workers block in poll() on their doorbell and answer the next call at once", {
  skip_unless_spawn()
  skip_if(!file.exists("/proc/self/syscall") || R.version$arch != "x86_64", "needs /proc/PID/syscall on x86-64")
  r <- run_r('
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
    report(polls = polls, answers = answers)
    velkStop(cl)
  ', timeout = 120)
  expect_ran(r)
  v <- r$values
  # Most samples of every worker find it in poll().
  share <- rowMeans(matrix(v$polls %in% c("7", "271"), nrow = nrow(v$polls)))
  expect_true(all(share >= 0.8), info = paste(v$polls, collapse = " "))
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
  r <- run_r('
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
    report(took = proc.time()[["elapsed"]] - t0, same = identical(got, pids))
    velkStop(cl)
  ', timeout = 120)
  expect_ran(r)
  expect_true(r$values$same)
  # The releases end at 0.52 s; a worker left asleep would add 2 s.
  expect_lt(r$values$took, 1.9)
  record_figure(sprintf("8 workers released one by one after the ring: the call took %.2f s", r$values$took))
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

test_that("a worker's forked child holds neither its liveness listener nor the doorbell it accepted", {
  skip_unless_spawn()
  skip_if(!file.exists("/proc/net/tcp"), "needs /proc/net/tcp")
  r <- run_r('
    cl <- velkCluster(1)
    velkCall(cl, Sys.getpid)
    Sys.sleep(0.5)  # the worker blocks and accepts the session s connection on the next call
    velkCall(cl, Sys.getpid)
    Sys.sleep(0.5)
    held <- velkCall(cl, function() {
      # Sockets by inode: the listening one of this process and those
      # established on its port.
      tcp <- read.table("/proc/net/tcp", header = FALSE, skip = 1, fill = TRUE, stringsAsFactors = FALSE)
      port <- function(a) strtoi(sub(".*:", "", a), 16L)
      socks <- function(pid) {
        links <- Sys.readlink(list.files(sprintf("/proc/%d/fd", pid), full.names = TRUE))
        as.character(sub("socket:\\\\[([0-9]+)\\\\]", "\\\\1", grep("^socket:", links, value = TRUE)))
      }
      mine <- socks(Sys.getpid())
      p <- as.integer(Sys.getenv("VELK_WORKER_WATCH_PORT"))
      listen <- tcp[tcp$V4 == "0A" & as.character(tcp$V10) %in% mine & port(tcp$V2) == p, ]
      channel <- as.character(tcp$V10[port(tcp$V2) == p])
      kid <- parallel::mcparallel({ Sys.sleep(0.3); intersect(socks(Sys.getpid()), channel) })
      list(parent = length(intersect(mine, channel)), listening = nrow(listen),
           child = parallel::mccollect(kid)[[1]])
    })[[1]]
    report(held = held)
    velkStop(cl)
  ', timeout = 120)
  expect_ran(r)
  h <- r$values$held
  expect_identical(h$listening, 1L)
  expect_gte(h$parent, 2)  # the listener and the accepted connection
  expect_length(h$child, 0)
})

# Rscript under a shell that lowered the limits on open files first.
run_r_limited <- function(code, soft, hard, timeout = 60) {
  script <- tempfile(fileext = ".R")
  libs <- c(velk_lib(), velk_deps_lib()[nzchar(velk_deps_lib())])
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(libs), collapse = "")),
               "suppressPackageStartupMessages(library(Velk))", code), script)
  run_isolated("sh", c("-c", shQuote(sprintf("ulimit -Sn %d && ulimit -Hn %d && exec %s %s", soft, hard,
                                               shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)))),
               timeout = timeout)
}

test_that("MPI start-up raises the limit on open files, and a spawn that cannot fit is refused first", {
  skip_unless_spawn()
  r <- run_r_limited(soft = 100, hard = 300, code = '
    # (R itself may raise the soft limit as it starts.)
    velkInit()
    cat("LIMIT", grep("^Max open files", readLines("/proc/self/limits"), value = TRUE), "\n")
    msg <- tryCatch({ velkCluster(500); "no error" }, error = conditionMessage)
    cat("MSG", msg, "\n")
    cl <- velkCluster(2)
    cat("SUM", unlist(velkCall(cl, function() sum(1:10))), "\n")
    velkStop(cl)
  ')
  expect_ran(r)
  expect_match(grep("^LIMIT", r$out, value = TRUE), "Max open files +300 +300")
  msg <- paste(r$out[which(startsWith(r$out, "MSG")):length(r$out)], collapse = "\n")
  expect_match(msg, "500 workers do not fit in this session's limit on open files")
  expect_match(msg, "the limit is 300 .*room for [0-9]+ workers.*Ask for at most [0-9]+ workers")
  expect_match(msg, "Nothing was started")
  # A start that had begun and failed would leave MPI unusable in the session.
  expect_identical(grep("^SUM", r$out, value = TRUE), "SUM 55 55 ")
})
