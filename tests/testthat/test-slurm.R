# A real batch scheduler runs the job scripts of the README as written: an
# mpirun world in the allocation, and the relay spawning into it.  The
# cluster is two nodes, one slurmd "on" each simulated host (network
# namespaces vh1 and vh2) and slurmctld here, so that a job's workers land on
# both and Open MPI starts its remote daemon through srun; where namespaces
# cannot be made, a one-machine Slurm runs the same scripts.

slurm_sh <- normalizePath(file.path(test_path(), "..", "slurm", "slurm.sh"), mustWork = FALSE)
vhosts <- normalizePath(file.path(test_path(), "..", "multihost", "vhosts.sh"), mustWork = FALSE)

# The reason a helper script refuses, or NULL when it agrees.
refusal <- function(script, args) {
  out <- suppressWarnings(system2(script, args, stdout = TRUE, stderr = TRUE))
  if (is.null(attr(out, "status"))) NULL else paste(out, collapse = " ")
}

slurm_skip <- function() {
  skip_if_light()
  skip_if(mpi_kind() != "openmpi", "the job scripts use Open MPI's mpirun")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "a launcher does not run under a preloaded sanitizer runtime")
  why <- refusal(slurm_sh, "check")
  if (!is.null(why)) skip(paste("Slurm:", why))
}

file_env <- environment()
# Starts a cluster on `nodes` once for this file; stopped at the end of the
# file's tests, also when one of them fails.  The simulated hosts are held
# through vhosts.sh's owner lock, which the multi-host tests take too.
slurm_up <- local({
  clusters <- list()
  function(nodes) {
    key <- paste(c("on", nodes), collapse = " ")
    if (!is.null(clusters[[key]])) return(clusters[[key]])
    if (length(nodes)) {
      owner <- as.character(Sys.getpid())
      withr::defer(system2(vhosts, c("down", owner)), envir = file_env)
      why <- refusal(vhosts, c("up", owner))
      if (!is.null(why)) skip(paste("simulated hosts could not be set up:", why))
      # Outside /tmp: the hosts have their own.
      d <- tempfile("velk-slurm-", tmpdir = "/run")
    } else {
      d <- tempfile("slurm-")
    }
    # Deferred after the hosts' removal, so it runs before it.
    withr::defer({ system2(slurm_sh, c("down", d)); unlink(d, recursive = TRUE) }, envir = file_env)
    dir.create(d)
    why <- refusal(slurm_sh, c("up", d, nodes))
    if (!is.null(why)) skip(paste("Slurm did not start:", why))
    clusters[[key]] <<- list(dir = d, nodes = if (length(nodes)) nodes else Sys.info()[["nodename"]])
    clusters[[key]]
  }
})

# The fenced blocks of the README's Slurm section, in order.
readme_blocks <- function() {
  lines <- readLines(file.path(test_path(), "..", "..", "README.md"))
  from <- grep("^## On a cluster with Slurm", lines)
  to <- from + grep("^## ", lines[(from + 1):length(lines)])[1]
  section <- lines[from:(to - 1)]
  fences <- grep("^```", section)
  lapply(seq(1, length(fences), by = 2), function(i) section[(fences[i] + 1):(fences[i + 1] - 1)])
}

