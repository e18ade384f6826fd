# Applies that outlive their session: a journal written as results arrive,
# read back by the same call, which sends only what is missing and returns
# what an uninterrupted run returns.

scenario <- scenario_memo()

# The records of a journal, as its format lays them out: for each its unit
# (1-based), where it starts (0-based offset) and its payload's length.
journal_records <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  u64 <- function(at) sum(as.numeric(b[at + 1:8]) * 256^(0:7))
  off <- 16 + sum(as.numeric(b[9:12]) * 256^(0:3))
  out <- data.frame(unit = numeric(), start = numeric(), length = numeric())
  while (off + 24 <= length(b)) {
    len <- u64(off + 12)
    if (off + 24 + len > length(b)) break
    out[nrow(out) + 1, ] <- c(u64(off + 4) + 1, off, len)
    off <- off + 24 + len
  }
  out
}

# The task of these applies: it notes that it ran (in `count`, one line per
# run), takes a while and draws from its element's stream.
counted_task <- function(i, count, pause) {
  # One write: the workers append to the same file.
  cat(paste0(i, "\n"), file = count, append = TRUE)
  Sys.sleep(pause)
  c(i, runif(1))
}
# Its environment travels with it to the sessions and their workers.
environment(counted_task) <- globalenv()
ran <- function(count) if (file.exists(count)) as.integer(readLines(count)) else integer()

# A session that is SIGKILLed halfway through an apply of 400 elements with
# a journal, and, while it runs, a second session that tries the same
# journal.  The journal and the task counts are left in `dir`.
killed_run <- function() scenario("killed", {
  skip_unless_spawn()
  dir <- tempfile("ck-")
  dir.create(dir)
  journal <- file.path(dir, "apply.vj")
  count <- file.path(dir, "count")
  deps <- velk_deps_lib()
  libs <- unique(c(velk_lib(), deps[nzchar(deps)], .libPaths()))
  env <- c(callr::rcmd_safe_env(), R_LIBS = paste(libs, collapse = ":"), mpi_test_env)
  env <- env[!duplicated(names(env), fromLast = TRUE)]
  p <- callr::r_bg(function(task, journal, count) {
    library(Velk)
    # Every record written at once: a kill loses only what is in flight.
    options(Velk.checkpoint.interval = 0)
    cl <- velkCluster(2)
    velkLapplyLB(cl, 1:400, task, count = count, pause = 0.01, seed = 11, checkpoint = journal)
  }, list(counted_task, journal, count), libpath = libs, env = env, supervise = TRUE, cleanup_tree = TRUE)
  on.exit(p$kill_tree(), add = TRUE)
  t0 <- Sys.time()
  while (length(ran(count)) < 200 && p$is_alive() && Sys.time() - t0 < 60) Sys.sleep(0.02)
  # A second session, while the first writes the journal.
  second <- run_scenario(function(task, journal, count) {
    tryCatch(velkLapplyLB(NULL, 1:400, task, count = count, pause = 0.01, seed = 11, checkpoint = journal),
             error = conditionMessage)
  }, list(counted_task, journal, count), timeout = 30)
  alive <- p$is_alive()
  p$kill_tree()
  list(dir = dir, journal = journal, count = count, first = ran(count), alive = alive, second = second,
       journal_after_kill = journal_records(journal))
})

test_that("a second session is refused a journal in use", {
  k <- killed_run()
  expect_true(k$alive)
  expect_match(fn_value(k$second), "in use by another R session")
})

