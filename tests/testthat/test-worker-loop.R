# The worker's command loop, driven by a stand-in master that sends command
# codes the real master never sends.

test_that("unknown command codes are ignored and the worker stays in step", {
  skip_unless_spawn()
  # The stand-in does not finalize; the worker must still have left by the
  # time the stand-in exits, so give the check a short grace period.
  r <- run_fake_master("; sleep 3")
  expect_true(any(r$out == "sent finalize"), info = paste(r$stdout, r$stderr))
  expect_identical(r$value, 6)
  expect_false(grepl("leaving after an error", r$stderr), info = r$stderr)
})
