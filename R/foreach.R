# A foreach backend on Velk workers.  Tasks go out in chunks, one chunk per
# free worker at a time over the single-job exchange, and their results are
# handed to foreach's accumulator as they arrive, so .combine, .inorder and
# .errorhandling keep the meaning foreach gives them.  What the tasks print
# and signal is captured on the workers and replayed here in task order, as
# the applies do.

#' Run foreach loops on Velk workers
#'
#' Registers a Velk cluster as the backend of \code{foreach}'s \code{\%dopar\%}.
#' The loop's expression, the variables it needs (found as \pkg{foreach} finds
#' them, plus \code{.export}, minus \code{.noexport}) and \code{.packages} go
#' to each worker once per loop; the tasks then go out in chunks to whichever
#' worker is free, and results are combined as they arrive.
#'
#' What the tasks print and the messages, warnings and other conditions they
#' signal are replayed in this session in task order (so
#' \code{capture.output()}, \code{suppressMessages()} and calling handlers
#' see them), each chunk's as soon as the chunks before it are in; progress
#' updates (conditions of class \code{immediateCondition}, such as
#' \pkg{progressr}'s) as soon as their chunk is back.  With
#' \code{options(Velk.capture = FALSE)} the workers print on their own
#' consoles instead.
#'
#' \code{.errorhandling = "stop"} stops handing out tasks at the first
#' failure, lets the running ones finish and raises an error that names the
#' task (\code{task 3 failed - "..."}); \code{"remove"} drops failed tasks;
#' \code{"pass"} keeps their condition objects in the result.
#' \pkg{doRNG}'s \code{\%dorng\%} gives the same numbers whatever the number of
#' workers and the chunking.
#'
#' Workers that are running a future of the \code{\link{velk}} backend are left
#' out of the loop.
#'
#' With \code{.options.velk = list(retry = TRUE)} (or a number of re-runs per
#' chunk; the option \code{Velk.retry} gives the default) the chunks go out
#' through \code{\link{velkLapplyLB}}'s re-runs: the chunks of a worker that
#' dies run again on the others and the loop returns its full result, with a
#' warning (see \code{\link{velkLapplyLB}}, section Lost workers).  Every
#' worker then takes part (one running a future finishes it first), and with
#' \code{.errorhandling = "stop"} the remaining chunks still run before the
#' error.
#'
#' With \code{.options.velk = list(checkpoint = path)} the loop keeps a
#' journal, as \code{\link{velkLapplyLB}} does with \code{checkpoint} (see
#' its section Checkpoints): the same loop run again (in a new session too)
#' runs only the tasks the journal lacks.  It goes out through the same
#' load-balanced apply, one task at a time unless \code{chunkSize} says
#' otherwise; the loop's expression, packages and variables belong to the
#' journal's fingerprint.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param chunkSize tasks sent to a worker at a time.  \code{NULL} (the
#'   default) picks about four chunks per worker, which keeps the workers
#'   busy to the end while tiny tasks do not cost a message each.  A loop can
#'   override it with \code{.options.velk = list(chunkSize = k)}, and ask
#'   for re-runs with \code{.options.velk = list(retry = TRUE)}.
#' @return \code{NULL}, invisibly.
#' @seealso \code{\link{velkCluster}}, \code{\link{velk}} for futures.
#' @examples
#' \donttest{
#' if (requireNamespace("foreach", quietly = TRUE)) {
#'   library(foreach)
#'   cl <- velkCluster(2)
#'   registerDoVelk(cl)
#'   print(foreach(i = 1:10, .combine = c) %dopar% sqrt(i))
#'   print(foreach(i = 1:4, .errorhandling = "pass") %dopar% if (i == 2) stop("two") else i)
#'   registerDoSEQ()
#' }
#' }
registerDoVelk <- function(cl, chunkSize = NULL) {
  whole_cluster_ptr(cl)
  if (!requireNamespace("foreach", quietly = TRUE))
    stop("Velk: registerDoVelk() needs package foreach", call. = FALSE)
  check_chunk_size(chunkSize)
  info <- function(data, item) {
    switch(item, workers = length(data$cl), name = "doVelk",
           version = as.character(utils::packageVersion("Velk")), NULL)
  }
  foreach::setDoPar(do_velk, data = list(cl = cl, chunkSize = chunkSize), info = info)
  invisible(NULL)
}

check_chunk_size <- function(k) {
  if (!is.null(k) && (!is.numeric(k) || length(k) != 1 || is.na(k) || k < 1))
    stop("Velk: chunkSize must be NULL or one number of tasks, at least 1", call. = FALSE)
}

# Functions that run on a worker travel detached (see node.R).

# On a worker: what every task of the loop shares, kept in the worker's
# global environment for the loop's chunks.
foreach_setup <- function(expr, env, packages) {
  parent.env(env) <- globalenv()
  for (p in packages) library(p, character.only = TRUE)
  # (list2env: the worker's global environment, which R CMD check cannot
  # tell from the session's.)
  list2env(list(.Velk.foreach = list(expr = expr, env = env)), envir = globalenv())
  NULL
}

