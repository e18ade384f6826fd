# Help pages of the package as a whole: its overview and the options it reads
# and sets.  The pages of the functions sit beside them in the other files.

#' Farm R Work Out to Worker Processes over MPI
#'
#' @description
#' Velk makes the R session rank 0 of an MPI job, starts worker processes, each
#' an R of its own, and runs R work on them: calls on every worker, exported
#' values, and applies over a list, load-balanced or pre-split, with payloads of
#' any size (a single value may exceed 2 GB).
#'
#' Workers are spawned by the session (\code{velkCluster(n)}) or started by
#' \command{mpiexec} beside it (\code{velkCluster(NA)}); \code{velkCluster()}
#' takes the latter where there are some, and otherwise one worker per core
#' this process may use.  The functions mirror those of the \pkg{parallel}
#' package:
#' \tabular{lll}{
#'   \strong{Velk} \tab \strong{parallel} \tab \strong{what it does} \cr
#'   \code{\link{velkCluster}(n)} \tab \code{makeCluster} \tab spawn \code{n} workers, or take those of \command{mpiexec} \cr
#'   \code{\link{velkWorkers}(cl)} \tab \code{length(cl)} \tab number of workers \cr
#'   \code{\link{velkCall}} \tab \code{clusterCall} \tab call a function on every worker \cr
#'   \code{\link{velkEvalQ}} \tab \code{clusterEvalQ} \tab evaluate an expression on every worker \cr
#'   \code{\link{velkExport}} \tab \code{clusterExport} \tab copy variables to every worker \cr
#'   \code{\link{velkLapply}} \tab \code{parLapply} \tab pre-split apply: one piece per worker \cr
#'   \code{\link{velkLapplyLB}} \tab \code{parLapplyLB} \tab load-balanced apply \cr
#'   \code{\link{velkSapply}}, \code{velkSapplyLB} \tab \code{parSapply}, \code{parSapplyLB} \tab the same, simplified \cr
#'   \code{\link{velkStop}} \tab \code{stopCluster} \tab stop a cluster's workers \cr
#'   \code{\link{velkRenew}}, \code{velkGrow} \tab \tab replace dead workers, add workers \cr
#'   \code{\link{velkSetupLog}} \tab \tab list or drop the set-up new workers get \cr
#'   \code{\link{velkInterrupted}} \tab \tab what the last interrupted apply computed \cr
#'   \code{\link{velkStatus}} \tab \tab one row per worker: alive, tasks done, time busy, memory \cr
#'   \code{\link{velkSerialConfig}} \tab \tab a pair of functions that make objects with external pointers travel \cr
#' }
#' Unlike \pkg{parallel}'s, Velk's calls and applies send the globals of the
#' function they run, as \pkg{future} does (see \code{\link{velkLapply}},
#' Globals).
#' A Velk cluster is also a cluster of package \pkg{parallel}:
#' \code{parallel::parLapply(cl, ...)}, \code{clusterExport} and the rest run
#' on its workers unchanged.  \code{\link{registerDoVelk}} runs \pkg{foreach}
#' loops on the workers, and \code{future::plan(Velk::\link{velk})} makes them
#' a backend for \pkg{future} (and so for \pkg{future.apply} and
#' \pkg{doFuture}).  The serialization and list utilities
#' (\code{\link{velkSerialize}}, \code{\link{velkSplitList}}) work without
#' MPI.  The settings are R options,
#' listed in \link{Velk-options}.  The vignette \dQuote{Velk for parallel users}
#' (\code{vignette("velk-for-parallel-users", package = "Velk")}) walks through a
#' real workload beside \pkg{parallel}.
#'
#' @section One MPI per session:
#' MPI starts once per R process, at the first \code{velkCluster()} (or
#' \code{\link{velkInit}()}), and stays up until R ends or
#' \code{\link{velkFinalize}()} ends it; after that no workers can be started
#' in that R session.  Clusters come and go meanwhile: every
#' \code{velkCluster(n)} spawns a cluster of its own beside the others, and
#' \code{velkStop(cl)} ends that cluster's workers alone (see
#' \code{\link{velkCluster}}).  A start of workers is bounded by
#' \code{getOption("Velk.spawn.timeout")}: workers that do not start in time,
#' die or give up during their start-up (an R that cannot start, say) are
#' ended, and \code{velkCluster()} raises an error that says why; the session
#' can start workers again.  A session that ends without \code{velkStop()}
#' takes its spawned workers along within seconds.
#'
#' Under Open MPI the session sets a few environment variables before MPI starts,
#' each only when it is not set already: \env{OMPI_MCA_rmaps_base_oversubscribe=1}
#' (more workers than cores), \env{OMPI_MCA_orte_enable_recovery=1} (a worker's
#' death does not end the session), UCX as the messaging layer when it starts on
#' this machine and no layer was chosen (shared memory between spawned
#' workers, with \env{UCX_HANDLE_ERRORS=none}, so that a crash shows R's own
#' message and not UCX's backtrace), the machine's topology in a file that every
#' process of this host reads instead of sensing it again
#' (\env{OMPI_MCA_hwloc_base_topo_file}, when all workers are on this host),
#' \env{OMPI_ALLOW_RUN_AS_ROOT} and
#' \env{OMPI_ALLOW_RUN_AS_ROOT_CONFIRM} when R runs as root, and, unless the
#' session runs under a launcher, \env{OMPI_MCA_orte_tmpdir_base} pointing into
#' \code{tempdir()}, so that Open MPI's session files go when R ends, and
#' \env{PMIX_MCA_mca_base_verbose}, so that what the session's daemon reports
#' at a worker's death goes to a log file (\code{getOption("Velk.mpi.log")},
#' which the death's error names, removed when MPI ends) and not to the
#' console.
#'
#' @section Errors:
#' A failure inside the user's function on a worker never stops the worker or
#' the others.  Once the whole operation is done the master raises one R error
#' that counts the failures and gives the first one's message, its element
#' (position and name) and its worker (rank, host, process id), for example
#' \preformatted{2 remote produced an errors; first error: Error in log(x) :
#'   non-numeric argument to mathematical function
#'
#' element 2 ("b") on worker 2 (host node1, pid 4711); failing call: ...}
#' The condition keeps the class of the original, with \code{"velkRemoteError"}
#' added before \code{"error"}: an error of class \code{"myError"} signalled on
#' a worker is caught by \code{tryCatch(..., myError = )} on the master.  With
#' \code{.errors = "pass"} (or \code{options(Velk.errors = "pass")}) the
#' applies raise nothing and return the failed elements' conditions in their
#' places.  The workers stay usable.  \code{quit()} inside a user's function is
#' such an error too (\dQuote{quit() is not allowed on a Velk worker}); the
#' worker goes on.  Details are in \code{\link{velkLapply}}.
#'
#' Misuse (a cluster that is not one, an \code{X} that cannot be applied over)
#' raises an error on the master before anything is sent, and so does every
#' function given a cluster after \code{velkStop()}, or a cluster saved in
#' another R session (it holds no workers).
#'
#' @section When a worker dies:
#' A worker that dies (killed, crashed, out of memory), on this host or on
#' another, is noticed within a fraction of a second.  The operation that
#' lost an answer to it ends with an error that names its rank, host and
#' process id and the operation, such as
#' \dQuote{worker 2 (host node1, pid 4711) died during a load-balanced apply};
#' an apply's error carries what the other workers computed (see
#' \code{\link{velkLapply}}, Lost workers), and a \pkg{foreach} loop or a
#' future that ran there ends with that error too.  With \code{retry}, an
#' apply runs the dead worker's elements on the others instead and
#' completes.  A worker that died while the cluster was idle is named by the
#' next operation, which fails before anything is sent (an apply with
#' \code{retry} goes on without it, with a warning).  Either way the cluster
#' goes on with the workers left: calls, exports, applies and single jobs
#' reach them, \code{print(cl)} names the dead, and
#' \code{\link{velkRenew}(cl)} starts replacements that get the cluster's
#' set-up.  The cluster is unusable only when no worker that can go on is
#' left, when a worker dies while it sends a result of several pieces, or
#' when it dies before it passed a command on to other workers; every later
#' operation then fails with \dQuote{this handle is unusable} and the reason,
#' and \code{velkStop()} still releases the surviving workers, without
#' waiting for the dead one (see \code{\link{velkStop}}).  Under
#' \command{mpirun} the launcher ends the whole job, session included, when a
#' process dies, unless it was started with \option{--enable-recovery}.
#'
#' @section Interrupts:
#' Ctrl-C during an apply stops handing out work, lets the running tasks finish
#' and then signals the interrupt: the workers stay usable, and the
#' interrupt's condition keeps what was computed (its fields \code{results}
#' and \code{computed}; \code{\link{velkInterrupted}()} returns it later).  A second Ctrl-C
#' abandons the operation at once; the workers are then out of step and must be
#' stopped with \code{velkStop()}.
#'
#' @section Output:
#' What a user's function prints on a worker (\code{print}, \code{cat}), its
#' messages, warnings and other conditions are kept on the worker and replayed
#' on the master, in the order of the elements and, in an element, in the
#' order they happened (a load-balanced apply replays an element as soon as it
#' and every element before it are done; \code{options(Velk.live = TRUE)}
#' prints the workers' lines at once, tagged with the worker, instead): \code{capture.output()},
#' \code{suppressWarnings()} and \code{withCallingHandlers()} around a Velk
#' call work as around \code{lapply()}.  Each replayed condition names its
#' worker and element.  Progress updates (\pkg{progressr}) reach the master's
#' handlers while an apply runs; \code{.progress = TRUE} shows a progress bar.
#' \code{foreach} loops (\code{\link{registerDoVelk}}) replay in task order, and
#' futures (\code{\link{velk}}) as package \pkg{future} specifies, their
#' progress updates while they run.  The jobs of package \pkg{parallel}'s
#' functions keep their workers' output and conditions off the master's
#' console, as a socket cluster does.
#' With \code{options(Velk.capture = FALSE)}, and for \code{velkCall(...,
#' .results = FALSE)}, the workers write to their own consoles instead, which
#' Open MPI forwards to the master's terminal.  Output written past R (by a
#' program started with \code{system()}) is never captured.
#'
#' @section Random numbers:
#' Each worker is an R of its own and seeds its random number generator as any
#' new R session does, from the time and its process id: the streams differ
#' between workers but are not reproducible.  Two ways make them so:
#' \describe{
#'   \item{\code{seed} on the applies}{(\code{velkLapply(cl, X, f, seed = 1)},
#'     and the same on \code{velkLapplyLB}, the \code{sapply} forms and
#'     \code{\link{velkMap}}): every element gets a L'Ecuyer-CMRG stream of its
#'     own, so the results are identical whatever the number of workers, the
#'     chunking and the order in which workers finish, and equal to those of
#'     \code{future.apply::future_lapply(X, f, future.seed = 1)}.}
#'   \item{\code{\link{velkSetRNGStream}(cl, seed)}}{one L'Ecuyer-CMRG stream
#'     per worker, as \code{parallel::clusterSetRNGStream} gives (which works
#'     on a Velk cluster too).}
#' }
#'
#' @seealso
#' \link{Velk-options} for the settings; \code{\link{velkCluster}} to start.
#' @keywords package
#' @examples
#' # Serialization works without MPI:
#' r <- velkSerialize(mtcars)
#' identical(velkUnserialize(r), mtcars)
#'
#' \donttest{
#' cl <- velkCluster(2)
#' velkExport(cl, "mtcars")
#' boot <- velkSapplyLB(cl, 1:20, function(i) {
#'   set.seed(i)
#'   d <- mtcars[sample(nrow(mtcars), replace = TRUE), ]
#'   coef(lm(mpg ~ wt, data = d))[["wt"]]
#' })
#' summary(boot)
#' # A failure is reported once, after the apply; the workers go on.
#' try(velkLapply(cl, list(1, "a"), log))
#' velkWorkers(cl)
#' }
"_PACKAGE"

