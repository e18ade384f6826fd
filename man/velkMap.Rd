\name{velkMap}
\alias{velkMap}
\title{Apply a function to corresponding elements of several arguments}
\usage{
velkMap(cl, fun, ..., MoreArgs = NULL, RECYCLE = TRUE, SIMPLIFY = FALSE,
        USE.NAMES = TRUE, .scheduling = c("static", "dynamic"), seed = NULL,
        .progress = FALSE, .errors = getOption("Velk.errors", "stop"))
}
\arguments{
\item{cl}{a cluster from \code{\link{velkCluster}}.}

\item{fun}{a function, or the name of a function known on the workers.}

\item{...}{vectors or lists to map over: call i gets their i-th elements.}

\item{MoreArgs}{a list of further arguments given to every call.}

\item{RECYCLE}{recycle shorter arguments to the length of the longest
(otherwise the shortest sets the number of calls).}

\item{SIMPLIFY, USE.NAMES}{as for \code{mapply}.}

\item{.scheduling}{\code{"static"}: one piece per worker (as
\code{\link{velkLapply}}); \code{"dynamic"}: one call at a time to whichever
worker is free (as \code{\link{velkLapplyLB}}).}

\item{seed, .progress, .errors}{as for \code{\link{velkLapply}}.}
}
\value{
A list (or, with \code{SIMPLIFY}, a vector or array), named after the first
argument of \code{...} as \code{parallel::clusterMap} names it.
}
\description{
The workers' \code{mapply}, with \code{parallel::clusterMap}'s meaning:
\code{fun(..1[[i]], ..2[[i]], ..., <MoreArgs>)} for every i.  Output,
conditions, errors, random numbers and progress are as described in
\code{\link{velkLapply}}.
}
\examples{
\donttest{
cl <- velkCluster(2)
velkMap(cl, function(x, y, k) x + y + k, 1:3, 4:6, MoreArgs = list(k = 100))
velkMap(cl, rep, 1:3, 3:1, .scheduling = "dynamic")
}
}