# On a worker: a chunk of tasks, each a list of the loop variables' values.
# A failure becomes the task's result, as foreach's accumulator wants it.
foreach_chunk <- function(tasks) {
  loop <- get(".Velk.foreach", envir = globalenv())
  lapply(tasks, function(args) {
    for (a in names(args)) assign(a, args[[a]], pos = loop$env)
    tryCatch(eval(loop$expr, envir = loop$env), error = function(e) e)
  })
}

# A loop with re-runs: its chunks go out through the load-balanced apply,
# which hands the chunks of a worker that dies to the others.  Every worker
# takes part (those running a future's job finish it first), and with
# .errorhandling = "stop" every chunk still runs: the apply hands out no
# fewer.
# A loop with a journal (.options.velk = list(checkpoint = path)) goes the
# same way; its chunks are single tasks unless chunkSize says otherwise, so
# that the journal does not depend on the number of workers.
foreach_retrying <- function(cl, it, accumulator, obj, tasks, expr, xpr, exportenv, retry, checkpoint = NULL) {
  size <- obj$options$velk$chunkSize
  check_chunk_size(size)
  if (is.null(size)) size <- if (is.null(checkpoint)) max(1, ceiling(length(tasks) / (4 * velkWorkers(cl)))) else 1
  # The loop's expression, packages and variables decide its results too.
  if (!is.null(checkpoint))
    checkpoint <- list(path = checkpoint, extra = list(expr, obj$packages, as.list(exportenv, all.names = TRUE)))
  velkCall(cl, detached(foreach_setup), xpr, exportenv, obj$packages, .setup = FALSE, .globals = FALSE)
  res <- run_apply(cl, tasks, detached(foreach_task), list(), balanced = TRUE, chunk.size = size,
                   errors = "pass", retry = retry, checkpoint = checkpoint)
  # The accumulator takes them a chunk at a time, as the loop without
  # re-runs gives them.
  for (idx in split(seq_along(tasks), ceiling(seq_along(tasks) / size)))
    tryCatch(accumulator(res[idx], idx), error = function(e) {
      cat("error calling combine function:\n")
      print(e)
    })
  errorValue <- foreach::getErrorValue(it)
  if (identical(obj$errorHandling, "stop") && !is.null(errorValue)) {
    msg <- sprintf('task %d failed - "%s"', foreach::getErrorIndex(it), conditionMessage(errorValue))
    stop(simpleError(msg, call = expr))
  }
  foreach::getResult(it)
}

# On a worker: one task of a loop with re-runs (as foreach_chunk does it).
foreach_task <- function(args) {
  loop <- get(".Velk.foreach", envir = globalenv())
  for (a in names(args)) assign(a, args[[a]], pos = loop$env)
  tryCatch(eval(loop$expr, envir = loop$env), error = function(e) e)
}

make_dots_env <- function(...) {
  list(...)
  function() NULL
}

do_velk <- function(obj, expr, envir, data) {
  if (!inherits(obj, "foreach")) stop("obj must be a foreach object")
  # A worker that dies is reported as dying during the loop.
  .velk$op <- "a foreach loop"
  on.exit(.velk$op <- NULL)
  cl <- data$cl
  it <- iterators::iter(obj)
  accumulator <- foreach::makeAccum(it)
  tasks <- as.list(it)

  exportenv <- foreach_exports(obj, expr, envir)
  xpr <- compiler::compile(expr, env = envir, options = list(suppressUndefined = TRUE))
  retry <- retry_bound(obj$options$velk$retry %||% getOption("Velk.retry", FALSE))
  checkpoint <- obj$options$velk$checkpoint
  if (retry > 0 || !is.null(checkpoint))
    return(foreach_retrying(cl, it, accumulator, obj, tasks, expr, xpr, exportenv, retry, checkpoint))

  # Workers running a job of someone else (a future) are left alone, and
  # so are the dead ones of a cluster that lost some.
  ranks <- cluster_ranks(cl)
  ranks <- ranks[node_pending(cl)[ranks] == 0L & cluster_members(cl)$alive[ranks]]
  if (!length(ranks)) stop("Velk: every worker of this cluster is busy with other jobs", call. = FALSE)
  size <- obj$options$velk$chunkSize %||% data$chunkSize
  check_chunk_size(size)
  if (is.null(size)) size <- max(1, ceiling(length(tasks) / (4 * length(ranks))))
  chunks <- split(seq_along(tasks), ceiling(seq_along(tasks) / size))

  # Output and conditions of the tasks are captured on the workers, unless
  # the user asked for the workers' consoles; what loading the loop's
  # packages prints there is dropped, as a socket worker's output is.
  opts <- if (capture_enabled()) eval_options()
  ticket <- node_ticket()
  # Whatever ends the loop early, no job of this loop stays behind for
  # another sender: answers not taken in by then are thrown away.  (A dead
  # worker already ended the loop with its own error.)
  on.exit(try(node_orphan(cl, ranks, ticket), silent = TRUE), add = TRUE)
  foreach_setup_workers(cl, ranks, ticket, xpr, exportenv, obj$packages, opts)
  foreach_run_chunks(cl, ranks, ticket, it, accumulator, obj, tasks, chunks, opts)
  foreach_result(it, obj, expr)
}

