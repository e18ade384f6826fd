# One real payload above 2^31 bytes: a 2.2 GB raw vector to a worker and back,
# in pieces of 2^30 bytes.

test_that("a 2.2 GB payload goes to a worker and comes back intact", {
  skip_unless_spawn()
  skip_if_light()
  skip_if(Sys.getenv("VELK_SKIP_LARGE") == "1", "VELK_SKIP_LARGE=1")
  v <- fn_value(run_scenario(function() {
    # What the worker runs is made at the session's top level: a function
    # made here would carry this frame, and its 2.2 GB, along.
    at_top <- function(f) { environment(f) <- globalenv(); f }
    mark <- at_top(function(v) { v[1] <- as.raw(9); v })
    hwm <- at_top(function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("VmHWM", readLines("/proc/self/status"), value = TRUE))) / 2^20)
    cl <- velkCluster(1)
    n <- 2.2e9
    x <- raw(n)
    x[c(1, 2^30, 2^30 + 1, 2^31, 2^31 + 1, n)] <- as.raw(c(1, 2, 3, 4, 5, 6))
    t0 <- Sys.time()
    back <- velkCall(cl, mark, x)[[1]]
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    worker_hwm <- velkCall(cl, hwm)[[1]]
    out <- list(len = length(back), marks = as.integer(back[c(1, 2^30, 2^30 + 1, 2^31, 2^31 + 1, n)]),
                secs = secs, master_gb = hwm(), worker_gb = worker_hwm)
    velkStop(cl)
    out
  }, timeout = 600))
  expect_identical(v$len, 2.2e9)
  expect_identical(v$marks, c(9L, 2L, 3L, 4L, 5L, 6L))
  record_figure(sprintf("2.2 GB round trip: %.1f s; peak resident: master %.1f GB, worker %.1f GB",
                        v$secs, v$master_gb, v$worker_gb))
})
