# Reproducible random numbers: per-element streams that make an apply's
# results independent of the number of workers, the chunking and the
# scheduling, and per-worker streams as clusterSetRNGStream makes them.

rng_script <- function(workers) sprintf('
cl <- velkCluster(%d)
draw <- function(i) runif(2)
runs <- list(
  lb = velkLapplyLB(cl, 1:11, draw, seed = 42),
  lb_chunks = velkLapplyLB(cl, 1:11, draw, seed = 42, chunk.size = 4),
  roundrobin = velkLapply(cl, 1:11, draw, seed = 42),
  blocks = velkLapply(cl, 1:11, draw, seed = 42, split = "blocks"),
  map = velkMap(cl, function(i, j) runif(2), 1:11, 0, seed = 42, .scheduling = "dynamic"))

# The definition, computed here: element i draws from the i-th successor of
# the stream set.seed(42) makes.
RNGkind("L\'Ecuyer-CMRG"); set.seed(42); s <- .Random.seed
want <- lapply(1:11, function(i) { s <<- parallel::nextRNGStream(s); assign(".Random.seed", s, envir = globalenv()); runif(2) })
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
RNGkind("L\'Ecuyer-CMRG"); set.seed(123); s <- .Random.seed
want_streams <- list()
for (w in seq_len(%d)) { assign(".Random.seed", s, envir = globalenv()); want_streams[[w]] <- runif(3); s <- parallel::nextRNGStream(s) }
RNGkind("default", "default", "default")
report(runs = runs, want = want, other_seed = velkLapplyLB(cl, 1:11, draw, seed = 43),
       master_untouched = identical(a, b), seed_true = list(t1, t2, t3), kind = RNGkind()[1],
       streams = streams, after_seeded = after_seeded, want_streams = want_streams)
velkStop(cl)
', workers, workers)

test_that("seeded applies give the same numbers on 2 and 4 workers, whatever the split; worker streams follow clusterSetRNGStream", {
  skip_unless_spawn()
  two <- expect_ran(run_r(rng_script(2), timeout = 180))$values
  four <- expect_ran(run_r(rng_script(4), timeout = 180))$values

  for (v in list(two, four)) {
    for (k in names(v$runs)) expect_identical(v$runs[[k]], v$want, info = k)
    expect_false(identical(v$other_seed, v$want))
    expect_true(v$master_untouched)
    expect_identical(v$seed_true[[1]], v$seed_true[[2]])
    expect_false(identical(v$seed_true[[1]], v$seed_true[[3]]))
    expect_identical(v$kind, "Mersenne-Twister")
    expect_identical(v$streams, v$want_streams)
    expect_identical(v$after_seeded, v$streams)
  }
  expect_identical(two$runs, four$runs)
  expect_length(four$streams, 4)
  expect_false(identical(four$streams[[1]], four$streams[[2]]))
})