# The variables the expression uses, as the other backends find them; `...`
# of the calling function too: an environment whose parent is the global one.
foreach_exports <- function(obj, expr, envir) {
  exportenv <- tryCatch({
    dots <- eval(quote(list(...)), envir)
    environment(do.call(make_dots_env, dots))
  }, error = function(e) new.env(parent = emptyenv()))
  parent.env(exportenv) <- globalenv()
  foreach::getexports(expr, exportenv, envir, bad = union(obj$noexport, obj$argnames))
  for (sym in obj$export) {
    if (!exists(sym, envir, inherits = TRUE)) stop(sprintf('unable to find variable "%s"', sym))
    val <- get(sym, envir = envir, inherits = TRUE)
    # Functions of the session's own making can then call each other.
    if (is.function(val) && (identical(environment(val), globalenv()) || identical(environment(val), envir)))
      environment(val) <- exportenv
    assign(sym, val, pos = exportenv, inherits = FALSE)
  }
  exportenv
}

# Every worker of the loop takes its expression, variables and packages,
# and says so before the first chunk goes.
foreach_setup_workers <- function(cl, ranks, ticket, xpr, exportenv, packages, opts) {
  for (w in ranks) node_send(cl, w, detached(foreach_setup), list(xpr, exportenv, packages), owner = ticket,
                             options = opts)
  for (w in ranks) {
    v <- node_recv(cl, w, owner = ticket)$value
    if (is_captured(v)) v <- v$value
    if (is_remote_error(v) || inherits(v, "error"))
      stop(sprintf("Velk: worker %d could not set up the loop: %s", w,
                   if (is_remote_error(v)) remote_error_text(v) else conditionMessage(v)), call. = FALSE)
  }
}

# Hands out the chunks to the free workers and takes their answers in as
# they come, into the accumulator, replaying what they printed and signalled.
foreach_run_chunks <- function(cl, ranks, ticket, it, accumulator, obj, tasks, chunks, opts) {
  running <- list()  # chunk index by worker rank, as a character key
  free <- ranks
  nxt <- 1L
  # Events of the chunks that came back, replayed in chunk order: chunk k's
  # as soon as chunks 1..k are all in.  Progress updates go at once.
  events <- vector("list", length(chunks))
  back <- logical(length(chunks))
  replayed <- 0L
  replay_ready <- function(all = FALSE) {
    while (replayed < length(chunks) && (back[replayed + 1L] || all)) {
      replayed <<- replayed + 1L
      ev <- events[[replayed]]
      events[replayed] <<- list(NULL)
      if (length(ev)) replay_events(ev$events, worker = ev$worker, which = "deferred")
    }
  }
  # A loop that ends early waits for the chunks it sent (a second interrupt
  # cuts that short), so that the next loop finds its workers free.
  on.exit(for (w in names(running)) try(node_recv(cl, as.integer(w), owner = ticket), silent = TRUE), add = TRUE, after = FALSE)
  stopping <- function() identical(obj$errorHandling, "stop") && !is.null(foreach::getErrorValue(it))
  while (nxt <= length(chunks) || length(running)) {
    while (length(free) && nxt <= length(chunks) && !stopping()) {
      w <- free[1]
      free <- free[-1]
      node_send(cl, w, detached(foreach_chunk), list(tasks[chunks[[nxt]]]), owner = ticket, options = opts)
      running[[as.character(w)]] <- nxt
      nxt <- nxt + 1L
    }
    if (!length(running)) break
    r <- node_recv(cl, as.integer(names(running)), owner = ticket)
    key <- as.character(r$worker)
    k <- running[[key]]
    idx <- chunks[[k]]
    running[[key]] <- NULL
    free <- c(free, r$worker)
    values <- r$value
    back[k] <- TRUE
    if (is_captured(values)) {
      replay_events(values$events, worker = values$worker, which = "immediate")
      events[[k]] <- list(events = values$events, worker = values$worker)
      values <- values$value
    }
    if (is_remote_error(values))
      values <- rep(list(simpleError(remote_error_text(values))), length(idx))
    tryCatch(accumulator(values, idx), error = function(e) {
      cat("error calling combine function:\n")
      print(e)
    })
    replay_ready()
  }
  # Chunks never sent (the loop stopped at a failure) leave gaps: what the
  # others printed and signalled still comes, in their order.
  replay_ready(all = TRUE)

}

# The loop's value, or its first failure when it stops at one.
foreach_result <- function(it, obj, expr) {
  errorValue <- foreach::getErrorValue(it)
  if (identical(obj$errorHandling, "stop") && !is.null(errorValue)) {
    msg <- sprintf('task %d failed - "%s"', foreach::getErrorIndex(it), conditionMessage(errorValue))
    stop(simpleError(msg, call = expr))
  }
  foreach::getResult(it)
}
