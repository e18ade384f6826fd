% Please edit documentation in R/foreach.R
\name{registerDoVelk}
\alias{registerDoVelk}
\title{Run foreach loops on Velk workers}
\usage{
registerDoVelk(cl, chunkSize = NULL)
}
\arguments{
\item{cl}{a cluster from \code{\link{velkCluster}}.}

\item{chunkSize}{tasks sent to a worker at a time.  \code{NULL} (the
default) picks about four chunks per worker, which keeps the workers
busy to the end while tiny tasks do not cost a message each.  A loop can
override it with \code{.options.velk = list(chunkSize = k)}.}
}
\value{
\code{NULL}, invisibly.
}
\description{
Registers a Velk cluster as the backend of \code{foreach}'s \code{\%dopar\%}.
The loop's expression, the variables it needs (found as \pkg{foreach} finds
them, plus \code{.export}, minus \code{.noexport}) and \code{.packages} go
to each worker once per loop; the tasks then go out in chunks to whichever
worker is free, and results are combined as they arrive.
}
\details{
What the tasks print and the messages, warnings and other conditions they
signal are replayed in this session in task order (so
\code{capture.output()}, \code{suppressMessages()} and calling handlers
see them), each chunk's as soon as the chunks before it are in; progress
updates (conditions of class \code{immediateCondition}, such as
\pkg{progressr}'s) as soon as their chunk is back.  With
\code{options(Velk.capture = FALSE)} the workers print on their own
consoles instead.

\code{.errorhandling = "stop"} stops handing out tasks at the first
failure, lets the running ones finish and raises an error that names the
task (\code{task 3 failed - "..."}); \code{"remove"} drops failed tasks;
\code{"pass"} keeps their condition objects in the result.
\pkg{doRNG}'s \code{\%dorng\%} gives the same numbers whatever the number of
workers and the chunking.

Workers that are running a future of the \code{\link{velk}} backend are left
out of the loop.
}
\examples{
\donttest{
if (requireNamespace("foreach", quietly = TRUE)) {
  library(foreach)
  cl <- velkCluster(2)
  registerDoVelk(cl)
  print(foreach(i = 1:10, .combine = c) \%dopar\% sqrt(i))
  print(foreach(i = 1:4, .errorhandling = "pass") \%dopar\% if (i == 2) stop("two") else i)
  registerDoSEQ()
}
}
}
\seealso{
\code{\link{velkCluster}}, \code{\link{velk}} for futures.
}
