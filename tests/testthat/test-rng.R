# Reproducible random numbers: per-element streams that make an apply's
# results independent of the number of workers, the chunking and the
# scheduling, and per-worker streams as clusterSetRNGStream makes them.
# The same session runs on 2 and on 4 workers; the tests below each look at
# one behaviour of both runs.

# Each scenario runs once, however many tests look at it.
scenario <- spawned_scenarios()

draws <- function(workers) scenario(paste("workers", workers), args = list(workers = workers), timeout = 180, function(workers) {
  cl <- velkCluster(workers)
  draw <- function(i) runif(2)
  runs <- list(
    lb = velkLapplyLB(cl, 1:11, draw, seed = 42),
    lb_chunks = velkLapplyLB(cl, 1:11, draw, seed = 42, chunk.size = 4),
    roundrobin = velkLapply(cl, 1:11, draw, seed = 42),
    blocks = velkLapply(cl, 1:11, draw, seed = 42, split = "blocks"),
    map = velkMap(cl, function(i, j) runif(2), 1:11, 0, seed = 42, .scheduling = "dynamic"))
  # The workers had no seed before those applies: none is left, and their
  # generator is R's default again.
  fresh <- velkCall(cl, function() {
    had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
    kind <- RNGkind()
    set.seed(1)
    list(had = had, kind = kind, draw = runif(1))
  })

  # The definition, computed here: element i draws from the first substream
  # of the i-th stream from the one set.seed(42) makes (future.seed's).
  RNGkind("L'Ecuyer-CMRG"); set.seed(42); s <- .Random.seed
  want <- lapply(1:11, function(i) {
    assign(".Random.seed", parallel::nextRNGSubStream(s), envir = globalenv())
    s <<- parallel::nextRNGStream(s)
    runif(2)
  })
  RNGkind("default", "default", "default")

  set.seed(1); a <- runif(3)
  set.seed(1); invisible(velkLapplyLB(cl, 1:3, draw, seed = 42)); b <- runif(3)
  set.seed(5); t1 <- velkLapplyLB(cl, 1:3, draw, seed = TRUE)
  set.seed(5); t2 <- velkLapplyLB(cl, 1:3, draw, seed = TRUE)
  t3 <- velkLapplyLB(cl, 1:3, draw, seed = TRUE)

  # Per-worker streams, and a seeded apply leaves them where they were.
  velkSetRNGStream(cl, 123)
  streams <- velkCall(cl, runif, 3)
  velkSetRNGStream(cl, 123)
  invisible(velkLapply(cl, 1:5, draw, seed = 7))
  after_seeded <- velkCall(cl, runif, 3)
  RNGkind("L'Ecuyer-CMRG"); set.seed(123); s <- .Random.seed
  want_streams <- list()
  for (w in seq_len(workers)) { assign(".Random.seed", s, envir = globalenv()); want_streams[[w]] <- runif(3); s <- parallel::nextRNGStream(s) }
  RNGkind("default", "default", "default")
  out <- list(runs = runs, want = want, other_seed = velkLapplyLB(cl, 1:11, draw, seed = 43),
              master_untouched = identical(a, b), seed_true = list(t1, t2, t3), kind = RNGkind()[1],
              streams = streams, after_seeded = after_seeded, want_streams = want_streams,
              fresh = fresh, fresh_want = list(had = FALSE, kind = RNGkind(), draw = { set.seed(1); runif(1) }))
  velkStop(cl)
  out
})
both <- function() list(two = fn_value(draws(2)), four = fn_value(draws(4)))

test_that("a seeded apply draws element i from the i-th stream's substream, on 2 and 4 workers, whatever the split", {
  b <- both()
  for (v in b) for (k in names(v$runs)) expect_identical(v$runs[[k]], v$want, info = k)
  expect_identical(b$two$runs, b$four$runs)
})

test_that("another seed gives other numbers", {
  for (v in both()) expect_false(identical(v$other_seed, v$want))
})

test_that("a seeded apply leaves the master's random numbers and generator alone", {
  for (v in both()) {
    expect_true(v$master_untouched)
    expect_identical(v$kind, "Mersenne-Twister")
  }
})

