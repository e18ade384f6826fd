# The process table: gathered as entries, printed from them and kept for the
# liveness checks and the error messages, which name a worker's host.

# A host name over the 32 characters a row shows, set in a UTS namespace of
# the scenario's own (root only).
long_host <- "a-host-name-longer-than-thirty-two-characters"

run_on_long_host <- function(code, timeout = 90) {
  skip_unless_spawn()
  probe <- suppressWarnings(system2("unshare", c("--uts", "true"), stdout = FALSE, stderr = FALSE))
  if (!identical(probe, 0L)) skip("no UTS namespace here (unshare --uts needs root)")
  script <- tempfile(fileext = ".R")
  rds <- tempfile(fileext = ".rds")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(velk_lib())),
               "suppressPackageStartupMessages(library(Velk))",
               sprintf("report <- function(...) saveRDS(list(...), %s)", deparse(rds)), code), script)
  r <- run_isolated("unshare", c("--uts", "sh", "-c",
                                 shQuote(sprintf("hostname %s && exec %s %s", long_host,
                                                 file.path(R.home("bin"), "Rscript"), script))),
                    timeout = timeout)
  r$values <- if (file.exists(rds)) readRDS(rds) else list()
  r
}

test_that("a host name over 32 characters is cut in the rows and in what names a worker", {
  r <- expect_ran(run_on_long_host('
    cl <- velkCluster(2)
    pids <- unlist(velkCall(cl, Sys.getpid))
    failed <- tryCatch(velkCall(cl, function(p) if (Sys.getpid() == p) stop("boom") else 1, pids[2]),
                       error = conditionMessage)
    tools::pskill(pids[2])
    died <- tryCatch(velkLapplyLB(cl, 1:4, function(i) { Sys.sleep(0.2); i }), error = conditionMessage)
    report(pids = pids, failed = failed, died = died)
    velkStop(cl)
  '))
  v <- r$values
  cut <- substr(long_host, 1, 32)
  rows <- grep("^ *[0-9]+/ *3\\(", r$out, value = TRUE)
  expect_length(rows, 3)
  expect_true(all(grepl(sprintf(" : %s : ", cut), rows, fixed = TRUE)), info = paste(rows, collapse = "\n"))
  expect_identical(table_rows(rows)$pid[2:3], v$pids)
  # The kept rows give the host and pid of a failing worker, and of a dead one.
  expect_match(v$failed, sprintf("worker 2 (host %s, pid %d)", cut, v$pids[2]), fixed = TRUE)
  expect_match(v$died, sprintf("worker 2 (host %s, pid %d) died during", cut, v$pids[2]), fixed = TRUE)
})
