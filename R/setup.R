# The set-up log of a cluster, and its replay on chosen workers.
#
# Workers that replace dead ones (or join a cluster that grows) start as
# empty R sessions.  To answer as the workers they join, they must first get
# what the session set up on the cluster: its exports, the evaluations and
# calls made as set-up, and its random number streams.  Every cluster keeps
# these, in order, in its shared environment (s$setup), and setup_replay()
# runs them again on the new ranks.
#
# What counts as set-up:
#   - every velkExport (setup = FALSE leaves the log alone);
#   - velkEvalQ and velkCall until the cluster's first apply; after it only
#     those made with setup = TRUE (.setup for velkCall);
#   - velkSetRNGStream, always.
# The log keeps the order in which things happened, since a step may read
# what an earlier one made.  A name exported again (or the streams set
# again) drops its earlier entry only when no evaluation or call came
# between the two, as nothing could have read the old value then.
# A step is recorded once it succeeded on every worker (a call without
# results, once it went out).  The log holds the values themselves, which R
# does not copy until someone changes them: an exported value stays in
# memory while the cluster lives, or until velkSetupLog drops it.  It
# holds at most getOption("Velk.setup.max", 1000) entries: past that, steps
# are not kept (one warning says so) until entries are dropped.
#
# Entries are lists with a `kind`:
#   export: name, value
#   evalq:  expr
#   call:   fun, args
#   rng:    seeds (the stream of every worker at the time, by rank)

# The log of a cluster: a list of entries, oldest first.
setup_log <- function(cl) {
  s <- cluster_shared(cl)
  if (is.null(s)) stop("Velk: 'cl' must be a cluster from velkCluster()", call. = FALSE)
  s$setup %||% list()
}

# Whether a call of velkCall / velkEvalQ (setup: NA for the rule, TRUE or
# FALSE) goes into the log.
setup_wanted <- function(cl, setup) {
  if (!is.logical(setup) || length(setup) != 1)
    stop("Velk: 'setup' must be TRUE, FALSE or NA (set-up until the first apply)", call. = FALSE)
  if (!is.na(setup)) return(setup)
  s <- cluster_shared(cl)
  !is.null(s) && !isTRUE(s$applied)
}

# The hook of the applies: from now on calls are set-up only when they say so.
setup_note_apply <- function(cl) {
  s <- cluster_shared(cl)
  if (!is.null(s)) s$applied <- TRUE
  invisible()
}

# The most entries a log holds (option Velk.setup.max).
setup_max <- function() {
  m <- getOption("Velk.setup.max", 1000)
  if (!is.numeric(m) || length(m) != 1 || is.na(m) || m < 0)
    stop("Velk: option 'Velk.setup.max' must be a number of set-up steps, 0 or more", call. = FALSE)
  m
}

# Appends an entry.  `replaces` picks an earlier entry it supersedes: the
# latest such one is dropped when only exports and streams (which read
# nothing on the workers) came after it.
setup_record <- function(cl, entry, replaces = NULL) {
  s <- cluster_shared(cl)
  if (is.null(s)) return(invisible())
  log <- s$setup %||% list()
  if (!is.null(replaces)) {
    for (i in rev(seq_along(log))) {
      if (replaces(log[[i]])) {
        log[i] <- NULL
        break
      }
      if (!log[[i]]$kind %in% c("export", "rng")) break
    }
  }
  if (length(log) >= setup_max()) {
    if (!isTRUE(s$setup_full))
      warning(sprintf("Velk: the set-up log of this cluster is full (%d steps, option Velk.setup.max): %s and the steps after it are not kept, so workers that replace dead ones or join later will not get them; velkSetupLog(cl, drop = ) frees places.",
                      length(log), setup_label(entry)), call. = FALSE)
    s$setup_full <- TRUE
    s$setup <- log
    return(invisible())
  }
  s$setup_full <- FALSE
  log[[length(log) + 1L]] <- entry
  s$setup <- log
  invisible()
}

