# A real batch scheduler: a one-machine Slurm (slurmctld, slurmd and munged,
# everything in a temporary directory) runs the job scripts of the README as
# written: an mpirun world in the allocation, and the relay spawning into it.

slurm_sh <- normalizePath(file.path(test_path(), "..", "slurm", "slurm.sh"), mustWork = FALSE)

slurm_skip <- function() {
  skip_if_light()
  skip_if(mpi_kind() != "openmpi", "the job scripts use Open MPI's mpirun")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "a launcher does not run under a preloaded sanitizer runtime")
  why <- suppressWarnings(system2(slurm_sh, "check", stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(why, "status"))) skip(paste("Slurm:", paste(why, collapse = " ")))
}

file_env <- environment()
slurm_up <- local({
  dir <- NULL
  function() {
    if (!is.null(dir)) return(dir)
    d <- tempfile("slurm-")
    # Stopped at the end of this file's tests, also when one of them fails.
    withr::defer({ system2(slurm_sh, c("down", d)); unlink(d, recursive = TRUE) }, envir = file_env)
    out <- suppressWarnings(system2(slurm_sh, c("up", d), stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(out, "status"))) skip(paste("Slurm did not start:", paste(out, collapse = " ")))
    dir <<- d
    d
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

# Submits a job script from `dir`, waits (bounded) for it to end, returns its
# state and output.
run_job <- function(dir, script, files, ntasks = 3) {
  for (f in names(files)) writeLines(files[[f]], file.path(dir, f))
  writeLines(script, file.path(dir, "job.sh"))
  code <- sprintf('
    Sys.setenv(SLURM_CONF = %s, R_LIBS = %s)
    setwd(%s)
    id <- system2("sbatch", c("--parsable", "--ntasks=%d", "-o", "out.txt", "job.sh"), stdout = TRUE)
    t0 <- Sys.time()
    repeat {
      st <- system2("scontrol", c("show", "job", id), stdout = TRUE)
      state <- sub(".*JobState=([A-Z_]+).*", "\\\\1", grep("JobState=", st, value = TRUE))
      if (!state %%in%% c("PENDING", "RUNNING", "CONFIGURING", "COMPLETING")) break
      if (Sys.time() - t0 > 150) { system2("scancel", id); break }
      Sys.sleep(0.5)
    }
    report(state = state, secs = as.numeric(Sys.time() - t0, units = "secs"),
           out = if (file.exists("out.txt")) readLines("out.txt") else character(),
           left = grep(%s, system("ps -eo args=", intern = TRUE), fixed = TRUE, value = TRUE))
  ', deparse(file.path(slurm_up(), "slurm.conf")), deparse(velk_lib()), deparse(dir), ntasks,
     # The package's own programs, not every command line that names the
     # library (make's shell running this very suite does).
     deparse(file.path(velk_lib(), "Velk", "")))
  expect_ran(run_r(code, timeout = 200))$values
}

test_that("the README's Slurm job scripts run as written: an mpirun world and the relay", {
  slurm_skip()
  blocks <- readme_blocks()
  expect_length(blocks, 3)
  job <- tempfile("job-", tmpdir = dirname(slurm_up()))
  dir.create(job)
  world <- run_job(job, blocks[[1]], list(main.R = blocks[[2]]))
  expect_identical(world$state, "COMPLETED", info = paste(world$out, collapse = "\n"))
  expect_true("tasks done: 100 " %in% world$out, info = paste(world$out, collapse = "\n"))
  expect_identical(world$left, character())
  # The relay: the same script with its last line replaced, as the README says.
  relay_script <- c(head(blocks[[1]], -1), "Rscript main-relay.R")
  relay <- run_job(job, relay_script, list(`main-relay.R` = blocks[[3]]))
  expect_identical(relay$state, "COMPLETED", info = paste(relay$out, collapse = "\n"))
  expect_true("tasks done: 100 " %in% relay$out, info = paste(relay$out, collapse = "\n"))
  expect_true(any(grepl("^ +2/ +3\\(", relay$out)), info = paste(relay$out, collapse = "\n"))
  expect_identical(relay$left, character())
  record_figure(sprintf("Slurm jobs: mpirun world %.1f s, relay %.1f s from sbatch to the end",
                        world$secs, relay$secs))
})
