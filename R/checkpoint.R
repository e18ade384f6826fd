# Applies that outlive their session: the journal of a checkpointed apply.
#
# The journal itself (file, records, checksums, the writes as answers
# arrive, the stop signals) is compiled code, in the apply's result path;
# here are the fingerprint that ties a journal to its apply, the resume
# (which units are done) and the errors users see.

# What decides an apply's results, as short strings: the journal's header
# keeps them, and a journal whose header differs belongs to another apply.
# Functions count by their code (formals and body without source
# references), which does not change when R compiles them or when the
# script that defines them is run again; their environments do not count.
checkpoint_fingerprint <- function(X, fun, args, balanced, chunk.size, blocks, seed, extra) {
  hash <- function(x) .Call(Velk_hash, serialize(x, NULL, xdr = FALSE))
  code <- function(x) rapply(list(x), code_of, classes = "function", how = "replace")[[1L]]
  list(version = getNamespaceVersion("Velk")[[1]],
       kind = if (balanced) "load-balanced" else "pre-split",
       n = as.character(length(X)),
       X = elements_hash(X, hash),
       fun = hash(list(code(fun), code(extra))),
       args = hash(code(args)),
       seed = if (is.null(seed) || isFALSE(seed)) "none" else paste(deparse(seed), collapse = " "),
       chunk.size = if (balanced) as.character(chunk_size_arg(chunk.size)) else "1",
       split = if (balanced) "none" else if (blocks) "blocks" else "roundrobin")
}

# The elements' hash: of their bytes when they are plain (see
# Velk_hash_plain), else of their serialization; their names count too.
elements_hash <- function(X, hash) {
  plain <- .Call(Velk_hash_plain, unname(X))
  if (is.null(plain)) return(hash(X))
  if (is.null(names(X))) paste0("p", plain) else paste0("p", plain, hash(names(X)))
}

code_of <- function(f) {
  if (is.primitive(f)) return(deparse(f))
  f <- utils::removeSource(f)
  list(formals(f), body(f))
}

checkpoint_labels <- c(version = "the package version", kind = "the kind of apply (load-balanced or pre-split)",
                       n = "the number of elements", X = "the elements (X)", fun = "the function",
                       args = "the function's further arguments", seed = "seed", chunk.size = "chunk.size",
                       split = "split")

# The journal at `path` for this apply: opened and locked, checked against
# the fingerprint (or begun with it), its whole records read.  A list:
# ptr, path, values and done (per unit), seed (a drawn seed = TRUE's
# number, kept in the journal), chunks.
checkpoint_open <- function(checkpoint, X, fun, args, balanced, chunk.size, blocks, seed, nunits) {
  path <- if (is.list(checkpoint)) checkpoint$path else checkpoint
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path))
    stop("Velk: 'checkpoint' must be the path of a journal file", call. = FALSE)
  path <- path.expand(path)
  dir <- dirname(path)
  if (!dir.exists(dir))
    stop(sprintf("Velk: the directory of the journal '%s' does not exist; create it (or give 'checkpoint' another path) before the apply",
                 path), call. = FALSE)
  if (dir.exists(path)) stop(sprintf("Velk: 'checkpoint' names a directory ('%s'), not a file", path), call. = FALSE)
  if (file.access(dir, 2) != 0 || (file.exists(path) && file.access(path, 2) != 0))
    stop(sprintf("Velk: the journal '%s' cannot be written: %s is not writable", path,
                 if (file.exists(path)) "the file" else "its directory"), call. = FALSE)
  fp <- checkpoint_fingerprint(X, fun, args, balanced, chunk.size, blocks, seed, if (is.list(checkpoint)) checkpoint$extra)
  ptr <- tryCatch(.Call(Velk_journal_open, path, option_seconds("Velk.checkpoint.interval", 1),
                        option_seconds("Velk.checkpoint.grace", 20)),
                  error = function(e) stop(sprintf("%s", conditionMessage(e)), call. = FALSE))
  ok <- FALSE
  on.exit(if (!ok) .Call(Velk_journal_close, ptr))
  stored <- .Call(Velk_journal_header, ptr)
  head <- if (!is.null(stored)) tryCatch(unserialize(stored), error = function(e) NULL)
  if (!is.null(stored) && !is.list(head))
    stop(sprintf("Velk: the header of the journal '%s' cannot be read; remove the file to start afresh", path),
         call. = FALSE)
  if (is.null(head)) {
    head <- fp
    # A seed drawn for seed = TRUE is kept, so that a resumed run gives
    # the numbers the first one would have.
    if (isTRUE(seed)) head$drawn <- draw_seed()
    .Call(Velk_journal_start, ptr, serialize(head, NULL, xdr = FALSE))
  } else {
    differs <- names(fp)[!vapply(names(fp), function(k) identical(fp[[k]], head[[k]]), NA)]
    if (length(differs))
      stop(sprintf(paste0("Velk: the journal '%s' belongs to another apply (what differs: %s).\n",
                          "Remove it (file.remove(\"%s\")) or give 'checkpoint' another path to start afresh; ",
                          "the same call as the journal's resumes it."),
                   path, paste(checkpoint_labels[differs], collapse = ", "), path), call. = FALSE)
  }
  got <- .Call(Velk_journal_read, ptr, as.double(nunits))
  ok <- TRUE
  list(ptr = ptr, path = path, values = got[[1]], done = got[[2]],
       seed = if (isTRUE(seed)) head$drawn else seed)
}

