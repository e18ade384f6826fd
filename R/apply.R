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
#' they return (errors, output and conditions are then not reported).
#'
#' What \code{fun} prints and signals on the workers is replayed on the
#' master, worker by worker (see \code{\link{velkLapply}}).  An error on any
#' worker becomes one R error on the master that counts the failing workers,
#' gives the first message and names its worker; it keeps the class of the
#' original condition.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param fun a function, or the name of a function known on the workers.
#' @param ... arguments passed to \code{fun}, by value.
#' @param .results collect the results (\code{TRUE}) or not.
#' @return A list with one element per worker (NULLs when \code{.results} is FALSE).
velkCall <- function(cl, fun, ..., .results = TRUE) {
  # Without results nothing comes back to replay: output stays on the workers.
  job <- list(as_remote_fun(fun), list(...), eval_options(capture = .results && capture_enabled()))
  res <- .Call(Velk_mpi_worker_call, whole_cluster_ptr(cl), job, if (.results) 1L else 0L, 1L)
  if (!.results || is.null(res)) return(res)
  collect_results(res, per_element = FALSE)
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
  job <- list(quote(eval), list(substitute(expr), globalenv()), eval_options())
  res <- as_op("a remote evaluation", .Call(Velk_mpi_worker_call, whole_cluster_ptr(cl), job, 1L, 1L))
  if (is.null(res)) return(res)
  collect_results(res, per_element = FALSE)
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
    # (list2env rather than assign: the target is the worker's global
    # environment, never the session's, which R CMD check cannot tell.)
    list2env(structure(list(value), names = name), envir = globalenv())
    NULL
  }
  environment(setter) <- globalenv()
  for (name in varlist) {
    value <- get(name, envir = envir)
    as_op("an export", .Call(Velk_mpi_worker_call, whole_cluster_ptr(cl), list(setter, list(name, value)), 1L, 1L))
  }
  invisible(NULL)
}

# The applies.  velkLapply cuts X into one piece per worker (round robin, or
# contiguous blocks); velkLapplyLB hands out one element or chunk at a time.
# Their behaviour for users is described in man/velkLapply.Rd.
velkLapply <- function(cl, X, fun, ..., split = c("roundrobin", "blocks"), seed = NULL,
                       .progress = FALSE, .errors = getOption("Velk.errors", "stop")) {
  run_apply(cl, X, fun, list(...), balanced = FALSE, blocks = match.arg(split) == "blocks",
            seed = seed, progress = .progress, errors = .errors)
}

velkLapplyLB <- function(cl, X, fun, ..., chunk.size = 1, seed = NULL, .progress = FALSE,
                         .errors = getOption("Velk.errors", "stop")) {
  run_apply(cl, X, fun, list(...), balanced = TRUE, chunk.size = chunk.size, seed = seed,
            progress = .progress, errors = .errors)
}

velkSapply <- function(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE,
                       split = c("roundrobin", "blocks"), seed = NULL, .progress = FALSE,
                       .errors = getOption("Velk.errors", "stop")) {
  simplify_like_sapply(X, velkLapply(cl, X, fun, ..., split = split, seed = seed,
                                     .progress = .progress, .errors = .errors),
                       simplify, USE.NAMES)
}

velkSapplyLB <- function(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE, chunk.size = 1,
                         seed = NULL, .progress = FALSE, .errors = getOption("Velk.errors", "stop")) {
  simplify_like_sapply(X, velkLapplyLB(cl, X, fun, ..., chunk.size = chunk.size, seed = seed,
                                       .progress = .progress, .errors = .errors),
                       simplify, USE.NAMES)
}

