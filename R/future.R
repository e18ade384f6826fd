# A backend for package future: each future runs on one Velk worker over the
# single-job exchange, so futures run side by side on different workers and
# resolved() only looks.  The worker evaluates what future::getExpression()
# makes of the future; that evaluation captures the future's output and
# conditions into its FutureResult, and value() relays them as future
# specifies.  Conditions meant to be seen at once (progress updates) travel
# ahead of the result, as events of the job, and are signalled here as they
# arrive.
#
# Futures run in slots, each a cluster and a rank.  The backend's own
# workers (plan(Velk::velk, workers = n)) are one cluster it starts and stops
# with the plan; a cluster the user passes is never stopped here.  A worker
# that dies ends its own future only: the cluster goes on with the others.
# A slot whose worker died, or whose cluster can no longer be used (it was
# stopped), is given a new worker, from a cluster the backend starts, when a
# future needs it.
#
# The backend works in the R session that made it and nowhere else.  future
# carries the plan stack, backend included, to the workers inside the
# closure of future::plan() whenever a future's code calls plan(): there the
# backend's methods must do nothing (and above all send no signal to any
# process), or plan("sequential") inside a future would try to collect
# answers on a worker.

#' Futures on Velk workers
#'
#' A backend for package \pkg{future}: \code{future::plan(Velk::velk)} spawns
#' as many workers as \code{future::availableCores()} counts (as
#' \code{plan(multisession)} does), \code{future::plan(Velk::velk, workers =
#' 2)} spawns two, and \code{future::plan(Velk::velk, workers = cl)} uses an
#' existing cluster from \code{\link{velkCluster}}.  The workers the backend
#' starts itself start quietly: the process table that \code{velkCluster()}
#' prints is not printed in the middle of the user's future code.
#'
#' Futures run at the same time on different workers; a new future waits
#' for a free worker when all are busy.  \code{resolved()} never blocks.
#' What a future prints and the conditions it signals come back with its
#' value, as \pkg{future} specifies; conditions of class
#' \code{immediateCondition} (\pkg{progressr}'s progress updates among them)
#' are signalled in this session while the future runs, as soon as they
#' reach it.  The workers need package \pkg{future} installed where they look
#' for packages; the backend gives them this session's library paths first.
#' \pkg{future.apply}, \pkg{doFuture}, \pkg{furrr} and the other packages
#' built on futures work on top.
#'
#' The workers the backend started are its own: the next \code{plan()} stops
#' them, as \pkg{future}'s own backends stop theirs, and a new plan with
#' another number of workers gets that many.  A cluster passed as
#' \code{workers} stays yours: the backend never stops it.  A new
#' \code{plan()} while futures run cancels them: their \code{value()}
#' signals a \code{FutureCanceledError} (a future whose result had already
#' come back keeps it).
#'
#' A future whose worker dies signals a \code{FutureInterruptError}; the
#' futures running on the other workers run on and keep their values.  When
#' the workers left are all busy, the next future gets a new worker in the
#' dead one's place (as \pkg{future}'s cluster backend relaunches a worker
#' that crashed), and so does a plan whose cluster was stopped with
#' \code{\link{velkStop}()}.  The plan can always be left.
#'
#' \code{cancel(f)} interrupts a running future on a worker of this host (an
#' interrupt signal, as Ctrl-C would give); \code{value(f)} then signals a
#' \code{FutureCanceledError} and the worker takes the next future.  A worker
#' on another host cannot be signalled from the session: it finishes the
#' future, whose value is dropped all the same.  With \code{interrupts = FALSE}
#' in the plan, \code{cancel()} never interrupts.
#'
#' In a nested plan such as \code{plan(list(Velk::velk, Velk::velk))}, the
#' inner level runs on a Velk worker, which cannot start workers of its own:
#' there \code{Velk::velk} falls back to sequential futures, as
#' \code{multisession} does with one worker.  The same holds in a forked copy
#' of a session that started MPI (the inner level of
#' \code{plan(list("multicore", Velk::velk))}, a child of
#' \code{parallel::mclapply} or \code{mcparallel}): a forked process must
#' not use its parent's MPI, so its futures are evaluated sequentially, at
#' once, and \code{\link{velkCluster}()} and the other operations there give
#' an error.
#'
#' @param ... further arguments, passed on to \code{future::MultiprocessFutureBackend}.
#' @param workers the number of workers to spawn, a cluster from
#'   \code{\link{velkCluster}}, or \code{NULL} for
#'   \code{future::availableCores()} workers.
#' @param envir not used.
#' @return \code{velk} must not be called: it names the backend for
#'   \code{future::plan()}.
#' @seealso \code{\link{velkCluster}}, \code{\link{registerDoVelk}} for foreach.
#' @examples
#' \dontrun{
#' future::plan(Velk::velk, workers = 2)
#' f <- future::future(Sys.getpid())
#' future::value(f)
#' future.apply::future_sapply(1:10, function(i) i^2)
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