option_seconds <- function(name, dflt) {
  v <- getOption(name, dflt)
  if (!is.numeric(v) || length(v) != 1 || is.na(v) || v < 0)
    stop(sprintf("Velk: option %s must be a number of seconds", name), call. = FALSE)
  as.double(v)
}

# Writes what is left and lets the journal go; a journal that could not be
# written in full (a full disk) is worth a warning, the result is not lost.
checkpoint_close <- function(ck) {
  status <- .Call(Velk_journal_close, ck$ptr)
  if (!is.null(status[[2]]))
    warning(sprintf(paste0("Velk: the journal '%s' is incomplete: writing it failed (%s). ",
                           "The result is complete; a run resumed from this journal computes the elements it lacks again."),
                    ck$path, status[[2]]), call. = FALSE)
  invisible()
}

# One round of the apply's units idx (run_units runs the given ones): the
# journaled units come from the journal, the others are run.
checkpoint_round <- function(ck, idx, run_units, on_answer, every) {
  todo <- idx[!ck$done[idx]]
  if (!length(todo)) return(ck$values[idx])
  # The routine counts positions, and the run of answers from the first,
  # in what it was given; the journaled units before the first missing one
  # are in too.
  tell <- if (!is.null(on_answer)) function(pos, value, frontier) {
    on_answer(todo[pos], value, if (frontier < length(todo)) todo[frontier + 1L] - 1L else length(ck$done))
  }
  part <- run_units(todo, tell, every)
  if (is.null(part) || length(todo) == length(idx)) return(part)
  res <- ck$values[idx]
  res[match(todo, idx)] <- part
  res
}

# What a balanced routine given the units idx left in its sink, in the
# whole apply's units, journaled ones included.
checkpoint_sink <- function(ck, sink, idx) {
  if (is.null(ck) || is.null(sink$results)) return(sink)
  full <- new.env(parent = emptyenv())
  for (k in ls(sink)) assign(k, get(k, sink), full)
  full$results <- ck$values
  full$done <- ck$done
  full$results[idx] <- sink$results
  full$done[idx] <- sink$done | ck$done[idx]
  if (!is.null(sink$rerun)) full$rerun <- idx[sink$rerun]
  if (!is.null(sink$poison)) full$poison <- idx[sink$poison]
  full
}

# Runs expr (a round of a checkpointed apply); a stop signal that came
# meanwhile ends the apply with the error that says how to resume, whatever
# way the round ended.
checkpoint_guard <- function(ck, chunks, expr) {
  if (is.null(ck)) return(expr)
  stopped <- function() {
    status <- .Call(Velk_journal_status, ck$ptr)
    if (status[[3]] == 0L) return(invisible())
    units <- status[[1]]
    elements <- if (is.null(chunks)) units else round(units * length(unlist(chunks)) / length(chunks))
    total <- if (is.null(chunks)) length(ck$done) else length(unlist(chunks))
    stop(structure(class = c("velkCheckpointStop", "error", "condition"), list(
      message = sprintf(paste0("Velk: the apply was stopped by signal %s: %s of %d elements are in the journal '%s'.\n",
                               "The same call resumes it (in this session or a new one)."),
                        signal_name(status[[3]]),
                        if (is.null(chunks)) as.character(elements) else sprintf("about %d", elements),
                        total, ck$path),
      call = NULL, journaled = elements, path = ck$path)))
  }
  value <- withCallingHandlers(expr, error = function(e) stopped())
  stopped()
  value
}

signal_name <- function(sig) {
  names <- c(`15` = "SIGTERM", `10` = "SIGUSR1", `21` = "SIGBREAK")
  if (!is.na(names[as.character(sig)])) names[[as.character(sig)]] else as.character(sig)
}
