# Starting MPI, getting workers and releasing them.

.velk <- new.env(parent = emptyenv())
.velk$initialized <- FALSE
.velk$finalized <- FALSE
.velk$op <- NULL

# The compiled library goes with the namespace: its unload routine stops a
# running session and lets go of what it holds.
.onUnload <- function(libpath) {
  if (library_loaded()) library.dynam.unload("Velk", libpath)
}
library_loaded <- function() "Velk" %in% names(getLoadedDLLs())

#' Start MPI in this R session
#'
#' Makes this session rank 0 of an MPI job and prints the process table.
#' \code{velkCluster()} calls it for you; call it yourself only to see the
#' table before you ask for workers.
#'
#' Under Open MPI the session sets, unless you set them yourself, the
#' environment variables that let it spawn more workers than cores
#' (\code{OMPI_MCA_rmaps_base_oversubscribe=1}) and, when R runs as root, run
#' as root (\code{OMPI_ALLOW_RUN_AS_ROOT}, \code{OMPI_ALLOW_RUN_AS_ROOT_CONFIRM}).
#'
#' The options \code{Velk.wait.spin} (microseconds a wait polls before it
#' sleeps, default 200) and \code{Velk.wait.maxsleep} (the longest sleep between
#' two polls, in microseconds, default 1000; ten times that once a wait has
#' lasted a second) trade latency against the CPU an
#' idle process burns.  Spawned workers take the values set when
#' \code{velkCluster()} spawns them; workers that \code{mpirun} started take
#' them when \code{velkCluster(NA)} joins them, and otherwise read
#' \code{VELK_WAIT_SPIN_US} and \code{VELK_WAIT_MAXSLEEP_US} from their
#' environment (\code{mpirun -x}).
#'
#' MPI starts once per R process and stays up until R ends (or until
#' \code{\link{velkFinalize}()}); clusters of workers come and go meanwhile.
#'
#' @return \code{TRUE}, invisibly, when MPI runs.
#' @examples
#' \donttest{
#' velkInit()
#' }
velkInit <- function() {
  if (.velk$finalized)
    stop("Velk: MPI was ended by velkFinalize() in this R session, and MPI cannot start twice ",
         "in one process; start a new R session for new workers", call. = FALSE)
  if (.velk$initialized) return(invisible(TRUE))
  # Open MPI leaves its session directory behind in the temporary directory
  # (its singleton daemon does not remove all of it); inside R's own temporary
  # directory it goes when R ends.  Not under a launcher: its processes must
  # find the directory the launcher's daemon made.
  if (!nzchar(Sys.getenv("OMPI_COMM_WORLD_SIZE")) && !nzchar(Sys.getenv("PMIX_RANK")) &&
      !nzchar(Sys.getenv("OMPI_MCA_orte_tmpdir_base")))
    Sys.setenv(OMPI_MCA_orte_tmpdir_base = tempdir())
  .Call(Velk_mpi_initialize)
  # A failed start-up raises above; a refused one (the relay) warns and returns.
  ok <- !is.null(getOption("Velk.mpi.rank"))
  if (ok) options(Velk.mpi.log = daemon_log())
  .velk$initialized <- ok
  # A forked copy of this session must never use this MPI (see forked_from_mpi).
  if (ok && is.null(.velk$mpi_pid)) .velk$mpi_pid <- Sys.getpid()
  # MPI ends with R: the workers of every cluster leave cleanly first.
  if (ok && !isTRUE(.velk$at_exit)) {
    # Not once the library is unloaded: its unload routine stopped MPI, and
    # its routines are gone.
    reg.finalizer(.velk, function(e) if (e$initialized && !e$finalized && library_loaded()) try(velkFinalize(), silent = TRUE),
                  onexit = TRUE)
    .velk$at_exit <- TRUE
  }
  invisible(ok)
}

