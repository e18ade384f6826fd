# Single jobs on chosen workers: the one exchange under the parallel, foreach
# and future adaptors.  A job is a function (or the name of one) and a list of
# arguments; it runs on one worker while the others do what they like, and
# its answer is collected later, without blocking when asked not to.
#
# Answers come back in the order their jobs went to a worker.  A failure
# inside the function comes back as the usual remote error object (class
# "Velk-try-error"), not as an R error: the adaptors each turn it into what
# their framework expects.

# Who sent a job: every sender (a foreach loop, a future backend, package
# parallel's use of one cluster) draws a ticket of its own, and collects only
# the answers to its own jobs, so that two loops, two backends or a loop and
# a future sharing workers never take each other's answers.
node_ticket <- function() {
  .velk$tickets <- (.velk$tickets %||% 0L) + 1L
  .velk$tickets
}

# Sends fun(args...) to worker `worker` (its rank, 1 to the number of
# workers) for `owner` (a ticket from node_ticket()).  Arguments travel by value;
# options (from eval_options(), see capture.R) make the worker capture what
# the job prints and signals.  Returns as soon as the job is out; a worker
# that still runs an earlier job is waited for first.  With spare (the name
# of the operation the job is part of, for messages) a worker found dead
# meanwhile does not end the send: the value is TRUE, or, when the cluster
# now goes on without workers, list(dead, why, sent) with their ranks, the
# text that names them, and whether the job went out.
node_send <- function(cl, worker, fun, args = list(), owner, options = NULL, spare = NULL) {
  job <- if (is.null(options)) list(fun, args) else list(fun, args, options)
  invisible(.Call(Velk_node_send, cluster_ptr(cl), as.integer(worker), job, 1L, owner, spare))
}

# The next answer to a job of `owner` from one of `workers` (all when
# empty): list(worker, value, event), or NULL when none came within `timeout`
# seconds (0 only looks).  event is TRUE for an object the running job sent
# ahead of its answer (a future's progress update), FALSE for the answer.  An
# error when none of them runs a job of owner's.  With spare (as for
# node_send) a worker found dead does not end the wait: the cluster goes on
# without it, and the value is then list(dead, why, sent = NA) with the
# ranks now gone and the text that names them.
node_recv <- function(cl, workers = integer(), timeout = Inf, owner, spare = NULL) {
  .Call(Velk_node_recv, cluster_ptr(cl), as.integer(workers), as.double(timeout), owner, spare)
}

# Per worker: jobs running plus answers not collected yet.  Answers already
# there are taken in first, so a worker whose job was given up counts as free
# as soon as that job ended.
node_pending <- function(cl) .Call(Velk_node_pending, cluster_ptr(cl))

# `owner` gives up its jobs on `workers` (all when empty): their answers are
# thrown away, now or when they come.  Returns the number of running jobs
# given up.
node_orphan <- function(cl, workers = integer(), owner) {
  .Call(Velk_node_orphan, cluster_ptr(cl), as.integer(workers), owner)
}

is_remote_error <- function(x) identical(class(x), "Velk-try-error")

# The text of a remote error object, without R's "Error in ...:" prefix.
remote_error_text <- function(x) {
  msg <- sub("\n$", "", x$message)
  sub("^Error in [^\n]*? : \n?  ", "", sub("^Error : ", "", msg))
}

# Functions that run on workers must not carry this package's namespace as
# their environment: unserializing it there would need Velk installed where
# the worker looks.  Detached ones refer to the worker's global environment.
detached <- function(f) {
  environment(f) <- globalenv()
  f
}

`%||%` <- function(a, b) if (is.null(a)) b else a
