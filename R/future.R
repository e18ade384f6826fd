# A backend for package future: each future runs on one Velk worker over the
# single-job exchange, so futures run side by side on different workers and
# resolved() only looks.  The worker evaluates what future::getExpression()
# makes of the future; that evaluation captures the future's output and
# conditions into its FutureResult, and value() relays them as future
# specifies.

#' Futures on Velk workers
#'
#' A backend for package \pkg{future}: \code{future::plan(Velk::velk,
#' workers = 2)} spawns two workers (or takes the ones this session already
#' has) and runs every future on one of them; \code{future::plan(Velk::velk,
#' workers = cl)} uses an existing cluster from \code{\link{velkCluster}}.
#' With \code{workers = NULL} the session's cluster is used.
#'
#' Futures run at the same time on different workers; a new future waits
#' for a free worker when all are busy.  \code{resolved()} never blocks.
#' What a future prints and the conditions it signals come back with its
#' value, as \pkg{future} specifies.  The workers need package \pkg{future}
#' installed where they look for packages; the backend gives them this
#' session's library paths first.
#'
#' Workers are started once per session: asking for a different number later
#' warns and uses the ones there are.  A later \code{plan()} does not stop the
#' workers; \code{\link{velkStop}} does.
#'
#' \code{cancel(f)} interrupts a running future on a worker of this host (an
#' interrupt signal, as Ctrl-C would give); \code{value(f)} then signals a
#' \code{FutureInterruptError} and the worker takes the next future.  A worker
#' on another host cannot be signalled from the session: it finishes the
#' future, whose value is dropped all the same.  With \code{interrupts = FALSE}
#' in the plan, \code{cancel()} never interrupts.
#'
#' @param ... further arguments, passed on to \code{future::MultiprocessFutureBackend}.
#' @param workers the number of workers to spawn, a cluster from
#'   \code{\link{velkCluster}}, or \code{NULL}.
#' @param envir not used.
#' @return \code{velk} must not be called: it names the backend for
#'   \code{future::plan()}.
#' @examples
#' \dontrun{
#' future::plan(Velk::velk, workers = 2)
#' f <- future::future(Sys.getpid())
#' future::value(f)
#' }
velk <- function(..., workers = NULL, envir = parent.frame()) {
  stop("Velk::velk names a future backend for future::plan(); it is not to be called", call. = FALSE)
}

# Set up when the package loads: the attributes future::plan() reads.
make_velk_plan <- function(f) {
  attr(f, "init") <- TRUE
  attr(f, "factory") <- VelkFutureBackend
  attr(f, "tweakable") <- c("workers", "earlySignal", "gc", "maxSizeOfObjects", "wait.timeout")
  class(f) <- c("velk", "multiprocess", "future", "function")
  f
}

VelkFutureBackend <- function(workers = NULL, interrupts = TRUE, ...) {
  cl <- velk_future_workers(workers)
  core <- future::MultiprocessFutureBackend(workers = cl, interrupts = interrupts, ...)
  # Futures running now, by worker rank (a character key).
  core[["running"]] <- list()
  core[["futureClasses"]] <- c("VelkFuture", core[["futureClasses"]])
  structure(core, class = c("VelkFutureBackend", class(core)))
}

velk_future_workers <- function(workers) {
  if (inherits(workers, "velk_cluster")) {
    cl <- workers
  } else if (is.null(workers)) {
    cl <- .velk$cluster
    if (is.null(cl)) stop("Velk: no workers yet: use plan(Velk::velk, workers = n) or get them with velkCluster()",
                          call. = FALSE)
  } else if (is.numeric(workers) && length(workers) == 1) {
    cl <- .velk$cluster
    if (is.null(cl)) {
      cl <- velkCluster(workers)
    } else if (length(cl) != workers) {
      warning(sprintf("Velk: this session already has %d workers (workers are started once per session); using them",
                      length(cl)), call. = FALSE)
    }
  } else {
    stop("Velk: 'workers' must be a number of workers, a cluster from velkCluster(), or NULL", call. = FALSE)
  }
  shared <- cluster_shared(cl)
  if (!isTRUE(shared$future_ready)) {
    # evalFuture() of package future runs on the workers: they look where
    # this session looks first.
    # (On every worker: the backend may use a subset of the cluster.)
    whole <- if (identical(cluster_shared(.velk$cluster), shared)) .velk$cluster else cl
    where <- velkCall(whole, detached(function(paths) {
      .libPaths(unique(c(paths, .libPaths())))
      list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
    }), .libPaths())
    # By rank: the process ids of the workers an interrupt can reach.
    here <- Sys.info()[["nodename"]]
    shared$local_pids <- vapply(where, function(w) if (identical(w$host, here)) w$pid else NA_integer_, 1L)
    shared$future_ready <- TRUE
  }
  cl
}

free_ranks <- function(backend) {
  cl <- backend[["workers"]]
  ranks <- cluster_ranks(cl)
  ranks[!as.character(ranks) %in% names(backend[["running"]]) & node_pending(cl)[ranks] == 0L]
}

