# Output, conditions and errors of remote evaluations, brought back to the
# master.
#
# The internal interface, shared by the applies, velkCall and the future
# backend:
#
#   * Worker side.  A job is list(fun, args) or list(fun, args, options) with
#     options from eval_options().  With options, every evaluation on the
#     worker runs under one calling handler:
#       - capture = TRUE: what it prints on stdout, its messages, warnings
#         and other signalled conditions (progress updates, for one) become
#         an ordered list of events, and are muffled there.  A value with
#         events comes back as a "Velk-captured" object
#         list(value, events, worker); a value without events (the usual
#         case, and the cheap one) comes back as it is.
#       - an uncaught error comes back as a "Velk-try-error" object
#         list(message, call, condition, worker) in place of the value
#         (possibly inside a "Velk-captured" object, with the events that
#         came before it), where condition is the original condition object.
#     Events are character strings (console text, as written) or condition
#     objects, in the order they happened.
#   * Master side.  collect_results() takes the list the workers answered,
#     replays every element's events in element order (replay_events()),
#     and then raises the first error as a condition of the original class
#     (remote_condition()) or, with errors = "pass", puts the original
#     conditions in place of the failed values.
#
# A job with options is answered in full by the .Call routines: remote
# errors are left to collect_results().

eval_options <- function(capture = capture_enabled(), seeded = FALSE, chunked = FALSE) {
  opts <- list(capture = isTRUE(capture), seeded = isTRUE(seeded), chunked = isTRUE(chunked))
  # Live lines (options(Velk.live = TRUE)): the worker writes what it prints
  # at once, tagged with its rank; a peer that does not know the flag
  # ignores it.
  if (isTRUE(capture) && isTRUE(getOption("Velk.live"))) opts$live <- TRUE
  opts
}

# Output and conditions are brought back unless the user asked for the
# workers' own consoles.
capture_enabled <- function() !isFALSE(getOption("Velk.capture", TRUE))

is_captured <- function(x) inherits(x, "Velk-captured")

# Replays what one evaluation printed and signalled, as if it had happened
# here: text on stdout (so capture.output and sink see it), messages and
# warnings through message() and warning() (so suppressMessages,
# suppressWarnings and calling handlers see them), other conditions through
# signalCondition, inside the muffle restart they had on the worker.
# Conditions carry the worker's rank and the element's position as the
# fields velk_worker and velk_element.  which: "all" events, only the
# "immediate" ones (conditions of class immediateCondition, progress updates
# among them), all but those ("deferred"), or none (their values only).
replay_events <- function(events, worker = NA_integer_, element = NA_real_, which = "all") {
  if (which == "none") return(invisible(NULL))
  for (ev in events) {
    if (which != "all" && (which == "immediate") != inherits(ev, "immediateCondition")) next
    if (is.character(ev)) {
      cat(ev, sep = "")
      next
    }
    if (!inherits(ev, "condition")) next
    ev$velk_worker <- worker
    ev$velk_element <- element
    if (inherits(ev, "message")) message(ev)
    else if (inherits(ev, "warning")) warning(ev)
    else resignal(ev)
  }
  invisible(NULL)
}

resignal <- function(cond) {
  muffle <- attr(cond, "velk_muffle")
  if (is.character(muffle) && length(muffle) == 1L) {
    attr(cond, "velk_muffle") <- NULL
    restarts <- list(function(...) NULL)
    names(restarts) <- muffle
    do.call(withRestarts, c(list(quote(signalCondition(cond))), restarts))
  } else {
    withRestarts(signalCondition(cond), muffleCondition = function(...) NULL)
  }
  invisible(NULL)
}

# The condition raised on the master for a remote error: the original
# condition's class and fields, with the summary's message (which names the
# element and the worker) and a few fields of ours.
remote_condition <- function(err, text, position = NA_real_, name = NA_character_, count = 1) {
  orig <- err$condition
  cond <- if (inherits(orig, "condition")) unclass(orig) else list()
  cond$message <- text
  cond$call <- NULL
  cond$remote <- if (inherits(orig, "condition")) orig else simpleError(sub("\n$", "", err$message))
  cond$position <- position
  cond$name <- name
  cond$worker <- if (is.null(err$worker)) NA_integer_ else err$worker
  cond$count <- count
  keep <- setdiff(class(orig), c("velkRemoteError", "error", "condition"))
  structure(cond, class = c(keep, "velkRemoteError", "error", "condition"))
}

# What the original condition of a remote error is, for errors = "pass".
passed_condition <- function(err, position) {
  cond <- err$condition
  if (!inherits(cond, "condition")) cond <- simpleError(sub("\n$", "", err$message))
  cond$velk_worker <- if (is.null(err$worker)) NA_integer_ else err$worker
  cond$velk_element <- position
  cond
}

# Unwraps captured values and replays their events (which: as for
# replay_events) in element order.  per_element: results are one per element
# of X (else one per worker).
unwrap_results <- function(results, per_element = TRUE, which = "all") {
  for (i in .Call(Velk_result_marks, results)) {
    r <- results[[i]]
    if (!is_captured(r)) next
    replay_events(r$events, worker = r$worker, element = if (per_element) i else NA_real_, which = which)
    # `[<-` keeps a NULL value in its slot, where `[[<-` would drop the slot.
    results[i] <- list(r$value)
  }
  results
}

# Remote errors among unwrapped results: the first is raised with its
# original class (errors = "stop"), or every one is replaced by its original
# condition (errors = "pass").
settle_errors <- function(results, per_element = TRUE, errors = "stop") {
  summary <- .Call(Velk_remote_error_text, results, per_element)
  if (is.null(summary)) return(results)
  if (identical(errors, "pass")) {
    for (i in .Call(Velk_result_marks, results))
      if (is_remote_error(results[[i]])) results[[i]] <- passed_condition(results[[i]], i)
    return(results)
  }
  first <- summary[[2]]
  nm <- names(results)[first]
  stop(remote_condition(results[[first]], with_export_hint(summary[[3]], results[[first]]), position = if (per_element) first else NA_real_,
                        name = if (per_element && length(nm) && !is.na(nm) && nzchar(nm)) nm else NA_character_,
                        count = summary[[1]]))
}

collect_results <- function(results, per_element = TRUE, errors = "stop") {
  settle_errors(unwrap_results(results, per_element), per_element, errors)
}

check_errors_arg <- function(errors) {
  if (!is.character(errors) || length(errors) != 1 || !errors %in% c("stop", "pass"))
    stop("Velk: '.errors' must be \"stop\" or \"pass\"", call. = FALSE)
  errors
}
