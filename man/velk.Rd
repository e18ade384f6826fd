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
\code{\link{velkCluster}}, or \code{NULL} for the session's cluster.}

\item{envir}{not used.}
}
\value{
\code{velk} must not be called: it names the backend for
\code{future::plan()}.
}
\description{
A backend for package \pkg{future}: \code{future::plan(Velk::velk,
workers = 2)} spawns two workers (or takes the ones this session already
has) and runs every future on one of them; \code{future::plan(Velk::velk,
workers = cl)} uses an existing cluster from \code{\link{velkCluster}}.
}
\details{
Futures run at the same time on different workers; a new future waits
for a free worker when all are busy.  \code{resolved()} never blocks.
What a future prints and the conditions it signals come back with its
value, as \pkg{future} specifies.  The workers need package \pkg{future}
installed where they look for packages; the backend gives them this
session's library paths first.  \pkg{future.apply}, \pkg{doFuture} and the
other packages built on futures work on top.

Workers are started once per session: asking for a different number later
warns and uses the ones there are.  A later \code{plan()} does not stop the
workers; \code{\link{velkStop}} does.

\code{cancel(f)} interrupts a running future on a worker of this host (an
interrupt signal, as Ctrl-C would give); \code{value(f)} then signals a
\code{FutureInterruptError} and the worker takes the next future.  A worker
on another host cannot be signalled from the session: it finishes the
future, whose value is dropped all the same.  With \code{interrupts = FALSE}
in the plan, \code{cancel()} never interrupts.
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
