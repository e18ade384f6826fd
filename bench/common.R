# What the benchmark scripts share: the library under test and the peers'
# libraries on the path, Open MPI on loopback (oversubscribed, as root), a
# results folder, and one way to run a measurement in a fresh Rscript.
# Sourced from the repository root: source("bench/common.R").

root <- normalizePath(".")
lib <- file.path(root, ".lib")
runner <- file.path(root, "tests", "testthat", "run-isolated.sh")
Sys.setenv(R_LIBS = paste(c(lib, file.path(root, ".lib-deps"), file.path(root, ".lib-peers"), Sys.getenv("R_LIBS")),
                          collapse = ":"))
Sys.setenv(OMPI_MCA_btl_tcp_if_include = "lo", OMPI_MCA_oob_tcp_if_include = "lo",
           OMPI_MCA_rmaps_base_oversubscribe = "1", OMPI_ALLOW_RUN_AS_ROOT = "1",
           OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1")
dir.create(file.path(root, "bench", "results"), showWarnings = FALSE)

# The head of a results file, and how it is written (and shown).
f2 <- function(x) formatC(x, format = "f", digits = 2)
measured_on <- function()
  sprintf("Measured %s on %s (%d cores, shared with other jobs); Open MPI, workers spawned on this host.",
          format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]], parallel::detectCores())
write_results <- function(lines, name) {
  writeLines(lines, file.path(root, "bench", "results", name))
  cat(lines, sep = "\n")
}

# Runs measured in pairs (column rep), one of each pair with the feature
# (the logical column `with`): the ratio of the rates within each pair, its
# median and quartiles, and the medians of both sides.
pair_ratios <- function(d, with) {
  base <- d[!with, ]
  feat <- d[with, ]
  ratio <- feat$rate[order(feat$rep)] / base$rate[order(base$rep)]
  list(base = median(base$rate), with = median(feat$rate), median = median(ratio),
       q = quantile(ratio, c(0.25, 0.75)), rows = feat)
}

# One measurement script in a fresh Rscript, with a time-out; it saves its
# figures with saveRDS into the file named by its first argument.  A run
# that saved nothing prints its errors and stops, or gives NULL with
# required = FALSE.
measure <- function(code, timeout = 900, required = TRUE) {
  script <- tempfile(fileext = ".R"); out <- tempfile(fileext = ".rds")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)), code), script)
  st <- tempfile(); so <- tempfile(); se <- tempfile()
  system2("sh", c(runner, timeout, st, so, se, file.path(R.home("bin"), "Rscript"), script, out))
  if (!file.exists(out)) {
    cat(readLines(se, warn = FALSE), sep = "\n")
    if (required) stop("measurement failed")
    return(NULL)
  }
  readRDS(out)
}