test_that("a seeded apply on fresh workers leaves them without a seed and on the default generator", {
  for (v in both()) {
    expect_length(v$fresh, length(v$streams))
    for (w in v$fresh) expect_identical(w, v$fresh_want)
  }
})

test_that("seed = TRUE takes its seed from the master's stream", {
  for (v in both()) {
    expect_identical(v$seed_true[[1]], v$seed_true[[2]])
    expect_false(identical(v$seed_true[[1]], v$seed_true[[3]]))
  }
})

test_that("worker streams follow clusterSetRNGStream, and a seeded apply leaves them where they were", {
  b <- both()
  for (v in b) {
    expect_identical(v$streams, v$want_streams)
    expect_identical(v$after_seeded, v$streams)
  }
  expect_length(b$four$streams, 4)
  expect_false(identical(b$four$streams[[1]], b$four$streams[[2]]))
})

# Code ported from future.apply keeps its numbers: every apply with seed = s
# draws what future_lapply / future_mapply with future.seed = s draw,
# computed here by future.apply itself, for 1, 2 and 5 workers.
ported <- function(workers) scenario(paste("future.apply", workers), args = list(workers = workers), timeout = 180, function(workers) {
  suppressPackageStartupMessages(library(future.apply))
  plan(sequential)
  cl <- velkCluster(workers)
  draw <- function(i) c(i, runif(2), rnorm(1), sample.int(100, 1))
  seven <- { RNGkind("L'Ecuyer-CMRG"); set.seed(3); s <- .Random.seed; RNGkind("default", "default", "default"); s }
  cases <- list(
    list(name = "lb", velk = function(s) velkLapplyLB(cl, 1:13, draw, seed = s)),
    list(name = "lb chunked", velk = function(s) velkLapplyLB(cl, 1:13, draw, seed = s, chunk.size = 3)),
    list(name = "roundrobin", velk = function(s) velkLapply(cl, 1:13, draw, seed = s)),
    list(name = "blocks", velk = function(s) velkLapply(cl, 1:13, draw, seed = s, split = "blocks")),
    list(name = "sapply lb", velk = function(s) as.list(as.data.frame(velkSapplyLB(cl, 1:13, draw, seed = s)))))
  seeds <- list(`42` = 42, `-7` = -7L, seven = seven)
  out <- list()
  for (sn in names(seeds)) {
    want <- future_lapply(1:13, draw, future.seed = seeds[[sn]])
    for (cs in cases) {
      got <- cs$velk(seeds[[sn]])
      out[[paste(cs$name, sn)]] <- list(got = unname(got), want = want)
    }
    out[[paste("map", sn)]] <- list(
      got = velkMap(cl, function(i, j) c(i + j, runif(1)), 1:7, 7:1, seed = seeds[[sn]], .scheduling = "dynamic"),
      want = future_mapply(function(i, j) c(i + j, runif(1)), 1:7, 7:1, future.seed = seeds[[sn]], SIMPLIFY = FALSE))
  }
  # seed = TRUE from the same session state, Mersenne-Twister or
  # L'Ecuyer-CMRG.
  set.seed(5); want <- future_lapply(1:6, draw, future.seed = TRUE)
  set.seed(5); out[["TRUE"]] <- list(got = velkLapplyLB(cl, 1:6, draw, seed = TRUE), want = want)
  RNGkind("L'Ecuyer-CMRG"); set.seed(6); want <- future_lapply(1:6, draw, future.seed = TRUE)
  set.seed(6); out[["TRUE lecuyer"]] <- list(got = velkLapply(cl, 1:6, draw, seed = TRUE), want = want)
  velkStop(cl)
  out
})

test_that("seed = s gives future_lapply(future.seed = s)'s numbers for 1, 2 and 5 workers, pre-split and balanced", {
  skip_without("future.apply")
  for (w in c(1, 2, 5)) {
    runs <- fn_value(ported(w))
    expect_length(runs, 20)
    for (k in names(runs)) expect_identical(runs[[k]]$got, runs[[k]]$want, info = paste(w, "workers:", k))
  }
})