# The killed run's journal resumed as it was, with its last record torn
# off, and with one byte of a middle record's payload flipped; and the
# uninterrupted run, for comparison.
resumed <- function() scenario("resumed", {
  k <- killed_run()
  recs <- k$journal_after_kill
  variants <- list(as_left = k$journal, torn = file.path(k$dir, "torn.vj"), flipped = file.path(k$dir, "flipped.vj"))
  file.copy(k$journal, variants$torn)
  last <- recs[nrow(recs), ]
  b <- readBin(k$journal, "raw", file.size(k$journal))
  writeBin(b[seq_len(last$start + 24 + last$length - 5)], variants$torn)
  mid <- recs[nrow(recs) %/% 2, ]
  at <- mid$start + 20 + mid$length %/% 2 + 1
  b[at] <- as.raw(bitwXor(as.integer(b[at]), 0x5a))
  writeBin(b, variants$flipped)
  out <- run_scenario(function(task, variants, count) {
    options(Velk.checkpoint.interval = 0)
    cl <- velkCluster(2)
    res <- lapply(variants, function(j) {
      unlink(count)
      value <- velkLapplyLB(cl, 1:400, task, count = count, pause = 0.01, seed = 11, checkpoint = j)
      list(value = value, ran = if (file.exists(count)) as.integer(readLines(count)) else integer())
    })
    unlink(count)
    res$reference <- list(value = velkLapplyLB(cl, 1:400, task, count = count, pause = 0, seed = 11))
    # The finished journal, asked again, and journals of other applies.
    unlink(count)
    res$again <- velkLapplyLB(cl, 1:400, task, count = count, pause = 0.01, seed = 11, checkpoint = variants$as_left)
    res$again_ran <- file.exists(count)
    other <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
    res$refused <- list(
      X = other(velkLapplyLB(cl, 2:401, task, count = count, pause = 0.01, seed = 11, checkpoint = variants$as_left)),
      fun = other(velkLapplyLB(cl, 1:400, function(i, count, pause) i, count = count, pause = 0.01, seed = 11,
                               checkpoint = variants$as_left)),
      seed = other(velkLapplyLB(cl, 1:400, task, count = count, pause = 0.01, seed = 12, checkpoint = variants$as_left)),
      args = other(velkLapplyLB(cl, 1:400, task, count = count, pause = 0.02, seed = 11, checkpoint = variants$as_left)),
      chunk.size = other(velkLapplyLB(cl, 1:400, task, count = count, pause = 0.01, seed = 11, chunk.size = 4,
                                      checkpoint = variants$as_left)))
    velkStop(cl)
    res
  }, list(counted_task, variants, k$count), timeout = 120)
  list(killed = k, out = out, mid = mid$unit, last = last$unit)
})

test_that("a killed apply resumes: only what is missing runs, and the result is an uninterrupted run's", {
  r <- resumed()
  v <- fn_value(r$out)
  journaled <- r$killed$journal_after_kill$unit
  first <- r$killed$first
  expect_gt(length(journaled), 150)
  expect_lt(length(journaled), 400)
  # Everything journaled had run; what ran and is not in the journal was in
  # flight (two workers, two elements waiting at each).
  expect_true(all(journaled %in% first))
  expect_lte(length(setdiff(first, journaled)), 4)
  again <- v$as_left$ran
  expect_setequal(again, setdiff(1:400, journaled))
  expect_identical(anyDuplicated(again), 0L)
  expect_identical(v$as_left$value, v$reference$value)
})

test_that("a torn last record is cut off and a flipped byte re-runs its element only", {
  r <- resumed()
  v <- fn_value(r$out)
  journaled <- r$killed$journal_after_kill$unit
  expected <- list(torn = c(setdiff(1:400, journaled), r$last), flipped = c(setdiff(1:400, journaled), r$mid))
  for (case in names(expected)) {
    expect_setequal(v[[case]]$ran, expected[[case]])
    expect_identical(length(v[[case]]$ran), length(expected[[case]]), info = case)
    expect_identical(v[[case]]$value, v$reference$value, info = case)
  }
})

test_that("a finished journal answers without running anything; another apply's journal is refused", {
  v <- fn_value(resumed()$out)
  expect_identical(v$again, v$reference$value)
  expect_false(v$again_ran)
  what <- c(X = "the elements \\(X\\)", fun = "the function", seed = "seed", args = "the function's further arguments",
            chunk.size = "chunk.size")
  for (case in names(what)) {
    expect_match(v$refused[[case]], paste0("belongs to another apply \\(what differs: ", what[[case]], "\\)"), info = case)
    expect_match(v$refused[[case]], "file.remove", fixed = TRUE, info = case)
  }
})

