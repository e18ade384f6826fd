# Running functions on the workers: calls, exports and the two applies.

# The function travels as it is: a function object, or a name / symbol the
# worker looks up in its own global environment and search path.
as_remote_fun <- function(fun) {
  if (is.function(fun) || is.name(fun)) return(fun)
  if (is.character(fun) && length(fun) == 1 && !is.na(fun)) return(fun)
  stop("Velk: 'fun' must be a function or the name of one", call. = FALSE)
}

as_task_list <- function(X) {
  if (is.list(X) && !is.object(X)) return(X)
  as.list(X)
}

#' Call a function on every worker
#'
#' Runs \code{fun(...)} once on each worker and returns the results in worker
#' order, like \code{parallel::clusterCall}.  With \code{.results = FALSE} the
#' call returns at once without waiting for the workers or collecting what
#' they return (errors are then not reported).
#'
#' An error on any worker becomes one R error on the master that counts the
#' failing workers and gives the first message.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param fun a function, or the name of a function known on the workers.
#' @param ... arguments passed to \code{fun}, by value.
#' @param .results collect the results (\code{TRUE}) or not.
#' @return A list with one element per worker (NULLs when \code{.results} is FALSE).
#' @examples
#' \dontrun{
#' cl <- velkCluster(2)
#' velkCall(cl, Sys.getpid)
#' velkCall(cl, "sum", 1, 2, 3)
#' }
velkCall <- function(cl, fun, ..., .results = TRUE) {
  job <- list(as_remote_fun(fun), list(...))
  .Call(Velk_mpi_worker_call, cluster_ptr(cl), job, if (.results) 1L else 0L, 1L)
}

#' Evaluate an expression on every worker
#'
#' Like \code{parallel::clusterEvalQ}: the expression is evaluated, unevaluated
#' on the master, in each worker's global environment.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param expr an expression.
#' @return A list of the values, one per worker.
#' @examples
#' \dontrun{
#' cl <- velkCluster(2)
#' velkEvalQ(cl, library(stats))
#' velkEvalQ(cl, { x <- 1; x + 1 })
#' }
velkEvalQ <- function(cl, expr) {
  job <- list(quote(eval), list(substitute(expr), globalenv()))
  as_op("a remote evaluation", .Call(Velk_mpi_worker_call, cluster_ptr(cl), job, 1L, 1L))
}

#' Export variables to every worker
#'
#' Like \code{parallel::clusterExport}: copies the named variables from
#' \code{envir} into the global environment of every worker.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param varlist character vector of variable names.
#' @param envir environment to take them from.
#' @return \code{NULL}, invisibly.
#' @examples
#' \dontrun{
#' cl <- velkCluster(2)
#' a <- 1:10
#' velkExport(cl, "a")
#' velkCall(cl, function() sum(a))
#' }
velkExport <- function(cl, varlist, envir = parent.frame()) {
  if (!is.character(varlist)) stop("Velk: 'varlist' must be a character vector of names", call. = FALSE)
  # Assigns and answers NULL, so a large value is not sent back by every worker.
  setter <- function(name, value) {
    assign(name, value, envir = globalenv())
    NULL
  }
  environment(setter) <- globalenv()
  for (name in varlist) {
    value <- get(name, envir = envir)
    as_op("an export", .Call(Velk_mpi_worker_call, cluster_ptr(cl), list(setter, list(name, value)), 1L, 1L))
  }
  invisible(NULL)
}

#' Apply a function over a list on the workers
#'
#' \code{velkLapply} deals \code{X} round robin into one piece per worker and
#' sends each worker its piece in one message (like
#' \code{parallel::parLapply}): the cheapest way for many small tasks of
#' similar cost.  \code{velkLapplyLB} hands out one element at a time to
#' whichever worker is free (like \code{parallel::parLapplyLB}): the right
#' choice when tasks differ in length.
#'
#' The result has the length and names of \code{X}, in \code{X}'s order.  A
#' failure in any element becomes one R error once all elements are done.
#' 
#' With tasks shorter than a millisecond, \code{velkLapplyLB} lets up to
#' \code{getOption("Velk.lb.inflight", 2)} elements wait at each worker, so
#' that a worker never idles while the master answers; 1 hands out strictly
#' one element at a time.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param X a list, or a vector (converted with \code{as.list}).
#' @param fun a function, or the name of a function known on the workers.
#' @param ... further arguments to \code{fun}, by value.
#' @return A list.
#' @examples
#' \dontrun{
#' cl <- velkCluster(2)
#' velkLapply(cl, 1:10, sqrt)
#' velkLapplyLB(cl, c(a = 1, b = 2), function(x, k) x * k, k = 10)
#' }
velkLapply <- function(cl, X, fun, ...) {
  X <- as_task_list(X)
  .Call(Velk_mpi_lapply_seq, cluster_ptr(cl), X, list(as_remote_fun(fun), list(...)), 1L)
}

#' @rdname velkLapply
velkLapplyLB <- function(cl, X, fun, ...) {
  X <- as_task_list(X)
  .Call(Velk_mpi_lapply_LB, cluster_ptr(cl), X, list(as_remote_fun(fun), list(...)), 1L)
}

#' Simplifying versions of the applies
#'
#' Like \code{parallel::parSapply} and \code{parSapplyLB}: \code{velkLapply}
#' or \code{velkLapplyLB}, then simplification as \code{sapply} does it.
#'
#' @inheritParams velkLapply
#' @param simplify,USE.NAMES as for \code{sapply}.
#' @return A vector, matrix or list.
#' @examples
#' \dontrun{
#' cl <- velkCluster(2)
#' velkSapply(cl, 1:10, function(i) i^2)
#' velkSapplyLB(cl, letters[1:3], toupper)
#' }
velkSapply <- function(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE) {
  simplify_like_sapply(X, velkLapply(cl, X, fun, ...), simplify, USE.NAMES)
}

#' @rdname velkSapply
velkSapplyLB <- function(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE) {
  simplify_like_sapply(X, velkLapplyLB(cl, X, fun, ...), simplify, USE.NAMES)
}

simplify_like_sapply <- function(X, answer, simplify, USE.NAMES) {
  if (USE.NAMES && is.character(X) && is.null(names(answer))) names(answer) <- X
  if (!isFALSE(simplify) && length(answer))
    simplify2array(answer, higher = (simplify == "array"))
  else answer
}

# Names the running operation for the library's errors (a worker that died
# "during an export"): the command alone does not tell, an export travels as
# a remote call.
as_op <- function(name, expr) {
  .velk$op <- name
  on.exit(.velk$op <- NULL)
  expr
}
