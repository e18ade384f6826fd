\name{velkCall}
\alias{velkCall}
\title{Call a function on every worker}
\usage{
velkCall(cl, fun, ..., .results = TRUE)
}
\arguments{
\item{cl}{a cluster from \code{\link{velkCluster}}.}

\item{fun}{a function, or the name of a function known on the workers.}

\item{...}{arguments passed to \code{fun}, by value.}

\item{.results}{collect the results (\code{TRUE}) or not.}
}
\value{
A list with one element per worker (NULLs when \code{.results} is FALSE).
}
\description{
Runs \code{fun(...)} once on each worker and returns the results in worker
order, like \code{parallel::clusterCall}.  With \code{.results = FALSE} the
call returns at once without waiting for the workers or collecting what
they return (errors, output and conditions are then not reported).
}
\details{
What \code{fun} prints and signals on the workers is replayed on the master,
worker by worker, as for the applies (see \code{\link{velkLapply}}, which
also describes the option \code{Velk.capture}).

An error on any worker becomes one R error on the master that counts the
failing workers, gives the first message and names its worker (rank, host,
process id).  It keeps the class of the original condition, with
\code{"velkRemoteError"} added.
}
\examples{
\donttest{
cl <- velkCluster(2)
velkCall(cl, Sys.getpid)
velkCall(cl, "sum", 1, 2, 3)
}
}
