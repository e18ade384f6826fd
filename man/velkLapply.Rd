\name{velkLapply}
\alias{velkLapply}
\alias{velkLapplyLB}
\title{Apply a function over a list on the workers}
\usage{
velkLapply(cl, X, fun, ..., split = c("roundrobin", "blocks"), seed = NULL,
           .progress = FALSE, .errors = getOption("Velk.errors", "stop"))

velkLapplyLB(cl, X, fun, ..., chunk.size = 1, seed = NULL, .progress = FALSE,
             .errors = getOption("Velk.errors", "stop"))
}
\arguments{
\item{cl}{a cluster from \code{\link{velkCluster}}.}

\item{X}{a list, or a vector (converted with \code{as.list}).}

\item{fun}{a function, or the name of a function known on the workers.}

\item{...}{further arguments to \code{fun}, by value.}

\item{split}{how \code{velkLapply} cuts \code{X} into one piece per worker:
\code{"roundrobin"} deals the elements like cards (worker 1 gets elements 1,
n + 1, \dots), \code{"blocks"} gives every worker a contiguous block (as
\code{parallel::splitIndices} cuts it).}

\item{chunk.size}{how many consecutive elements \code{velkLapplyLB} hands
out at a time (\code{parallel::parLapplyLB}'s meaning): larger chunks cost
fewer messages, smaller ones balance better.}

\item{seed}{\code{NULL} (no seeding), \code{TRUE} (a seed drawn from the
session's random number generator), one number (as for \code{set.seed}) or
a L'Ecuyer-CMRG \code{.Random.seed}: every element is evaluated with a
L'Ecuyer-CMRG stream of its own (see Random numbers).}

\item{.progress}{\code{TRUE} shows a progress bar (the cli package's) that
advances as results come back.}

\item{.errors}{\code{"stop"}: a failed element raises an error once all
elements are done; \code{"pass"}: the failed elements' conditions are
returned in their places.}
}
\value{
A list with the length and names of \code{X}, in \code{X}'s order.
}
\description{
\code{velkLapply} cuts \code{X} into one piece per worker and sends each
worker its piece in one message (like \code{parallel::parLapply}): the
cheapest way for many small tasks of similar cost.  \code{velkLapplyLB} hands
out one element (or one chunk of \code{chunk.size} elements) at a time to
whichever worker is free (like \code{parallel::parLapplyLB}): the right choice
when tasks differ in length.
}
\details{
With tasks shorter than a millisecond, \code{velkLapplyLB} lets up to
\code{getOption("Velk.lb.inflight", 2)} elements (or chunks) wait at each
worker, so that a worker never idles while the master answers; 1 hands out
strictly one at a time.
}
\section{Output and conditions}{
What \code{fun} prints on the workers (\code{print}, \code{cat}), its
messages and warnings, and any other condition it signals (progress updates,
for one), are kept on the worker and replayed on the master once the results
are in, element by element in \code{X}'s order and, within an element, in the
order they happened: text on the master's standard output, messages with
\code{message()}, warnings with \code{warning()}, other conditions with
\code{signalCondition()}.  \code{capture.output}, \code{suppressMessages},
\code{suppressWarnings} and \code{withCallingHandlers} around the apply work
as they do around \code{lapply}.  Every replayed condition carries the rank of
its worker in the field \code{velk_worker} and the element's position in
\code{velk_element}.

With \code{options(Velk.capture = FALSE)} nothing is kept: the workers write
to their own consoles (which MPI forwards to the master's terminal) as
without this package's help, and their conditions stay on the workers.
Output written past R (by a program started with \code{system}, or by
compiled code that writes to the standard output itself) is never captured.
}
\section{Errors}{
A failure in one element does not stop the others.  With
\code{.errors = "stop"} (the default, or the option \code{Velk.errors}), once
all elements are done the master raises one error whose message counts the
failures and gives the first one's message, its element (position and name)
and its worker (rank, host, process id):
\preformatted{one remote produced an error: <message>
element 3 ("c") on worker 2 (host h, pid 1234); failing call: ...}
The condition keeps the class of the original one, with
\code{"velkRemoteError"} added before \code{"error"}: an error of class
\code{"myError"} on a worker can be caught with
\code{tryCatch(..., myError = )} on the master.  It keeps the original
condition's fields and has \code{remote} (the original condition),
\code{position}, \code{name}, \code{worker} and \code{count}.

With \code{.errors = "pass"} no error is raised: the condition objects of the
failed elements (of their original class, with the fields \code{velk_worker}
and \code{velk_element}) stand in the result in place of their values.

A worker that dies ends the operation with an error that names it; see
\code{\link{velkCluster}}.
}
\section{Random numbers}{
With \code{seed}, element i is evaluated with the i-th successor
(\code{parallel::nextRNGStream}) of the L'Ecuyer-CMRG state that
\code{set.seed(seed, kind = "L'Ecuyer-CMRG")} makes, so the results are the
same whatever the number of workers, \code{split}, \code{chunk.size} and the
order in which workers finish.  The master's own random number state is left
as it was (\code{seed = TRUE} draws one number from it), and so is every
worker's.  For one stream per worker instead, see
\code{\link{velkSetRNGStream}}.
}
\section{Progress}{
With \code{.progress = TRUE}, and whenever the progressr package is loaded
on the master, the master looks at every answer as it arrives: the bar
advances, and the conditions of class \code{immediateCondition} that the
element signalled (progressr's updates among them) are replayed at once, so
progressr's handlers on the master see the workers' updates while the apply
runs.  The element's other output and conditions are still replayed at the
end, in \code{X}'s order.  A handler that leaves the apply early (an error,
a restart) ends it once the elements already handed out are done.

\code{velkLapply} answers once per worker, so with progress it hands out its
pieces in up to twenty rounds, one piece per worker each; a worker that
finishes a round early waits for the others.
}
\seealso{\code{\link{velkSapply}}, \code{\link{velkMap}}, \code{\link{velkCall}}}
\examples{
\donttest{
cl <- velkCluster(2)
velkLapply(cl, 1:10, sqrt, split = "blocks")
velkLapplyLB(cl, c(a = 1, b = 2), function(x, k) x * k, k = 10)
velkLapplyLB(cl, 1:100, function(i) runif(1), chunk.size = 10, seed = 1)
r <- velkLapplyLB(cl, 1:3, function(i) if (i == 2) stop("two") else i, .errors = "pass")
class(r[[2]])
}
}
