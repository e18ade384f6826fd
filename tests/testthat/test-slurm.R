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
  # Up to the section's first subsection (the long apply over several jobs).
  to <- from + grep("^##+ ", lines[(from + 1):length(lines)])[1]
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
  # The job's R finds Velk, and the user library it would find anyway.
  env <- c(SLURM_CONF = file.path(cluster$dir, "slurm.conf"), R_LIBS = velk_lib(), R_LIBS_USER = "")
  if (length(cluster$nodes) > 1)
    # What a job inherits from its submitter: the simulated hosts' network,
    # and a TMPDIR that exists there (each host has its own /tmp).
    env <- c(env, TMPDIR = "/tmp", OMPI_MCA_btl_tcp_if_include = "10.77.0.0/24",
             OMPI_MCA_oob_tcp_if_include = "10.77.0.0/24")
  r <- run_fn(function(dir, cluster_dir, own, hosts, args) {
    setwd(dir)
    slurmd <- unlist(lapply(Sys.glob(file.path(cluster_dir, "slurmd-*.pid")), readLines))
    left <- function() {
      mine <- grep(own, system("ps -eo args=", intern = TRUE), fixed = TRUE, value = TRUE)
      pids <- setdiff(unlist(lapply(hosts, function(h)
        suppressWarnings(system2("ip", c("netns", "pids", h), stdout = TRUE, stderr = FALSE)))), slurmd)
      on_hosts <- if (length(pids))
        suppressWarnings(system2("ps", c("-o", "pid=,args=", "-p", paste(pids, collapse = ",")), stdout = TRUE))
      c(mine, on_hosts)
    }
    t0 <- Sys.time()
    id <- system2("sbatch", c("--parsable", args, "-o", "out.txt", "job.sh"), stdout = TRUE)
    repeat {
      st <- system2("scontrol", c("show", "job", id), stdout = TRUE)
      state <- sub(".*JobState=([A-Z_]+).*", "\\1", grep("JobState=", st, value = TRUE))
      if (!state %in% c("PENDING", "RUNNING", "CONFIGURING", "COMPLETING")) break
      # In seconds: a difference of times past a minute counts in minutes.
      if (difftime(Sys.time(), t0, units = "secs") > 60) { system2("scancel", id); break }
      Sys.sleep(0.2)
    }
    secs <- as.numeric(Sys.time() - t0, units = "secs")
    # A step that has just ended may take a moment to go.
    t1 <- Sys.time()
    while (length(l <- left()) && difftime(Sys.time(), t1, units = "secs") < 5) Sys.sleep(0.2)
    list(id = id, state = state, secs = secs, left = l,
         out = if (file.exists("out.txt")) readLines("out.txt") else character())
  }, list(dir = dir, cluster_dir = cluster$dir,
          # The package's own programs, not every command line that names the
          # library (make's shell running this very suite does).
          own = file.path(velk_lib(), "Velk", ""),
          hosts = if (length(cluster$nodes) > 1) cluster$nodes else character(), args = args),
  timeout = 90, env = env)
  fn_ran(r)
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

# Each job runs once; the tests after it each look at one behaviour of its run.
scenario <- scenario_memo()

mode_skip <- function(case) {
  slurm_skip()
  if (length(case$nodes)) {
    why <- refusal(vhosts, "check")
    if (!is.null(why)) skip(paste("simulated hosts:", why))
  } else if (is.null(refusal(vhosts, "check"))) {
    skip("the two-node case runs the same scripts")
  }
}

for (mode in names(cases)) local({
  mode <- mode
  case <- cases[[mode]]
  ntasks <- as.integer(sub(".*=", "", grep("--ntasks", case$args, value = TRUE)))

  test_that(paste("the README's Slurm section holds a job script and the two sessions it runs, on", mode), {
    mode_skip(case)
    expect_length(readme_blocks(), 3)
  })

  # The job directory, once per mode: both jobs run from it.
  job_dir <- function() scenario(paste("dir", mode), {
    cluster <- slurm_up(case$nodes)
    job <- tempfile("job-", tmpdir = cluster$dir)
    dir.create(job)
    job
  })
  # The relay: the same script with its last line replaced, as the README says.
  jobs <- list(`mpirun world` = function(blocks) list(script = blocks[[1]], files = list(main.R = blocks[[2]])),
               relay = function(blocks) list(script = c(head(blocks[[1]], -1), "Rscript main-relay.R"),
                                             files = list(`main-relay.R` = blocks[[3]])))
  runs <- list()
  for (kind in names(jobs)) local({
    kind <- kind
    runs[[kind]] <<- job <- function() scenario(paste(mode, kind), {
      mode_skip(case)
      cluster <- slurm_up(case$nodes)
      blocks <- readme_blocks()
      skip_if(length(blocks) != 3, "the README's Slurm section is not as the tests expect")
      j <- jobs[[kind]](blocks)
      c(run_job(cluster, job_dir(), j$script, j$files, case$args), list(cluster = cluster))
    })
    info <- function(r) paste(c(kind, r$out), collapse = "\n")

    test_that(sprintf("on %s, the README's %s job completes all its tasks", mode, kind), {
      r <- job()
      expect_identical(r$state, "COMPLETED", info = info(r))
      expect_true("tasks done: 100 " %in% r$out, info = info(r))
      if (kind == "relay")
        record_figure(sprintf("Slurm on %s: mpirun world %.1f s, relay %.1f s from sbatch to the end",
                              mode, runs[["mpirun world"]]()$secs, r$secs))
    })

    test_that(sprintf("on %s, the README's %s job runs the session on the first node and workers on every node", mode, kind), {
      r <- job()
      hosts <- table_hosts(r$out)
      expect_length(hosts, ntasks)
      # The session on the node that runs the script, workers on every node.
      expect_identical(hosts[1], r$cluster$nodes[1], info = info(r))
      expect_setequal(hosts[-1], r$cluster$nodes)
    })

    test_that(sprintf("on %s, the README's %s job leaves nothing behind", mode, kind), {
      r <- job()
      expect_identical(r$left, character(), info = paste(r$left, collapse = "\n"))
    })

    if (length(case$nodes) > 1) test_that(sprintf("on %s, the README's %s job reaches the second node through srun", mode, kind), {
      r <- job()
      # mpirun's daemon for the second node came through srun: a step of
      # this job launched there.
      log <- readLines(file.path(r$cluster$dir, sprintf("slurmd-%s.log", case$nodes[2])))
      expect_true(any(grepl(sprintf("launch task StepId=%s\\.0 ", r$id), log)), info = info(r))
    })
  })
})
