# The messaging layer a session picks by itself, and what the workers are
# given: UCX only when it starts and the user chose nothing, huge pages on the
# workers unless the user said otherwise.

transport_probe <- c(
  "cl <- velkCluster(1)",
  "w <- velkCall(cl, function() c(tunables = Sys.getenv('GLIBC_TUNABLES'), pml = Sys.getenv('OMPI_MCA_pml')))[[1]]",
  # a payload of a few MB crosses whatever layer was chosen
  "x <- runif(5e5)",
  "ok <- identical(velkCall(cl, function(v) v, x)[[1]], x)",
  "report(pml = Sys.getenv('OMPI_MCA_pml'), worker_pml = w[['pml']], tunables = w[['tunables']], ok = ok)",
  "velkStop(cl)")

test_that("the session chooses UCX when it starts, and leaves every user choice alone", {
  skip_unless_spawn()
  home <- tempfile("home"); dir.create(file.path(home, ".openmpi"), recursive = TRUE)
  conf_home <- tempfile("home"); dir.create(file.path(conf_home, ".openmpi"), recursive = TRUE)
  writeLines("pml = ob1", file.path(conf_home, ".openmpi", "mca-params.conf"))
  cases <- list(
    list(name = "nothing chosen", env = c(HOME = home), pml = "ucx", tunables = "glibc.malloc.hugetlb=1"),
    list(name = "layer chosen in the environment", env = c(HOME = home, OMPI_MCA_pml = "ob1"), pml = "ob1",
         tunables = "glibc.malloc.hugetlb=1"),
    list(name = "layer chosen in the user's parameter file", env = c(HOME = conf_home), pml = "",
         tunables = "glibc.malloc.hugetlb=1"),
    # UCX that finds no transport cannot start: the default layer carries the work
    list(name = "UCX cannot start", env = c(HOME = home, UCX_TLS = "no-such-transport"), pml = "",
         tunables = "glibc.malloc.hugetlb=1"),
    list(name = "huge pages refused", env = c(HOME = home, GLIBC_TUNABLES = "glibc.malloc.hugetlb=0"), pml = "ucx",
         tunables = "glibc.malloc.hugetlb=0"),
    list(name = "other tunables kept", env = c(HOME = home, GLIBC_TUNABLES = "glibc.malloc.check=0"), pml = "ucx",
         tunables = "glibc.malloc.check=0:glibc.malloc.hugetlb=1"))
  for (case in cases) {
    r <- run_r(transport_probe, timeout = 120, env = case$env)
    expect_ran(r)
    v <- r$values
    expect_identical(v$pml, case$pml, label = case$name)
    expect_identical(v$worker_pml, case$pml, label = case$name)
    expect_identical(v$tunables, case$tunables, label = case$name)
    expect_true(isTRUE(v$ok), label = case$name)
    # the failed probe is an answer, not something to print
    expect_false(any(grepl("UCX +(ERROR|WARN)", r$err)), label = case$name)
  }
})
