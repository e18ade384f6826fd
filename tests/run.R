# Runs the whole test suite (make test) and ends with the line
# "N passed, N failed".  R CMD check runs tests/testthat.R instead.
suppressPackageStartupMessages(library(testthat))
testthat::set_max_fails(Inf)
lib <- Sys.getenv("VELK_TEST_LIB", normalizePath(".lib", mustWork = FALSE))
Sys.setenv(VELK_TEST_LIB = lib)
.libPaths(c(lib, .libPaths()))
# CRAN packages the tests drive (foreach, future, ...) live in a library of
# their own inside the checkout.
deps <- Sys.getenv("VELK_TEST_DEPS_LIB", normalizePath(".lib-deps", mustWork = FALSE))
if (dir.exists(deps)) {
  Sys.setenv(VELK_TEST_DEPS_LIB = deps)
  .libPaths(c(lib, deps, .libPaths()))
}
filter <- Sys.getenv("VELK_TEST_FILTER", "")
# From the root of the checkout (make test) or from tests/.
here <- if (dir.exists("tests/testthat")) "tests/testthat" else "testthat"
res <- test_dir(here, filter = if (nzchar(filter)) filter else NULL,
                reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE,
                load_package = "none")
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
