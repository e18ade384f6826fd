# How long the session keeps what it shared: each operation lets go of its
# segments and of the values they were made from when it ends (an operation
# started inside another keeps its own), package parallel's once none of its
# jobs runs, and a stopped cluster keeps nothing.

scenario <- spawned_scenarios()

# Vector memory the session's R holds, in MiB.
lifetimes <- function() scenario("lifetimes", function() {
  vector_mb <- function() { gc(); gc()["Vcells", "used"] * 8 / 2^20 }
  memfds <- function() sum(grepl("memfd:velk", Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))))
  rss_mb <- function() {
    l <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^VmRSS:\\s+([0-9]+) kB", "\\1", l)) / 1024
  }
  top <- function(f) { environment(f) <- globalenv(); f }
  cl <- velkCluster(2)
  # Each case makes a 256 MiB value, gives it to the workers, lets go of it
  # and says how much of it the session still holds.
  cases <- list(
    export_not_logged = function() {
      x <- runif(2^25)
      velkExport(cl, "x", setup = FALSE)
    },
    apply_argument = function() {
      x <- runif(2^25)
      velkLapply(cl, 1:2, top(function(i, v) v[i]), x)
    },
    call_argument = function() {
      x <- runif(2^25)
      velkCall(cl, top(function(v) length(v)), x)
    },
    parallel_export = function() {
      x <- runif(2^25)
      parallel::clusterExport(cl, "x", envir = environment())
    }
  )
  held <- vapply(cases, function(case) {
    before <- vector_mb()
    case()
    vector_mb() - before
  }, 0)
  # Package parallel, 20 times over inside this one call: memory and
  # descriptors come back as each export returns, not at the call's end.
  base_rss <- rss_mb()
  base_fds <- length(list.files("/proc/self/fd"))
  for (i in 1:20) {
    y <- runif(2^22) + i  # 32 MiB
    parallel::clusterExport(cl, "y", envir = environment())
    rm(y)
    invisible(gc())
  }
  loop <- c(rss = rss_mb() - base_rss, fds = length(list.files("/proc/self/fd")) - base_fds,
            memfds = memfds())
  sums <- unlist(velkCall(cl, top(function() sum(y) > 0)))
  # A value in the set-up log goes with the stopped cluster.
  before_stop <- vector_mb()
  z <- rnorm(5e7)  # 381 MiB
  velkExport(cl, "z", setup = TRUE)
  rm(z)
  logged <- vector_mb() - before_stop
  velkStop(cl)
  stopped <- vector_mb() - before_stop
  list(held = held, loop = loop, sums = sums, logged = logged, stopped = stopped, left = memfds())
}, timeout = 240)

test_that("an operation lets go of the values it shared once it ends", {
  v <- fn_value(lifetimes())
  for (case in names(v$held)) expect_lt(v$held[[case]], 8, label = case)
  expect_identical(v$left, 0L)
})

test_that("20 exports of package parallel inside one call give their memory and descriptors back at once", {
  v <- fn_value(lifetimes())
  expect_lt(v$loop[["rss"]], 60)
  expect_lte(v$loop[["fds"]], 2)
  expect_identical(v$loop[["memfds"]], 0)
  expect_identical(v$sums, c(TRUE, TRUE))
})

test_that("a stopped cluster gives back the values it was set up with", {
  v <- fn_value(lifetimes())
  expect_gt(v$logged, 350)  # kept while the cluster may replay it
  expect_lt(v$stopped, 8)
})

# A progress handler runs operations while an apply's shared argument is
# still being read: one on another cluster with a shared argument of its
# own, one refused on the apply's cluster.  Each keeps its own segments.
nested_shares <- function() scenario("nested shares", function() {
  options(progressr.enable = TRUE)
  library(progressr)
  memfds <- function() sum(grepl("memfd:velk", Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))))
  top <- function(f) { environment(f) <- globalenv(); f }
  cl <- velkCluster(2)
  cl2 <- velkCluster(1)
  lib <- .libPaths()
  velkCall(cl, top(function(lib) { .libPaths(lib); library(progressr); NULL }), lib)
  outer <- runif(2^20)
  inner <- runif(2^20)
  seen <- list()
  handlers(make_progression_handler("nested", reporter = list(update = function(...) {
    refused <- tryCatch(velkCall(cl, top(function(v) sum(v)), inner), error = function(e) "refused")
    other <- velkCall(cl2, top(function(v) sum(v)), inner)[[1]]
    seen[[length(seen) + 1]] <<- list(refused = refused, other = other, held = memfds())
  })))
  r <- with_progress({
    p <- progressor(6)
    velkLapplyLB(cl, 1:6, top(function(i, v, p) { Sys.sleep(0.2); p(); sum(v) + i }), outer, p = p)
  })
  out <- list(r = unlist(r), seen = seen, want = c(sum(outer), sum(inner)), left = memfds(),
              after = unlist(velkCall(cl, top(function(v) sum(v)), outer)))
  velkStop(cl)
  velkStop(cl2)
  out
}, timeout = 120)