test_that("a finished journal needs no cluster, and the pre-split applies and velkMap resume too", {
  skip_unless_spawn()
  dir <- tempfile("ck-")
  dir.create(dir)
  v <- fn_value(run_scenario(function(dir) {
    cl <- velkCluster(2)
    f <- function(i) c(i, runif(1))
    jobs <- list(
      blocks = function(cl, j) velkLapply(cl, 1:60, f, split = "blocks", seed = 5, checkpoint = j),
      roundrobin = function(cl, j) velkSapply(cl, 1:60, f, seed = 5, checkpoint = j),
      chunked = function(cl, j) velkSapplyLB(cl, 1:60, f, chunk.size = 7, seed = 5, checkpoint = j),
      map = function(cl, j) velkMap(cl, function(a, b) a + b + runif(1), 1:60, 61:120, seed = 5, checkpoint = j),
      drawn = function(cl, j) velkLapplyLB(cl, 1:60, f, seed = TRUE, checkpoint = j))
    out <- lapply(names(jobs), function(k) {
      j <- file.path(dir, k)
      first <- jobs[[k]](cl, j)
      # Half of the records gone, as a kill would leave them.
      b <- readBin(j, "raw", file.size(j))
      writeBin(b[seq_len(length(b) %/% 2)], j)
      list(first = first, resumed = jobs[[k]](cl, j))
    })
    names(out) <- names(jobs)
    velkStop(cl)
    out
  }, list(dir)))
  for (k in names(v)) expect_identical(v[[k]]$resumed, v[[k]]$first, info = k)
  # In a new session without a cluster, with the same calls.
  w <- fn_value(run_scenario(function(dir) {
    f <- function(i) c(i, runif(1))
    list(blocks = velkLapply(NULL, 1:60, f, split = "blocks", seed = 5, checkpoint = file.path(dir, "blocks")),
         chunked = velkSapplyLB(NULL, 1:60, f, chunk.size = 7, seed = 5, checkpoint = file.path(dir, "chunked")),
         drawn = velkLapplyLB(NULL, 1:60, f, seed = TRUE, checkpoint = file.path(dir, "drawn")))
  }, list(dir)))
  for (k in names(w)) expect_identical(w[[k]], v[[k]]$first, info = k)
})

test_that("a journal that cannot be written fails the apply before anything runs", {
  skip_unless_spawn()
  dir <- tempfile("ck-")
  dir.create(dir)
  locked <- file.path(dir, "locked")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  on.exit(Sys.chmod(locked, "0755"), add = TRUE)
  # Root writes into a directory of mode 0555; nobody writes into /proc.
  cases <- list(missing = list(path = file.path(dir, "nowhere", "j"), msg = "does not exist"),
                proc = list(path = "/proc/velk-journal", msg = "cannot be"),
                locked = list(path = file.path(locked, "j"), msg = "cannot be written"))
  if (file.access(locked, 2) == 0) cases$locked <- NULL
  v <- fn_value(run_scenario(function(task, cases, count) {
    cl <- velkCluster(2)
    out <- lapply(cases, function(k) tryCatch({
      velkLapplyLB(cl, 1:10, task, count = count, pause = 0, checkpoint = k$path)
      "no error"
    }, error = conditionMessage))
    velkStop(cl)
    out
  }, list(counted_task, cases, file.path(dir, "count"))))
  for (k in names(cases)) expect_match(v[[k]], cases[[k]]$msg, info = k)
  expect_false(file.exists(file.path(dir, "count")))
})

# A signal during a checkpointed apply of tasks of 0.3 s: to the session
# alone, or to every process of the job (as Slurm sends it).
stopped_run <- function(sig, to) scenario(paste("stop", sig, to), {
  skip_unless_spawn()
  dir <- tempfile("ck-")
  dir.create(dir)
  run_scenario(function(task, journal, count, sig, to) {
    options(Velk.checkpoint.grace = 10)
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    targets <- if (to == "session") Sys.getpid() else c(Sys.getpid(), pids)
    signal <- c(TERM = tools::SIGTERM, USR1 = tools::SIGUSR1)[[sig]]
    parallel::mcparallel({ Sys.sleep(1.5); tools::pskill(targets, signal) }, detached = TRUE)
    t0 <- Sys.time()
    e <- tryCatch(velkLapplyLB(cl, 1:40, task, count = count, pause = 0.3, seed = 3, checkpoint = journal),
                  error = function(e) e)
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    started <- as.integer(readLines(count))
    done_first <- length(started)
    unlink(count)
    value <- velkLapplyLB(cl, 1:40, task, count = count, pause = 0.3, seed = 3, checkpoint = journal)
    again <- as.integer(readLines(count))
    unlink(count)
    reference <- velkLapplyLB(cl, 1:40, task, count = count, pause = 0, seed = 3)
    velkStop(cl)
    list(class = class(e), msg = conditionMessage(e), secs = secs, started = started, again = again,
         identical = identical(value, reference), journaled = e$journaled)
  }, list(counted_task, file.path(dir, "j"), file.path(dir, "count"), sig, to), timeout = 120)
})

