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
  as_op("a call of package parallel", switch(data$type,
    EXEC = node_send(node, node$rank, detached(parallel_exec), shared_job(node, data$data),
                     owner = parallel_ticket(node), options = if (capture_enabled()) eval_options()),
    # stopCluster() ends all workers at once (stopCluster.velk_cluster); one
    # node alone cannot be stopped.
    DONE = invisible(NULL),
    stop(sprintf("Velk: a Velk node does not take '%s' messages", data$type), call. = FALSE)))
}

# The call's function and arguments, with their large vectors shared with the
# workers of this host: clusterCall and clusterExport send them to each node
# in turn, and the segment made for the first node serves the others.
shared_job <- function(node, d) {
  if (!isTRUE(.velk$forgets_shared)) {
    addTaskCallback(function(...) {
      .Call(Velk_shared_forget)
      TRUE
    }, name = "Velk shared values")
    .velk$forgets_shared <- TRUE
  }
  shared <- .Call(Velk_shared_job, cluster_ptr(node), list(d$fun, d$args))
  list(shared[[1]], shared[[2]], d$tag)
}

recvData.velk_node <- function(node) {
  as_parallel_value(as_op("a call of package parallel", node_recv(node, node$rank, owner = parallel_ticket(node)))$value)
}

recvOneData.velk_cluster <- function(cl) {
  ranks <- cluster_ranks(cl)
  r <- as_op("a call of package parallel", node_recv(cl, ranks, owner = parallel_ticket(cl)))
  list(node = match(r$worker, ranks), value = as_parallel_value(r$value))
}

stopCluster.velk_cluster <- function(cl = NULL) velkStop(cl)