# A Velk worker has the rank of a worker in its options.
on_velk_worker <- function() {
  rank <- getOption("Velk.mpi.rank")
  is.numeric(rank) && length(rank) == 1L && !is.na(rank) && rank > 0
}

# A forked copy of the session that started MPI (a multicore future, a
# child of mclapply or mcparallel) shares its MPI state but not its
# connections: whatever it sent would land in the parent's exchanges, and a
# start of workers from it waits for workers that never come.  There the
# backend gives sequential futures, at once.
forked_from_mpi <- function() {
  pid <- .velk$mpi_pid
  !is.null(pid) && !identical(pid, Sys.getpid())
}

VelkFutureBackend <- function(workers = NULL, interrupts = TRUE, ...) {
  if (on_velk_worker() || forked_from_mpi()) return(future::SequentialFutureBackend(...))
  own <- !inherits(workers, "velk_cluster")
  cl <- velk_future_workers(workers)
  core <- tryCatch(future::MultiprocessFutureBackend(workers = cl, interrupts = interrupts, ...),
                   error = function(e) {
                     if (own) stop_own_cluster(cl)
                     stop(e)
                   })
  # Where a future can run: one slot per worker, each a cluster and a rank.
  core[["slots"]] <- lapply(cluster_ranks(cl), function(r) list(cl = cl, rank = r))
  # The clusters this backend started, which it stops.
  core[["own"]] <- if (own) list(cl) else list()
  # Futures running now, by slot (a character key).
  core[["running"]] <- list()
  # Its jobs are its own: another backend, a foreach loop or parallel's
  # functions on the same workers never take their answers.
  core[["ticket"]] <- node_ticket()
  core[["home"]] <- list(pid = Sys.getpid(), ptr = Velk_node_recv$address)
  core[["futureClasses"]] <- c("VelkFuture", core[["futureClasses"]])
  structure(core, class = c("VelkFutureBackend", class(core)))
}

velk_future_workers <- function(workers) {
  if (inherits(workers, "velk_cluster")) return(workers)
  if (is.null(workers)) workers <- future::availableCores()
  if (!is.numeric(workers) || length(workers) != 1 || is.na(workers) || workers < 1)
    stop("Velk: 'workers' must be a number of workers, a cluster from velkCluster(), or NULL", call. = FALSE)
  quiet_start(workers)
}

# The backend's own workers start without the process table, which would
# appear in the middle of the user's future code.
quiet_start <- function(n) {
  cl <- NULL
  utils::capture.output(cl <- velkCluster(n))
  cl
}

# TRUE in the R process that made the backend.  Its mark is the address of
# one of the package's routines: the same in this process, a null pointer in
# a copy that reached another (external pointers do not survive
# serialization).  A forked child has the address but another process id.
backend_at_home <- function(backend) {
  home <- backend[["home"]]
  identical(home$pid, Sys.getpid()) && identical(home$ptr, Velk_node_recv$address)
}

# Stops a cluster the backend started, without failing: a stop is part of
# leaving a plan.  In a hurry (jobs of canceled futures may still run there,
# on another host where no interrupt reaches them, or the cluster lost a
# worker) the stop does not wait long, and says nothing about the workers it
# had to end.
stop_own_cluster <- function(cl, hurry = FALSE) {
  if (hurry) {
    old <- options(Velk.finalize.timeout = min(1, getOption("Velk.finalize.timeout", 10)))
    on.exit(options(old))
  }
  tryCatch(withCallingHandlers(velkStop(cl), warning = function(w) if (hurry) invokeRestart("muffleWarning")),
           error = function(e) NULL)
  invisible()
}

