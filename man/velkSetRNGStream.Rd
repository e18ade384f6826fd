\name{velkSetRNGStream}
\alias{velkSetRNGStream}
\title{One random number stream per worker}
\usage{
velkSetRNGStream(cl, iseed = NULL)
}
\arguments{
\item{cl}{a cluster from \code{\link{velkCluster}}.}

\item{iseed}{a number for \code{set.seed}, or \code{NULL} for a random start.}
}
\value{
\code{NULL}, invisibly.
}
\description{
Like \code{parallel::clusterSetRNGStream}: the master makes the L'Ecuyer-CMRG
state of \code{set.seed(iseed)}; worker 1 gets that stream and every next
worker the next stream (\code{parallel::nextRNGStream}).  The master's own
random number state and kind are left as they were.

The numbers a worker draws then depend on which elements it computes, so a
load-balanced apply gives different results from run to run; for results
that do not depend on the workers, use the \code{seed} argument of the
applies (\code{\link{velkLapply}}), which gives every element a stream of
its own and leaves the workers' streams where they were.
}
\examples{
\donttest{
cl <- velkCluster(2)
velkSetRNGStream(cl, 123)
velkCall(cl, runif, 2)
}
}
