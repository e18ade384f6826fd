# Clusters that outlive their members: after an apply with re-runs loses
# workers, the survivors take every command point to point; velkRenew
# starts replacements in the dead workers' ranks and velkGrow adds workers,
# both replaying the session's set-up on the new ones; a pre-split apply
# re-splits a dead worker's piece over the others.

scenario <- scenario_memo()

# Worker `victim` (a pid) SIGKILLs itself once, at the start of the first
# element from `at` on that it runs.
die_once <- function(i, victim, at, flag) {
  if (i >= at && Sys.getpid() == victim && !file.exists(flag)) {
    file.create(flag)
    tools::pskill(victim, tools::SIGKILL)
  }
  Sys.sleep(0.005)
}

transports <- list(ucx = character(), tcp = c(OMPI_MCA_pml = "ob1", OMPI_MCA_btl = "self,tcp"))

members <- function(transport) scenario(paste("members", transport), run_scenario(
  timeout = 150, env = transports[[transport]], function(die_once) {
  try_msg <- function(expr) tryCatch(expr, error = conditionMessage)
  cl <- velkCluster(4)
  # Set-up: before the first apply, an evaluation, an export and streams.
  velkEvalQ(cl, { base <- 100; sq <- function(x) x^2 })
  big <- 1:10
  velkExport(cl, "big")
  # Large enough to be shared on a host (2 MiB).
  wide <- runif(2^18)
  velkExport(cl, "wide")
  velkSetRNGStream(cl, 11)
  first_draws <- unlist(velkCall(cl, runif, 1, .setup = FALSE))
  ref_seeded <- velkLapplyLB(cl, 1:20, function(i) runif(1), seed = 5)
  pids <- unlist(velkCall(cl, Sys.getpid))
  flags <- c(tempfile(), tempfile())
  warned <- character()
  lost <- withCallingHandlers(
    velkLapplyLB(cl, 1:60, function(i, pids, flags, die_once) {
      die_once(i, pids[2], 10, flags[1])
      die_once(i, pids[3], 20, flags[2])
      i
    }, pids = pids, flags = flags, die_once = die_once, retry = TRUE),
    warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
  # Degraded: the two survivors take calls, exports and both applies.
  degraded <- list(
    printed = capture.output(print(cl)),
    workers = velkWorkers(cl),
    pids = unlist(velkCall(cl, Sys.getpid)),
    lapply = unlist(velkLapply(cl, 1:9, function(i) i + base)),
    lb = unlist(velkLapplyLB(cl, 1:9, function(i) sq(i))),
    to_dead = try_msg(parallel::clusterCall(cl[2], Sys.getpid)),
    parallel = unlist(parallel::clusterCall(cl[c(1, 4)], function() base)),
    foreach = if (requireNamespace("foreach", quietly = TRUE)) {
      registerDoVelk(cl)
      `%dopar%` <- foreach::`%dopar%`
      unlist(foreach::foreach(i = 1:6) %dopar% (i + base))
    })
  y <- "after the deaths"
  velkExport(cl, "y")
  degraded$y <- unlist(velkCall(cl, function() y))
  # Renewed: replacements in ranks 2 and 3, with the whole set-up.
  cl <- velkRenew(cl)
  # Idle long enough for every survivor to take a closed liveness channel
  # for what it means, its release: it counts as a ring (2 s of polling),
  # then a blocked wait (1 s) hears nothing.
  Sys.sleep(4)
  renewed <- list(
    printed = capture.output(print(cl)),
    pids = unlist(velkCall(cl, Sys.getpid)),
    ranks = unlist(velkCall(cl, function() getOption("Velk.mpi.rank"))),
    seen = velkCall(cl, function() list(base = base, sq = sq(3), big = big, y = y)),
    draws = unlist(velkCall(cl, runif, 1)),
    seeded = velkLapplyLB(cl, 1:20, function(i) runif(1), seed = 5))
  # Grown by two, which see the exports too.
  cl <- velkGrow(cl, 2)
  Sys.sleep(0.3)
  grown <- list(
    workers = velkWorkers(cl),
    ranks = unlist(velkCall(cl, function() getOption("Velk.mpi.rank"))),
    y = unlist(velkCall(cl, function() y)),
    big = velkCall(cl, function() sum(big)),
    wide = unlist(velkCall(cl, function() sum(wide))),
    want_wide = sum(wide),
    # The shared-memory segments each worker maps, by inode.
    segments = velkCall(cl, function() {
      lines <- grep("memfd:velk", readLines("/proc/self/maps"), value = TRUE)
      unique(vapply(strsplit(lines, " +"), `[`, "", 5))
    }),
    lapply = unlist(velkLapply(cl, 1:12, function(i) i * 2)))
  all_pids <- unlist(velkCall(cl, Sys.getpid))
  velkStop(cl)
  # Its workers were ended one at a time: the next start still works.
  cl2 <- velkCluster(2)
  next_start <- length(unlist(velkCall(cl2, Sys.getpid)))
  velkStop(cl2)
  Sys.sleep(0.5)
  list(pids = pids, first_draws = first_draws, ref_seeded = ref_seeded, lost = unlist(lost), warned = warned,
       killed = file.exists(flags), degraded = degraded, renewed = renewed, grown = grown,
       left = Filter(function(p) file.exists(file.path("/proc", p)), all_pids), next_start = next_start)
}, args = list(die_once = die_once)))

test_that("after two deaths the survivors take calls, exports, both applies and single jobs", {
  skip_unless_spawn()
  for (transport in names(transports)) {
    v <- fn_value(members(transport))
    d <- v$degraded
    expect_true(all(v$killed), info = transport)
    expect_identical(v$lost, 1:60, info = transport)
    expect_length(v$warned, 1)
    expect_match(v$warned, "workers 2 .*, 3 .* died during a load-balanced apply", info = transport)
    expect_match(d$printed, "2 of 4 workers alive, usable; workers gone: 2 \\(host .*\\), 3 \\(host .*\\)", info = transport)
    expect_identical(d$workers, 2L, info = transport)
    expect_identical(d$pids, v$pids[c(1, 4)], info = transport)
    expect_identical(d$lapply, as.numeric(101:109), info = transport)
    expect_identical(d$lb, as.numeric((1:9)^2), info = transport)
    expect_match(d$to_dead, "worker 2 \\(host .*, pid [0-9]+\\) is gone; .*velkRenew", info = transport)
    expect_identical(d$parallel, c(100, 100), info = transport)
    if (!is.null(d$foreach)) expect_identical(d$foreach, as.numeric(101:106), info = transport)
    expect_identical(d$y, rep("after the deaths", 2), info = transport)
  }
})

test_that("velkRenew puts replacements in the dead ranks, with the set-up replayed", {
  skip_unless_spawn()
  for (transport in names(transports)) {
    r <- fn_value(members(transport))
    n <- r$renewed
    expect_match(n$printed, "4 workers, usable", info = transport)
    expect_identical(n$pids[c(1, 4)], r$pids[c(1, 4)], info = transport)
    expect_false(any(n$pids[2:3] %in% r$pids), info = transport)
    expect_identical(n$ranks, 1:4, info = transport)
    for (w in 1:4)
      expect_identical(n$seen[[w]], list(base = 100, sq = 9, big = 1:10, y = "after the deaths"),
                       info = paste(transport, w))
    # Survivors draw on from their streams; replacements start theirs afresh.
    expect_identical(n$draws[2:3], r$first_draws[2:3], info = transport)
    expect_false(any(n$draws[c(1, 4)] == r$first_draws[c(1, 4)]), info = transport)
    # Every element has its own stream: the renewed cluster answers as the original.
    expect_identical(n$seeded, r$ref_seeded, info = transport)
  }
})

test_that("velkGrow adds workers after the last rank, and a grown cluster stops cleanly", {
  skip_unless_spawn()
  for (transport in names(transports)) {
    g <- fn_value(members(transport))
    expect_identical(g$grown$workers, 6L, info = transport)
    expect_identical(g$grown$ranks, 1:6, info = transport)
    expect_identical(g$grown$y, rep("after the deaths", 6), info = transport)
    expect_identical(unlist(g$grown$big), rep(55L, 6), info = transport)
    expect_identical(g$grown$wide, rep(g$grown$want_wide, 6), info = transport)
    # The replays gave each pair of new workers one copy of the large
    # export, in one segment: the replacements one, the added workers another.
    seg <- g$grown$segments
    expect_length(seg[[2]], 1)
    expect_identical(seg[[3]], seg[[2]], info = transport)
    expect_length(seg[[5]], 1)
    expect_identical(seg[[6]], seg[[5]], info = transport)
    expect_identical(g$grown$lapply, as.numeric(1:12 * 2), info = transport)
    expect_length(g$left, 0)
    expect_identical(g$next_start, 2L, info = transport)
  }
})

presplit <- function() scenario("presplit", run_scenario(timeout = 120, function(die_once) {
  cl <- velkCluster(4)
  pids <- unlist(velkCall(cl, Sys.getpid))
  task <- function(i, victim, flag, die_once) {
    die_once(i, victim, 9, flag)
    c(i, runif(1))
  }
  out <- list()
  for (split in c("roundrobin", "blocks")) {
    ref <- velkLapply(cl, 1:30, task, victim = 0, flag = "", die_once = die_once, seed = 7, split = split)
    flag <- tempfile()
    victim <- if (split == "roundrobin") pids[3] else pids[4]
    warned <- character()
    run <- withCallingHandlers(
      velkLapply(cl, 1:30, task, victim = victim, flag = flag, die_once = die_once, seed = 7, split = split,
                 retry = TRUE),
      warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
    out[[split]] <- list(ref = ref, run = run, warned = warned, killed = file.exists(flag))
  }
  # Without retry a death still ends the apply (the cluster goes on).
  flag <- tempfile()
  plain <- tryCatch(velkLapply(cl, 1:30, task, victim = pids[1], flag = flag, die_once = die_once),
                    error = conditionMessage)
  velkStop(cl)
  c(out, list(plain = plain))
}, args = list(die_once = die_once)))

test_that("a pre-split apply re-splits a dead worker's piece over the others, with the same numbers", {
  skip_unless_spawn()
  v <- fn_value(presplit())
  for (split in c("roundrobin", "blocks")) {
    r <- v[[split]]
    expect_true(r$killed, info = split)
    expect_identical(r$run, r$ref, info = split)
    expect_length(r$warned, 1)
    expect_match(r$warned, "died during a pre-split apply.*held \\([0-9, ]+\\) were run again", info = split)
  }
  # Round robin: worker 3 of 4 held 3, 7, 11, ...
  expect_match(v$roundrobin$warned, "held \\(3, 7, 11, 15, 19, 23, 27\\)")
  expect_match(v$plain, "worker 1 .* died during a pre-split apply")
})

# The set-up log keeps the order in which things happened: a step replayed
# on a new worker finds what the steps before it made, as it did on the
# first workers.
ordered <- function() scenario("ordered", run_scenario(timeout = 90, function() {
  cl <- velkCluster(2)
  x <- 1
  velkExport(cl, "x")
  velkEvalQ(cl, y <- x * 2)
  x <- 5
  velkExport(cl, "x")
  # Only exports in between: nothing read the first z, which goes.
  z <- 1; velkExport(cl, "z")
  w <- 0; velkExport(cl, "w")
  z <- 2; velkExport(cl, "z")
  # A step drew from the first streams: both stay.
  velkSetRNGStream(cl, 1)
  velkEvalQ(cl, u <- runif(1))
  velkSetRNGStream(cl, 2)
  labels <- velkSetupLog(cl)
  # The bound: one more step fits, the next is not kept.
  old <- options(Velk.setup.max = length(labels) + 1)
  velkEvalQ(cl, a <- 1)
  full <- tryCatch({ velkEvalQ(cl, b <- 2); "no warning" }, warning = conditionMessage)
  at_bound <- velkSetupLog(cl)
  velkSetupLog(cl, drop = length(at_bound))
  options(old)
  cl <- velkGrow(cl, 1)
  seen <- velkCall(cl, function() list(xy = c(x, y), z = z, u = u, a = exists("a"), b = exists("b")))
  velkStop(cl)
  RNGkind("L'Ecuyer-CMRG"); set.seed(1); s <- .Random.seed
  want_u <- numeric()
  for (r in 1:3) { assign(".Random.seed", s, envir = globalenv()); want_u[r] <- runif(1); s <- parallel::nextRNGStream(s) }
  list(labels = labels, full = full, at_bound = at_bound, seen = seen, want_u = want_u)
}))

test_that("a replay keeps the order of the set-up; the log is bounded and steps can be dropped", {
  skip_unless_spawn()
  v <- fn_value(ordered())
  expect_identical(v$labels, c('velkExport of "x"', "velkEvalQ(y <- x * 2)", 'velkExport of "x"',
                               'velkExport of "w"', 'velkExport of "z"', "velkSetRNGStream",
                               "velkEvalQ(u <- runif(1))", "velkSetRNGStream"))
  expect_match(v$full, "set-up log of this cluster is full \\(9 steps, option Velk.setup.max\\): velkEvalQ\\(b <- 2\\)")
  expect_identical(v$at_bound, c(v$labels, "velkEvalQ(a <- 1)"))
  # The new worker (rank 3) answers as the first two do; the dropped step
  # and the one past the bound were not replayed there.
  for (r in 1:3) {
    s <- v$seen[[r]]
    expect_identical(s$xy, c(5, 2), info = r)
    expect_identical(s$z, 2, info = r)
    expect_identical(s$u, v$want_u[r], info = r)
    expect_identical(c(s$a, s$b), if (r < 3) c(TRUE, TRUE) else c(FALSE, FALSE), info = r)
  }
})

# With progress the pre-split apply runs in rounds of one piece per worker:
# a re-split names the elements of X, and a failure carries every round's
# results under X's names.
rounds <- function() scenario("rounds", run_scenario(timeout = 150, function(die_once) {
  task <- function(i, victim, flag, bad, die_once) {
    die_once(i, victim, 13, flag)
    if (i %in% bad) tools::pskill(Sys.getpid(), tools::SIGKILL)
    i * 10
  }
  quiet <- function(expr) suppressMessages(withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  X <- setNames(1:40, paste0("e", 1:40))
  warned <- character()
  cl <- velkCluster(2)
  pids <- unlist(velkCall(cl, Sys.getpid))
  # Rounds of 2: element 13 starts round 7, on worker 1.
  lost <- quiet(velkLapply(cl, X, task, victim = pids[1], flag = tempfile(), bad = 0, die_once = die_once,
                           retry = TRUE, .progress = TRUE))
  velkStop(cl)
  lost_warned <- warned
  cl <- velkCluster(3)
  poisoned <- tryCatch(quiet(velkLapply(cl, X, task, victim = 0, flag = "", bad = 15, die_once = die_once,
                                        retry = 1, .progress = TRUE)), error = function(e) e)
  velkStop(cl)
  list(lost = lost, warned = lost_warned, error = list(class = class(poisoned), message = conditionMessage(poisoned),
       results = poisoned$results, computed = poisoned$computed, failed = poisoned$failed))
}, args = list(die_once = die_once)))

test_that("a pre-split apply with progress re-splits and fails by the elements of X", {
  skip_unless_spawn()
  skip_without("cli")
  v <- fn_value(rounds())
  expect_identical(v$lost, as.list(setNames(1:40 * 10, paste0("e", 1:40))))
  expect_length(v$warned, 1)
  expect_match(v$warned, "The element it held \\(13\\) was run again")
  e <- v$error
  expect_true("velkApplyError" %in% e$class)
  expect_match(e$message, "element 15 killed every worker it ran on")
  expect_identical(e$failed, 15L)
  expect_identical(names(e$results), paste0("e", 1:40))
  expect_true(all(e$computed[1:12]))
  expect_false(e$computed[[15]])
  got <- which(e$computed)
  expect_identical(unname(unlist(e$results[got])), unname(got) * 10)
  expect_match(e$message, sprintf("%d of 40 elements were computed", length(got)))
})

# Each renewal frees the communicators it replaces: the handles MPI gives
# the new ones (their Fortran numbers) are reused instead of growing.
comms <- function() scenario("comms", run_scenario(timeout = 120, function() {
  cl <- velkCluster(1)
  f <- integer()
  for (k in 1:5) {
    cl <- velkGrow(cl, 1)
    f[k] <- getOption("Velk.mpi.f.comm")
  }
  ranks <- unlist(velkCall(cl, function() getOption("Velk.mpi.rank")))
  velkStop(cl)
  list(f = f, ranks = ranks)
}))

test_that("renewals free the communicators they replace", {
  skip_unless_spawn()
  v <- fn_value(comms())
  expect_identical(v$ranks, 1:6)
  expect_lt(max(v$f) - v$f[1], 2)
})