# Own clusters that no slot uses any more (their slots got new workers) are
# stopped: that ends what is left of a cluster a death made unusable, which
# is expected here and not worth a warning.
release_unused <- function(backend) {
  used <- lapply(backend[["slots"]], function(s) cluster_shared(s$cl))
  keep <- list()
  for (cl in backend[["own"]]) {
    if (any(vapply(used, identical, NA, cluster_shared(cl)))) keep[[length(keep) + 1L]] <- cl
    else stop_own_cluster(cl, hurry = TRUE)
  }
  backend[["own"]] <- keep
  invisible()
}

# Per slot of group g: its worker is still one of its cluster's members
# (the cluster goes on without workers that died) and was not found gone
# here by its process id.
slots_alive <- function(backend, g) {
  ranks <- vapply(g$slots, function(i) backend[["slots"]][[i]]$rank, 1L)
  alive <- tryCatch(cluster_members(g$cl)$alive, error = function(e) NULL)
  if (is.null(alive)) return(logical(length(ranks)))
  alive[ranks] & !ranks %in% cluster_shared(g$cl)$future_gone
}

# Slots with no future running whose worker is gone, or whose cluster can
# no longer be used.
dead_slots <- function(backend) {
  busy <- as.integer(names(backend[["running"]]))
  dead <- integer()
  for (g in slot_groups(backend)) {
    lost <- if (cluster_ok(g$cl)) g$slots[!slots_alive(backend, g)] else g$slots
    dead <- c(dead, setdiff(lost, busy))
  }
  sort(dead)
}

# New workers for the dead slots, one cluster of them, started now.
replace_dead <- function(backend) {
  dead <- dead_slots(backend)
  if (!length(dead)) return(integer())
  cl <- quiet_start(length(dead))
  backend[["own"]] <- c(backend[["own"]], list(cl))
  slots <- backend[["slots"]]
  for (j in seq_along(dead)) slots[[dead[j]]] <- list(cl = cl, rank = cluster_ranks(cl)[j])
  backend[["slots"]] <- slots
  release_unused(backend)
  dead
}

away_error <- function(future = NULL) {
  future::FutureError(paste("Velk: this future backend belongs to another R process (a copy of the plan",
                            "reached this one): futures of a Velk plan run from the session that set it"),
                      future = future)
}

slot_key <- function(i) as.character(i)

# Slots grouped by the cluster they belong to: list of list(cl, slots).
slot_groups <- function(backend, which = seq_along(backend[["slots"]])) {
  groups <- list()
  for (i in which) {
    s <- backend[["slots"]][[i]]
    shared <- cluster_shared(s$cl)
    g <- Position(function(x) identical(cluster_shared(x$cl), shared), groups)
    if (is.na(g)) groups[[length(groups) + 1L]] <- list(cl = s$cl, slots = i)
    else groups[[g]]$slots <- c(groups[[g]]$slots, i)
  }
  groups
}

cluster_ok <- function(cl) isTRUE(tryCatch(velk_cluster_usable(cl), error = function(e) FALSE))

# FALSE for a worker of this host whose process is gone (signal 0 only
# asks); TRUE where that cannot be told.
slot_alive <- function(slot) {
  pids <- cluster_shared(slot$cl)$local_pids
  pid <- if (length(pids) >= slot$rank) pids[slot$rank] else NA
  if (is.na(pid) || .Platform$OS.type != "unix") return(TRUE)
  isTRUE(tools::pskill(pid, 0L))
}

# A canceled future's job may still run when its backend goes; its answer
# belongs to nobody and is thrown away when it comes (node_orphan).  Before
# a cluster is stopped such jobs are waited for a little (`within` seconds),
# so that the stop finds its workers free.
wait_orphans <- function(cl, within) {
  deadline <- Sys.time() + within
  while (Sys.time() < deadline) {
    pending <- tryCatch(node_pending(cl), error = function(e) NULL)
    if (is.null(pending) || all(pending == 0L)) break
    Sys.sleep(0.02)
  }
  invisible()
}