# Where the session's own Open MPI daemon writes what it reports (the
# library sends it to a file, see vendor.cpp): a file named after the
# daemon's pid, a child of this process, in the directory its PMIx takes for
# temporary files.  NULL where the setting is not ours or the daemon is not
# found (a launcher's session, another MPI, another system).
daemon_log <- function() {
  me <- Sys.getpid()
  if (!identical(Sys.getenv("PMIX_MCA_mca_base_verbose"), sprintf("file:velk-%d.log", me))) return(NULL)
  tasks <- list.files(sprintf("/proc/%d/task", me), full.names = TRUE)
  kids <- unlist(lapply(file.path(tasks, "children"), function(f)
    tryCatch(scan(f, quiet = TRUE), error = function(e) NULL, warning = function(w) NULL)))
  for (k in kids) {
    comm <- tryCatch(readLines(sprintf("/proc/%d/comm", k), warn = FALSE), error = function(e) "")
    if (length(comm) && comm[1] %in% c("orted", "prted")) {
      dirs <- Sys.getenv(c("TMPDIR", "TEMP", "TMP"))
      dir <- if (any(nzchar(dirs))) dirs[nzchar(dirs)][1] else "/tmp"
      return(file.path(dir, sprintf("pmix-output-pid%d-velk-%d.log", as.integer(k), me)))
    }
  }
  NULL
}

#' Get workers
#'
#' Spawns \code{n} worker processes, each an R of its own, or, with
#' \code{n = NA}, takes the workers that \code{mpiexec} started beside this
#' session (for example \code{mpirun -n 1 Rscript main.R : -n 3 VelkWorker64}).
#' Without \code{n}, it takes the \code{mpiexec} job's workers where there
#' are some, and otherwise spawns one worker per core this process may use,
#' as \code{parallelly::availableCores()} counts them (it honours CPU
#' affinity, cgroups, \code{options(mc.cores)} and the batch systems' own
#' counts), and says so in a message.
#'
#' Each call makes a cluster of its own, as often as you like: several
#' clusters can live side by side, operations on one never touch another's
#' workers, and a worker that dies touches only its own cluster (which goes
#' on with its other workers: see \link{Velk}, When a worker dies).
#' \code{\link{velkStop}(cl)} ends one cluster's workers; MPI itself starts
#' with the first cluster and stays up until R ends (or
#' \code{\link{velkFinalize}()}), so a second cluster starts faster than the
#' first.  A start that fails or that you interrupt ends what it started and
#' leaves the session able to start workers again.
#'
#' Under \code{mpiexec} only rank 0 runs the R script.  A launch that runs it
#' on several ranks (\code{mpirun -n 3 Rscript main.R}, as for Rmpi) makes R
#' sessions of them, not workers: \code{velkCluster(NA)} then stops at once on
#' every rank with an error that says so and names the launch to use.
#'
#' @param n number of workers to spawn, or \code{NA} for the workers of the
#'   \code{mpiexec} job; missing: those workers, or one per available core.
#' @return A cluster of class \code{c("velk_cluster", "cluster")}: a list
#'   with one node per worker, usable by every function of this package and by
#'   package \pkg{parallel}'s cluster functions (\code{parLapply},
#'   \code{clusterExport}, \code{stopCluster}, ...), by
#'   \code{\link{registerDoVelk}} for \pkg{foreach} and by the future backend
#'   \code{\link{velk}}.  The \code{velk*} functions always use every worker of
#'   the cluster, and refuse a subset such as \code{cl[1]}.
#' @seealso \code{\link{velkStop}}, \code{\link{velkLapply}}
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkWorkers(cl)
#' cl2 <- velkCluster(1)   # a second, independent cluster
#' velkStop(cl2)
#' velkStop(cl)
#' }
velkCluster <- function(n) {
  chosen <- !missing(n)
  if (!chosen) n <- NA
  if (length(n) != 1 || (!is.na(n) && (!is.numeric(n) || n < 1 || n != round(n) || n > 1e5)))
    stop("Velk: n must be one positive whole number of workers, or NA for the workers of mpiexec",
         call. = FALSE)
  velkInit()
  if (!.velk$initialized) stop("Velk: MPI could not be started", call. = FALSE)
  alone <- identical(getOption("Velk.mpi.procs"), 1L) && identical(getOption("Velk.mpi.rank"), 0L) &&
    !nzchar(Sys.getenv("OMPI_COMM_WORLD_SIZE")) && !nzchar(Sys.getenv("PMI_SIZE"))
  # Without n: the launcher's workers where there are some, else one worker
  # per core this process may use.
  said <- NULL
  if (!chosen && alone) {
    n <- parallelly::availableCores()
    said <- sprintf("Velk: %d %s, one per core this process may use (parallelly::availableCores()); velkCluster(n) chooses",
                    n, if (n == 1) "worker" else "workers")
  }
  # Asked of a session alone, there are no workers to take: say now how to
  # get workers.
  if (is.na(n) && alone)
    stop("Velk: velkCluster(NA) takes the workers that mpiexec started beside this session, ",
         "but this session was not started by mpiexec (its MPI world holds this process alone).\n",
         "Spawn workers with velkCluster(n), or start the session with\n  ", mpiexec_launch(3),
         call. = FALSE)
  if (is.na(n)) refuse_sessions_as_workers()
  h <- .Call(Velk_cluster_spawn, as.integer(n))
  if (is.null(h)) stop("Velk: no workers", call. = FALSE)
  cl <- new_velk_cluster(h, spawned = !is.na(n))
  if (is.na(n)) send_wait_options(cl)
  if (!is.null(said)) message(said)
  cl
}

