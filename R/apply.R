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
#' What \code{fun} prints and signals on the workers is replayed on the master,
#' worker by worker, as for the applies (see \code{\link{velkLapply}}, which
#' also describes the option \code{Velk.capture}).
#'
#' An error on any worker becomes one R error on the master that counts the
#' failing workers, gives the first message and names its worker (rank, host,
#' process id).  It keeps the class of the original condition, with
#' \code{"velkRemoteError"} added.
#'
#' @section Set-up:
#' The cluster keeps a log of its set-up (exports, set-up evaluations and
#' calls, and its random number streams, in the order they were made), and
#' runs it again on workers that replace dead ones or join the cluster
#' later, so that these answer as the others do.  A call made before the
#' cluster's first apply (\code{\link{velkLapply}} and its kin) counts as
#' set-up; after it, only a call made with \code{.setup = TRUE} does.  \code{.setup = FALSE} keeps a
#' call out of the log at any time.  A call is recorded once every worker
#' ran it without error (one without results, once it went out).  The log
#' keeps \code{fun} and the arguments themselves.
#'
#' A replay gives new workers what the log holds, and no more: what the
#' workers built up during applies or in calls that were not set-up, and
#' what a set-up step did outside R (files written, connections opened,
#' processes started), is not given back.  Random number streams start
#' anew (see \code{\link{velkSetRNGStream}}).
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param fun a function, or the name of a function known on the workers.
#' @param ... arguments passed to \code{fun}, by value.
#' @param .results collect the results (\code{TRUE}) or not.
#' @param .setup whether the call goes into the cluster's set-up log:
#'   \code{NA} (the default) while the cluster has not run an apply,
#'   \code{TRUE} always, \code{FALSE} never (see Set-up).  With a dot, as
#'   \code{.results}, so that it cannot take an argument meant for \code{fun}.
#' @param .globals as \code{globals} of the applies (see \code{\link{velkLapply}},
#'   Globals): \code{TRUE}, \code{FALSE} or a character vector of names.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkCall(cl, Sys.getpid)
#' velkCall(cl, "sum", 1, 2, 3)
#' }
#' @return A list with one element per worker; with \code{.results = FALSE}, a list
#'   of NULLs, invisibly.
velkCall <- function(cl, fun, ..., .results = TRUE, .setup = NA, .globals = TRUE) {
  record <- setup_wanted(cl, .setup)
  # Without results nothing comes back to replay: output stays on the workers.
  args <- list(...)
  warn_pointers(named_args(args, as.list(substitute(list(...)))[-1]), "argument")
  job <- list(with_globals(cl, as_remote_fun(fun), .globals), args,
              eval_options(capture = .results && capture_enabled()))
  res <- .Call(Velk_mpi_worker_call, whole_cluster_ptr(cl), job, if (.results) 1L else 0L, 1L)
  # Recorded once it worked: every worker answered without error, or, without
  # results, the call went out.
  if (.results && !is.null(res)) {
    res <- collect_results(res, per_element = FALSE)
    warn_pointers(res, "the result of worker", arrived = TRUE)
  }
  if (record && (!.results || !is.null(res)))
    setup_record(cl, list(kind = "call", fun = job[[1]], args = job[[2]]))
  if (.results) res else invisible(res)
}

#' Evaluate an expression on every worker
#'
#' Like \code{parallel::clusterEvalQ}: the expression is evaluated, unevaluated
#' on the master, in each worker's global environment.
#'
#' Evaluations made before the cluster's first apply (\code{\link{velkLapply}}
#' and its kin), such as \code{velkEvalQ(cl, library(pkg))}, are the
#' cluster's set-up: the cluster keeps them, in order with its exports and
#' set-up calls, and runs them again on workers that replace dead ones or
#' join it later (see \code{\link{velkCall}}, Set-up).  After
#' the first apply only an evaluation made with \code{setup = TRUE} is
#' kept; \code{setup = FALSE} keeps one out at any time.  An evaluation is
#' kept once it succeeded on every worker.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param expr an expression.
#' @param setup whether the evaluation goes into the cluster's set-up log:
#'   \code{NA} (the default) while the cluster has not run an apply,
#'   \code{TRUE} always, \code{FALSE} never.
#' @return A list of the values, one per worker.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkEvalQ(cl, library(stats))
#' velkEvalQ(cl, { x <- 1; x + 1 })
#' velkLapply(cl, 1:4, sqrt)
#' velkEvalQ(cl, library(tools), setup = TRUE)  # set-up after an apply
#' }
velkEvalQ <- function(cl, expr, setup = NA) {
  record <- setup_wanted(cl, setup)
  expr <- substitute(expr)
  job <- list(quote(eval), list(expr, globalenv()), eval_options())
  res <- as_op("a remote evaluation", .Call(Velk_mpi_worker_call, whole_cluster_ptr(cl), job, 1L, 1L))
  if (is.null(res)) return(res)
  # The workers ran eval(expr): the failing call to show is the user's.
  res <- tryCatch(collect_results(res, per_element = FALSE), velkRemoteError = function(e) {
    msg <- conditionMessage(e)
    at <- regexpr("failing call: [^\n]*", msg)
    if (at > 0) regmatches(msg, at) <- paste0("failing call: velkEvalQ(", one_line(expr), ")")
    e$message <- msg
    stop(e)
  })
  if (record) setup_record(cl, list(kind = "evalq", expr = expr))
  res
}

# An expression on one line, as it was written, cut at 80 characters: a
# block's statements joined by "; ".
one_line <- function(expr) {
  lines <- trimws(deparse(expr, width.cutoff = 80L))
  text <- paste(lines, collapse = "; ")
  text <- gsub("\\{; ", "{ ", gsub("; \\}", " }", text))
  if (nchar(text) > 80) paste0(substr(text, 1, 77), "...") else text
}