# Idle slots whose worker is alive.  A worker of this host whose process is
# gone takes no future, even before an operation on its cluster notices the
# death.
free_slots <- function(backend) {
  free <- integer()
  for (g in slot_groups(backend)) {
    if (!cluster_ok(g$cl)) next
    pending <- tryCatch(node_pending(g$cl), error = function(e) NULL)
    if (is.null(pending)) next
    alive <- slots_alive(backend, g)
    idle <- Filter(function(i) !slot_key(i) %in% names(backend[["running"]]) &&
                     pending[backend[["slots"]][[i]]$rank] == 0L, g$slots[alive])
    gone <- Filter(function(i) !slot_alive(backend[["slots"]][[i]]), idle)
    if (length(gone)) {
      shared <- cluster_shared(g$cl)
      shared$future_gone <- c(shared$future_gone, vapply(gone, function(i) backend[["slots"]][[i]]$rank, 1L))
    }
    free <- c(free, setdiff(idle, gone))
  }
  sort(free)
}

# The classes of conditions the future wants signalled at once.
immediate_classes <- function(future) {
  classes <- future[["conditions"]]
  if (is.null(classes)) return(character())
  immediate <- attr(classes, "immediateConditionClasses", exact = TRUE)
  if (is.null(immediate)) "immediateCondition" else immediate
}

# As future signals the conditions of a result.
signal_future_condition <- function(cond) {
  if (inherits(cond, "message")) message(cond)
  else if (inherits(cond, "warning")) warning(cond)
  else signalCondition(cond)
  invisible()
}

# Immediate conditions of a result that did not come ahead of it as events
# (none, when every one did) are signalled when the result arrives, as
# future's own backends do.  The result records them as signalled already,
# so value() does not signal them again.
relay_leftovers <- function(future) {
  result <- future[["result"]]
  classes <- immediate_classes(future)
  if (!length(classes) || !length(result[["conditions"]])) return(invisible())
  live <- future[[".velk_relayed"]] %||% 0L
  seen <- 0L
  for (cond in result[["conditions"]]) {
    if (!inherits(cond[["condition"]], classes)) next
    seen <- seen + 1L
    if (seen <= live) next
    future[[".velk_relayed"]] <- seen
    signal_future_condition(cond[["condition"]])
  }
  invisible()
}

# Hands an answer to the future that waits for it.  A remote error object
# means the evaluation never got going (package future missing on the
# worker, say): a FutureError then takes the result's place.  Events are
# signalled as they come, after the books are kept (a handler may raise).
deliver_answer <- function(backend, key, answer) {
  running <- backend[["running"]]
  future <- running[[key]]
  if (is.null(future)) return(invisible(NULL))
  if (isTRUE(answer$event)) {
    future[[".velk_relayed"]] <- (future[[".velk_relayed"]] %||% 0L) + 1L
    signal_future_condition(answer$value)
    return(invisible(future))
  }
  running[[key]] <- NULL
  backend[["running"]] <- running
  v <- answer$value
  if (identical(future[["state"]], "canceled") && isTRUE(backend[["interrupts"]])) {
    future[["result"]] <- canceled_error(future)
  } else if (inherits(v, "FutureResult")) {
    future[["result"]] <- v
    if (!identical(future[["state"]], "canceled")) future[["state"]] <- "finished"
    relay_leftovers(future)
  } else if (inherits(v, "velk_future_interrupted")) {
    future[["result"]] <- future::FutureInterruptError(
      sprintf("Future (%s) of class %s was interrupted on Velk worker %d", label_of(future), class(future)[1],
              answer$worker), future = future)
    future[["state"]] <- "interrupted"
  } else {
    msg <- if (is_remote_error(v)) remote_error_text(v) else
      sprintf("unexpected answer of class %s", paste(class(v), collapse = ", "))
    future[["result"]] <- future::FutureError(
      sprintf("Velk worker %d could not evaluate the future: %s", answer$worker, msg), future = future)
    future[["state"]] <- "failed"
  }
  invisible(future)
}

# A future's name in messages, as future writes it.
label_of <- function(future) {
  label <- future[["label"]]
  uuid <- future[["uuid"]]
  if (is.null(label)) sprintf("<unnamed-%s>", uuid[length(uuid)]) else sQuote(label)
}

canceled_error <- function(future) {
  future::FutureCanceledError(sprintf("Future (%s) of class %s was canceled", label_of(future),
                                      class(future)[1]), future = future)
}

