# Large vectors that every worker receives, kept once per host: what the
# workers see, what they may change, and what is left once they are done.

scenario <- spawned_scenarios()

# Every check runs in one session of two workers, with sharing on (the
# default), off (options(Velk.shared = FALSE)) and with workers that do not
# announce it (VELK_SHARED=0 in their environment): the values must be the
# same in all three, and only the first may map segments.
semantics <- function(mode) {
  if (mode == "off") options(Velk.shared = FALSE)
  if (mode == "unannounced") Sys.setenv(VELK_SHARED = "0")
  # What the workers run is made at the session's top level: a function
  # made here would carry this frame, and its values, along.
  top <- function(f) { environment(f) <- globalenv(); f }
  mapped <- top(function() sum(grepl("memfd:velk", readLines("/proc/self/maps"))))
  cl <- velkCluster(2)
  velkExport(cl, "mapped")
  set.seed(7)
  n <- 2^18  # 2 MiB of doubles
  vals <- list(
    dbl = structure(runif(n), note = "kept"),
    int = sample.int(1000L, n, replace = TRUE),
    lgl = rep(c(TRUE, NA, FALSE), length.out = n),
    cpx = complex(real = runif(n / 2), imaginary = 1),
    raw = as.raw(seq_len(2^21) %% 256),
    mat = matrix(runif(n), ncol = 8, dimnames = list(NULL, letters[1:8])),
    df = data.frame(a = runif(n), b = seq_len(n), f = factor(rep(c("x", "y"), length.out = n)),
                    s = rep(c("p", "q"), length.out = n)),
    nested = list(list(deep = runif(n)), small = 1:3),
    # A vector whose attribute is the large part.
    attr_big = structure(1:3, payload = runif(n)),
    small = runif(100)
  )
  for (nm in names(vals)) assign(nm, vals[[nm]])
  velkExport(cl, names(vals))
  out <- list()
  out$mapped_after_export <- unlist(velkCall(cl, mapped))
  # Each worker compares what it got with what it returns: the session reads
  # the returned copies, which must be whole values.
  out$back <- velkCall(cl, top(function(nms) mget(nms, envir = globalenv())), names(vals))
  out$vals <- vals
  # A worker that serializes its value: read back there and in the session.
  out$reser <- velkCall(cl, top(function() {
    r <- serialize(dbl, NULL)
    list(same_there = identical(unserialize(r), dbl), bytes = r)
  }))
  # Worker 1 changes its value in place (a binding of its own, nothing else
  # refers to it), then worker 2 and the session must see the original.
  velkCall(cl, top(function() {
    if (getOption("Velk.mpi.rank") == 1) evalq({ dbl[1] <- -1; df$a[2] <- -2; int[3] <- -3L }, globalenv())
    invisible()
  }))
  out$after_change <- velkCall(cl, top(function() c(dbl[1], df$a[2], int[3])))
  out$session_after_change <- c(dbl[1], df$a[2], int[3])
  invisible(velkCall(cl, gc))
  out$sum_after_gc <- velkCall(cl, top(function() sum(dbl[-1])))
  # The applies' extra arguments and function, and package parallel's calls.
  out$lapply <- velkLapply(cl, 1:4, top(function(i, x, y) c(sum(x[i:(i + 9)]), y$b[i], mapped())), dbl, df)
  out$lapplylb <- velkLapplyLB(cl, 1:4, top(function(i, x) x[[1]]$deep[i]), nested)
  arg <- runif(n)
  out$seq_expected <- arg[1:4]
  out$parallel <- parallel::clusterCall(cl, top(function(x) list(x[1:4], mapped())), arg)
  parallel::clusterExport(cl, "arg", envir = environment())
  arg[1] <- 42  # a change after the export: the next one sends the new value
  parallel::clusterExport(cl, "arg", envir = environment())
  out$parallel_reexport <- unlist(parallel::clusterCall(cl, top(function() arg[1])))
  velkStop(cl)
  out
}

