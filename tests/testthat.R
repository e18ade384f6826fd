# The suite as R CMD check runs it: against the installed package, with the
# heavy scenarios (multi-gigabyte payloads, soaks, simulated hosts, Slurm,
# the conformance suite of future) left to
# `make test`.  Set VELK_TEST_LIGHT=0 to run them here too.
library(testthat)
library(Velk)
if (!nzchar(Sys.getenv("VELK_TEST_LIGHT"))) Sys.setenv(VELK_TEST_LIGHT = "1")
test_check("Velk")