# The command line that starts this script with n workers beside it.
mpiexec_launch <- function(n) {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  script <- if (length(file) == 1 && nzchar(file)) file else "main.R"
  paste("mpirun -n 1 Rscript", script, ": -n", n, system.file("VelkWorker64", package = "Velk"))
}

# A launcher that started the script on every rank (mpirun -n 3 Rscript
# main.R, as Rmpi and pbdMPI are launched) made R sessions of the ranks
# other than 0, where Velk wants its worker program: every rank says so
# (rank 0 knows which ranks from the process table) instead of waiting for
# workers that will never answer.
refuse_sessions_as_workers <- function() {
  w <- .Call(Velk_world_layout)
  rank <- w[1]
  size <- w[2]
  sessions <- w[-(1:2)]
  if (size <= 1 || (rank == 0 && length(sessions) == 0)) return(invisible())
  what <- if (rank != 0) {
    sprintf("this R session is rank %d of the %d processes that mpiexec started", rank, size)
  } else {
    one <- length(sessions) == 1
    sprintf("%s %s of the %d processes that mpiexec started %s, not %s", if (one) "rank" else "ranks",
            paste(sessions, collapse = if (length(sessions) == 2) " and " else ", "), size,
            if (one) "is an R session" else "are R sessions", if (one) "a Velk worker" else "Velk workers")
  }
  stop("Velk: ", what, ": mpiexec ran the R script on more than one rank (the launch Rmpi and pbdMPI ",
       "use). With Velk only rank 0 runs the script, and the other ranks run Velk's worker program:\n  ",
       mpiexec_launch(size - 1), "\nor run the script without mpirun and spawn the workers with velkCluster(",
       size - 1, ").", call. = FALSE)
}

# Workers that a launcher started never saw the session's options: they take
# the wait settings as environment variables, which they read before every
# command.  Only what the user set is sent, so a launcher's -x still counts
# where the session says nothing.
send_wait_options <- function(cl) {
  us <- function(name) {
    v <- getOption(name)
    if (is.numeric(v) && length(v) >= 1 && !is.na(v[1]) && v[1] >= 0) sprintf("%.0f", v[1])
  }
  vars <- c(VELK_WAIT_SPIN_US = us("Velk.wait.spin"), VELK_WAIT_MAXSLEEP_US = us("Velk.wait.maxsleep"))
  if (length(vars)) velkCall(cl, function(vars) do.call(Sys.setenv, as.list(vars)), vars)
  invisible()
}

#' Number of workers behind a cluster
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @return An integer.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkWorkers(cl) # 2
#' }
velkWorkers <- function(cl) {
  .Call(Velk_number_of_worker, cluster_ptr(cl))
}

# Per member (rank order): alive, host, pid.  A cluster that lost members
# still lists them, as not alive.
cluster_members <- function(cl, look = FALSE) .Call(Velk_cluster_members, cluster_ptr(cl), look)