# Hands an answer to the future that waits for it.  A remote error object
# means the evaluation never got going (package future missing on the
# worker, say): a FutureError then takes the result's place.
deliver_answer <- function(backend, answer) {
  key <- as.character(answer$worker)
  running <- backend[["running"]]
  future <- running[[key]]
  running[[key]] <- NULL
  backend[["running"]] <- running
  if (is.null(future)) return(invisible(NULL))
  v <- answer$value
  if (is_remote_error(v) || !inherits(v, "FutureResult")) {
    msg <- if (is_remote_error(v)) remote_error_text(v) else
      sprintf("unexpected answer of class %s", paste(class(v), collapse = ", "))
    future[["result"]] <- future::FutureError(
      sprintf("Velk worker %d could not evaluate the future: %s", answer$worker, msg), future = future)
    future[["state"]] <- "failed"
  } else if (identical(future[["state"]], "canceled") && isTRUE(backend[["interrupts"]])) {
    future[["result"]] <- future::FutureInterruptError(
      sprintf("Future (%s) was canceled", future[["label"]] %||% "<none>"), future = future)
    future[["state"]] <- "interrupted"
  } else {
    future[["result"]] <- v
    if (!identical(future[["state"]], "canceled")) future[["state"]] <- "finished"
  }
  invisible(future)
}

# Takes in every answer that is there (timeout 0) or the next one.
collect_answers <- function(backend, timeout = 0) {
  repeat {
    ranks <- as.integer(names(backend[["running"]]))
    if (!length(ranks)) return(invisible())
    # A dead worker or a broken exchange is the FutureError future expects.
    a <- tryCatch(as_op("a future", node_recv(backend[["workers"]], ranks, timeout, owner = "future")),
                  error = function(e) stop(future::FutureError(conditionMessage(e))))
    if (is.null(a)) return(invisible())
    deliver_answer(backend, a)
    if (timeout != 0) return(invisible())
  }
}

launchFuture.VelkFutureBackend <- function(backend, future, ...) {
  future[["backend"]] <- backend
  repeat {
    free <- free_ranks(backend)
    if (length(free)) break
    if (!length(backend[["running"]]))
      stop(future::FutureError("Velk: every worker is busy with jobs that are not futures", future = future))
    collect_answers(backend, timeout = Inf)
  }
  w <- free[1]
  expr <- future::getExpression(future, mc.cores = 1L)
  future[["node"]] <- w
  running <- backend[["running"]]
  running[[as.character(w)]] <- future
  backend[["running"]] <- running
  as_op("a future", node_send(backend[["workers"]], w, "eval", list(expr, globalenv()), owner = "future"))
  future[["state"]] <- "running"
  invisible(future)
}

resolved.VelkFuture <- function(x, ...) {
  future <- x
  if (!is.null(future[["result"]])) return(TRUE)
  backend <- future[["backend"]]
  if (identical(future[["state"]], "created")) {
    # Launched only when a worker is free: resolved() must not block.
    if (length(free_ranks(future::plan("backend")))) future::run(future)
    return(FALSE)
  }
  collect_answers(backend, timeout = 0)
  !is.null(future[["result"]])
}

result.VelkFuture <- function(future, ...) {
  if (identical(future[["state"]], "created")) future <- future::run(future)
  backend <- future[["backend"]]
  while (is.null(future[["result"]])) collect_answers(backend, timeout = Inf)
  result <- future[["result"]]
  if (inherits(result, "FutureError")) stop(result)
  result
}

nbrOfWorkers.VelkFutureBackend <- function(evaluator) length(evaluator[["workers"]])

nbrOfFreeWorkers.VelkFutureBackend <- function(evaluator, ...) {
  collect_answers(evaluator, timeout = 0)
  length(free_ranks(evaluator))
}

interruptFuture.VelkFutureBackend <- function(backend, future, ...) {
  # A worker of this host gets an interrupt signal: its job ends with an
  # interrupt, and the answer comes back as usual (deliver_answer()).  One on
  # another host cannot be signalled from here: it finishes the job, whose
  # answer is dropped all the same.
  w <- future[["node"]]
  pids <- cluster_shared(backend[["workers"]])$local_pids
  if (!is.null(w) && !is.null(pids) && !is.na(pids[w]) && identical(future[["state"]], "running"))
    tools::pskill(pids[w], tools::SIGINT)
  future
}

# The workers belong to the session, not to the plan: a new plan leaves them
# be.  Futures still running are waited for, so that no answer is left over.
stopWorkers.VelkFutureBackend <- function(backend, interrupt = TRUE, ...) {
  while (length(backend[["running"]])) collect_answers(backend, timeout = Inf)
  TRUE
}

listFutures.VelkFutureBackend <- function(backend, ...) {
  futures <- unname(backend[["running"]])
  field <- function(name, na) vapply(futures, function(f) f[[name]] %||% na, na)
  data <- data.frame(counter = seq_along(futures), start = field("start", NA_real_),
                     label = field("label", NA_character_),
                     resolved = vapply(futures, function(f) !is.null(f[["result"]]), NA))
  data[["future"]] <- lapply(futures, list)
  data
}

velk <- make_velk_plan(velk)