setup_record_export <- function(cl, name, value) {
  setup_record(cl, list(kind = "export", name = name, value = value),
               replaces = function(e) identical(e$kind, "export") && identical(e$name, name))
}

setup_record_rng <- function(cl, seeds) {
  setup_record(cl, list(kind = "rng", seeds = seeds), replaces = function(e) identical(e$kind, "rng"))
}

#' The set-up a cluster keeps for new workers
#'
#' Lists the steps of the cluster's set-up log (see \code{\link{velkCall}},
#' Set-up), oldest first, and drops the ones you name: a dropped step is
#' not replayed on workers that replace dead ones or join later, and a
#' value it exported is no longer kept in memory by the cluster.  The
#' workers that ran a step keep what it made.
#'
#' The log keeps steps in the order they were made, since a step may use
#' what an earlier one made.  A name exported again replaces its earlier
#' entry only when no evaluation or call came between the two; the same
#' holds for \code{\link{velkSetRNGStream}}.  The log holds at most
#' \code{getOption("Velk.setup.max", 1000)} steps: past that, new steps are
#' not kept, with one warning, until steps are dropped.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param drop positions of steps to drop (as listed), or \code{TRUE} for
#'   all of them; \code{NULL} drops nothing.
#' @return A character vector that names each step kept, oldest first
#'   (invisibly when steps were dropped).
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' x <- 1
#' velkExport(cl, "x")
#' velkEvalQ(cl, y <- x + 1)
#' velkSetupLog(cl)
#' velkSetupLog(cl, drop = 1)
#' velkStop(cl)
#' }
velkSetupLog <- function(cl, drop = NULL) {
  log <- setup_log(cl)
  if (is.null(drop)) return(vapply(log, setup_label, ""))
  s <- cluster_shared(cl)
  if (isTRUE(drop)) {
    log <- list()
  } else {
    if (!is.numeric(drop) || anyNA(drop) || any(drop < 1 | drop > length(log) | drop != round(drop)))
      stop(sprintf("Velk: 'drop' must be TRUE or positions of steps in the log (1 to %d)", length(log)),
           call. = FALSE)
    log <- log[-drop]
  }
  s$setup <- log
  s$setup_full <- FALSE
  invisible(vapply(log, setup_label, ""))
}

# On a worker: an export's assignment (list2env rather than assign: the
# target is the worker's global environment, never the session's, which R CMD
# check cannot tell).  Answers NULL, so a large value does not travel back.
export_setter <- function(name, value) {
  list2env(structure(list(value), names = name), envir = globalenv())
  NULL
}

# On a worker: a stream as its random number state.
rng_setter <- function(seed) {
  list2env(list(.Random.seed = seed), envir = globalenv())
  NULL
}

# The stream of worker `rank` by the log's seeds: the recorded one, or, for a
# rank the cluster did not have then, the successor of the last one as many
# times as velkSetRNGStream would have taken it.
rank_stream <- function(seeds, rank) {
  n <- length(seeds)
  if (rank <= n) return(seeds[[rank]])
  s <- seeds[[n]]
  for (i in seq_len(rank - n)) s <- parallel::nextRNGStream(s)
  s
}

# The job that replays one entry on worker `rank`: list(fun, args).
setup_job <- function(entry, rank) {
  switch(entry$kind,
    export = list(detached(export_setter), list(entry$name, entry$value)),
    evalq = list(quote(eval), list(entry$expr, globalenv())),
    call = list(entry$fun, entry$args),
    rng = list(detached(rng_setter), list(rank_stream(entry$seeds, rank))),
    stop("Velk: unknown set-up entry '", entry$kind, "'", call. = FALSE))
}

