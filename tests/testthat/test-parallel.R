# Package parallel's cluster functions on a Velk cluster give what they give
# on a socket (PSOCK) cluster of the same size, case by case.

scenario <- spawned_scenarios()
like_psock <- function() scenario("like psock", timeout = 120, function() {
  library(parallel)
  cases <- list(
    call = quote(clusterCall(cl, function(a, b) a + b, 1, 2)),
    call_closure = quote(clusterCall(cl, local({ k <- 5; function() k * 2 }))),
    evalq = quote(clusterEvalQ(cl, { y <- 3; y * 2 })),
    export = quote({ shared <- letters[1:3]; clusterExport(cl, "shared", envir = environment()); clusterEvalQ(cl, rev(shared)) }),
    apply = quote(clusterApply(cl, 1:5, function(i) i^2)),
    apply_lb = quote(clusterApplyLB(cl, 1:7, function(i) i * 2)),
    lapply_named = quote(parLapply(cl, c(a = 1, b = 2, c = 3), function(x, k) x + k, k = 10)),
    lapply_empty = quote(parLapply(cl, list(), identity)),
    lapply_lb_chunks = quote(parLapplyLB(cl, 1:10, function(x) x^2, chunk.size = 3)),
    sapply_matrix = quote(parSapply(cl, 1:6, function(i) c(i, i^2))),
    sapply_names = quote(parSapply(cl, letters[1:4], toupper)),
    sapply_lb = quote(parSapplyLB(cl, 1:5, sqrt)),
    map = quote(clusterMap(cl, function(a, b, sep) paste(a, b, sep = sep), letters[1:4], 1:4, MoreArgs = list(sep = "-"))),
    map_simplify = quote(clusterMap(cl, function(a, b) a * b, 1:4, 5:8, SIMPLIFY = TRUE)),
    rng = quote({ clusterSetRNGStream(cl, 123); parSapply(cl, 1:4, function(i) runif(1)) }),
    error = quote(tryCatch(parLapply(cl, 1:4, function(i) if (i == 3) stop("three") else i), error = conditionMessage)),
    errors = quote(tryCatch(clusterCall(cl, function() stop("everywhere")), error = conditionMessage)),
    big = quote(sum(unlist(clusterCall(cl, function(v) v * 2, as.numeric(1:200000))))),
    # parallel sends no globals: a session variable stays missing on its
    # workers, as on a socket cluster, though Velk's own applies send it.
    global = quote({
      assign("gl_value", 7, envir = globalenv())
      lapply(list(quote(parSapply(cl, 1:2, function(i) gl_value + i)), quote(clusterCall(cl, function() gl_value))),
             function(e) tryCatch(eval(e, globalenv()), error = conditionMessage))
    })
  )
  run_cases <- function(cl) lapply(cases, function(e) eval(e))
  psock <- makePSOCKcluster(2)
  want <- run_cases(psock)
  stopCluster(psock)
  cl <- velkCluster(2)
  got <- run_cases(cl)
  v <- list(want = want, got = got, length = length(cl), node_class = class(cl[[1]]),
            velk_after = velkLapply(cl, 1:2, function(x) -x),
            sub = clusterCall(cl[2], function() getOption("Velk.mpi.rank")),
            # Calls, exports and applies run on every worker: a subset is refused, not widened.
            sub_refused = vapply(list(quote(velkCall(cl[2], Sys.getpid)), quote(velkLapplyLB(cl[[1]], 1:3, identity)),
                                      quote(velkExport(cl[2:1], "cases"))),
                                 function(e) tryCatch({ eval(e); "ran" }, error = conditionMessage), ""),
            whole_again = velkCall(cl[1:2], function() 1))
  stopCluster(cl)
  v$stopped <- tryCatch(velkCall(cl, "sum", 1), warning = conditionMessage, error = conditionMessage)
  v
})

test_that("parallel's cluster functions give on Velk workers what they give on a PSOCK cluster", {
  v <- fn_ran(like_psock())
  expect_setequal(names(v$got), names(v$want))
  for (case in names(v$want)) expect_identical(v$got[[case]], v$want[[case]], label = case)
})

test_that("a Velk cluster is a cluster of velk nodes, and its own functions work on it after parallel's", {
  v <- fn_ran(like_psock())
  expect_identical(v$length, 2L)
  expect_identical(v$node_class, "velk_node")
  expect_identical(v$velk_after, list(-1L, -2L))
})

test_that("parallel runs on a subset of the nodes; Velk's own functions refuse a subset", {
  v <- fn_ran(like_psock())
  expect_identical(v$sub, list(2L))
  expect_true(all(mapply(grepl, c("holds worker 2 of the session's 2 workers", "holds worker 1 of",
                                   "holds 2 workers of the session's 2 workers \\(a subset"), v$sub_refused)),
              info = paste(v$sub_refused, collapse = "\n"))
  expect_identical(v$whole_again, list(1, 1))
})

test_that("stopCluster() stops a Velk cluster for good", {
  v <- fn_ran(like_psock())
  expect_match(v$stopped, "this cluster was stopped by velkStop\\(\\); start new workers with velkCluster\\(\\)")
})

# What a job prints and signals stays off the session's console, as on a
# socket cluster, up to and past velkStop(); asked for, the workers print on
# their own consoles, as makeCluster(outfile = "") makes socket workers do.
test_that("parallel's jobs print and warn on a Velk cluster only where a socket cluster would", {
  skip_unless_spawn()
  r <- run_fn(timeout = 120, function() {
    library(parallel)
    task <- function(i) { cat("out", i, "\n"); message("note ", i); warning("warn ", i); i }
    calls <- function(cl) list(
      lapply = capture.output(a <- parLapply(cl, 1:4, task)),
      lb = capture.output(b <- parSapplyLB(cl, 1:3, task)),
      call = capture.output(d <- clusterCall(cl, task, 9)),
      values = list(a, b, d))
    psock <- makePSOCKcluster(2)
    want <- calls(psock)
    stopCluster(psock)
    invisible(capture.output(cl <- velkCluster(2)))
    got <- calls(cl)
    options(Velk.capture = FALSE)
    raw <- clusterCall(cl, function() { cat("raw\n"); 1 })
    velkStop(cl)
    cat("stopped\n")
    list(want = want, got = got, raw = raw)
  })
  v <- fn_value(r)
  expect_identical(v$got, v$want)
  expect_identical(v$got$lapply, character())
  expect_identical(v$raw, list(1, 1))
  expect_identical(grep("^(out|raw)", r$out, value = TRUE), c("raw", "raw"))
  expect_false(any(grepl("note|warn|Warning", r$err)), info = paste(r$err, collapse = "\n"))
  expect_identical(r$out[length(r$out)], "stopped")
})