#' Replace dead workers, or add workers
#'
#' A cluster outlives workers that die (see \link{Velk}, When a worker
#' dies): it goes on with the survivors (calls, exports, both applies and
#' single jobs reach the workers still alive).  \code{velkRenew(cl)} starts a
#' replacement for every dead worker, in its rank; \code{velkGrow(cl, n)}
#' adds \code{n} workers after the last rank (and replaces the dead too).
#' Either way the new workers are brought to the state of the others by
#' replaying what the session set up on the cluster: see
#' \code{\link{velkCall}} for what counts as set-up and what cannot be
#' replayed.
#'
#' The new workers join the survivors in one communicator: the survivors
#' keep their ranks, so \code{velkCall} answers in the same order as before
#' and \code{\link{velkSetRNGStream}}'s streams go to the same ranks.  A
#' replacement starts its stream afresh (where the dead worker's stream had
#' got to cannot be known).  Start-up is bounded by
#' \code{getOption("Velk.spawn.timeout")} as in \code{\link{velkCluster}};
#' if it fails, the cluster is unusable and \code{\link{velkStop}} releases
#' it.  A cluster that was renewed or grown is released by ending its
#' workers' processes when stopped (their MPI cannot leave cleanly while it
#' still knows the dead).
#'
#' Renewal needs the package's own worker program on every member and an
#' MPI that can spawn (not MPICH's \code{mpiexec}); it works on clusters
#' that \code{velkCluster(n)} spawned, not on the workers \command{mpiexec}
#' started (whose job only the launcher can end once a member is gone).
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param n number of workers to add.
#' @return The cluster, with one node per worker: use the returned object
#'   (after \code{velkGrow}, \code{cl} itself lacks the new nodes).
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' cl <- velkGrow(cl, 1)
#' velkWorkers(cl) # 3
#' cl <- velkRenew(cl) # nothing to replace: the same cluster
#' velkStop(cl)
#' }
velkRenew <- function(cl) renew(cl, 0L)

#' @rdname velkRenew
velkGrow <- function(cl, n) {
  if (length(n) != 1 || !is.numeric(n) || is.na(n) || n < 1 || n != round(n) || n > 1e5)
    stop("Velk: n must be one positive whole number of workers to add", call. = FALSE)
  renew(cl, as.integer(n))
}

renew <- function(cl, add) {
  s <- cluster_shared(cl)
  if (is.null(s)) stop("Velk: 'cl' must be a cluster from velkCluster()", call. = FALSE)
  ptr <- cluster_ptr(cl)
  new_ranks <- .Call(Velk_cluster_renew, ptr, add)
  if (length(new_ranks)) setup_replay(cl, new_ranks)
  n <- length(cluster_members(ptr)$alive)
  if (n != length(cl)) s$grown <- TRUE
  cluster_of_size(s, n)
}

#' Stop a cluster's workers
#'
#' Ends the workers of one cluster: they leave their MPI cleanly (a
#' disconnect, then their own finalize) and nothing of theirs is left.  MPI
#' stays up, other clusters go on, and \code{\link{velkCluster}()} starts new
#' workers whenever you like.  A worker still busy after
#' \code{getOption("Velk.finalize.timeout")} seconds (default 10) is ended
#' with a warning.  A cluster with a dead member is released without waiting
#' for it: its survivors on this host are ended by process id, those on other
#' hosts leave when the session's liveness channel to them closes.
#'
#' \code{velkStop()} without a cluster stops every cluster of the session.
#' \code{velkFinalize()} also ends MPI, which then cannot start again in this
#' R process (an MPI library starts once per process); it runs by itself when
#' R ends.
#'
#' @param cl a cluster from \code{\link{velkCluster}}, or \code{NULL} for
#'   all of them.
#' @return \code{NULL}, invisibly.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkCall(cl, Sys.getpid)
#' velkStop(cl)
#' cl <- velkCluster(2)   # new workers, same session
#' velkStop(cl)
#' }
velkStop <- function(cl = NULL) {
  if (!.velk$initialized || .velk$finalized) return(invisible(NULL))
  if (is.null(cl)) {
    for (s in .velk$live) stop_shared(s)
    return(invisible(NULL))
  }
  s <- cluster_shared(cl)
  if (is.null(s) && typeof(cl) == "externalptr") {
    .Call(Velk_cluster_stop, cl)
    return(invisible(NULL))
  }
  if (is.null(s)) stop("Velk: 'cl' must be a cluster from velkCluster()", call. = FALSE)
  stop_shared(s)
  invisible(NULL)
}