# clusterMap's meaning: fun(..1[[i]], ..2[[i]], ..., MoreArgs) for every i.
velkMap <- function(cl, fun, ..., MoreArgs = NULL, RECYCLE = TRUE, SIMPLIFY = FALSE,
                    USE.NAMES = TRUE, .scheduling = c("static", "dynamic"), seed = NULL,
                    .progress = FALSE, .errors = getOption("Velk.errors", "stop")) {
  args <- list(...)
  if (!length(args)) stop("Velk: velkMap needs at least one argument to map over", call. = FALSE)
  if (!is.null(MoreArgs) && !is.list(MoreArgs))
    stop("Velk: 'MoreArgs' must be a list", call. = FALSE)
  n <- lengths(args)
  if (RECYCLE) {
    len <- max(n)
    if (len && min(n) == 0L)
      stop("Velk: zero-length inputs cannot be mixed with those of non-zero length", call. = FALSE)
    if (!all(n == len)) args <- lapply(args, rep, length.out = len)
  } else len <- min(n)
  X <- lapply(seq_len(len), function(i) lapply(args, `[[`, i))
  # Called by the name FUN, so that conditions show "FUN(...)".
  mapper <- detached(function(a, FUN, MoreArgs) {
    if (!is.function(FUN)) FUN <- match.fun(FUN)
    do.call("FUN", c(a, MoreArgs))
  })
  answer <- run_apply(cl, X, mapper, list(FUN = as_remote_fun(fun), MoreArgs = MoreArgs),
                      balanced = match.arg(.scheduling) == "dynamic", seed = seed,
                      progress = .progress, errors = .errors)
  if (is.null(answer)) return(answer)
  if (USE.NAMES) {
    first <- args[[1L]]
    if (is.null(names(first)) && is.character(first)) names(answer) <- first[seq_len(len)]
    else if (!is.null(names(first))) names(answer) <- names(first)[seq_len(len)]
  }
  if (!isFALSE(SIMPLIFY) && length(answer)) simplify2array(answer, higher = (SIMPLIFY == "array"))
  else answer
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

# ---- the one road of every apply ----------------------------------------------
#
# X is reshaped in R and the worker is told how by the job's options:
#   1. seed: every element becomes list(element, its own stream's seed);
#   2. chunk.size (load-balanced): elements are grouped into contiguous chunks,
#      which the worker evaluates element by element;
#   3. blocks (pre-split): X is reordered so that the round-robin deal hands
#      every worker a contiguous block (the deal gives worker w the positions
#      w, w + n, ...; filling those with consecutive elements makes blocks of
#      the sizes the deal would have made);
#   4. progress: the work is handed out in rounds, and what each round
#      answers is replayed (progress updates included) before the next.
# Then the answers are put back in X's order, their events replayed, and
# remote errors dealt with.
run_apply <- function(cl, X, fun, args, balanced, chunk.size = 1, blocks = FALSE, seed = NULL,
                      progress = FALSE, errors = "stop") {
  errors <- check_errors_arg(errors)
  ptr <- whole_cluster_ptr(cl)
  X <- as_task_list(X)
  n <- length(X)
  nms <- names(X)
  seeded <- !is.null(seed) && !isFALSE(seed)
  tasks <- if (seeded) .mapply(function(x, s) list(x, s), list(X, element_seeds(n, seed)), NULL)
           else unname(X)
  chunks <- NULL
  if (balanced) {
    size <- chunk_size_arg(chunk.size)
    if (size > 1 && n > 0) chunks <- split_indices(n, ceiling(n / size))
  }
  opts <- eval_options(seeded = seeded, chunked = !is.null(chunks))
  job <- list(as_remote_fun(fun), args, opts)

  # One round: the elements at positions idx, in that order.  on_answer, when
  # given, sees the answers of the load-balanced apply as they arrive: every
  # one, or (every = FALSE) only those that may carry events.
  run_round <- function(idx, on_answer = NULL, every = TRUE) {
    units <- if (is.null(chunks)) tasks[idx] else lapply(chunks[idx], function(k) tasks[k])
    order <- NULL
    if (blocks) {
      order <- block_order(length(idx), max(1L, velkWorkers(cl)))
      units <- units[order]
    }
    if (!is.null(on_answer)) attr(units, if (every) "velk.on.result" else "velk.on.marked") <- on_answer
    # Each routine named in its own .Call, so that R CMD check can match
    # them to the registered ones.
    res <- if (balanced) .Call(Velk_mpi_lapply_LB, ptr, units, job, 1L)
           else .Call(Velk_mpi_lapply_seq, ptr, units, job, 1L)
    if (is.null(res)) return(NULL)
    if (!is.null(chunks)) return(unlist(res, recursive = FALSE, use.names = FALSE))
    if (!is.null(order)) res[order] <- res
    res
  }

  # With progress, answers are looked at as they come: the bar advances and
  # the conditions meant to be seen at once (progress updates, of class
  # immediateCondition) are replayed then; the rest of what the elements
  # printed and signalled is replayed at the end, in X's order, as always.
  units <- if (is.null(chunks)) n else length(chunks)
  live <- isTRUE(progress) || isNamespaceLoaded("progressr")
  if (!live || units <= 1) {
    res <- run_round(seq_len(units))
    if (is.null(res)) return(NULL)
    res <- unwrap_results(res)
  } else {
    bar <- progress_bar(n, isTRUE(progress), environment())
    on.exit(bar$done(), add = TRUE)
    arrived <- function(values, at) {
      for (i in seq_along(values))
        if (is_captured(values[[i]]))
          replay_events(values[[i]]$events, values[[i]]$worker, at[i], which = "immediate")
      bar$tick(length(values))
    }
    if (balanced) {
      # Without a bar only answers with events matter.
      res <- run_round(seq_len(units), function(pos, value) {
        if (is.null(chunks)) arrived(list(value), pos) else arrived(value, chunks[[pos]])
      }, every = isTRUE(progress))
      if (is.null(res)) return(NULL)
    } else {
      # The pre-split apply answers once per worker: rounds of pieces make
      # its answers arrive along the way.
      res <- vector("list", n)
      size <- max(velkWorkers(cl), ceiling(units / 20))
      for (idx in split(seq_len(units), ceiling(seq_len(units) / size))) {
        part <- run_round(idx)
        if (is.null(part)) return(NULL)
        arrived(part, idx)
        res[idx] <- part
      }
    }
    res <- unwrap_results(res, which = "deferred")
  }
  names(res) <- nms
  settle_errors(res, per_element = TRUE, errors = errors)
}

chunk_size_arg <- function(size) {
  if (!is.numeric(size) || length(size) != 1 || is.na(size) || size < 1)
    stop("Velk: 'chunk.size' must be one number of elements, 1 or more", call. = FALSE)
  floor(size)
}

# Contiguous index blocks of nearly equal size (parallel::splitIndices).
split_indices <- function(n, k) {
  k <- min(n, k)
  if (k <= 1) return(list(seq_len(n)))
  unname(split(seq_len(n), cut(seq_len(n), k, labels = FALSE)))
}

# The order in which to put n elements so that the round-robin deal over w
# workers gives each worker a contiguous block.
block_order <- function(n, w) {
  if (n == 0) return(integer())
  w <- min(w, n)
  pos <- integer(n)
  start <- 0L
  for (j in seq_len(w)) {
    slots <- seq.int(j, n, by = w)
    pos[slots] <- start + seq_along(slots)
    start <- start + length(slots)
  }
  pos
}

# A cli progress bar on the master that lives as long as the frame envir, or
# nothing.
progress_bar <- function(total, show, envir) {
  if (!show) return(list(tick = function(k) NULL, done = function() NULL))
  if (!requireNamespace("cli", quietly = TRUE))
    stop("Velk: '.progress = TRUE' needs the cli package", call. = FALSE)
  env <- envir
  id <- cli::cli_progress_bar("Velk", total = total, .envir = env)
  list(tick = function(k) cli::cli_progress_update(id = id, inc = k, .envir = env),
       done = function() cli::cli_progress_done(id = id, .envir = env))
}
