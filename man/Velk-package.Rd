\name{Velk-package}
\alias{Velk}
\alias{Velk-package}
\docType{package}
\title{Farm R Work Out to Worker Processes over MPI}
\description{
Velk makes the R session rank 0 of an MPI job, starts worker processes, each
an R of its own, and runs R work on them: calls on every worker, exported
values, and applies over a list, load-balanced or pre-split, with payloads of
any size (a single value may exceed 2 GB).

Workers are spawned by the session (\code{velkCluster(n)}) or started by
\command{mpiexec} beside it (\code{velkCluster(NA)}).  The functions mirror
those of the \pkg{parallel} package:
\tabular{lll}{
  \strong{Velk} \tab \strong{parallel} \tab \strong{what it does} \cr
  \code{\link{velkCluster}(n)} \tab \code{makeCluster} \tab spawn \code{n} workers, or take those of \command{mpiexec} \cr
  \code{\link{velkWorkers}(cl)} \tab \code{length(cl)} \tab number of workers \cr
  \code{\link{velkCall}} \tab \code{clusterCall} \tab call a function on every worker \cr
  \code{\link{velkEvalQ}} \tab \code{clusterEvalQ} \tab evaluate an expression on every worker \cr
  \code{\link{velkExport}} \tab \code{clusterExport} \tab copy variables to every worker \cr
  \code{\link{velkLapply}} \tab \code{parLapply} \tab pre-split apply: one piece per worker \cr
  \code{\link{velkLapplyLB}} \tab \code{parLapplyLB} \tab load-balanced apply \cr
  \code{\link{velkSapply}}, \code{velkSapplyLB} \tab \code{parSapply}, \code{parSapplyLB} \tab the same, simplified \cr
  \code{\link{velkStop}} \tab \code{stopCluster} \tab stop the workers and MPI \cr
}
A Velk cluster is also a cluster of package \pkg{parallel}:
\code{parallel::parLapply(cl, ...)}, \code{clusterExport} and the rest run
on its workers unchanged.  \code{\link{registerDoVelk}} runs \pkg{foreach}
loops on the workers, and \code{future::plan(Velk::\link{velk})} makes them
a backend for \pkg{future} (and so for \pkg{future.apply} and
\pkg{doFuture}).  The serialization and list utilities
(\code{\link{velkSerialize}}, \code{\link{velkSplitList}}) work without
MPI.  The settings are R options,
listed in \link{Velk-options}.  The vignette \dQuote{Velk for parallel users}
(\code{vignette("velk-for-parallel-users", package = "Velk")}) walks through a
real workload beside \pkg{parallel}.
}
\section{One MPI per session}{
MPI starts once per R process, at the first \code{velkCluster()} (or
\code{\link{velkInit}()}), and workers are spawned once: a second
\code{velkCluster(n)} returns the same workers with a warning.  A start of
workers is bounded by \code{getOption("Velk.spawn.timeout")}: workers that
do not start in time, die or give up during their start-up (an R that cannot
start, say) are ended, and \code{velkCluster()} raises an error that says
why; the session cannot try again.
\code{velkStop()} ends the workers and MPI; the R session goes on, but new
workers need a new R session.  A session that ends without
\code{velkStop()} takes its spawned workers along within seconds.

Under Open MPI the session sets a few environment variables before MPI starts,
each only when it is not set already: \env{OMPI_MCA_rmaps_base_oversubscribe=1}
(more workers than cores), \env{OMPI_MCA_orte_enable_recovery=1} (a worker's
death does not end the session), UCX as the messaging layer when it starts on
this machine and no layer was chosen (shared memory between spawned
workers), \env{OMPI_ALLOW_RUN_AS_ROOT} and
\env{OMPI_ALLOW_RUN_AS_ROOT_CONFIRM} when R runs as root, and, unless the
session runs under a launcher, \env{OMPI_MCA_orte_tmpdir_base} pointing into
\code{tempdir()}, so that Open MPI's session files go when R ends.
}
\section{Errors}{
A failure inside the user's function on a worker never stops the worker or
the others.  Once the whole operation is done the master raises one R error
that counts the failures and gives the first one's message, its element
(position and name) and its worker (rank, host, process id), for example
\preformatted{2 remote produced an errors; first error: Error in log(x) :
  non-numeric argument to mathematical function

element 2 ("b") on worker 2 (host node1, pid 4711); failing call: ...}
The condition keeps the class of the original, with \code{"velkRemoteError"}
added before \code{"error"}: an error of class \code{"myError"} signalled on
a worker is caught by \code{tryCatch(..., myError = )} on the master.  With
\code{.errors = "pass"} (or \code{options(Velk.errors = "pass")}) the
applies raise nothing and return the failed elements' conditions in their
places.  The workers stay usable.  \code{quit()} inside a user's function is
such an error too (\dQuote{quit() is not allowed on a Velk worker}); the
worker goes on.  Details are in \code{\link{velkLapply}}.

Misuse (a cluster that is not one, an \code{X} that cannot be applied over)
raises an error on the master before anything is sent, and so does every
function given a cluster after \code{velkStop()}, or a cluster saved in
another R session (it holds no workers).
}
\section{When a worker dies}{
A worker that dies (killed, crashed, out of memory), on this host or on
another, ends the running operation within a fraction of a second with an
error that names its rank, host and process id and the operation, such as
\dQuote{worker 2 (host node1, pid 4711) died during a load-balanced apply};
a \pkg{foreach} loop or a future that ran there ends with that error too.
The cluster is then unusable: every later operation fails at once with
\dQuote{this handle is unusable} and the reason, and printing the cluster
says so.  \code{velkStop()} still releases the surviving workers, waiting at
most \code{getOption("Velk.finalize.timeout")} seconds for them to leave
before it ends them.  Under \command{mpirun} the launcher ends the whole job, session included,
when a process dies, unless it was started with \option{--enable-recovery}.
}
\section{Interrupts}{
Ctrl-C during an apply stops handing out work, lets the running tasks finish
and then signals the interrupt: the workers stay usable.  A second Ctrl-C
abandons the operation at once; the workers are then out of step and must be
stopped with \code{velkStop()}.
}
\section{Output}{
What a user's function prints on a worker (\code{print}, \code{cat}), its
messages, warnings and other conditions are kept on the worker and replayed
on the master once the results are in, in the order of the elements and, in
an element, in the order they happened: \code{capture.output()},
\code{suppressWarnings()} and \code{withCallingHandlers()} around a Velk
call work as around \code{lapply()}.  Each replayed condition names its
worker and element.  Progress updates (\pkg{progressr}) reach the master's
handlers while an apply runs; \code{.progress = TRUE} shows a progress bar.
\code{foreach} loops (\code{\link{registerDoVelk}}) replay in task order, and
futures (\code{\link{velk}}) as package \pkg{future} specifies, their
progress updates while they run.  The jobs of package \pkg{parallel}'s
functions keep their workers' output and conditions off the master's
console, as a socket cluster does.
With \code{options(Velk.capture = FALSE)}, and for \code{velkCall(...,
.results = FALSE)}, the workers write to their own consoles instead, which
Open MPI forwards to the master's terminal.  Output written past R (by a
program started with \code{system()}) is never captured.
}
\section{Random numbers}{
Each worker is an R of its own and seeds its random number generator as any
new R session does, from the time and its process id: the streams differ
between workers but are not reproducible.  Two ways make them so:
\describe{
  \item{\code{seed} on the applies}{(\code{velkLapply(cl, X, f, seed = 1)},
    and the same on \code{velkLapplyLB}, the \code{sapply} forms and
    \code{\link{velkMap}}): every element gets a L'Ecuyer-CMRG stream of its
    own, so the results are identical whatever the number of workers, the
    chunking and the order in which workers finish.}
  \item{\code{\link{velkSetRNGStream}(cl, seed)}}{one L'Ecuyer-CMRG stream
    per worker, as \code{parallel::clusterSetRNGStream} gives (which works
    on a Velk cluster too).}
}
}
\seealso{
\link{Velk-options} for the settings; \code{\link{velkCluster}} to start.
}
\examples{
# Serialization works without MPI:
r <- velkSerialize(mtcars)
identical(velkUnserialize(r), mtcars)

\donttest{
cl <- velkCluster(2)
velkExport(cl, "mtcars")
boot <- velkSapplyLB(cl, 1:20, function(i) {
  set.seed(i)
  d <- mtcars[sample(nrow(mtcars), replace = TRUE), ]
  coef(lm(mpg ~ wt, data = d))[["wt"]]
})
summary(boot)
# A failure is reported once, after the apply; the workers go on.
try(velkLapply(cl, list(1, "a"), log))
velkWorkers(cl)
}
}
\keyword{package}