#' Options that Velk reads and sets
#'
#' Velk is configured with R options, set with \code{options()} in the master
#' session.  Each is read when it is needed, so a value set in the middle of a
#' session counts from the next operation on, except where said otherwise.  An
#' unset option, or a value that is not a positive number where a number is
#' expected, means the default.
#'
#' @section Options you set:
#' \describe{
#'   \item{\code{Velk.wait.spin} (default 200)}{Microseconds a waiting process
#'     polls before it starts to sleep between polls.  MPI libraries poll while
#'     they wait, which costs an idle process a whole core; Velk's waits poll for
#'     this long and then back off.  0 sleeps at once.}
#'   \item{\code{Velk.wait.maxsleep} (default 1000)}{The longest sleep, in
#'     microseconds, between two polls of an idle wait; ten times that once a
#'     wait has lasted a second.  Larger values cost an idle worker less CPU and
#'     add up to this much latency when work arrives after a pause.  Workers
#'     take both wait options from \code{\link{velkCluster}()}: spawned ones
#'     when they start, those of an \code{mpirun} world when
#'     \code{velkCluster(NA)} joins them.  Set them before.}
#'   \item{\code{Velk.lb.inflight} (default 2, and 4 with a single
#'     worker)}{Elements that may wait at one worker in a load-balanced
#'     apply.  A worker gets more than one only while its last task took
#'     under 20 milliseconds and more elements are left than there are
#'     workers (a lone worker: a second one always, more while its tasks
#'     are that short), so that it never idles while the master answers; 1
#'     hands out strictly one element at a time.}
#'   \item{\code{Velk.capture} (default \code{TRUE})}{Keep what the user's
#'     functions print and signal on the workers, and replay it on the master
#'     (see \code{\link{velkLapply}}; \code{\link{registerDoVelk}} for foreach
#'     loops); the jobs of package \pkg{parallel}'s functions keep it and drop
#'     it, as socket workers send their output nowhere.  \code{FALSE}: the
#'     workers write to their own consoles, as MPI programs do (for
#'     \pkg{parallel}'s functions, as \code{makeCluster(outfile = "")} makes
#'     socket workers do), and their conditions stay there.}
#'   \item{\code{Velk.live} (default \code{FALSE})}{\code{TRUE}: what the
#'     user's functions print on the workers goes out at once, each line
#'     tagged with its worker, to the workers' consoles (which MPI forwards to
#'     the master's terminal), instead of being replayed on the master (see
#'     \code{\link{velkLapply}}, Output and conditions).}
#'   \item{\code{Velk.errors} (default \code{"stop"})}{What the applies do
#'     with failed elements when their \code{.errors} argument is not given:
#'     \code{"stop"} raises one error once all elements are done,
#'     \code{"pass"} returns the failed elements' conditions in their places.}
#'   \item{\code{Velk.globals.maxSize} (default 500 MiB)}{The most, in bytes,
#'     that the globals of a call's or an apply's function may take together
#'     (see \code{\link{velkLapply}}, section Globals); more stops the operation
#'     with an error that names this option.}
#'   \item{\code{Velk.retry} (default \code{FALSE})}{The \code{retry} of the
#'     load-balanced applies and of foreach loops: \code{TRUE} or a number
#'     re-runs the elements of a worker that dies on the others (see
#'     \code{\link{velkLapplyLB}}, section Lost workers).  Package
#'     \pkg{parallel}'s load-balanced applies on a Velk cluster
#'     (\code{parLapplyLB}, \code{parSapplyLB}, \code{clusterApplyLB},
#'     \code{clusterMap(.scheduling = "dynamic")}) take it too: the node of a
#'     dead worker lives on, its jobs run by the survivors, with a warning per
#'     death.}
#'   \item{\code{Velk.setup.max} (default 1000)}{The most steps a
#'     cluster's set-up log holds (see \code{\link{velkSetupLog}}); past
#'     it, new steps are not kept, with one warning.}
#'   \item{\code{Velk.spawn.timeout} (default 60)}{Seconds
#'     \code{\link{velkCluster}(n)} waits for spawned workers to start.  When
#'     they have not all answered by then, what was started is ended and
#'     \code{velkCluster()} raises an error that names the option.}
#'   \item{\code{Velk.finalize.timeout} (default 10)}{Seconds
#'     \code{\link{velkStop}()} waits for spawned workers to leave.  Workers
#'     still busy then (with a call made with \code{.results = FALSE}, say), or
#'     out of step (a worker died, an operation was abandoned), are ended, with
#'     a warning.}
#'   \item{\code{Velk.host.timeout} (default 10)}{Seconds a worker's host
#'     may leave the session's probes unanswered before the running operation
#'     ends with an error that names its workers as lost.  A busy worker
#'     answers them all the same (its kernel does); only a host that is cut off
#'     or down falls silent.  Set it before the first operation on the
#'     workers; 0 never gives up.}
#'   \item{\code{Velk.mpiexec} (unset)}{A launcher command line, such as
#'     \code{"mpirun -n 1 --hostfile hosts"}.  When set before MPI starts, and
#'     the session was not itself started by a launcher, Velk starts its small
#'     relay program under this launcher, imports the launcher's
#'     \env{OMPI_*}/\env{PMIX_*} environment into the session (printing what it
#'     imports) and starts MPI inside that job, so that spawned workers are
#'     placed by the launcher (hostfile, batch allocation).  The relay waits
#'     until \code{velkStop()} and then leaves with the job.  A launcher that
#'     fails costs a warning, and MPI is not started.  Needs Open MPI (or
#'     MS-MPI on Windows, where \code{"mpiexec -n 1"} is the default).}
#'   \item{\code{Velk.relay.timeout} (default 30)}{Seconds to wait for the
#'     relay started under \code{Velk.mpiexec} to connect before giving up with
#'     a warning.}
#'   \item{\code{Velk.checkpoint.interval} (default 1)}{Seconds the results of
#'     a checkpointed apply may wait in memory before they are written to its
#'     journal (see \code{\link{velkLapply}}, Checkpoints); 0 writes each at once.}
#'   \item{\code{Velk.checkpoint.grace} (default 20)}{Seconds a checkpointed
#'     apply stopped by SIGTERM or SIGUSR1 waits for its running elements.}
#' }
#'
#' @section Options Velk sets:
#' In every process, master and workers, once MPI runs (and removed again by
#' \code{\link{velkFinalize}()} on the master):
#' \describe{
#'   \item{\code{Velk.mpi.rank}}{This process's rank: 0 on the master, 1 to
#'     \var{n} on the workers.}
#'   \item{\code{Velk.mpi.procs}}{The number of processes: the workers plus
#'     the master.}
#'   \item{\code{Velk.mpi.c.comm}, \code{Velk.mpi.f.comm}}{The communicator
#'     in use, as a C handle and as MPI's Fortran integer handle.}
#'   \item{\code{Velk.mpi.log}}{On the master, where Open MPI's daemon writes
#'     what it reports (a worker's death among it), or \code{NULL}: see
#'     \link{Velk}.}
#'   \item{\code{Velk.serializers}}{In every process, the pairs of functions
#'     registered with \code{\link{velkSerialConfig}}.}
#' }
#'
#' @section Environment variables:
#' \describe{
#'   \item{\env{R_DEFAULT_SERIALIZE_VERSION}}{2 makes Velk write serialization
#'     version 2 (read when the first object is serialized); anything else
#'     means version 3.}
#'   \item{\env{OMPI_*}}{Open MPI's own settings; see \link{Velk} for those
#'     Velk sets when they are not set already.}
#' }
#'
#' @name Velk-options
#' @aliases Velk.wait.spin Velk.wait.maxsleep Velk.lb.inflight
#'   Velk.finalize.timeout Velk.spawn.timeout Velk.capture Velk.live Velk.errors Velk.retry Velk.globals.maxSize
#'   Velk.setup.max
#'   Velk.mpiexec Velk.relay.timeout Velk.checkpoint.interval Velk.checkpoint.grace
#'   Velk.host.timeout Velk.mpi.rank
#'   Velk.mpi.procs Velk.mpi.c.comm Velk.mpi.f.comm Velk.mpi.log Velk.serializers
#' @seealso \link{Velk}
#' @keywords misc
#' @examples
#' # Less CPU for idle workers, at up to 5 ms of latency after a pause:
#' old <- options(Velk.wait.spin = 50, Velk.wait.maxsleep = 5000)
#' getOption("Velk.wait.maxsleep")
#' options(old)
NULL
