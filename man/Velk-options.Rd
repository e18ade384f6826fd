\name{Velk-options}
\alias{Velk-options}
\alias{Velk.wait.spin}
\alias{Velk.wait.maxsleep}
\alias{Velk.lb.inflight}
\alias{Velk.finalize.timeout}
\alias{Velk.spawn.timeout}
\alias{Velk.capture}
\alias{Velk.errors}
\alias{Velk.mpiexec}
\alias{Velk.relay.timeout}
\alias{Velk.host.timeout}
\alias{Velk.mpi.rank}
\alias{Velk.mpi.procs}
\alias{Velk.mpi.c.comm}
\alias{Velk.mpi.f.comm}
\title{Options that Velk reads and sets}
\description{
Velk is configured with R options, set with \code{options()} in the master
session.  Each is read when it is needed, so a value set in the middle of a
session counts from the next operation on, except where said otherwise.  An
unset option, or a value that is not a positive number where a number is
expected, means the default.
}
\section{Options you set}{
\describe{
  \item{\code{Velk.wait.spin} (default 200)}{Microseconds a waiting process
    polls before it starts to sleep between polls.  MPI libraries poll while
    they wait, which costs an idle process a whole core; Velk's waits poll for
    this long and then back off.  0 sleeps at once.}
  \item{\code{Velk.wait.maxsleep} (default 1000)}{The longest sleep, in
    microseconds, between two polls of an idle wait; ten times that once a
    wait has lasted a second.  Larger values cost an idle worker less CPU and
    add up to this much latency when work arrives after a pause.  Workers
    take both wait options from \code{\link{velkCluster}()}: spawned ones
    when they start, those of an \code{mpirun} world when
    \code{velkCluster(NA)} joins them.  Set them before.}
  \item{\code{Velk.lb.inflight} (default 2)}{Elements that may wait at
    one worker in a load-balanced apply.  A worker gets more than one only
    while its last task took under 20 milliseconds and more elements are
    left than there are workers (a lone worker always), so that it never
    idles while the master answers; 1 hands out strictly one element at a
    time.}
  \item{\code{Velk.capture} (default \code{TRUE})}{Keep what the user's
    functions print and signal on the workers, and replay it on the master
    (see \code{\link{velkLapply}}; \code{\link{registerDoVelk}} for foreach
    loops); the jobs of package \pkg{parallel}'s functions keep it and drop
    it, as socket workers send their output nowhere.  \code{FALSE}: the
    workers write to their own consoles, as MPI programs do (for
    \pkg{parallel}'s functions, as \code{makeCluster(outfile = "")} makes
    socket workers do), and their conditions stay there.}
  \item{\code{Velk.errors} (default \code{"stop"})}{What the applies do
    with failed elements when their \code{.errors} argument is not given:
    \code{"stop"} raises one error once all elements are done,
    \code{"pass"} returns the failed elements' conditions in their places.}
  \item{\code{Velk.spawn.timeout} (default 60)}{Seconds
    \code{\link{velkCluster}(n)} waits for spawned workers to start.  When
    they have not all answered by then, what was started is ended and
    \code{velkCluster()} raises an error that names the option.}
  \item{\code{Velk.finalize.timeout} (default 10)}{Seconds
    \code{\link{velkStop}()} waits for spawned workers to leave.  Workers
    still busy then (with a call made with \code{.results = FALSE}, say), or
    out of step (a worker died, an operation was abandoned), are ended, with
    a warning.}
  \item{\code{Velk.host.timeout} (default 10)}{Seconds a worker's host
    may leave the session's probes unanswered before the running operation
    ends with an error that names its workers as lost.  A busy worker
    answers them all the same (its kernel does); only a host that is cut off
    or down falls silent.  Set it before the first operation on the
    workers; 0 never gives up.}
  \item{\code{Velk.mpiexec} (unset)}{A launcher command line, such as
    \code{"mpirun -n 1 --hostfile hosts"}.  When set before MPI starts, and
    the session was not itself started by a launcher, Velk starts its small
    relay program under this launcher, imports the launcher's
    \env{OMPI_*}/\env{PMIX_*} environment into the session (printing what it
    imports) and starts MPI inside that job, so that spawned workers are
    placed by the launcher (hostfile, batch allocation).  The relay waits
    until \code{velkStop()} and then leaves with the job.  A launcher that
    fails costs a warning, and MPI is not started.  Needs Open MPI (or
    MS-MPI on Windows, where \code{"mpiexec -n 1"} is the default).}
  \item{\code{Velk.relay.timeout} (default 30)}{Seconds to wait for the
    relay started under \code{Velk.mpiexec} to connect before giving up with
    a warning.}
}
}
\section{Options Velk sets}{
In every process, master and workers, once MPI runs (and removed again by
\code{velkStop()} on the master):
\describe{
  \item{\code{Velk.mpi.rank}}{This process's rank: 0 on the master, 1 to
    \var{n} on the workers.}
  \item{\code{Velk.mpi.procs}}{The number of processes: the workers plus
    the master.}
  \item{\code{Velk.mpi.c.comm}, \code{Velk.mpi.f.comm}}{The communicator
    in use, as a C handle and as MPI's Fortran integer handle.}
}
}
\section{Environment variables}{
\describe{
  \item{\env{R_DEFAULT_SERIALIZE_VERSION}}{2 makes Velk write serialization
    version 2 (read when the first object is serialized); anything else
    means version 3.}
  \item{\env{OMPI_*}}{Open MPI's own settings; see \link{Velk} for those
    Velk sets when they are not set already.}
}
}
\seealso{\link{Velk}}
\examples{
# Less CPU for idle workers, at up to 5 ms of latency after a pause:
old <- options(Velk.wait.spin = 50, Velk.wait.maxsleep = 5000)
getOption("Velk.wait.maxsleep")
options(old)
}
\keyword{misc}