test_that("a stop signal ends the apply in time with every finished element journaled; the same call resumes", {
  for (case in list(c("TERM", "session"), c("USR1", "session"), c("USR1", "job"))) {
    info <- paste(case, collapse = " to ")
    v <- fn_value(stopped_run(case[1], case[2]))
    expect_true("velkCheckpointStop" %in% v$class, info = info)
    expect_match(v$msg, sprintf("stopped by signal SIG%s: %d of 40 elements are in the journal", case[1], v$journaled),
                 info = info)
    expect_match(v$msg, "The same call resumes it", info = info)
    # Handing out stopped at the signal (1.5 s of 0.3 s tasks on two
    # workers: about ten started), and the running ones were waited for.
    expect_lt(v$secs, 5, label = info)
    expect_lt(length(v$started), 30, label = info)
    # Everything that started was finished and journaled: the next run
    # computes exactly the rest.
    expect_equal(v$journaled, length(v$started), info = info)
    expect_setequal(v$again, setdiff(1:40, v$started))
    expect_true(v$identical, info = info)
  }
})

test_that("running elements that outlast the grace period end the apply at its end, journaled as they were", {
  skip_unless_spawn()
  dir <- tempfile("ck-")
  dir.create(dir)
  v <- fn_value(run_scenario(function(journal) {
    options(Velk.checkpoint.grace = 0.5)
    cl <- velkCluster(2)
    me <- Sys.getpid()
    parallel::mcparallel({ Sys.sleep(1); tools::pskill(me, tools::SIGTERM) }, detached = TRUE)
    t0 <- Sys.time()
    e <- tryCatch(velkLapplyLB(cl, 1:6, function(i) { if (i > 2) Sys.sleep(30); i }, checkpoint = journal),
                  error = function(e) e)
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    list(class = class(e), journaled = e$journaled, secs = secs)
  }, list(file.path(dir, "j")), timeout = 60))
  expect_true("velkCheckpointStop" %in% v$class)
  expect_identical(v$journaled, 2)
  # The signal at 1 s, and half a second of grace.
  expect_lt(v$secs, 10)
  expect_identical(sort(journal_records(file.path(dir, "j"))$unit), c(1, 2))
})

test_that("foreach with a journal resumes where it stopped", {
  skip_unless_spawn()
  skip_without("foreach")
  dir <- tempfile("ck-")
  dir.create(dir)
  v <- fn_value(run_scenario(function(journal, count) {
    library(foreach)
    cl <- velkCluster(2)
    registerDoVelk(cl)
    k <- 3
    loop <- function(k, count, journal) foreach(i = 1:30, .combine = c, .options.velk = list(checkpoint = journal)) %dopar% {
      cat(paste0(i, "\n"), file = count, append = TRUE)
      i * k
    }
    first <- loop(k, count, journal)
    b <- readBin(journal, "raw", file.size(journal))
    writeBin(b[seq_len(length(b) %/% 2)], journal)
    unlink(count)
    resumed <- loop(k, count, journal)
    again <- as.integer(readLines(count))
    k <- 4
    other <- tryCatch(loop(k, count, journal), error = conditionMessage)
    velkStop(cl)
    list(first = first, resumed = resumed, again = again, other = other)
  }, list(file.path(dir, "loop.vj"), file.path(dir, "count"))))
  expect_identical(v$first, (1:30) * 3)
  expect_identical(v$resumed, v$first)
  expect_gt(length(v$again), 0)
  expect_lt(length(v$again), 30)
  expect_match(v$other, "belongs to another apply \\(what differs: the function\\)")
})

test_that("a disk that fills during the apply loses no result, with a warning", {
  skip_unless_spawn()
  skip_if(Sys.which("unshare") == "", "no unshare")
  dir <- tempfile("ck-")
  dir.create(file.path(dir, "small"), recursive = TRUE)
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())), "library(Velk)",
               "cl <- velkCluster(2)",
               "f <- function(i) rep(as.raw(i %% 256), 4000)",
               sprintf("w <- character(); v <- withCallingHandlers(velkLapplyLB(cl, 1:300, f, checkpoint = %s),",
                       deparse(file.path(dir, "small", "j"))),
               "  warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart('muffleWarning') })",
               "velkStop(cl)",
               sprintf("saveRDS(list(ok = identical(v, lapply(1:300, f)), warnings = w), %s)",
                       deparse(file.path(dir, "out.rds")))), script)
  # A small file system of its own, in a mount namespace of its own.
  cmd <- sprintf("mount -t tmpfs -o size=256k tmpfs %s && exec %s %s", shQuote(file.path(dir, "small")),
                 file.path(R.home("bin"), "Rscript"), shQuote(script))
  r <- run_isolated("unshare", c("-m", "sh", "-c", shQuote(cmd)), timeout = 90)
  skip_if(!file.exists(file.path(dir, "out.rds")) && any(grepl("mount", r$err)), "tmpfs cannot be mounted here")
  expect_ran(r)
  v <- readRDS(file.path(dir, "out.rds"))
  expect_true(v$ok)
  expect_length(v$warnings, 1)
  expect_match(v$warnings, "is incomplete: writing it failed \\(No space left on device\\)")
})

