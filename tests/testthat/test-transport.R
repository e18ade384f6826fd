# The messaging layer a session picks by itself, and what the workers are
# given: UCX only when it starts and the user chose nothing, huge pages on the
# workers unless the user said otherwise, the machine's topology in a file
# of the session's unless the user named one.

transport_probe <- function() {
  cl <- velkCluster(1)
  w <- velkCall(cl, function() c(tunables = Sys.getenv("GLIBC_TUNABLES"), pml = Sys.getenv("OMPI_MCA_pml"),
                                  topo = Sys.getenv("OMPI_MCA_hwloc_base_topo_file")))[[1]]
  topo <- w[["topo"]]
  # "session's": a topology written into this session's tempdir, which hwloc reads
  if (nzchar(topo) && dirname(topo) == tempdir() && any(grepl("<topology", readLines(topo, n = 5))))
    topo <- "session's"
  # a payload of a few MB crosses whatever layer was chosen
  x <- runif(5e5)
  ok <- identical(velkCall(cl, identity, x)[[1]], x)
  out <- list(pml = Sys.getenv("OMPI_MCA_pml"), worker_pml = w[["pml"]], tunables = w[["tunables"]], topo = topo, ok = ok)
  velkStop(cl)
  out
}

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
         tunables = "glibc.malloc.check=0:glibc.malloc.hugetlb=1"),
    list(name = "topology file named by the user (empty: each process senses it)", topo = "",
         env = c(HOME = home, OMPI_MCA_hwloc_base_topo_file = ""), pml = "ucx", tunables = "glibc.malloc.hugetlb=1"))
  for (case in cases) {
    r <- run_scenario(transport_probe, timeout = 120, env = case$env)
    v <- fn_value(r)
    expect_identical(v$pml, case$pml, label = case$name)
    expect_identical(v$worker_pml, case$pml, label = case$name)
    expect_identical(v$tunables, case$tunables, label = case$name)
    expect_identical(v$topo, case$topo %||% "session's", label = case$name)
    expect_true(isTRUE(v$ok), label = case$name)
    # the failed probe is an answer, not something to print
    expect_false(any(grepl("UCX +(ERROR|WARN)", r$err)), label = case$name)
  }
})

test_that("an apply abandoned with sends in flight keeps the buffers MPI may still read", {
  skip_unless_spawn()
  # One worker gets two elements at once; the first takes 20 s, so the send of
  # the second (8 MB: never sent eagerly) is still posted when a second
  # interrupt abandons the apply.  MPI may read that buffer until the worker
  # takes the element, whenever that is: R must not reclaim it.
  v <- fn_value(run_scenario(function() {
    interrupt_me <- function(after, times, gap) {
      me <- Sys.getpid()
      parallel::mcparallel({
        Sys.sleep(after)
        for (i in seq_len(times)) { tools::pskill(me, tools::SIGINT); Sys.sleep(gap) }
      }, detached = TRUE)
    }
    vector_mb <- function() gc()["Vcells", "used"] * 8 / 2^20
    # The worker's function is made at the session's top level: one made here
    # would carry this frame, and X with it, into the job, which would keep X
    # alive whatever the apply does with its buffers.
    sleepy <- function(x) { Sys.sleep(20); 0 }
    environment(sleepy) <- globalenv()
    cl <- velkCluster(1)
    ptr <- Velk:::cluster_ptr(cl)
    before <- vector_mb()
    X <- lapply(1:3, function(i) rep(as.raw(i), 8e6))
    interrupt_me(1, times = 2, gap = 0.5)
    out <- tryCatch(.Call(Velk:::Velk_mpi_lapply_LB, ptr, X, list(sleepy, list()), 0L),
                    error = conditionMessage, interrupt = function(e) "interrupted")
    rm(X)
    res <- list(out = out, kept = vector_mb() - before)
    velkStop(cl)
    res
  }, timeout = 90))
  expect_match(v$out, "abandoned after a second interrupt")
  # The element in flight (7.6 MB) at least; 1 MB without it.
  expect_gt(v$kept, 7.5)
})

test_that("streamed transfers, guarded reads and jumps out of a progress handler hold up under gctorture", {
  skip_unless_spawn()
  skip_if_light()
  skip_if(!nzchar(velk_small_lib()), "no small-chunk test build (make test builds one)")
  # Pieces of 4096 bytes: these payloads stream in several pieces each way.
  v <- fn_value(run_scenario(function() {
    cl <- velkCluster(2)
    ptr <- Velk:::cluster_ptr(cl)
    big <- runif(3000)
    # The workers' functions are made at the session's top level, as a script
    # makes them, so that each job carries only what it says.
    job <- function(f, ...) { environment(f) <- globalenv(); list(f, list(...)) }
    gctorture(TRUE)
    call <- .Call(Velk:::Velk_mpi_worker_call, ptr, job(function(x) rev(x), big), 1L, 0L)
    lb <- .Call(Velk:::Velk_mpi_lapply_LB, ptr, list(big, "a", list(x = 1)), job(function(x) x), 0L)
    seq <- .Call(Velk:::Velk_mpi_lapply_seq, ptr, list(big, 2), job(function(x) x), 0L)
    # A handler that leaves in the middle: its jump waits until the workers are in step.
    X <- as.list(1:4)
    attr(X, "velk.on.result") <- function(pos, value, ...) if (pos >= 2) stop("left at ", pos)
    left <- tryCatch(.Call(Velk:::Velk_mpi_lapply_LB, ptr, X, job(function(x) x), 0L), error = conditionMessage)
    after <- .Call(Velk:::Velk_mpi_lapply_LB, ptr, list(1, 2), job(function(x) x * 2), 0L)
    gctorture(FALSE)
    out <- list(call = identical(call, list(rev(big), rev(big))), lb = identical(lb, list(big, "a", list(x = 1))),
                seq = identical(seq, list(big, 2)), left = left, after = after)
    velkStop(cl)
    out
  }, timeout = 600, lib = velk_small_lib()))
  expect_true(v$call)
  expect_true(v$lb)
  expect_true(v$seq)
  expect_match(v$left, "^left at [0-9]$")
  expect_identical(v$after, list(2, 4))
})
