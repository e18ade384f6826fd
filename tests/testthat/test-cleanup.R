# What a session leaves on the machine once it has ended.

# Runs a scenario in a fresh R as Rscript runs a script: self-contained
# (nothing of this file travels with it) and without the source references
# testthat keeps, which every closure the scenario makes would otherwise carry
# to the workers (this file's text and parse data, some 300 KB in every job).
run_scenario <- function(fun, ...) {
  drop_source <- function(x) {
    if (!is.call(x)) return(x)
    attr(x, "srcref") <- NULL; attr(x, "srcfile") <- NULL; attr(x, "wholeSrcref") <- NULL
    if (identical(x[[1]], as.name("function")) && length(x) == 4) x[4] <- list(NULL)
    for (i in seq_along(x)) if (is.call(x[[i]])) x[[i]] <- drop_source(x[[i]])
    x
  }
  body(fun) <- drop_source(body(fun))
  environment(fun) <- globalenv()
  run_fn(fun, ...)
}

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