# The workers of a cluster can no longer answer (one died, or they were
# stopped): the futures running there are interrupted, as future's cluster
# backend reports a worker that went away.
fail_slots <- function(backend, slots, why) {
  running <- backend[["running"]]
  for (i in slots) {
    key <- slot_key(i)
    future <- running[[key]]
    if (is.null(future)) next
    running[[key]] <- NULL
    future[["result"]] <- if (identical(future[["state"]], "canceled")) canceled_error(future) else
      future::FutureInterruptError(sprintf("Future (%s) of class %s interrupted: %s", label_of(future),
                                           class(future)[1], why), future = future)
    future[["state"]] <- "interrupted"
  }
  backend[["running"]] <- running
  invisible()
}

gone_text <- function(slot) {
  m <- cluster_members(slot$cl)
  sprintf("worker %d (host %s, pid %.0f) died", slot$rank, m$host[slot$rank], m$pid[slot$rank])
}

# The futures running on workers of cl that died (their ranks) are
# interrupted; those on the other workers run on.
fail_dead <- function(backend, cl, dead, why) {
  shared <- cluster_shared(cl)
  on_dead <- vapply(backend[["slots"]], function(s) identical(cluster_shared(s$cl), shared) && s$rank %in% dead, NA)
  fail_slots(backend, which(on_dead), why)
}

# Takes in every answer that is there (timeout 0) or the next one.  A dead
# worker fails its own future; a broken exchange fails the futures of that
# cluster and nothing else.
collect_answers <- function(backend, timeout = 0) {
  repeat {
    busy <- as.integer(names(backend[["running"]]))
    if (!length(busy)) return(invisible())
    groups <- slot_groups(backend, busy)
    # One cluster is waited on; several are polled in turn.
    wait <- if (length(groups) == 1L) timeout else if (timeout == 0) 0 else 0.05
    got <- FALSE
    for (g in groups) {
      ranks <- vapply(g$slots, function(i) backend[["slots"]][[i]]$rank, 1L)
      # A worker the cluster went on without (found dead by another
      # operation) will not answer.
      alive <- slots_alive(backend, g)
      if (!all(alive)) {
        for (i in g$slots[!alive]) fail_slots(backend, i, gone_text(backend[["slots"]][[i]]))
        got <- TRUE
        next
      }
      a <- tryCatch(as_op("a future", node_recv(g$cl, ranks, wait, owner = backend[["ticket"]], spare = "a future")),
                    error = function(e) e)
      if (inherits(a, "error")) {
        fail_slots(backend, g$slots, conditionMessage(a))
        got <- TRUE
      } else if (!is.null(a$dead)) {
        fail_dead(backend, g$cl, a$dead, a$why)
        got <- TRUE
      } else if (!is.null(a)) {
        deliver_answer(backend, slot_key(g$slots[match(a$worker, ranks)]), a)
        got <- TRUE
      }
    }
    if (!got && (timeout == 0 || length(groups) == 1L)) return(invisible())
    if (got && timeout != 0) return(invisible())
  }
}

# On a worker: the future's evaluation, with the conditions it wants seen at
# once sent to the session as they happen (an older worker program, without
# the routine, leaves them for the result).  future captures what the
# future's own code prints and signals; what escapes that capture (a warning
# of its clean-up after an interrupt, say) would be printed by the worker on
# the session's terminal, where a socket worker's output goes nowhere: it is
# dropped.  An interrupt outside the future's code comes back as a marker
# instead of ending the job with R's report on the terminal.  (The routine
# is the worker program's, called through do.call: R CMD check looks for it
# among the package's own.)
future_eval <- function(expr, classes) {
  send <- if (length(classes))
    tryCatch(getNativeSymbolInfo("velk_node_event", "(embedding)")$address, error = function(e) NULL)
  tryCatch(withCallingHandlers(eval(expr, globalenv()),
    condition = function(cond) if (!is.null(send) && inherits(cond, classes)) do.call(".Call", list(send, cond)),
    warning = function(w) if (!is.null(findRestart("muffleWarning"))) invokeRestart("muffleWarning"),
    message = function(m) if (!is.null(findRestart("muffleMessage"))) invokeRestart("muffleMessage")),
    interrupt = function(i) structure(list(), class = "velk_future_interrupted"))
}

# On a worker: this session's library paths first, and where the worker is.
future_setup <- function(paths) {
  .libPaths(unique(c(paths, .libPaths())))
  list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
}