for (mode in c("on", "off", "unannounced")) {
  test_that(sprintf("workers see the session's values, whole and unchanged by each other (sharing %s)", mode), {
    v <- fn_value(scenario(mode, semantics, list(mode), timeout = 180))
    for (w in 1:2) for (nm in names(v$vals))
      expect_identical(v$back[[w]][[nm]], v$vals[[nm]], info = sprintf("worker %d, %s", w, nm))
    for (w in 1:2) {
      expect_true(v$reser[[w]]$same_there)
      expect_identical(unserialize(v$reser[[w]]$bytes), v$vals$dbl)
    }
    orig <- c(v$vals$dbl[1], v$vals$df$a[2], v$vals$int[3])
    expect_equal(v$after_change[[1]], c(-1, -2, -3))
    expect_equal(v$after_change[[2]], orig)
    expect_equal(v$session_after_change, orig)
    expect_equal(v$sum_after_gc[[2]], sum(v$vals$dbl[-1]))
    expect_equal(v$sum_after_gc[[1]], sum(v$vals$dbl[-1]))
    for (i in 1:4) {
      expect_equal(v$lapply[[i]][1:2], c(sum(v$vals$dbl[i:(i + 9)]), v$vals$df$b[i]))
      expect_identical(v$lapplylb[[i]], v$vals$nested[[1]]$deep[i])
      expect_identical(v$parallel[[min(i, 2)]][[1]], v$seq_expected)
    }
    expect_identical(v$parallel_reexport, c(42, 42))
    maps <- c(v$mapped_after_export, vapply(v$lapply, `[`, 0, 3), vapply(v$parallel, `[[`, 0, 2))
    if (mode == "on") expect_true(all(maps > 0)) else expect_true(all(maps == 0))
  })
}

test_that("only vectors of at least Velk.shared.threshold bytes are shared", {
  v <- fn_value(scenario("threshold", function() {
    options(Velk.shared.threshold = 2^20)
    cl <- velkCluster(1)
    # gc first: the arguments of earlier calls may still be mapped.
    probe <- function(x) {
      gc()
      sum(grepl("memfd:velk", readLines("/proc/self/maps")))
    }
    environment(probe) <- globalenv()
    count <- function(x) velkCall(cl, probe, x)[[1]]
    out <- c(at = count(runif(2^17)), below = count(runif(2^17 - 1)), raw_at = count(raw(2^20)),
             compact = count(1:2^22))
    velkStop(cl)
    out
  }, timeout = 90))
  expect_true(v[["at"]] > 0)
  expect_true(v[["raw_at"]] > 0)
  expect_identical(v[["below"]], 0L)
  # A compact sequence travels as what it is (a few numbers), not expanded.
  expect_identical(v[["compact"]], 0L)
})

test_that("50 exports of distinct 10 MiB values leave no segment and no descriptor behind", {
  v <- fn_value(scenario("fifty", function() {
    memfds <- function() sum(grepl("memfd:velk", Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))))
    cl <- velkCluster(2)
    shm_before <- list.files("/dev/shm")
    held <- fds <- integer()
    for (i in 1:50) {
      x <- runif(10 * 2^17) + i
      velkExport(cl, "x")
      held <- c(held, memfds())
      fds <- c(fds, length(list.files("/proc/self/fd")))
    }
    top <- function(f) { environment(f) <- globalenv(); f }
    sums <- unlist(velkCall(cl, top(function() { gc(); sum(x) })))
    # Segments by inode: one segment may take several lines (huge-page advice
    # splits its mapping).
    maps <- unlist(velkCall(cl, top(function() {
      gc()
      lines <- grep("memfd:velk", readLines("/proc/self/maps"), value = TRUE)
      length(unique(vapply(strsplit(lines, " +"), `[`, "", 5)))
    })))
    # Through package parallel: the segment serves every node, and goes once
    # each of them has read its job.
    parallel::clusterExport(cl, "x", envir = environment())
    out <- list(sums = sums, want = sum(x), maps = maps, held = held, fds = fds, after_parallel = memfds(),
                shm = setdiff(list.files("/dev/shm"), shm_before))
    velkStop(cl)
    out
  }, timeout = 240))
  expect_equal(v$sums, rep(v$want, 2))
  # The session lets a segment go as soon as its export ends ...
  expect_identical(v$held, rep(0L, 50))
  # ... and each worker keeps one mapping (of one segment): the last value.
  expect_identical(v$maps, c(1L, 1L))
  expect_identical(range(v$fds)[2] - range(v$fds)[1], 0L)
  # Package parallel's segment went once its jobs were answered, within the
  # scenario's one call.
  expect_identical(v$after_parallel, 0L)
  expect_identical(grep("velk", v$shm, value = TRUE), character())
})

