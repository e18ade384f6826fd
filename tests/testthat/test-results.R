# Large results of the applies: answers from a few bytes to 100 MiB, in every
# form the session reads (made in place, copied out of their block, or read
# by R), come back as lapply makes them, and stay the session's own.

scenario <- spawned_scenarios()

# Element i of the table makes result i; its size spans the thresholds of
# the receive path (answers kept in a reused buffer up to 1 MiB, landed
# above), and its form decides how it is read.
result_cases <- function() {
  list(
    list("double", 1024), list("double", 2^20 - 64), list("double", 2^20 + 64), list("double", 100 * 2^20),
    list("integer, odd length", 3e6 + 4), list("raw, unaligned length", 5e6 + 3),
    list("logical", 4e6), list("complex", 8e6),
    list("list of two large vectors", 6e6), list("small then large", 6e6),
    list("attribute", 4e6), list("data frame", 4e6), list("character", 2e6), list("NULL", 0))
}

make_result <- function(case) {
  kind <- case[[1]]
  bytes <- case[[2]]
  # No compact sequences: those travel as a few bytes whatever their length.
  num <- function(n) { x <- numeric(n); x[] <- seq_len(n) / 3; x }
  switch(kind,
         "double" = num(bytes / 8),
         "integer, odd length" = { x <- integer(bytes / 4); x[] <- seq_along(x) %% 1000L; x },
         "raw, unaligned length" = { x <- raw(bytes); x[] <- as.raw(seq_len(bytes) %% 251); x },
         "logical" = rep(c(TRUE, NA, FALSE), length.out = bytes / 4),
         "complex" = complex(real = num(bytes / 16), imaginary = -1),
         "list of two large vectors" = list(num(bytes / 16), num(bytes / 16) + 1),
         "small then large" = list(1L, num(bytes / 8)),
         "attribute" = { x <- num(bytes / 8); attr(x, "unit") <- "m"; x },
         "data frame" = data.frame(a = num(bytes / 16), b = seq_len(bytes / 16)),
         "character" = rep(c("a", "bb", NA), length.out = bytes / 8),
         "NULL" = NULL)
}

test_that("results of 1 KiB to 100 MiB, mixed in one apply, are lapply's, in order", {
  v <- fn_value(scenario("mixed", function(cases, make) {
    environment(make) <- globalenv()
    cl <- velkCluster(2)
    on.exit(velkStop(cl))
    want <- lapply(cases, make)
    lb <- velkLapplyLB(cl, cases, make)
    pre <- velkLapply(cl, cases, make)
    # Twice more: the second apply of a session reuses what the first made.
    again <- velkLapplyLB(cl, rev(cases), make)
    # The same values as elements: they land on the workers and go back.
    echo <- velkLapplyLB(cl, want, identity)
    list(lb = identical(lb, want), pre = identical(pre, want), again = identical(again, rev(want)),
         echo = identical(echo, want),
         differ = which(!mapply(identical, lb, want)))
  }, args = list(cases = result_cases(), make = make_result), timeout = 240))
  expect_true(v$lb, info = paste("differ:", paste(v$differ, collapse = ", ")))
  expect_true(v$pre)
  expect_true(v$again)
  expect_true(v$echo)
})

test_that("a large result outlives its cluster and the session's collections", {
  v <- fn_value(scenario("kept", function() {
    cl <- velkCluster(2)
    r <- velkLapplyLB(cl, 1:2, function(i) { x <- numeric(2^24); x[] <- i; x })
    velkStop(cl)
    gc(); gc()
    # Changing a kept result copies nothing else, and the other is intact.
    r[[1]][1] <- -1
    y <- r[[2]]
    rm(r); gc()
    list(len = length(y), all_two = all(y == 2), sum = sum(y))
  }, timeout = 120))
  expect_identical(v$len, as.integer(2^24))
  expect_true(v$all_two)
  expect_identical(v$sum, 2 * 2^24)
})

test_that("large answers are sent and made in place under gctorture on both sides", {
  v <- fn_value(scenario("torture", function() {
    cl <- velkCluster(1)
    on.exit(velkStop(cl))
    f <- function(i) {
      x <- numeric(2^18 + i); x[] <- i
      if (i == 1) x else list(i, x, as.raw(1:3))
    }
    environment(f) <- globalenv()
    velkCall(cl, gctorture, TRUE)
    gctorture(TRUE)
    r <- velkLapplyLB(cl, 1:2, f)
    gctorture(FALSE)
    velkCall(cl, gctorture, FALSE)
    list(same = identical(r, lapply(1:2, f)))
  }, timeout = 240))
  expect_true(v$same)
})