#' Export variables to every worker
#'
#' Like \code{parallel::clusterExport}: copies the named variables from
#' \code{envir} into the global environment of every worker.
#'
#' Exports are the cluster's set-up: the cluster keeps every exported value
#' (by reference: R copies it only if you change it afterwards), in order
#' with its set-up evaluations and calls, and gives it to workers that
#' replace dead ones or join it later (see \code{\link{velkCall}}, Set-up).
#' A name exported again replaces the value kept before, unless a set-up
#' evaluation or call came in between (it may have used the old value; see
#' \code{\link{velkSetupLog}}, which also drops steps).
#' \code{setup = FALSE} leaves the kept values as they were: a large value
#' meant for the next apply alone need not stay in memory.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param varlist character vector of variable names.
#' @param envir environment to take them from.
#' @param setup keep the values for workers that join later (\code{TRUE},
#'   the default) or not.
#' @return \code{NULL}, invisibly.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' a <- 1:10
#' velkExport(cl, "a")
#' velkCall(cl, function() sum(a))
#' }
velkExport <- function(cl, varlist, envir = parent.frame(), setup = TRUE) {
  if (!is.character(varlist)) stop("Velk: 'varlist' must be a character vector of names", call. = FALSE)
  if (!isTRUE(setup) && !isFALSE(setup)) stop("Velk: 'setup' must be TRUE or FALSE", call. = FALSE)
  for (name in varlist) {
    value <- get(name, envir = envir)
    export_values(cl, structure(list(value), names = name))
    if (setup) setup_record_export(cl, name, value)
  }
  invisible(NULL)
}

# The one road of exported values (velkExport's, and the large globals'):
# each assigned in the workers' global environment, its large vectors
# shared once per host.  The setter answers NULL, so a large value is not
# sent back by every worker (export_setter, in setup.R, also replays
# exports).
export_values <- function(cl, values, what = "export") {
  if (!is.null(what)) warn_pointers(values, what)
  setter <- detached(export_setter)
  for (name in names(values))
    as_op("an export", .Call(Velk_mpi_worker_call, whole_cluster_ptr(cl), list(setter, list(name, values[[name]])), 1L, 1L))
  invisible(NULL)
}