test_that("a session killed during an export leaves no segment and no worker", {
  skip_unless_spawn()
  dir <- tempfile("shm-kill-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  shm_before <- list.files("/dev/shm")
  script <- file.path(dir, "run.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())),
    "suppressPackageStartupMessages(library(Velk))",
    "cl <- velkCluster(2)",
    sprintf("writeLines(as.character(c(Sys.getpid(), unlist(velkCall(cl, Sys.getpid)))), %s)",
            deparse(file.path(dir, "pids"))),
    "x <- runif(2^25)",  # 256 MiB: each export takes a while
    "repeat velkExport(cl, 'x')"), script)
  bg <- parallel::mcparallel(run_isolated(file.path(R.home("bin"), "Rscript"), script, timeout = 120))
  deadline <- Sys.time() + 60
  while (!file.exists(file.path(dir, "pids")) && Sys.time() < deadline) Sys.sleep(0.2)
  skip_if_not(file.exists(file.path(dir, "pids")), "the session did not start its workers in time")
  Sys.sleep(3)
  pids <- as.integer(readLines(file.path(dir, "pids")))
  tools::pskill(pids[1], tools::SIGKILL)
  deadline <- Sys.time() + 30
  while (any(vapply(pids, pid_alive, TRUE)) && Sys.time() < deadline) Sys.sleep(0.2)
  left <- pids[vapply(pids, pid_alive, TRUE)]
  for (p in left) tools::pskill(p, tools::SIGKILL)
  parallel::mccollect(bg, wait = TRUE, timeout = 30)
  expect_identical(left, integer())
  # (Other programs' files come and go there: only names of ours would count.)
  expect_identical(grep("velk", setdiff(list.files("/dev/shm"), shm_before), value = TRUE), character())
})

test_that("a full shared-memory mount makes the export fall back, with the right value", {
  skip_unless_spawn()
  probe <- suppressWarnings(system2("unshare", c("--mount", "sh", "-c", shQuote("mount -t tmpfs -o size=16m tmpfs /mnt")),
                                    stdout = FALSE, stderr = FALSE))
  if (!identical(probe, 0L)) skip("no mount namespace here (unshare --mount needs root)")
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())),
    "suppressPackageStartupMessages(library(Velk))",
    "cl <- velkCluster(2)",
    "x <- runif(2^23)",  # 64 MiB
    # The default segments live in memory of no mount: the small /dev/shm
    # does not matter to them.
    "velkExport(cl, 'x')",
    "memfd <- velkCall(cl, function() c(sum(x), sum(grepl('memfd:velk', readLines('/proc/self/maps')))))",
    # Segments in the small mount: the reservation fails and the value goes in full.
    "options(Velk.shared.dir = '/dev/shm')",
    "x <- x + 1",
    "velkExport(cl, 'x')",
    "y <- x * 2",
    "velkExport(cl, 'y')",
    "full <- velkCall(cl, function() { gc(); c(sum(x), sum(y), sum(grepl('memfd:velk|/dev/shm/#|/velk-', readLines('/proc/self/maps')))) })",
    "velkStop(cl)",
    sprintf("saveRDS(list(memfd = memfd, full = full, want = c(sum(x - 1), sum(x), sum(y)), shm = list.files('/dev/shm')), %s)",
            deparse(out))), script)
  cmd <- sprintf("mount -t tmpfs -o size=16m tmpfs /dev/shm && exec %s %s",
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  # Open MPI's own shared memory would not fit in 16 MiB either.
  r <- run_isolated("unshare", c("--mount", "sh", "-c", shQuote(cmd)), timeout = 120,
                    env = c(OMPI_MCA_btl = "self,tcp"))
  expect_ran(r)
  v <- readRDS(out)
  for (w in 1:2) {
    expect_equal(v$memfd[[w]][1], v$want[1])
    expect_true(v$memfd[[w]][2] > 0)
    expect_equal(v$full[[w]][1:2], v$want[2:3])
    # Only the first value's segment may still be mapped (it was replaced).
    expect_identical(v$full[[w]][3], 0)
  }
  # Said once, not once per value.
  expect_identical(sum(grepl("large values go to each worker in full", r$err)), 1L)
  expect_identical(grep("velk", v$shm, value = TRUE), character())
})