# Once per worker, before its first future: evalFuture() of package future
# runs there.  The process id of a worker of this host is kept for
# interrupts.  TRUE, or, when this slot's worker was found dead in the
# exchange, list(dead, why, sent = FALSE), whose futures the caller fails.
# The futures of other workers found dead fail here (the cluster goes on
# without them).
prepare_slot <- function(backend, slot) {
  shared <- cluster_shared(slot$cl)
  if (isTRUE(shared$future_ready[slot$rank])) return(TRUE)
  ticket <- backend[["ticket"]]
  r <- node_send(slot$cl, slot$rank, detached(future_setup), list(.libPaths()), owner = ticket, spare = "a future")
  if (is.list(r)) {
    if (!r$sent) return(r)
    fail_dead(backend, slot$cl, r$dead, r$why)
  }
  repeat {
    a <- node_recv(slot$cl, slot$rank, Inf, owner = ticket, spare = "a future")
    if (is.null(a$dead)) break
    if (slot$rank %in% a$dead) {
      a$sent <- FALSE
      return(a)
    }
    fail_dead(backend, slot$cl, a$dead, a$why)
  }
  where <- a$value
  if (is_remote_error(where)) stop(remote_error_text(where), call. = FALSE)
  pids <- shared$local_pids %||% integer()
  pids[slot$rank] <- if (identical(where$host, Sys.info()[["nodename"]])) where$pid else NA_integer_
  shared$local_pids <- pids
  ready <- shared$future_ready %||% logical()
  ready[slot$rank] <- TRUE
  shared$future_ready <- ready
  TRUE
}

# A free slot for a new future: a free worker, else new workers in place of
# dead ones, else the next answer is waited for.
take_slot <- function(backend, future) {
  repeat {
    free <- free_slots(backend)
    if (length(free)) return(free[1])
    if (length(dead_slots(backend))) {
      free <- tryCatch(replace_dead(backend), error = function(e) {
        stop(future::FutureError(sprintf("Velk: no new workers could be started for this plan: %s",
                                         conditionMessage(e)), future = future))
      })
      return(free[1])
    }
    if (!length(backend[["running"]]))
      stop(future::FutureError("Velk: every worker is busy with jobs that are not futures", future = future))
    collect_answers(backend, timeout = Inf)
  }
}

# The future running in slot `key` (NULL: none).
set_running <- function(backend, key, future) {
  running <- backend[["running"]]
  running[[key]] <- future
  backend[["running"]] <- running
}

launchFuture.VelkFutureBackend <- function(backend, future, ...) {
  if (!backend_at_home(backend)) {
    # A plan made before the fork: the child evaluates its futures itself.
    if (forked_from_mpi()) return(future::launchFuture(future::SequentialFutureBackend(), future))
    stop(away_error(future))
  }
  future[["backend"]] <- backend
  expr <- future::getExpression(future, mc.cores = 1L)
  unsent <- function(slot, why)
    stop(future::FutureError(sprintf("Velk: the future could not be sent to worker %d: %s", slot$rank, why),
                             future = future))
  # A worker found dead as the future is sent: the future goes to another
  # worker, or to new ones (so it does when the exchange broke the cluster).
  for (attempt in 1:3) {
    i <- take_slot(backend, future)
    slot <- backend[["slots"]][[i]]
    key <- slot_key(i)
    future[["node"]] <- i
    sent <- tryCatch({
      ready <- as_op("a future", prepare_slot(backend, slot))
      if (!isTRUE(ready)) ready else {
        # Running from here on: workers found dead while it is sent fail
        # their futures, and this one is told apart by `sent`.
        set_running(backend, key, future)
        as_op("a future", node_send(slot$cl, slot$rank, detached(future_eval), list(expr, immediate_classes(future)),
                                    owner = backend[["ticket"]], spare = "a future"))
      }
    }, error = function(e) e)
    # Workers found dead as it went: their futures fail, and this one goes
    # to another worker when its own was among them.
    if (is.list(sent) && !inherits(sent, "error")) {
      if (!sent$sent) set_running(backend, key, NULL)
      fail_dead(backend, slot$cl, sent$dead, sent$why)
      if (sent$sent) break
      if (attempt == 3) unsent(slot, sent$why)
      next
    }
    if (!inherits(sent, "error")) break
    set_running(backend, key, NULL)
    if (cluster_ok(slot$cl) || attempt == 3) unsent(slot, conditionMessage(sent))
    group <- Filter(function(g) identical(cluster_shared(g$cl), cluster_shared(slot$cl)), slot_groups(backend))
    fail_slots(backend, group[[1]]$slots, conditionMessage(sent))
  }
  future[["state"]] <- "running"
  invisible(future)
}

