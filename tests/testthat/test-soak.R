# Long-running checks of the C++ under R's memory management: every R-level
# operation under gctorture, and a soak of random operations that must keep
# the workers in step and the master's memory flat.  Each scenario is one R
# session (a function run by run_fn in a fresh process, under a time-out);
# the tests after it each look at one behaviour of its run.

soak_run <- local({
  runs <- list()
  function(name, fun, timeout) {
    skip_unless_spawn()
    skip_if_light()
    if (is.null(runs[[name]])) {
      # In the run's global environment: a closure sent on to the workers
      # carries its enclosing environments along.
      environment(fun) <- globalenv()
      runs[[name]] <<- run_fn(fun, timeout = timeout)
    }
    fn_value(runs[[name]])
  }
})

tortured <- function() soak_run("gctorture", timeout = 300, function() {
  cl <- velkCluster(2)
  # The functions sent keep the global environment, as a script's would:
  # with this frame as their enclosure each send would serialize it too,
  # which gctorture makes slow.
  fns <- local(list(
    add = function(x, y) x + y, double = function(x) x * 2,
    chr = function(x) if (is.character(x)) stop("chr") else x, id = function(i) i,
    f = function() { Sys.sleep(0.2); "f" }, p = function() "p",
    # The first worker to run task 2 dies (parallel's apply with re-runs).
    dies = function(i, flag) {
      if (i == 2 && !file.exists(flag)) { file.create(flag); tools::pskill(Sys.getpid(), tools::SIGKILL) }
      i
    }), globalenv())
  gctorture(TRUE)
  a <- velkCall(cl, fns$add, 1, 2)
  b <- velkLapply(cl, list(u = 1, v = 2, w = 3), fns$double)
  c2 <- tryCatch(velkLapplyLB(cl, list(1, "a", 3), fns$chr), error = conditionMessage)
  velkExport(cl, "a")
  d <- velkEvalQ(cl, a[[1]] * 10)
  # Single jobs of two senders on one worker: answers queued and taken out of turn.
  e <- parallel::clusterApplyLB(cl, 1:3, fns$id)
  own <- c(future = Velk:::node_ticket(), parallel = Velk:::node_ticket())
  Velk:::node_send(cl, 1, fns$f, owner = own[["future"]])
  Velk:::node_send(cl, 1, fns$p, owner = own[["parallel"]])
  q <- c(Velk:::node_recv(cl, 1, owner = own[["parallel"]])$value, Velk:::node_recv(cl, 1, owner = own[["future"]])$value)
  options(Velk.retry = TRUE)
  warned <- character()
  lost <- withCallingHandlers(parallel::clusterApplyLB(cl, 1:4, fns$dies, flag = tempfile()), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  gctorture(FALSE)
  velkStop(cl)
  list(a = a, b = b, c2 = c2, d = d, e = e, q = q, lost = lost, warned = warned)
})

test_that("calls, applies, exports and remote evaluations run clean under gctorture", {
  v <- tortured()
  expect_identical(v$a, list(3, 3))
  expect_identical(v$b, list(u = 2, v = 4, w = 6))
  expect_match(v$c2, "^one remote produced an error: .*chr")
  expect_identical(v$d, list(30, 30))
})

test_that("single jobs run clean under gctorture", {
  v <- tortured()
  expect_identical(v$e, list(1L, 2L, 3L))
  expect_identical(v$q, c("p", "f"))
  expect_identical(v$lost, as.list(1:4))
  expect_match(v$warned, "died during a load-balanced apply of package parallel")
})

soaked <- function() soak_run("random", timeout = 600, function() {
  rss <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                                   grep("VmRSS", readLines("/proc/self/status"), value = TRUE))) / 1024
  cl <- velkCluster(3)
  set.seed(42)
  ok <- 0; wrong <- character()
  check <- function(got, want, what) if (identical(got, want)) ok <<- ok + 1 else wrong <<- c(wrong, what)
  one <- function(i) {
    size <- sample(c(0, 10, 1e3, 1e5, 5e5), 1)
    payload <- runif(size)
    fail <- runif(1) < 0.1
    f <- function(x, p) { if (isTRUE(x == -1)) stop("planned"); length(p) + x }
    op <- sample(c("call", "export", "seq", "lb"), 1)
    X <- as.list(sample(0:20, sample(0:12, 1), TRUE))
    if (fail) X <- c(X, list(-1))
    res <- tryCatch(switch(op,
      call = velkCall(cl, f, if (fail) -1 else 1, payload),
      # The exported value, not one the function carries in its enclosure.
      export = { soak_value <- payload; velkExport(cl, "soak_value")
                 velkCall(cl, local(function() length(soak_value), globalenv())) },
      seq = velkLapply(cl, X, f, payload),
      lb = velkLapplyLB(cl, X, f, payload)), error = function(e) "remote error")
    want <- switch(op,
      call = if (fail) "remote error" else rep(list(size + 1), 3),
      export = rep(list(as.integer(size)), 3),
      seq = , lb = if (fail) "remote error" else lapply(X, function(x) as.integer(size) + x))
    check(res, want, paste(i, op))
  }
  for (i in 1:50) one(i)
  start <- rss()
  # The resident size swings with what the last operations left for R and
  # malloc to give back: read every 250 operations after gc() over 3,000,
  # it went 101, 101, 144, 105, 120, 101, ..., 196, 144, 101 MB, with no
  # trend.  A leak raises the floor, so the end is the least of the last
  # five readings.
  ends <- numeric()
  for (i in 51:1000) {
    one(i)
    if (i > 900 && i %% 20 == 0) { gc(); ends <- c(ends, rss()) }
  }
  end <- min(ends)
  velkStop(cl)
  list(ok = ok, wrong = wrong, start = start, end = end)
})

test_that("1,000 random operations keep the workers in step", {
  v <- soaked()
  expect_identical(v$wrong, character())
  expect_identical(v$ok, 1000)
})

test_that("1,000 random operations keep the master's memory flat", {
  v <- soaked()
  record_figure(sprintf("soak: resident %.0f MB after 50 operations, %.0f MB after 1,000", v$start, v$end))
  # AddressSanitizer keeps freed memory in quarantine: resident size says
  # nothing about leaks under make sanitize.
  skip_memory_figures_under_sanitizer()
  expect_lt(v$end - v$start, 50)
})
