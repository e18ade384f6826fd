# Long-running checks of the C++ under R's memory management: every R-level
# operation under gctorture, and a soak of random operations that must keep
# the workers in step and the master's memory flat.

test_that("the operations run clean under gctorture", {
  skip_unless_spawn()
  skip_if_light()
  r <- expect_ran(run_r('
    cl <- velkCluster(2)
    gctorture(TRUE)
    a <- velkCall(cl, function(x, y) x + y, 1, 2)
    b <- velkLapply(cl, list(u = 1, v = 2, w = 3), function(x) x * 2)
    c2 <- tryCatch(velkLapplyLB(cl, list(1, "a", 3), function(x) if (is.character(x)) stop("chr") else x),
                   error = conditionMessage)
    velkExport(cl, "a")
    d <- velkEvalQ(cl, a[[1]] * 10)
    # Single jobs of two senders on one worker: answers queued and taken out of turn.
    e <- parallel::clusterApplyLB(cl, 1:3, function(i) i)
    Velk:::node_send(cl, 1, function() { Sys.sleep(0.2); "f" }, owner = "future")
    Velk:::node_send(cl, 1, function() "p", owner = "parallel")
    q <- c(Velk:::node_recv(cl, 1, owner = "parallel")$value, Velk:::node_recv(cl, 1, owner = "future")$value)
    gctorture(FALSE)
    report(a = a, b = b, c2 = c2, d = d, e = e, q = q)
    velkStop(cl)
  ', timeout = 300))
  v <- r$values
  expect_identical(v$a, list(3, 3))
  expect_identical(v$b, list(u = 2, v = 4, w = 6))
  expect_match(v$c2, "^one remote produced an error: .*chr")
  expect_identical(v$d, list(30, 30))
  expect_identical(v$e, list(1L, 2L, 3L))
  expect_identical(v$q, c("p", "f"))
})

test_that("1,000 random operations keep the workers in step and memory flat", {
  skip_unless_spawn()
  skip_if_light()
  r <- expect_ran(run_r('
    rss <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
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
        export = { soak_value <- payload; velkExport(cl, "soak_value"); velkCall(cl, function() length(soak_value)) },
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
    for (i in 51:1000) one(i)
    gc(); end <- rss()
    report(ok = ok, wrong = wrong, start = start, end = end)
    velkStop(cl)
  ', timeout = 600))
  v <- r$values
  expect_identical(v$wrong, character())
  expect_identical(v$ok, 1000)
  # AddressSanitizer keeps freed memory in quarantine: resident size says
  # nothing about leaks under make sanitize.
  if (!nzchar(Sys.getenv("LD_PRELOAD"))) expect_lt(v$end - v$start, 50)
  record_figure(sprintf("soak: resident %.0f MB after 50 operations, %.0f MB after 1,000", v$start, v$end))
})
