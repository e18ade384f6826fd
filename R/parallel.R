# A Velk cluster is a cluster for package parallel: its nodes take parallel's
# messages through the methods below, so clusterCall, parLapply and the rest
# run on Velk workers unchanged.

# What parallel's socket workers do with an EXEC message, done on a Velk
# worker (it travels detached, see node.R): the value, or the error as a "try-error" text, in the same record.
parallel_exec <- function(fun, args, tag) {
  success <- TRUE
  handler <- function(e) {
    success <<- FALSE
    structure(conditionMessage(e), class = c("snow-try-error", "try-error"))
  }
  t1 <- proc.time()
  value <- tryCatch(do.call(fun, args, quote = TRUE), error = handler)
  t2 <- proc.time()
  list(type = "VALUE", value = value, success = success, time = t2 - t1, tag = tag)
}

# A failure outside the user's function (an argument that did not unserialize
# on the worker, say) arrives as a remote error object; parallel expects its
# own record.
as_parallel_value <- function(v) {
  if (is_captured(v)) v <- v$value
  if (!is_remote_error(v)) return(v)
  list(type = "VALUE", value = structure(remote_error_text(v), class = c("snow-try-error", "try-error")),
       success = FALSE, time = NULL, tag = NULL)
}

# Package parallel's functions on one cluster are one sender: their calls
# follow one another as on a socket cluster.
parallel_ticket <- function(cl) {
  shared <- cluster_shared(cl)
  if (is.null(shared$parallel_ticket)) shared$parallel_ticket <- node_ticket()
  shared$parallel_ticket
}

# What a job prints and signals on its worker is captured there and dropped,
# as a socket cluster sends its workers' output nowhere; with
# options(Velk.capture = FALSE) the workers print on their own consoles
# (makeCluster(outfile = "") for a socket cluster).  Left to the worker, its
# warnings would pile up there and be printed when it stops.
sendData.velk_node <- function(node, data) {
  parallel_guarded(node, switch(data$type,
    EXEC = if (!is.null(data$data$tag) && retry_bound(getOption("Velk.retry", FALSE)) > 0)
      balanced_submit(node, list(slot = node$rank, data = data$data, runs = 0L))
    else parallel_send(node, node$rank, data$data),
    # stopCluster() ends all workers at once (stopCluster.velk_cluster); one
    # node alone cannot be stopped.
    DONE = invisible(NULL),
    stop(sprintf("Velk: a Velk node does not take '%s' messages", data$type), call. = FALSE)))
}

# parallel sends all its jobs, then collects their answers: when one send or
# collection fails (a death, a task past the bound, an interrupt), parallel
# gives up the call, and the jobs it left running on other workers must
# answer nobody, or the next call of parallel on this cluster would take
# their answers for its own.
parallel_guarded <- function(cl, expr) {
  ok <- FALSE
  on.exit(if (!ok) parallel_abandon(cl), add = TRUE)
  value <- as_op("a call of package parallel", expr)
  ok <- TRUE
  value
}

parallel_abandon <- function(cl) {
  b <- balanced_books(cl)
  b$busy[] <- FALSE
  b$jobs <- vector("list", length(b$busy))
  b$queue <- list()
  try(node_orphan(cl, integer(), parallel_ticket(cl)), silent = TRUE)
}

# The call's function and arguments, with their large vectors shared with the
# workers of this host: clusterCall and clusterExport send them to each node
# in turn, and the segment made for the first node serves the others.  The
# session lets it go once the cluster runs none of its jobs any more (after
# each answer collected, and, for answers never collected, at the end of
# each top-level call).
shared_job <- function(node, d) {
  if (!isTRUE(.velk$forgets_shared)) {
    # Made at the package's level: a function made here would keep this
    # call's frame, and the first job's values with it, for the session's life.
    addTaskCallback(forget_shared_callback, name = "Velk shared values")
    .velk$forgets_shared <- TRUE
  }
  shared <- .Call(Velk_shared_job, cluster_ptr(node), list(d$fun, d$args))
  list(shared[[1]], shared[[2]], d$tag)
}

# Called on the way out of a receive, also one that failed: it must not
# raise an error of its own over that one.
shared_forget_idle <- function(cl) {
  ptr <- cluster_shared(cl)$ptr
  if (!is.null(ptr) && !.velk$finalized) .Call(Velk_shared_forget, ptr, TRUE)
  invisible()
}

forget_shared_callback <- function(...) {
  .Call(Velk_shared_forget, NULL, TRUE)
  TRUE
}

recvData.velk_node <- function(node) {
  on.exit(shared_forget_idle(node))
  as_parallel_value(parallel_guarded(node, node_recv(node, node$rank, owner = parallel_ticket(node)))$value)
}

parallel_send <- function(node, rank, d, spare = NULL) {
  node_send(node, rank, detached(parallel_exec), shared_job(node, d), owner = parallel_ticket(node),
            options = if (capture_enabled()) eval_options(), spare = spare)
}