# One line that names an entry in an error.
setup_label <- function(entry) {
  short <- function(x) {
    x <- gsub("\\s+", " ", paste(x, collapse = " "))
    if (nchar(x) > 60) paste0(substr(x, 1, 57), "...") else x
  }
  switch(entry$kind,
    export = sprintf("velkExport of \"%s\"", entry$name),
    evalq = sprintf("velkEvalQ(%s)", short(deparse(entry$expr, width.cutoff = 60L))),
    call = sprintf("velkCall of %s",
                   if (is.function(entry$fun)) "a function" else sprintf("\"%s\"", as.character(entry$fun))),
    rng = "velkSetRNGStream",
    entry$kind)
}

# Runs the cluster's set-up log, in order, on the workers `ranks` alone (new
# workers, whatever ranks they have), with single jobs of a ticket of its
# own.  Each entry runs on all of them at once; the next entry starts when
# every one has answered, so a step sees what the steps before it made.  What
# the steps print and signal on the workers is dropped (it was seen when the
# set-up first ran).  A step that fails, or takes more than `timeout`
# seconds, raises an error that names the workers and the entry; the
# remaining entries are not run.
setup_replay <- function(cl, ranks, timeout = 300) {
  ranks <- as.integer(ranks)
  if (!length(ranks) || anyNA(ranks) || any(ranks < 1L) || anyDuplicated(ranks))
    stop("Velk: 'ranks' must be distinct worker ranks, 1 or more", call. = FALSE)
  if (!is.numeric(timeout) || length(timeout) != 1 || is.na(timeout) || timeout <= 0)
    stop("Velk: 'timeout' must be a positive number of seconds", call. = FALSE)
  log <- setup_log(cl)
  if (!length(log)) return(invisible(0L))
  ticket <- node_ticket()
  # However the replay ends (an error, a time-out, an interrupt), answers
  # still to come are nobody's.
  on.exit(try(node_orphan(cl, ranks, ticket), silent = TRUE), add = TRUE)
  # Captured, so that nothing the steps print reaches the workers' consoles.
  opts <- eval_options(capture = TRUE)
  for (i in seq_along(log)) {
    entry <- log[[i]]
    what <- sprintf("set-up step %d of %d (%s)", i, length(log), setup_label(entry))
    for (r in ranks) {
      job <- setup_job(entry, r)
      # Large vectors reach the new workers of the session's host once, as
      # a segment the first one's job makes and the others' jobs reuse.
      job <- shared_job(cl, list(fun = job[[1]], args = job[[2]]))
      sent <- tryCatch(as_op("a set-up replay", node_send(cl, r, job[[1]], job[[2]], owner = ticket, options = opts)),
                       error = function(e) e)
      if (inherits(sent, "error")) setup_failure(what, r, conditionMessage(sent), i, entry)
    }
    failed <- list()
    for (r in ranks) {
      a <- tryCatch(as_op("a set-up replay", node_recv(cl, r, timeout = timeout, owner = ticket)),
                    error = function(e) e)
      msg <- if (inherits(a, "error")) conditionMessage(a)
             else if (is.null(a)) sprintf("no answer within %g seconds (the step may still run there)", timeout)
             else {
               v <- a$value
               if (is_captured(v)) v <- v$value
               if (is_remote_error(v)) remote_error_text(v)
             }
      if (!is.null(msg)) failed[[as.character(r)]] <- msg
    }
    if (length(failed)) setup_failure(what, as.integer(names(failed)), failed[[1]], i, entry)
  }
  invisible(length(log))
}

# The error of a replay: the workers (the first one's message) and the entry.
# The ranks and the entry travel with it as fields (workers, step, entry),
# for the caller that renews or grows the cluster.
setup_failure <- function(what, who, text, step, entry) {
  text <- sub("^Velk: ", "", text)
  msg <- if (length(who) == 1) sprintf("Velk: replaying %s failed on worker %d: %s", what, who, text)
         else sprintf("Velk: replaying %s failed on workers %s; on worker %d: %s",
                      what, paste(who, collapse = ", "), who[1], text)
  stop(structure(class = c("velkSetupError", "error", "condition"),
                 list(message = msg, call = NULL, workers = who, step = step, entry = entry)))
}