#' Apply a function over a list on the workers
#'
#' \code{velkLapply} cuts \code{X} into one piece per worker and sends each
#' worker its piece in one message (like \code{parallel::parLapply}): the
#' cheapest way for many small tasks of similar cost.  \code{velkLapplyLB} hands
#' out one element (or one chunk of \code{chunk.size} elements) at a time to
#' whichever worker is free (like \code{parallel::parLapplyLB}): the right choice
#' when tasks differ in length.
#'
#' With tasks shorter than a millisecond, \code{velkLapplyLB} lets up to
#' \code{getOption("Velk.lb.inflight", 2)} elements (or chunks) wait at each
#' worker (4 at a lone worker when the option is unset), so that a worker
#' never idles while the master answers; 1 hands out strictly one at a time.
#'
#' @section Output and conditions:
#' What \code{fun} prints on the workers (\code{print}, \code{cat}), its
#' messages and warnings, and any other condition it signals (progress updates,
#' for one), are kept on the worker and replayed on the master, element by
#' element in \code{X}'s order and, within an element, in the order they
#' happened.  \code{velkLapplyLB} replays an element's output as soon as that
#' element and every element before it are done, so a long apply shows its
#' output as it goes; \code{velkLapply} replays it when the results (with
#' \code{.progress}, the rounds, see Progress) are in.  Replay puts text on
#' the master's standard output, messages with \code{message()}, warnings with \code{warning()}, other conditions with
#' \code{signalCondition()}.  \code{capture.output}, \code{suppressMessages},
#' \code{suppressWarnings} and \code{withCallingHandlers} around the apply work
#' as they do around \code{lapply}.  Every replayed condition carries the rank of
#' its worker in the field \code{velk_worker} and the element's position in
#' \code{velk_element}.
#'
#' With \code{options(Velk.live = TRUE)} what \code{fun} prints goes out as it
#' is printed instead, each line tagged with its worker
#' (\code{[worker 2] ...}): the workers write it to their own consoles, which
#' MPI forwards to the master's terminal (not to R's console connection, so
#' \code{capture.output} and \code{sink} do not see it); messages, warnings and
#' other conditions are still replayed as above.  For watching a long run.
#'
#' With \code{options(Velk.capture = FALSE)} nothing is kept: the workers write
#' to their own consoles (which MPI forwards to the master's terminal) as
#' without this package's help, and their conditions stay on the workers.
#' Output written past R (by a program started with \code{system}, or by
#' compiled code that writes to the standard output itself) is never captured.
#'
#' @section Errors:
#' A failure in one element does not stop the others.  With
#' \code{.errors = "stop"} (the default, or the option \code{Velk.errors}), once
#' all elements are done the master raises one error whose message counts the
#' failures and gives the first one's message, its element (position and name)
#' and its worker (rank, host, process id):
#' \preformatted{one remote produced an error: <message>
#' element 3 ("c") on worker 2 (host h, pid 1234); failing call: ...}
#' The condition keeps the class of the original one, with
#' \code{"velkRemoteError"} added before \code{"error"}: an error of class
#' \code{"myError"} on a worker can be caught with
#' \code{tryCatch(..., myError = )} on the master.  It keeps the original
#' condition's fields and has \code{remote} (the original condition),
#' \code{position}, \code{name}, \code{worker} and \code{count}.
#'
#' With \code{.errors = "pass"} no error is raised: the condition objects of the
#' failed elements (of their original class, with the fields \code{velk_worker}
#' and \code{velk_element}) stand in the result in place of their values.
#'
#' A worker that dies ends the apply, once the other workers have answered
#' what they hold, with an error that names it and carries what they
#' computed (see Lost workers below, and \link{Velk}, When a worker dies);
#' the cluster goes on without it.
#'
#' @section Lost workers:
#' With \code{retry = TRUE} (or a number; the option \code{Velk.retry} gives
#' the default), \code{velkLapplyLB} outlives its workers: when a worker is
#' found dead during the apply (the liveness check looks every 0.1 s), the
#' elements it held go back into the queue and the surviving workers run
#' them; the apply returns the complete result in \code{X}'s order, with one
#' warning that names the dead workers and the elements run again.  With
#' \code{seed} the numbers are those of a run without a death, since every
#' element has its own stream.  Re-run elements run \emph{at least once}: an
#' element whose worker died may have done part or all of its work before,
#' so a task with side effects (a file written, a row inserted) may have them
#' twice.
#'
#' Only the element a worker was running when it died counts against the
#' bound (those waiting behind it had not started): \code{retry = TRUE} runs
#' an element again at most twice, \code{retry = k} at most k times.  A task
#' that kills every worker it runs on therefore ends the apply after
#' \code{k + 1} deaths, with an error that names it; an apply whose workers
#' are all gone ends the same way.
#'
#' However an apply ends early (past the bound, or a death without
#' \code{retry}), nothing computed is lost: the error, of class
#' \code{"velkApplyError"} added to its own, has the fields \code{results} (a
#' list with \code{X}'s length and names, \code{NULL} where nothing came back),
#' \code{computed} (which elements did) and \code{failed} (the elements of a
#' task that killed its workers).
#'
#' \code{velkLapply} with \code{retry} re-splits instead: the piece of a
#' worker that dies runs again, load-balanced over the workers left, with the
#' same seeds, and the same single warning names it.
#'
#' Afterwards, with \code{retry} or without, the cluster goes on with the
#' workers left: calls, exports,
#' both applies and single jobs reach them (every command then goes to each
#' of them in turn, since a collective operation would wait for the dead),
#' \code{velkWorkers()} counts them, and \code{print(cl)} names the dead.
#' \code{\link{velkRenew}(cl)} starts replacements in the dead workers' ranks.
#' A cluster whose workers cannot take commands that way (a worker program
#' other than this package's) is for \code{\link{velkStop}()} only.  A worker
#' that dies while it sends a result of several pieces still ends the apply.
#'
#' @section Globals:
#' A function defined in the session refers to its variables and helper
#' functions by name, and a worker's global environment has none of them.
#' So, as future does, the calls and applies look for the globals of
#' \code{fun} (with the globals package: the names it uses that the session
#' defines, and recursively those of the helper functions among them) and
#' send them with it: \code{mydata <- rnorm(100);
#' velkSapplyLB(cl, 1:4, function(i) mean(sample(mydata, replace = TRUE)))}
#' works without \code{\link{velkExport}}.  Small globals travel inside the
#' function (in an environment of its own whose parent is the worker's global
#' environment); a global of \code{getOption("Velk.shared.threshold")} bytes
#' or more, and every global of a closure made inside another function, is
#' assigned in the workers' global environment first, as
#' \code{velkExport(setup = FALSE)} assigns it (once per host where exports
#' are shared), and stays there.  A global that the workers hold already with
#' the same value (exported with \code{velkExport}, or sent that way to the
#' same workers before) is not sent again.  Globals that together take more than
#' \code{getOption("Velk.globals.maxSize")} (500 MiB) stop the operation
#' before anything is sent, with an error that names the limit and the
#' largest of them.  A function of a package, or one given by name, goes as
#' it is.  \code{globals = FALSE} sends \code{fun} as it is, and a character
#' vector sends those names only.  When a name is still missing on a worker,
#' the error ends with how to export it.  Package \pkg{parallel}'s functions
#' on a Velk cluster keep \pkg{parallel}'s rules and send no globals.
#'
#' @section Random numbers:
#' With \code{seed}, the elements' streams are derived as future.apply derives
#' them for \code{future.seed}: starting from the L'Ecuyer-CMRG state that
#' \code{set.seed(seed, kind = "L'Ecuyer-CMRG")} makes, element i is evaluated
#' with the first substream (\code{parallel::nextRNGSubStream}) of the i-th
#' stream (the start state, then its \code{parallel::nextRNGStream}
#' successors).  So \code{velkLapply(cl, X, f, seed = s)} gives exactly the
#' numbers of \code{future.apply::future_lapply(X, f, future.seed = s)} (and
#' \code{velkMap} those of \code{future_mapply}), and the results are the
#' same whatever the number of workers, \code{split}, \code{chunk.size} and the
#' order in which workers finish.  \code{seed = TRUE} starts, as
#' \code{future.seed = TRUE} does, from the session's own state (made
#' L'Ecuyer-CMRG if it is not), and moves the session's stream on.  The
#' master's own random number kind is left as it was, and so is every
#' worker's stream.  For one stream per worker instead, see
#' \code{\link{velkSetRNGStream}}.
#'
#' @section Checkpoints:
#' With \code{checkpoint = path}, every result is written to the journal
#' file \code{path} as it reaches the session (in batches, at least every
#' \code{getOption("Velk.checkpoint.interval", 1)} seconds, and at the end).
#' The same call run again with the same journal (after the session was
#' killed, in the next job of a batch system) reads the whole records, cuts
#' off one torn by the kill, runs again the element of a record whose
#' checksum fails, sends only the elements that are missing and returns the
#' complete result, identical to a run that was never interrupted (with
#' \code{seed}, the same numbers).  A finished journal returns its result at
#' once, without workers (\code{cl} may be \code{NULL}).  Elements that were
#' running when the session was killed run again: a task with side effects
#' may have them twice.
#'
#' The journal's header holds a fingerprint of what decides the results: the
#' elements, the function and its arguments (by their code), \code{seed},
#' \code{chunk.size}, \code{split} and the package version; the journal of
#' another apply is refused with an error that names what differs.  A second
#' session that opens a journal in use is refused.  A directory that is
#' missing or not writable fails the apply before anything is sent; a disk
#' that fills during the apply does not lose results (the apply returns
#' them, with a warning that the journal is incomplete).  The journal stays
#' after the apply: \code{file.remove(path)} removes it.
#'
#' SIGTERM or SIGUSR1 during a checkpointed apply stops the handing out; the
#' running elements are waited for (up to
#' \code{getOption("Velk.checkpoint.grace", 20)} seconds) and written, and the
#' apply ends with an error of class \code{"velkCheckpointStop"} that says how
#' many elements are in the journal and that the same call resumes it.  The
#' workers ignore SIGUSR1.  \code{velkLapply} with a journal hands out its
#' pieces in up to twenty rounds (as with progress), each written as it
#' comes back.  See the README for a Slurm job script that resumes an apply
#' over several jobs.
#'
#' @section Progress:
#' With \code{.progress = TRUE}, and whenever the progressr package is loaded
#' on the master, the master looks at every answer as it arrives: the bar
#' advances (it also shows how many of the cluster's workers are alive), and
#' the conditions of class \code{immediateCondition} that the element
#' signalled (progressr's updates among them) are replayed at once, so
#' progressr's handlers on the master see the workers' updates while the apply
#' runs.  The element's other output and conditions are replayed in
#' \code{X}'s order, as described in Output and conditions.  A handler that leaves the apply early (an error,
#' a restart) ends it once the elements already handed out are done.
#'
#' \code{velkLapply} answers once per worker, so with progress it hands out its
#' pieces in up to twenty rounds, one piece per worker each; a worker that
#' finishes a round early waits for the others.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param X a list, or a vector (converted with \code{as.list}).
#' @param fun a function, or the name of a function known on the workers.
#' @param ... further arguments to \code{fun}, by value.
#' @param split how \code{velkLapply} cuts \code{X} into one piece per worker:
#'   \code{"roundrobin"} deals the elements like cards (worker 1 gets elements 1,
#'   n + 1, \dots), \code{"blocks"} gives every worker a contiguous block (as
#'   \code{parallel::splitIndices} cuts it).
#' @param chunk.size how many consecutive elements \code{velkLapplyLB} hands
#'   out at a time (\code{parallel::parLapplyLB}'s meaning): larger chunks cost
#'   fewer messages, smaller ones balance better.
#' @param seed \code{NULL} (no seeding), \code{TRUE} (a seed drawn from the
#'   session's random number generator), one number (as for \code{set.seed}) or
#'   a L'Ecuyer-CMRG \code{.Random.seed}: every element is evaluated with a
#'   L'Ecuyer-CMRG stream of its own (see Random numbers).
#' @param .progress \code{TRUE} shows a progress bar (the cli package's) that
#'   advances as results come back.
#' @param .errors \code{"stop"}: a failed element raises an error once all
#'   elements are done; \code{"pass"}: the failed elements' conditions are
#'   returned in their places.
#' @param globals \code{TRUE} (the default): the session's variables and
#'   functions that \code{fun} uses go with it (see Globals); \code{FALSE}:
#'   \code{fun} goes as it is; a character vector: those names only.
#' @param retry \code{FALSE}, \code{TRUE} (an element runs again at most
#'   twice) or a number of re-runs for the elements of a worker that dies
#'   (see Lost workers).
#' @param checkpoint \code{NULL}, or the path of a journal file on the session's host
#'   that keeps the results as they arrive, so that the same call resumes an
#'   apply that was interrupted (see Checkpoints).
#' @return A list with the length and names of \code{X}, in \code{X}'s order.
#' @seealso \code{\link{velkSapply}}, \code{\link{velkMap}}, \code{\link{velkCall}}
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkLapply(cl, 1:10, sqrt, split = "blocks")
#' velkLapplyLB(cl, c(a = 1, b = 2), function(x, k) x * k, k = 10)
#' velkLapplyLB(cl, 1:100, function(i) runif(1), chunk.size = 10, seed = 1)
#' r <- velkLapplyLB(cl, 1:3, function(i) if (i == 2) stop("two") else i, .errors = "pass")
#' class(r[[2]])
#' }
# The applies.  velkLapply cuts X into one piece per worker (round robin, or
# contiguous blocks); velkLapplyLB hands out one element or chunk at a time.
# Their behaviour for users is described in the help block of velkLapply.
velkLapply <- function(cl, X, fun, ..., split = c("roundrobin", "blocks"), seed = NULL,
                       .progress = FALSE, .errors = getOption("Velk.errors", "stop"),
                       retry = getOption("Velk.retry", FALSE), checkpoint = NULL, globals = TRUE) {
  run_apply(cl, X, fun, list(...), arg_exprs = as.list(substitute(list(...)))[-1], balanced = FALSE, blocks = match.arg(split) == "blocks",
            seed = seed, progress = .progress, errors = .errors, retry = retry, checkpoint = checkpoint, globals = globals)
}