resolved.VelkFuture <- function(x, ...) {
  future <- x
  if (!is.null(future[["result"]])) return(TRUE)
  if (identical(future[["state"]], "created")) {
    # Launched only when a worker is free: resolved() must not block.
    if (length(free_slots(future::plan("backend")))) future::run(future)
    return(FALSE)
  }
  backend <- future[["backend"]]
  if (!backend_at_home(backend)) stop(away_error(future))
  collect_answers(backend, timeout = 0)
  !is.null(future[["result"]])
}

result.VelkFuture <- function(future, ...) {
  if (identical(future[["state"]], "created")) future <- future::run(future)
  backend <- future[["backend"]]
  if (is.null(future[["result"]]) && !backend_at_home(backend)) stop(away_error(future))
  while (is.null(future[["result"]])) collect_answers(backend, timeout = Inf)
  result <- future[["result"]]
  if (inherits(result, "FutureError")) stop(result)
  result
}

nbrOfWorkers.VelkFutureBackend <- function(evaluator) length(evaluator[["slots"]])

# Slots that would get new workers count as free: a future can start there.
nbrOfFreeWorkers.VelkFutureBackend <- function(evaluator, ...) {
  if (!backend_at_home(evaluator)) return(0L)
  collect_answers(evaluator, timeout = 0)
  length(free_slots(evaluator)) + length(dead_slots(evaluator))
}

# An interrupt signal to the worker of a running future, when it is on this
# host: its job ends with an interrupt, and the answer comes back as usual
# (deliver_answer()).  One on another host cannot be signalled from here: it
# finishes the job, whose answer is dropped all the same.
signal_worker <- function(backend, future) {
  slot <- backend[["slots"]][[future[["node"]]]]
  pids <- cluster_shared(slot$cl)$local_pids
  pid <- if (length(pids) >= slot$rank) pids[slot$rank] else NA
  if (!is.na(pid)) tools::pskill(pid, tools::SIGINT)
  invisible()
}

interruptFuture.VelkFutureBackend <- function(backend, future, ...) {
  # A copy of the backend elsewhere must not signal anything: the process
  # ids are this session's workers.
  if (!backend_at_home(backend)) return(future)
  # An answer already there needs no interrupt.
  collect_answers(backend, timeout = 0)
  if (identical(future[["state"]], "running") && is.null(future[["result"]])) signal_worker(backend, future)
  future
}

# A new plan cancels the futures still running, as future's own backends
# do: each gets its FutureCanceledError at once.  Answers already there are
# taken in first, so a future that has finished keeps its value.  The jobs
# of canceled futures end on their own (interrupted, on this host), and
# their answers are thrown away as they come.  Then the backend's own
# clusters are stopped.  Never fails: the plan must be left even when the
# workers are gone.
stopWorkers.VelkFutureBackend <- function(backend, interrupt = TRUE, ...) {
  if (!backend_at_home(backend)) return(TRUE)
  try(collect_answers(backend, timeout = 0), silent = TRUE)
  running <- backend[["running"]]
  backend[["running"]] <- list()
  busy <- list()
  for (key in names(running)) {
    future <- running[[key]]
    slot <- backend[["slots"]][[as.integer(key)]]
    if (interrupt && isTRUE(backend[["interrupts"]])) try(signal_worker(backend, future), silent = TRUE)
    try(node_orphan(slot$cl, slot$rank, backend[["ticket"]]), silent = TRUE)
    busy[[length(busy) + 1L]] <- cluster_shared(slot$cl)
    future[["result"]] <- canceled_error(future)
    future[["state"]] <- "canceled"
  }
  for (cl in backend[["own"]]) {
    hurry <- any(vapply(busy, identical, NA, cluster_shared(cl)))
    if (hurry) wait_orphans(cl, within = 2)
    stop_own_cluster(cl, hurry = hurry)
  }
  backend[["own"]] <- list()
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
