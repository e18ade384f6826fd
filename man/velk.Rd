% Please edit documentation in R/future.R
\name{velk}
\alias{velk}
\title{Futures on Velk workers}
\usage{
velk(..., workers = NULL, envir = parent.frame())
}
\arguments{
\item{...}{further arguments, passed on to \code{future::MultiprocessFutureBackend}.}

\item{workers}{the number of workers to spawn, a cluster from
\code{\link{velkCluster}}, or \code{NULL} for
\code{future::availableCores()} workers.}

\item{envir}{not used.}
}
\value{
\code{velk} must not be called: it names the backend for
  \code{future::plan()}.
}
\description{
A backend for package \pkg{future}: \code{future::plan(Velk::velk)} spawns
as many workers as \code{future::availableCores()} counts (as
\code{plan(multisession)} does), \code{future::plan(Velk::velk, workers =
2)} spawns two, and \code{future::plan(Velk::velk, workers = cl)} uses an
existing cluster from \code{\link{velkCluster}}.
}
\details{
Futures run at the same time on different workers; a new future waits
for a free worker when all are busy.  \code{resolved()} never blocks.
What a future prints and the conditions it signals come back with its
value, as \pkg{future} specifies; conditions of class
\code{immediateCondition} (\pkg{progressr}'s progress updates among them)
are signalled in this session while the future runs, as soon as they
reach it.  The workers need package \pkg{future} installed where they look
for packages; the backend gives them this session's library paths first.
\pkg{future.apply}, \pkg{doFuture}, \pkg{furrr} and the other packages
built on futures work on top.

The workers the backend started are its own: the next \code{plan()} stops
them, as \pkg{future}'s own backends stop theirs, and a new plan with
another number of workers gets that many.  A cluster passed as
\code{workers} stays yours: the backend never stops it.  A new
\code{plan()} while futures run cancels them: their \code{value()}
signals a \code{FutureCanceledError} (a future whose result had already
come back keeps it).

A future whose worker dies signals a \code{FutureInterruptError}, and so do
the futures running on the other workers of that worker's cluster, which a
death makes unusable.  The next future that needs a worker gets new ones in
their place (as \pkg{future}'s cluster backend relaunches a worker that
crashed), and so does a plan whose cluster was stopped with
\code{\link{velkStop}()}.  The plan can always be left.

\code{cancel(f)} interrupts a running future on a worker of this host (an
interrupt signal, as Ctrl-C would give); \code{value(f)} then signals a
\code{FutureCanceledError} and the worker takes the next future.  A worker
on another host cannot be signalled from the session: it finishes the
future, whose value is dropped all the same.  With \code{interrupts = FALSE}
in the plan, \code{cancel()} never interrupts.

In a nested plan such as \code{plan(list(Velk::velk, Velk::velk))}, the
inner level runs on a Velk worker, which cannot start workers of its own:
there \code{Velk::velk} falls back to sequential futures, as
\code{multisession} does with one worker.
}
\examples{
\dontrun{
future::plan(Velk::velk, workers = 2)
f <- future::future(Sys.getpid())
future::value(f)
future.apply::future_sapply(1:10, function(i) i^2)
}
}
\seealso{
\code{\link{velkCluster}}, \code{\link{registerDoVelk}} for foreach.
}