#' @rdname velkLapply
velkLapplyLB <- function(cl, X, fun, ..., chunk.size = 1, seed = NULL, .progress = FALSE,
                         .errors = getOption("Velk.errors", "stop"), retry = getOption("Velk.retry", FALSE),
                         checkpoint = NULL, globals = TRUE) {
  run_apply(cl, X, fun, list(...), arg_exprs = as.list(substitute(list(...)))[-1], balanced = TRUE, chunk.size = chunk.size, seed = seed,
            progress = .progress, errors = .errors, retry = retry, checkpoint = checkpoint, globals = globals)
}

#' Simplifying versions of the applies
#'
#' Like \code{parallel::parSapply} and \code{parSapplyLB}: \code{velkLapply}
#' or \code{velkLapplyLB}, then simplification as \code{sapply} does it.
#' Output, conditions, errors, random numbers and progress are as described in
#' \code{\link{velkLapply}}.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param X a list, or a vector (converted with \code{as.list}).
#' @param fun a function, or the name of a function known on the workers.
#' @param ... further arguments to \code{fun}, by value.
#' @param simplify,USE.NAMES as for \code{sapply}.
#' @param split,chunk.size,seed,.progress,.errors,retry,checkpoint,globals as for \code{\link{velkLapply}}.
#' @return A vector, matrix or list.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkSapply(cl, 1:10, function(i) i^2)
#' velkSapplyLB(cl, letters[1:3], toupper)
#' }
velkSapply <- function(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE,
                       split = c("roundrobin", "blocks"), seed = NULL, .progress = FALSE,
                       .errors = getOption("Velk.errors", "stop"), retry = getOption("Velk.retry", FALSE),
                       checkpoint = NULL, globals = TRUE) {
  simplify_like_sapply(X, velkLapply(cl, X, fun, ..., split = split, seed = seed,
                                     .progress = .progress, .errors = .errors, retry = retry, checkpoint = checkpoint,
                                     globals = globals),
                       simplify, USE.NAMES)
}