test_that("with retry, a worker's death and its re-run elements leave one record per element", {
  skip_unless_spawn()
  dir <- tempfile("ck-")
  dir.create(dir)
  journal <- file.path(dir, "j")
  v <- fn_value(run_scenario(function(journal, flag) {
    # Worker 2 SIGKILLs itself as it starts its first element from 60 on.
    task <- function(i, victim, flag) {
      if (i >= 60 && Sys.getpid() == victim && !file.exists(flag)) {
        file.create(flag)
        tools::pskill(victim, tools::SIGKILL)
      }
      Sys.sleep(0.005)
      c(i, runif(1))
    }
    cl <- velkCluster(3)
    victim <- unlist(velkCall(cl, Sys.getpid))[2]
    reference <- velkLapplyLB(cl, 1:200, task, victim = 0, flag = flag, seed = 9)
    warned <- character()
    value <- withCallingHandlers(
      velkLapplyLB(cl, 1:200, task, victim = victim, flag = flag, seed = 9, retry = TRUE, checkpoint = journal),
      warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
    velkStop(cl)
    list(identical = identical(value, reference), killed = file.exists(flag), warned = warned)
  }, list(journal, file.path(dir, "flag")), timeout = 90))
  expect_true(v$killed)
  expect_match(v$warned, "run again on the other workers")
  expect_true(v$identical)
  expect_identical(sort(journal_records(journal)$unit), as.numeric(1:200))
})

test_that("results reach the journal within the flush interval while the apply runs", {
  skip_unless_spawn()
  dir <- tempfile("ck-")
  dir.create(dir)
  journal <- file.path(dir, "j")
  deps <- velk_deps_lib()
  libs <- unique(c(velk_lib(), deps[nzchar(deps)], .libPaths()))
  env <- c(callr::rcmd_safe_env(), R_LIBS = paste(libs, collapse = ":"), mpi_test_env)
  env <- env[!duplicated(names(env), fromLast = TRUE)]
  # Four quick elements, then two that take 20 s: the quick ones are in the
  # file long before the apply ends.
  p <- callr::r_bg(function(journal) {
    library(Velk)
    cl <- velkCluster(2)
    velkLapplyLB(cl, 1:6, function(i) { if (i > 4) Sys.sleep(20); i }, checkpoint = journal)
  }, list(journal), libpath = libs, env = env, supervise = TRUE, cleanup_tree = TRUE)
  on.exit(p$kill_tree(), add = TRUE)
  t0 <- Sys.time()
  seen <- 0
  while (seen < 4 && p$is_alive() && Sys.time() - t0 < 15) {
    Sys.sleep(0.1)
    if (file.exists(journal) && file.size(journal) > 16) seen <- nrow(journal_records(journal))
  }
  expect_true(p$is_alive())
  expect_identical(seen, 4L)
})

test_that("the journal's routines hold up under gctorture", {
  dir <- tempfile("ck-")
  dir.create(dir)
  v <- fn_value(run_scenario(function(path) {
    values <- list(1:3, "s", list(quote(z), 2.5), data.frame(u = 1:2), NULL)
    gctorture(TRUE)
    ck <- Velk:::checkpoint_open(path, values, function(x) x, list(k = 1), TRUE, 1, FALSE, 3, 5)
    .Call(Velk:::Velk_journal_write, ck$ptr, c(1, 3, 4, 5), values[-2])
    status <- .Call(Velk:::Velk_journal_close, ck$ptr)
    again <- Velk:::checkpoint_open(path, values, function(x) x, list(k = 1), TRUE, 1, FALSE, 3, 5)
    .Call(Velk:::Velk_journal_close, again$ptr)
    gctorture(FALSE)
    list(count = status[[1]], done = again$done, values = identical(again$values[-2], values[-2]))
  }, list(file.path(dir, "j")), timeout = 120))
  expect_identical(v$count, 4)
  expect_identical(v$done, c(TRUE, FALSE, TRUE, TRUE, TRUE))
  expect_true(v$values)
})