test_that("an operation inside another keeps its own segments; both answers are right", {
  skip_without("progressr")
  v <- fn_value(nested_shares())
  expect_equal(v$r, v$want[1] + 1:6)
  expect_length(v$seen, 6)
  for (s in v$seen) {
    expect_identical(s$refused, "refused")
    expect_equal(s$other, v$want[2])
    # The apply's segment is still open while it runs.
    expect_gte(s$held, 1)
  }
  expect_equal(v$after, rep(v$want[1], 2))
  expect_identical(v$left, 0L)
})

# A filtered data frame carries its row names as a large integer vector: it
# is shared once, like each column.  Counted in the session while the
# workers run (the session holds one descriptor per segment then).
test_that("a data frame with large row names makes one segment per vector", {
  v <- fn_value(scenario("row names", function() {
    cl <- velkCluster(1)
    df <- data.frame(a = runif(2^19), b = runif(2^19))
    df <- df[df$a > 0.25, ]
    count <- function(d, session) {
      fds <- list.files(file.path("/proc", session, "fd"), full.names = TRUE)
      list(held = sum(grepl("memfd:velk", Sys.readlink(fds))), same = sum(d$a) + sum(as.integer(rownames(d))))
    }
    environment(count) <- globalenv()
    got <- velkCall(cl, count, df, Sys.getpid())[[1]]
    velkStop(cl)
    list(got = got, want = sum(df$a) + sum(as.integer(rownames(df))),
         rn = typeof(.row_names_info(df, 0L)), bytes = 4 * length(.row_names_info(df, 0L)))
  }, timeout = 90))
  expect_identical(v$rn, "integer")
  expect_gt(v$bytes, 2^20)
  expect_equal(v$got$same, v$want)
  expect_identical(v$got$held, 3L)
})

# A worker that loads the package's library (user code calling Velk::) keeps
# mapping what the session shares, and leaves the worker program's classes
# in charge.
test_that("a worker that loads the library still maps shared values", {
  v <- fn_value(scenario("library in a worker", function() {
    cl <- velkCluster(1)
    lib <- .libPaths()
    velkCall(cl, function(lib) { .libPaths(lib); suppressPackageStartupMessages(library(Velk)); NULL }, lib)
    x <- runif(2^20)
    velkExport(cl, "x")
    got <- velkCall(cl, function() {
      gc()
      c(sum = sum(x), maps = sum(grepl("memfd:velk", readLines("/proc/self/maps"))))
    })[[1]]
    velkStop(cl)
    list(got = got, want = sum(x))
  }, timeout = 90))
  expect_equal(v$got[["sum"]], v$want)
  expect_gt(v$got[["maps"]], 0)
})

# Values the session shared are collected after their operations, and
# their finalizers are the library's: unloaded while such garbage waits,
# the library stays mapped, and the collection that follows runs them.
test_that("the library unloaded with shared values still to be collected leaves the session sound", {
  v <- fn_value(scenario("unloaded with garbage", function() {
    cl <- velkCluster(1)
    x <- runif(2^20)
    velkExport(cl, "x", setup = FALSE)
    velkLapply(cl, 1:2, function(i, v) v[i], x)
    velkStop(cl)
    library.dynam.unload("Velk", system.file(package = "Velk"))
    for (i in 1:3) invisible(gc())
    list(after = sum(x) > 0)
  }, timeout = 90))
  expect_true(v$after)
})

# The sharing code under R's memory management: gctorture in the session
# and on the worker while values with shared columns, attributes and row
# names go out through every path (the threshold lowered so that small
# vectors are shared and gctorture stays fast enough).
test_that("shared values come out whole under gctorture on both sides", {
  skip_if_light()
  v <- fn_value(scenario("gctorture", function() {
    options(Velk.shared.threshold = 1024)
    cl <- velkCluster(1)
    df <- data.frame(a = runif(400), b = 1:400)[c(TRUE, FALSE, TRUE), ]
    val <- list(df = df, m = structure(matrix(runif(400), 20), extra = as.raw(1:200 %% 7)), cx = complex(real = runif(150)))
    top <- function(f) { environment(f) <- globalenv(); f }
    velkCall(cl, function() { gctorture(TRUE); NULL })
    gctorture(TRUE)
    velkExport(cl, "val")
    back <- velkCall(cl, top(function() val))[[1]]
    applied <- velkLapply(cl, 1:2, top(function(i, v) sum(v$df$a) + i), val)
    parallel::clusterExport(cl, "val", envir = environment())
    via_parallel <- parallel::clusterCall(cl, top(function() val))[[1]]
    gctorture(FALSE)
    velkCall(cl, function() { gctorture(FALSE); NULL })
    velkStop(cl)
    list(back = back, applied = unlist(applied), via_parallel = via_parallel, val = val)
  }, timeout = 300))
  expect_identical(v$back, v$val)
  expect_identical(v$via_parallel, v$val)
  expect_equal(v$applied, sum(v$val$df$a) + 1:2)
})