#' @rdname velkSapply
velkSapplyLB <- function(cl, X, fun, ..., simplify = TRUE, USE.NAMES = TRUE, chunk.size = 1,
                         seed = NULL, .progress = FALSE, .errors = getOption("Velk.errors", "stop"),
                         retry = getOption("Velk.retry", FALSE), checkpoint = NULL, globals = TRUE) {
  simplify_like_sapply(X, velkLapplyLB(cl, X, fun, ..., chunk.size = chunk.size, seed = seed,
                                       .progress = .progress, .errors = .errors, retry = retry, checkpoint = checkpoint,
                                       globals = globals),
                       simplify, USE.NAMES)
}

#' Apply a function to corresponding elements of several arguments
#'
#' The workers' \code{mapply}, with \code{parallel::clusterMap}'s meaning:
#' \code{fun(..1[[i]], ..2[[i]], ..., <MoreArgs>)} for every i.  Output,
#' conditions, errors, random numbers and progress are as described in
#' \code{\link{velkLapply}}.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param fun a function, or the name of a function known on the workers.
#' @param ... vectors or lists to map over: call i gets their i-th elements.
#' @param MoreArgs a list of further arguments given to every call.
#' @param RECYCLE recycle shorter arguments to the length of the longest
#'   (otherwise the shortest sets the number of calls).
#' @param SIMPLIFY,USE.NAMES as for \code{mapply}.
#' @param .scheduling \code{"static"}: one piece per worker (as
#'   \code{\link{velkLapply}}); \code{"dynamic"}: one call at a time to whichever
#'   worker is free (as \code{\link{velkLapplyLB}}).
#' @param seed,.progress,.errors,checkpoint,globals as for \code{\link{velkLapply}}.
#' @param retry as for \code{\link{velkLapplyLB}}, with \code{.scheduling =
#'   "dynamic"} (the static apply has no re-runs).
#' @return A list (or, with \code{SIMPLIFY}, a vector or array), named after the first
#'   argument of \code{...} as \code{parallel::clusterMap} names it.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkMap(cl, function(x, y, k) x + y + k, 1:3, 4:6, MoreArgs = list(k = 100))
#' velkMap(cl, rep, 1:3, 3:1, .scheduling = "dynamic")
#' }
# clusterMap's meaning: fun(..1[[i]], ..2[[i]], ..., MoreArgs) for every i.
velkMap <- function(cl, fun, ..., MoreArgs = NULL, RECYCLE = TRUE, SIMPLIFY = FALSE,
                    USE.NAMES = TRUE, .scheduling = c("static", "dynamic"), seed = NULL,
                    .progress = FALSE, .errors = getOption("Velk.errors", "stop"),
                    retry = getOption("Velk.retry", FALSE), checkpoint = NULL, globals = TRUE) {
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
  answer <- run_apply(cl, X, mapper, list(FUN = with_globals(cl, as_remote_fun(fun), globals), MoreArgs = MoreArgs),
                      balanced = match.arg(.scheduling) == "dynamic", seed = seed,
                      progress = .progress, errors = .errors, retry = retry, checkpoint = checkpoint, globals = FALSE)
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
#   4. progress (pre-split): the work is handed out in rounds, and what each
#      round answers is replayed (progress updates included) before the next;
#      the balanced apply replays in order as answers arrive instead.
# Then the answers are put back in X's order, their events replayed, and
# remote errors dealt with.
run_apply <- function(cl, X, fun, args, balanced, chunk.size = 1, blocks = FALSE, seed = NULL,
                      progress = FALSE, errors = "stop", retry = FALSE, checkpoint = NULL, globals = FALSE,
                      arg_exprs = list()) {
  errors <- check_errors_arg(errors)
  retry <- retry_bound(retry)
  X <- as_task_list(X)
  n <- length(X)
  nms <- names(X)
  # Named as the user wrote them, for the warning only.
  warn_pointers(named_args(args, arg_exprs), "argument")
  warn_pointers(X, "element")
  # A checkpointed apply (checkpoint.R): its journal is opened before
  # anything is sent, and a finished one needs no workers.
  chunks <- NULL
  if (balanced) {
    size <- chunk_size_arg(chunk.size)
    if (size > 1 && n > 0) chunks <- split_indices(n, ceiling(n / size))
  }
  ck <- NULL
  if (!is.null(checkpoint)) {
    ck <- checkpoint_open(checkpoint, X, fun, args, balanced, chunk.size, blocks, seed,
                          if (is.null(chunks)) n else length(chunks))
    on.exit(checkpoint_close(ck), add = TRUE)
    seed <- ck$seed
  }
  if (is.null(ck) || !all(ck$done)) {
    ptr <- whole_cluster_ptr(cl)
    setup_note_apply(cl)
  }
  seeded <- !is.null(seed) && !isFALSE(seed)
  tasks <- if (seeded) .mapply(function(x, s) list(x, s), list(X, element_seeds(n, seed)), NULL)
           else unname(X)
  opts <- eval_options(seeded = seeded, chunked = !is.null(chunks))
  job <- list(with_globals(cl, as_remote_fun(fun), globals), args, opts)

  # One round: the elements at positions idx, in that order.  on_answer, when
  # given, sees the answers of the load-balanced apply as they arrive: every
  # one, or (every = FALSE) only those that may carry events.
  run_round <- function(idx, on_answer = NULL, every = TRUE) {
    res <- if (is.null(ck)) run_units(idx, on_answer, every) else checkpoint_round(ck, idx, run_units, on_answer, every)
    if (is.null(res)) return(NULL)
    if (!is.null(chunks)) return(unlist(res, recursive = FALSE, use.names = FALSE))
    res
  }
  # The units at positions idx, in that order.
  run_units <- function(idx, on_answer = NULL, every = TRUE) {
    units <- if (is.null(chunks)) tasks[idx] else lapply(chunks[idx], function(k) tasks[k])
    order <- NULL
    if (blocks) {
      order <- block_order(length(idx), max(1L, velkWorkers(cl)))
      units <- units[order]
    }
    if (!is.null(on_answer)) attr(units, if (every) "velk.on.result" else "velk.on.marked") <- on_answer
    # Each routine named in its own .Call, so that R CMD check can match
    # them to the registered ones.
    res <- checkpoint_guard(ck, chunks, if (balanced) {
      # The routine leaves what it computed here, however it ends.
      sink <- new.env(parent = emptyenv())
      attr(units, "velk.partial") <- sink
      if (retry > 0) attr(units, "velk.retry") <- retry
      # Answers are journaled as they arrive.
      if (!is.null(ck)) attr(units, "velk.journal") <- .Call(Velk_journal_bind, ck$ptr, idx)
      res <- tryCatch(.Call(Velk_mpi_lapply_LB, ptr, units, job, 1L),
                      error = function(e) stop(apply_failure(e, checkpoint_sink(ck, sink, idx), n, nms, chunks, retry)),
                      interrupt = function(i) interrupted(apply_failure(interrupt_condition(), checkpoint_sink(ck, sink, idx),
                                                                        n, nms, chunks, retry)))
      if (!is.null(sink$dead)) warn_rerun(checkpoint_sink(ck, sink, idx), chunks, velk_cluster_usable(cl))
      res
    } else {
      if (retry > 0) attr(units, "velk.retry") <- retry
      res <- .Call(Velk_mpi_lapply_seq, ptr, units, job, 1L)
      if (!is.null(attr(res, "velk.dead"))) res <- resplit(ptr, res, units, job, retry, order, idx, nms, cl)
      # The pre-split apply answers once per worker: journaled per round.
      if (!is.null(ck) && !is.null(res)) .Call(Velk_journal_write, ck$ptr, if (is.null(order)) idx else idx[order], res)
      res
    })
    if (is.null(res)) return(NULL)
    if (!is.null(order)) res[order] <- res
    res
  }

  # With progress, answers are looked at as they come: the bar advances and
  # the conditions meant to be seen at once (progress updates, of class
  # immediateCondition) are replayed then; the rest of what the elements
  # printed and signalled is replayed at the end, in X's order, as always.
  units <- if (is.null(chunks)) n else length(chunks)
  live <- isTRUE(progress) || isNamespaceLoaded("progressr")
  # A checkpointed pre-split apply goes in rounds too, each journaled as it
  # comes back.
  rounds <- (live || (!is.null(ck) && !balanced)) && (is.null(ck) || !all(ck$done))
  if (balanced) {
    # Output is relayed in order as the answers come (relay_in_order).
    res <- balanced_with_relay(cl, run_round, n, units, chunks, live, progress)
    if (is.null(res)) return(NULL)
    res <- unwrap_results(res, which = "none")
  } else if (!rounds || units <= 1) {
    res <- run_round(seq_len(units))
    if (is.null(res)) return(NULL)
    res <- unwrap_results(res)
  } else {
    res <- rounds_with_progress(cl, run_round, n, units, chunks, balanced, progress, nms)
    if (is.null(res)) return(NULL)
    res <- unwrap_results(res, which = "deferred")
  }
  names(res) <- nms
  warn_pointers(res, "the result of element", arrived = TRUE)
  settle_errors(res, per_element = TRUE, errors = errors)
}

# ---- elements that outlive their workers -------------------------------------

# Re-runs allowed per element: FALSE (or 0) none, TRUE two, or a number.
retry_bound <- function(retry) {
  if (is.null(retry) || isFALSE(retry)) return(0L)
  if (isTRUE(retry)) return(2L)
  if (!is.numeric(retry) || length(retry) != 1 || is.na(retry) || retry < 0)
    stop("Velk: 'retry' must be TRUE, FALSE or a number of re-runs per element", call. = FALSE)
  as.integer(min(retry, 1e6))
}

# A pre-split apply that lost workers: the pieces they held (the positions
# in res's attribute "velk.missing") run again, load-balanced over the
# workers left, with the same job and the same seeds.  One warning names the
# dead; an apply that cannot finish (or, without retry, any that lost a
# piece) ends as a balanced one does, with every result computed in its
# error.  idx: the positions in X of the units (a round of them, with
# progress).
resplit <- function(ptr, res, units, job, retry, order, idx, nms, cl) {
  missing <- attr(res, "velk.missing")
  dead <- attr(res, "velk.dead")
  attr(res, "velk.missing") <- attr(res, "velk.dead") <- NULL
  # The positions in X of the units run again.
  in_x <- idx[if (is.null(order)) missing else order[missing]]
  m <- length(units)
  # What the round computed, in X's order, for the error.
  fail <- function(e, sink) {
    full <- new.env(parent = emptyenv())
    full$results <- res
    full$done <- rep(TRUE, length(res))
    full$done[missing] <- FALSE
    if (!is.null(sink$results)) {
      full$results[missing] <- sink$results
      full$done[missing] <- sink$done
    }
    if (!is.null(order)) {
      full$results[order] <- full$results
      full$done[order] <- full$done
    }
    full$poison <- if (!is.null(sink$poison)) in_x[sink$poison]
    full$deaths <- sink$deaths
    full$dead <- paste(c(dead, sink$dead), collapse = "; ")
    stop(apply_failure(e, full, m, nms[idx], NULL, retry, positions = idx))
  }
  sink <- new.env(parent = emptyenv())
  if (retry == 0)
    fail(simpleError(sprintf("Velk: %s.\n%s", dead, goes_on_text)), sink)
  if (length(missing)) {
    again <- units[missing]
    attr(again, "velk.partial") <- sink
    attr(again, "velk.retry") <- retry
    part <- tryCatch(.Call(Velk_mpi_lapply_LB, ptr, again, job, 1L), error = function(e) fail(e, sink))
    res[missing] <- part
  }
  warn_rerun(list(dead = paste(c(dead, sink$dead), collapse = "; "), rerun = in_x), NULL, velk_cluster_usable(cl))
  res
}

goes_on_text <- "The cluster goes on with the other workers; velkRenew(cl) starts replacements."

# The elements of X that the balanced routine's units (positions, 1-based)
# stand for.
unit_elements <- function(units, chunks) {
  if (is.null(chunks)) return(as.integer(units))
  as.integer(unlist(chunks[units], use.names = FALSE))
}

warn_rerun <- function(sink, chunks, usable) {
  rerun_warning(sink$dead, "element", sort(unit_elements(sink$rerun, chunks)), usable, complete = TRUE)
}

# The one warning of a death that work was run again for (dead: the text
# that names the dead workers; ids: what they held, as `what`s), for every
# apply that re-runs, package parallel's too (which warns at each death,
# before the result is known to be complete).
rerun_warning <- function(dead, what, ids, usable, complete) {
  warning(sprintf("Velk: %s.\nThe %s %s held (%s) %s run again on the other workers%s %s",
                  dead, if (length(ids) == 1) what else paste0(what, "s"), if (grepl("^workers ", dead)) "they" else "it",
                  if (length(ids)) paste(ids, collapse = ", ") else "none",
                  if (length(ids) == 1) "was" else "were",
                  if (complete) "; the result is complete." else ".",
                  if (usable) goes_on_text else "The cluster cannot be used again: call velkStop()."),
          call. = FALSE)
}

# The error of a balanced apply that ended early, with what it computed: in
# the fields results (a list with X's length and names, NULL where nothing
# came back), computed (which elements did) and, for a task that killed
# every worker it ran on, failed (its element).  It keeps the class of the
# error it replaces, with "velkApplyError" added.
apply_failure <- function(e, sink, n, nms, chunks, retry, positions = NULL) {
  if (is.null(sink$results)) return(e)
  values <- sink$results
  done <- sink$done
  # Values only (what they printed and signalled is not replayed), looked
  # at only where the routine marked them: the apply may be long.
  plain_values <- function(v) {
    for (i in .Call(Velk_result_marks, v)) if (is_captured(v[[i]])) v[i] <- list(v[[i]]$value)
    v
  }
  values <- plain_values(values)
  if (!is.null(chunks)) {
    vals <- vector("list", n)
    comp <- logical(n)
    for (k in which(done)) {
      v <- values[[k]]
      if (is.list(v) && !is.object(v) && length(v) == length(chunks[[k]])) {
        vals[chunks[[k]]] <- plain_values(v)
        comp[chunks[[k]]] <- TRUE
      }
    }
    values <- vals
    done <- comp
  }
  names(values) <- nms
  names(done) <- nms
  # (The positions of a pre-split round's failure are in X already.)
  failed <- if (!is.null(sink$poison)) if (is.null(positions)) unit_elements(sink$poison, chunks) else sink$poison
  msg <- conditionMessage(e)
  if (length(failed))
    msg <- sprintf("Velk: %s %s killed every worker it ran on: it was running on each of %d workers when it died, and was not run again (retry = %d).\n%s.",
                   if (length(failed) == 1) "element" else "the chunk of elements", paste(failed, collapse = ", "),
                   sink$deaths, retry, sink$dead)
  e$message <- sprintf("%s\n%d of %d elements were computed: they are in this error's field 'results' ('computed' marks them).",
                       sub("\n+$", "", msg), sum(done), n)
  e$results <- values
  e$computed <- done
  e$failed <- failed
  e$call <- NULL
  class(e) <- unique(c("velkApplyError", class(e)))
  e
}

# ---- an apply the user interrupted ---------------------------------------------
#
# One Ctrl-C lets the work already handed out finish (the workers stay in
# step), then interrupts.  The interrupt that reaches the user is a
# condition of class "interrupt" (handlers for errors do not take it, as
# they do not take R's own) with what was computed, as a failed apply's
# error has it; velkInterrupted() returns the last one.

interrupt_condition <- function() {
  structure(class = c("velkInterrupt", "interrupt", "condition"),
            list(message = "Velk: the apply was interrupted; the elements handed out before the interrupt were finished.",
                 call = NULL))
}

interrupted <- function(cond) {
  cond$message <- paste0(sub("this error's field", "this condition's field", cond$message, fixed = TRUE),
                         "\nvelkInterrupted() returns this condition.")
  .velk$interrupted <- cond
  stop(cond)
}

#' What the last interrupted apply computed
#'
#' An apply interrupted once (Ctrl-C) lets the workers finish the elements
#' already handed out, then ends with a condition of class
#' \code{"interrupt"} (and \code{"velkInterrupt"}, \code{"velkApplyError"})
#' whose fields \code{results} (a list with \code{X}'s length and names,
#' \code{NULL} where nothing came back) and \code{computed} (which elements
#' did) keep what was computed, as a failed apply's error does (see
#' \code{\link{velkLapply}}, Lost workers).  Its message, printed at the
#' console, says how many elements were computed.  A pre-split apply keeps
#' the rounds it finished when it runs in rounds (with progress), and
#' nothing otherwise.
#'
#' @return The condition of the last apply of the session that ended by an
#'   interrupt, or \code{NULL}.
#' @examples
#' \donttest{
#' e <- velkInterrupted()
#' if (!is.null(e)) e$results[e$computed]
#' }
velkInterrupted <- function() .velk$interrupted

# The failure of one round of an apply (units at positions idx of X) made
# the apply's: the results of the rounds before it (res, done) join its own.
widen_failure <- function(e, res, done, idx, n, nms) {
  if (is.null(e$results) || length(e$results) == n) return(e)
  values <- res
  # Values only, as in the round's own part.
  for (i in which(done)) if (is_captured(values[[i]])) values[i] <- list(values[[i]]$value)
  values[idx] <- e$results
  comp <- done
  comp[idx] <- e$computed
  names(values) <- nms
  names(comp) <- nms
  e$results <- values
  e$computed <- comp
  e$message <- sprintf("%s\n%d of %d elements were computed: they are in this error's field 'results' ('computed' marks them).",
                       sub("\n[0-9]+ of [0-9]+ elements were computed[^\n]*$", "", e$message), sum(comp), n)
  e
}

# The load-balanced apply with its answers looked at as they come: what an
# element printed and signalled is replayed as soon as it and every element
# before it are in (the routine tells of an answer that completes the run of
# answers from the first, relay_in_order), so a long apply shows its output
# along the way and in X's order; with live (a progress bar, progressr),
# the conditions meant to be seen at once are replayed on arrival and the
# bar advances.  NULL when the routine gave NULL.
balanced_with_relay <- function(cl, run_round, n, units, chunks, live, progress) {
  bar <- progress_bar(n, isTRUE(progress), environment(), cl)
  on.exit(bar$done(), add = TRUE)
  relay <- relay_in_order(units, chunks, which = if (live) "deferred" else "all")
  run_round(seq_len(units), function(pos, value, frontier) {
    if (live) {
      values <- if (is.null(chunks)) list(value) else value
      at <- if (is.null(chunks)) pos else chunks[[pos]]
      for (i in seq_along(values))
        if (is_captured(values[[i]]))
          replay_events(values[[i]]$events, values[[i]]$worker, at[i], which = "immediate")
      bar$tick(length(values))
    }
    relay(pos, value, frontier)
  }, every = isTRUE(progress))
}

# The in-order relay of a balanced apply's events: keeps the answers with
# events until every answer before them is in (frontier: the answers in, from
# the first on), then replays them in order.
relay_in_order <- function(units, chunks, which) {
  pending <- vector("list", units)
  next_unit <- 1
  has_events <- function(v) is_captured(v) || (!is.null(chunks) && is.list(v) && !is.object(v) && any(vapply(v, is_captured, NA)))
  function(pos, value, frontier) {
    if (has_events(value)) pending[pos] <<- list(value)
    while (next_unit <= frontier) {
      v <- pending[[next_unit]]
      if (!is.null(v)) {
        pending[next_unit] <<- list(NULL)
        values <- if (is.null(chunks)) list(v) else v
        at <- if (is.null(chunks)) next_unit else chunks[[next_unit]]
        for (i in seq_along(values))
          if (is_captured(values[[i]])) replay_events(values[[i]]$events, values[[i]]$worker, at[i], which = which)
      }
      next_unit <<- next_unit + 1
    }
  }
}

# The pre-split apply's rounds (run_round of run_apply) with their answers
# looked at as they come: a progress bar, and the conditions meant to be
# seen at once replayed then.  units: elements.  NULL when a round gave NULL.
rounds_with_progress <- function(cl, run_round, n, units, chunks, balanced, progress, nms) {
  bar <- progress_bar(n, isTRUE(progress), environment(), cl)
  on.exit(bar$done(), add = TRUE)
  arrived <- function(values, at) {
    for (i in seq_along(values))
      if (is_captured(values[[i]]))
        replay_events(values[[i]]$events, values[[i]]$worker, at[i], which = "immediate")
    bar$tick(length(values))
  }
  # The pre-split apply answers once per worker: rounds of pieces make its
  # answers arrive along the way.
  res <- vector("list", n)
  done <- logical(n)
  size <- max(velkWorkers(cl), ceiling(units / 20))
  for (idx in split(seq_len(units), ceiling(seq_len(units) / size))) {
    part <- tryCatch(run_round(idx), velkApplyError = function(e) stop(widen_failure(e, res, done, idx, n, nms)),
                     interrupt = function(i) {
                       # The rounds before this one are kept.
                       sink <- list(results = res, done = done)
                       interrupted(apply_failure(interrupt_condition(), sink, n, nms, NULL, 0))
                     })
    if (is.null(part)) return(NULL)
    arrived(part, idx)
    res[idx] <- part
    done[idx] <- TRUE
  }
  res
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
# nothing.  It shows how many of cl's workers are alive.
progress_bar <- function(total, show, envir, cl) {
  if (!show) return(list(tick = function(k) NULL, done = function() NULL))
  if (!requireNamespace("cli", quietly = TRUE))
    stop("Velk: '.progress = TRUE' needs the cli package", call. = FALSE)
  env <- envir
  alive_now <- function() {
    m <- tryCatch(cluster_members(cl)$alive, error = function(e) NULL)
    if (is.null(m)) "?" else sprintf("%d/%d", sum(m), length(m))
  }
  assign("velk_alive", alive_now(), envir = env)
  id <- cli::cli_progress_bar("Velk", total = total, .envir = env,
                              format = "{cli::pb_name} {cli::pb_bar} {cli::pb_current}/{cli::pb_total} | {velk_alive} workers alive | ETA: {cli::pb_eta}")
  list(tick = function(k) {
         assign("velk_alive", alive_now(), envir = env)
         cli::cli_progress_update(id = id, inc = k, .envir = env)
       },
       done = function() cli::cli_progress_done(id = id, .envir = env))
}