# Submits a job script from `dir` with `sbatch args`, waits (bounded) for it
# to end, and returns its id, state, seconds from sbatch to the end, output,
# and the processes left: the package's programs anywhere, and anything on
# the simulated hosts but their slurmd.
run_job <- function(cluster, dir, script, files, args) {
  for (f in names(files)) writeLines(files[[f]], file.path(dir, f))
  writeLines(script, file.path(dir, "job.sh"))
  env <- c(SLURM_CONF = file.path(cluster$dir, "slurm.conf"), R_LIBS = velk_lib())
  if (length(cluster$nodes) > 1)
    # What a job inherits from its submitter: the simulated hosts' network,
    # and a TMPDIR that exists there (each host has its own /tmp).
    env <- c(env, TMPDIR = "/tmp", OMPI_MCA_btl_tcp_if_include = "10.77.0.0/24",
             OMPI_MCA_oob_tcp_if_include = "10.77.0.0/24")
  code <- sprintf('
    setwd(%s)
    slurmd <- unlist(lapply(Sys.glob(file.path(%s, "slurmd-*.pid")), readLines))
    left <- function() {
      own <- grep(%s, system("ps -eo args=", intern = TRUE), fixed = TRUE, value = TRUE)
      pids <- setdiff(unlist(lapply(%s, function(h)
        suppressWarnings(system2("ip", c("netns", "pids", h), stdout = TRUE, stderr = FALSE)))), slurmd)
      on_hosts <- if (length(pids))
        suppressWarnings(system2("ps", c("-o", "pid=,args=", "-p", paste(pids, collapse = ",")), stdout = TRUE))
      c(own, on_hosts)
    }
    t0 <- Sys.time()
    id <- system2("sbatch", c("--parsable", %s, "-o", "out.txt", "job.sh"), stdout = TRUE)
    repeat {
      st <- system2("scontrol", c("show", "job", id), stdout = TRUE)
      state <- sub(".*JobState=([A-Z_]+).*", "\\\\1", grep("JobState=", st, value = TRUE))
      if (!state %%in%% c("PENDING", "RUNNING", "CONFIGURING", "COMPLETING")) break
      if (Sys.time() - t0 > 60) { system2("scancel", id); break }
      Sys.sleep(0.2)
    }
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    # A step that has just ended may take a moment to go.
    t1 <- Sys.time()
    while (length(l <- left()) && Sys.time() - t1 < 5) Sys.sleep(0.2)
    report(id = id, state = state, secs = secs, left = l,
           out = if (file.exists("out.txt")) readLines("out.txt") else character())
  ', deparse(dir), deparse(cluster$dir),
     # The package's own programs, not every command line that names the
     # library (make's shell running this very suite does).
     deparse(file.path(velk_lib(), "Velk", "")),
     paste(deparse(if (length(cluster$nodes) > 1) cluster$nodes else character()), collapse = ""),
     paste(deparse(args), collapse = ""))
  expect_ran(run_r(code, timeout = 90, env = env))$values
}

# The hosts of the process table the session printed last (the relay prints
# its own first): rank 0 is the session.
table_hosts <- function(out) {
  rows <- grep("^ *[0-9]+/ *[0-9]+\\( *-?[0-9]+\\) : ", out)
  last <- rows[rows >= max(grep("^ *rank/procs", out))]
  trimws(sub("^[^:]*: *([^ ]+) *:.*", "\\1", out[last]))
}

cases <- list(
  # Three tasks on one node, four over two: the session and a worker on the
  # first node, the other workers on the second.
  `two nodes` = list(nodes = c("vh1", "vh2"), args = c("--nodes=2", "--ntasks=4")),
  `one machine` = list(nodes = character(), args = "--ntasks=3"))

for (mode in names(cases)) test_that(paste("the README's Slurm job scripts run as written on", mode), {
  slurm_skip()
  case <- cases[[mode]]
  if (length(case$nodes)) {
    why <- refusal(vhosts, "check")
    if (!is.null(why)) skip(paste("simulated hosts:", why))
  } else if (is.null(refusal(vhosts, "check"))) {
    skip("the two-node case runs the same scripts")
  }
  cluster <- slurm_up(case$nodes)
  blocks <- readme_blocks()
  expect_length(blocks, 3)
  job <- tempfile("job-", tmpdir = cluster$dir)
  dir.create(job)
  # The relay: the same script with its last line replaced, as the README says.
  jobs <- list(`mpirun world` = list(script = blocks[[1]], files = list(main.R = blocks[[2]])),
               relay = list(script = c(head(blocks[[1]], -1), "Rscript main-relay.R"),
                            files = list(`main-relay.R` = blocks[[3]])))
  secs <- c()
  for (kind in names(jobs)) {
    r <- run_job(cluster, job, jobs[[kind]]$script, jobs[[kind]]$files, case$args)
    info <- paste(c(kind, r$out), collapse = "\n")
    expect_identical(r$state, "COMPLETED", info = info)
    expect_true("tasks done: 100 " %in% r$out, info = info)
    hosts <- table_hosts(r$out)
    ntasks <- as.integer(sub(".*=", "", grep("--ntasks", case$args, value = TRUE)))
    expect_length(hosts, ntasks)
    # The session on the node that runs the script, workers on every node.
    expect_identical(hosts[1], cluster$nodes[1], info = info)
    expect_setequal(hosts[-1], cluster$nodes)
    expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
    if (length(case$nodes) > 1) {
      # mpirun's daemon for the second node came through srun: a step of
      # this job launched there.
      log <- readLines(file.path(cluster$dir, sprintf("slurmd-%s.log", case$nodes[2])))
      expect_true(any(grepl(sprintf("launch task StepId=%s\\.0 ", r$id), log)), info = info)
    }
    secs[kind] <- r$secs
  }
  record_figure(sprintf("Slurm on %s: mpirun world %.1f s, relay %.1f s from sbatch to the end",
                        mode, secs[["mpirun world"]], secs[["relay"]]))
})