stop_shared <- function(s) {
  if (isTRUE(s$stopped)) return(invisible())
  # Called from a handler inside an operation on this very cluster: refused
  # (by the routine) before anything is marked.
  if (isTRUE(.Call(Velk_cluster_busy, s$ptr))) .Call(Velk_cluster_stop, s$ptr)
  # Marked first: an interrupt during the stop still leaves it stopped.
  s$stopped <- TRUE
  forget_live(s)
  # What package parallel's jobs shared, and the values the set-up log
  # holds: a stopped cluster cannot be renewed or replayed.
  .Call(Velk_shared_forget, s$ptr, FALSE)
  s$setup <- NULL
  .Call(Velk_cluster_stop, s$ptr)
  invisible()
}

#' @rdname velkStop
velkFinalize <- function() {
  if (!.velk$initialized || .velk$finalized) return(invisible(NULL))
  # From a handler inside an operation: refused (by the routine) before
  # anything is marked.
  if (any(vapply(.velk$live, function(s) isTRUE(.Call(Velk_cluster_busy, s$ptr)), NA)))
    .Call(Velk_mpi_finalize)
  for (s in .velk$live) s$stopped <- TRUE
  .velk$live <- list()
  # An interrupt during the stop arrives once MPI is gone: record that too.
  on.exit(if (is.null(getOption("Velk.mpi.rank"))) {
    .velk$finalized <- TRUE
    # The daemon's log goes with the daemon, as the session's temporary
    # files go with R.
    log <- getOption("Velk.mpi.log")
    if (is.character(log)) unlink(log)
    options(Velk.mpi.log = NULL)
  })
  .Call(Velk_mpi_finalize)
  invisible(NULL)
}

# The clusters of the session that were not stopped, by their shared
# environments.
.velk$live <- list()
remember_live <- function(s) .velk$live[[length(.velk$live) + 1L]] <- s
forget_live <- function(s) .velk$live <- Filter(function(x) !identical(x, s), .velk$live)

# The cluster is a list of nodes, one per worker, as package parallel wants
# it.  What every function needs, the communicator handle, sits in one shared
# environment that the cluster carries as an attribute and every node carries
# too, so that a subset made by parallel's `[` (which keeps no attributes)
# still reaches it.
new_velk_cluster <- function(ptr, spawned) {
  shared <- new.env(parent = emptyenv())
  shared$ptr <- ptr
  shared$spawned <- spawned
  shared$stopped <- FALSE
  remember_live(shared)
  n <- .Call(Velk_number_of_worker, ptr)
  cluster_of_size(shared, if (is.null(n)) 0L else n)
}

cluster_of_size <- function(shared, n) {
  nodes <- lapply(seq_len(n), function(i) structure(list(rank = i, shared = shared), class = "velk_node"))
  structure(nodes, class = c("velk_cluster", "cluster"), velk = shared)
}

# The shared environment of a cluster or of one of its nodes; NULL for
# anything else.
cluster_shared <- function(cl) {
  if (inherits(cl, "velk_node")) return(cl$shared)
  if (!inherits(cl, "velk_cluster")) return(NULL)
  s <- attr(cl, "velk", exact = TRUE)
  if (is.null(s) && length(cl)) s <- unclass(cl)[[1]]$shared
  s
}

# The handle behind a cluster, one of its nodes or a bare handle, for the
# .Call routines: the one way every function gets it.  Those routines only
# warn and return NULL outside a running session; a user's call must not
# fail that quietly.
cluster_ptr <- function(cl) {
  ptr <- if (typeof(cl) == "externalptr") cl else cluster_shared(cl)$ptr
  if (is.null(ptr)) stop("Velk: 'cl' must be a cluster from velkCluster()", call. = FALSE)
  if (.velk$finalized)
    stop("Velk: MPI was ended by velkFinalize(), and MPI cannot start again in this ",
         "R session: start a new R session for new workers", call. = FALSE)
  if (isTRUE(cluster_shared(cl)$stopped))
    stop("Velk: this cluster was stopped by velkStop(); start new workers with velkCluster()",
         call. = FALSE)
  if (!.velk$initialized)
    stop("Velk: this R session has no workers: get them with velkCluster() ",
         "(a cluster saved in another R session holds none)", call. = FALSE)
  ptr
}