recvOneData.velk_cluster <- function(cl) {
  on.exit(shared_forget_idle(cl))
  ranks <- cluster_ranks(cl)
  if (any(balanced_books(cl)$busy)) return(parallel_guarded(cl, balanced_recv(cl, ranks)))
  r <- parallel_guarded(cl, node_recv(cl, ranks, owner = parallel_ticket(cl)))
  list(node = match(r$worker, ranks), value = as_parallel_value(r$value))
}

stopCluster.velk_cluster <- function(cl = NULL) velkStop(cl)

# ---- parallel's load-balanced applies with re-runs --------------------------
#
# With options(Velk.retry = TRUE) (or a number of re-runs), the jobs of
# parLapplyLB, clusterApplyLB and clusterMap(.scheduling = "dynamic") (those
# parallel sends with a tag) outlive the worker they run on.  parallel keeps
# one job per node and sends the next job to the node that answered, so a
# dead worker's node lives on as a slot: its job, and every job sent to it
# afterwards, runs on a survivor that is free, or waits for the first that
# becomes free.  Each answer comes back as its slot's, so parallel's
# bookkeeping stays as on a cluster where nobody died.  Jobs without a tag
# (clusterCall, clusterExport, parLapply's pieces) are never moved: those
# are meant for one worker.

balanced_op <- "a load-balanced apply of package parallel"

# Per cluster, by rank: busy (a job of a slot runs there), jobs (that job)
# and alive (as last seen: at the start of each apply, then at each death);
# and queue, the jobs waiting for a free survivor.  A job is list(slot,
# data, runs).
balanced_books <- function(cl) {
  s <- cluster_shared(cl)
  if (is.null(s$parallel_books)) {
    s$parallel_books <- new.env(parent = emptyenv())
    s$parallel_books$busy <- logical()
    s$parallel_books$queue <- list()
  }
  s$parallel_books
}

# The job goes to its slot's worker while that one is alive and free,
# else to a survivor that is free, else it waits.
balanced_submit <- function(node, job) {
  b <- balanced_books(node)
  if (!any(b$busy)) {
    # A new apply (or the same after all its jobs came back): workers may
    # have been replaced or added since the last.
    b$alive <- cluster_members(node)$alive
    b$busy <- logical(length(b$alive))
    b$jobs <- vector("list", length(b$alive))
  }
  repeat {
    rank <- job$slot
    if (!b$alive[rank] || b$busy[rank]) {
      free <- which(b$alive & !b$busy)
      if (!length(free)) {
        b$queue[[length(b$queue) + 1L]] <- job
        return(invisible(NULL))
      }
      rank <- free[1L]
    }
    r <- parallel_send(node, rank, job$data, spare = balanced_op)
    sent <- !is.list(r) || r$sent
    if (sent) {
      b$busy[rank] <- TRUE
      b$jobs[rank] <- list(job)
    }
    if (is.list(r)) balanced_deaths(node, r)
    if (sent) return(invisible(NULL))
  }
}

# The next answer, as its slot's; an answer frees its worker for the first
# job waiting.
balanced_recv <- function(cl, ranks) {
  b <- balanced_books(cl)
  repeat {
    r <- node_recv(cl, which(b$busy), owner = parallel_ticket(cl), spare = balanced_op)
    if (!is.null(r$dead)) {
      balanced_deaths(cl, r)
      next
    }
    w <- r$worker
    # (The answer of a worker that died right after it sent it: its job
    # runs again elsewhere.)
    if (!b$busy[w]) next
    job <- b$jobs[[w]]
    b$busy[w] <- FALSE
    b$jobs[w] <- list(NULL)
    if (length(b$queue)) {
      waiting <- b$queue[[1L]]
      b$queue[[1L]] <- NULL
      balanced_submit(cl, waiting)
    }
    return(list(node = match(job$slot, ranks), value = as_parallel_value(r$value)))
  }
}

# Workers found dead (r from node_send or node_recv): the jobs they ran go
# to the others, unless one has now killed more workers than the re-runs
# allowed.  Each death is one warning.
balanced_deaths <- function(cl, r) {
  b <- balanced_books(cl)
  bound <- retry_bound(getOption("Velk.retry", FALSE))
  held <- r$dead[b$busy[r$dead]]
  lost <- b$jobs[held]
  b$alive[r$dead] <- FALSE
  b$busy[r$dead] <- FALSE
  b$jobs[r$dead] <- list(NULL)
  for (job in lost) {
    if (job$runs + 1L > bound) {
      # (parallel_guarded gives up the jobs still running.)
      stop(sprintf("Velk: task %s of the load-balanced apply killed every worker it ran on (%d workers), and was not run again (option Velk.retry = %d).\n%s.",
                   job$data$tag, job$runs + 1L, bound, r$why), call. = FALSE)
    }
  }
  tags <- vapply(lost, function(job) as.character(job$data$tag), "")
  rerun_warning(r$why, "task", tags, usable = TRUE, complete = FALSE)
  for (job in lost) {
    job$runs <- job$runs + 1L
    balanced_submit(cl, job)
  }
}
