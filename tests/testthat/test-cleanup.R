# What a session leaves on the machine once it has ended.

test_that("a session that spawned workers leaves nothing in the temporary directory", {
  skip_unless_spawn()
  tmp <- tempfile("velk-tmp-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  pids <- fn_value(run_scenario(function() {
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    velkStop(cl)
    pids
  }, env = c(TMPDIR = tmp)))
  expect_length(pids, 2)
  # The singleton daemon may still be leaving when R has ended.
  deadline <- Sys.time() + 10
  while (length(left <- list.files(tmp, all.files = TRUE, no.. = TRUE)) && Sys.time() < deadline)
    Sys.sleep(0.2)
  expect_identical(left, character())
})