# TRUE when the cluster's workers can still take work.
velk_cluster_usable <- function(cl) cluster_status(cl)$usable

# The ranks of the workers behind a cluster's nodes, in node order.
cluster_ranks <- function(cl) vapply(cl, function(node) node$rank, 1L)

# The handle for the functions that run on every worker at once (calls,
# exports, applies).  A subset of a cluster (cl[1:2], or one node) cannot be
# honoured by them: refused rather than silently run on all workers.
whole_cluster_ptr <- function(cl) {
  ptr <- cluster_ptr(cl)
  if (typeof(cl) == "externalptr") return(ptr)
  ranks <- if (inherits(cl, "velk_node")) cl$rank else cluster_ranks(cl)
  total <- length(cluster_members(ptr)$alive)
  if (!identical(ranks, seq_len(total)) && isTRUE(cluster_shared(cl)$grown) && length(ranks) < total &&
      identical(ranks, seq_along(ranks)))
    stop(sprintf("Velk: this cluster object holds %d of the cluster's %d workers: velkGrow() returned the cluster with its new workers, use that one",
                 length(ranks), total), call. = FALSE)
  if (total > 0 && !identical(ranks, seq_len(total)))
    stop(sprintf(paste0("Velk: this cluster holds %s of the session's %d workers (a subset, such as cl[1:2]), ",
                        "but Velk's calls, exports and applies run on every worker.\n",
                        "Pass the whole cluster, or use package parallel's functions ",
                        "(clusterCall, parLapply, ...), which keep to the subset."),
                 if (length(ranks) == 1) sprintf("worker %d", ranks) else paste(length(ranks), "workers"),
                 total), call. = FALSE)
  if (inherits(cl, "velk_cluster")) sync_serializers(cl)
  ptr
}

# What a cluster can still do: usable (TRUE or FALSE) and one line that says
# so, or why not.
cluster_status <- function(cl, look = FALSE) {
  unusable <- function(why) list(usable = FALSE, text = paste("unusable:", why))
  if (.velk$finalized || isTRUE(cluster_shared(cl)$stopped)) return(list(usable = FALSE, text = "stopped"))
  ptr <- if (typeof(cl) == "externalptr") cl else cluster_shared(cl)$ptr
  if (identical(ptr, methods::new("externalptr")))
    return(unusable("it was saved and read back, and holds no workers"))
  if (!.velk$initialized) return(unusable("MPI is not running in this R session"))
  # (Only a look on the user's behalf, print(), takes the news of deaths
  # since the last operation: that operation must name them.)
  m <- tryCatch(cluster_members(cl, look), error = function(e) e)
  if (inherits(m, "error"))
    return(unusable(sub("^Velk: (this handle is unusable: )?", "", strsplit(conditionMessage(m), "\n")[[1]][1])))
  if (all(m$alive)) return(list(usable = TRUE, text = sprintf("%d workers, usable", length(m$alive))))
  gone <- which(!m$alive)
  list(usable = TRUE,
       text = sprintf("%d of %d workers alive, usable; %s gone: %s (velkRenew() replaces %s)",
                      sum(m$alive), length(m$alive), if (length(gone) == 1) "worker" else "workers",
                      paste(sprintf("%d (host %s, pid %.0f)", gone, m$host[gone], m$pid[gone]), collapse = ", "),
                      if (length(gone) == 1) "it" else "them"))
}

cluster_state <- function(cl, look = FALSE) cluster_status(cl, look)$text

#' @export
print.velk_cluster <- function(x, ...) {
  cat(sprintf("<Velk cluster: %s>\n", cluster_state(x, look = TRUE)))
  invisible(x)
}

#' @export
print.velk_node <- function(x, ...) {
  cat(sprintf("<Velk worker %d>\n", x$rank))
  invisible(x)
}
