\name{velkSapply}
\alias{velkSapply}
\alias{velkSapplyLB}
\title{Simplifying versions of the applies}
\usage{
velkSapply(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE,
           split = c("roundrobin", "blocks"), seed = NULL, .progress = FALSE,
           .errors = getOption("Velk.errors", "stop"))

velkSapplyLB(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE, chunk.size = 1,
             seed = NULL, .progress = FALSE, .errors = getOption("Velk.errors", "stop"))
}
\arguments{
\item{cl}{a cluster from \code{\link{velkCluster}}.}

\item{X}{a list, or a vector (converted with \code{as.list}).}

\item{fun}{a function, or the name of a function known on the workers.}

\item{...}{further arguments to \code{fun}, by value.}

\item{simplify, USE.NAMES}{as for \code{sapply}.}

\item{split, chunk.size, seed, .progress, .errors}{as for \code{\link{velkLapply}}.}
}
\value{
A vector, matrix or list.
}
\description{
Like \code{parallel::parSapply} and \code{parSapplyLB}: \code{velkLapply}
or \code{velkLapplyLB}, then simplification as \code{sapply} does it.
Output, conditions, errors, random numbers and progress are as described in
\code{\link{velkLapply}}.
}
\examples{
\donttest{
cl <- velkCluster(2)
velkSapply(cl, 1:10, function(i) i^2)
velkSapplyLB(cl, letters[1:3], toupper)
}
}
