# The load-balanced apply keeps several elements waiting at each worker.  Each
# worker must still take its elements one at a time in the order they were
# sent, and every result must land at its own position, whatever the depth
# and however many pieces an element takes.

pipeline_scenario <- function() {
  cl <- velkCluster(2)
  # Distinct elements of 0 to about 3 pieces of the small-chunk build, mixed
  # with tiny ones, so that a result put at a neighbour's place shows.
  set.seed(1)
  sizes <- c(0, 5, 4095, 4096, 4097, 9000, 13000, 3, 8191, 12289, 1, 2, 7000, 20, 4000, 16000, 6, 9)
  X <- lapply(seq_along(sizes), function(i) as.raw(sample(0:255, sizes[i], TRUE)))
  # Made at the session's top level: each element then weighs what its size
  # says, and each worker keeps its log in its own global environment.
  f <- function(x) {
    # each worker logs the positions it served, in the order it served them
    seen <<- c(seen, attr(x, "pos"))
    if (length(x) %% 3 == 0) Sys.sleep(0.02)  # uneven work: the balance matters
    rev(x)
  }
  environment(f) <- globalenv()
  Xp <- Map(function(x, i) structure(x, pos = i), X, seq_along(X))
  out <- list()
  for (depth in c(1, 2, 5)) {
    options(Velk.lb.inflight = depth)
    velkEvalQ(cl, seen <- integer(0))
    r <- velkLapplyLB(cl, Xp, f)
    logs <- velkEvalQ(cl, seen)
    out[[as.character(depth)]] <- list(
      same = identical(lapply(r, function(v) { attributes(v) <- NULL; v }), lapply(X, rev)),
      logs = logs)
  }
  velkStop(cl)
  out
}

test_that("pipelined elements reach each worker in order and come back to their places", {
  skip_unless_spawn()
  lib <- if (nzchar(velk_small_lib())) velk_small_lib() else velk_lib()
  out <- fn_value(run_scenario(pipeline_scenario, timeout = 120, lib = lib))
  expect_named(out, c("1", "2", "5"))
  for (depth in names(out)) {
    o <- out[[depth]]
    expect_true(o$same, label = paste("results at depth", depth))
    served <- unlist(o$logs)
    expect_setequal(served, 1:18)
    expect_length(served, 18)
    # elements go out in X order, so each worker sees increasing positions
    for (log in o$logs) expect_false(is.unsorted(log), label = paste("order at depth", depth))
  }
})