test_that("package parallel's segments go once its jobs are answered, and a changed value goes again", {
  skip_unless_spawn()
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())),
    "suppressPackageStartupMessages(library(Velk))",
    "memfds <- function() sum(grepl('memfd:velk', Sys.readlink(list.files('/proc/self/fd', full.names = TRUE))))",
    "cl <- velkCluster(2)",
    "x <- runif(2^20)",
    "want <- sum(x)",
    # Sent to both nodes before either answers: one segment serves both.
    "during <- { parallel:::sendCall(cl[[1]], function(x) { Sys.sleep(0.5); sum(x) }, list(x))",
    "            parallel:::sendCall(cl[[2]], function(x) sum(x), list(x)); memfds() }",
    "answers <- c(parallel:::recvResult(cl[[1]]), parallel:::recvResult(cl[[2]]))",
    "after <- memfds()",
    "parallel::clusterExport(cl, 'x')",
    "sums <- unlist(parallel::clusterCall(cl, function() sum(x)))",
    # Changed after an export: the next one carries what it holds now.
    "x[1] <- 42",
    "parallel::clusterExport(cl, 'x')",
    "changed <- unlist(parallel::clusterCall(cl, function() x[1]))",
    "velkStop(cl)",
    sprintf("saveRDS(list(during = during, after = after, ok = all(c(sums, answers) == want), changed = changed), %s)",
            deparse(out))), script)
  expect_ran(run_isolated(file.path(R.home("bin"), "Rscript"), script, timeout = 90))
  v <- readRDS(out)
  expect_identical(v$during, 1L)
  expect_identical(v$after, 0L)
  expect_true(v$ok)
  expect_identical(v$changed, c(42, 42))
})

test_that("an operation that fails midway (a worker killed) leaves the session no segment", {
  v <- fn_value(scenario("killed worker", function() {
    memfds <- function() sum(grepl("memfd:velk", Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))))
    slow <- function(x) { Sys.sleep(20); sum(x) }
    environment(slow) <- globalenv()
    cl <- velkCluster(2)
    victim <- velkCall(cl, Sys.getpid)[[2]]
    x <- runif(2^18)
    parallel::mcparallel({ Sys.sleep(2); tools::pskill(victim, tools::SIGKILL) }, detached = TRUE)
    msg <- tryCatch({ velkCall(cl, slow, x); "no error" }, error = conditionMessage)
    out <- list(msg = msg, left = memfds())
    velkStop(cl)
    out
  }, timeout = 120))
  expect_match(v$msg, "died")
  expect_identical(v$left, 0L)
})

# Another process of the same user can open a held segment through /proc:
# once filled it is sealed, so neither a write nor a change of size gets
# through, and the workers read what the session made.
test_that("a sealed segment refuses a write and a truncation through /proc", {
  v <- fn_value(scenario("sealed", function() {
    cl <- velkCluster(1)
    x <- runif(2^20)
    tamper <- function(v, session) {
      fds <- list.files(file.path("/proc", session, "fd"), full.names = TRUE)
      seg <- fds[grepl("memfd:velk", Sys.readlink(fds))]
      sh <- function(cmd) suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = FALSE, stderr = FALSE))
      list(found = length(seg),
           write = sh(sprintf("printf 'tampered' 1<> %s", seg[1])),
           truncate = sh(sprintf(": > %s", seg[1])),
           sum = sum(v))
    }
    environment(tamper) <- globalenv()
    got <- velkCall(cl, tamper, x, Sys.getpid())[[1]]
    # What a worker maps next is still the session's value.
    again <- velkCall(cl, function(v) sum(v), x)[[1]]
    velkStop(cl)
    list(got = got, again = again, want = sum(x))
  }, timeout = 90))
  expect_identical(v$got$found, 1L)
  expect_false(v$got$write == 0)
  expect_false(v$got$truncate == 0)
  expect_equal(v$got$sum, v$want)
  expect_equal(v$again, v$want)
})
