# The globals of a function sent to the workers.
#
# A function defined in the session's global environment refers to the
# session's variables and helper functions by name, and a worker's global
# environment holds none of them.  Before a call or an apply sends such a
# function, the globals package finds the names it uses (as future finds
# them: ordered, recursively through helper functions, keeping only the
# names that the session defines); their values then travel with the job:
#   - small ones inside the function: it is sent with an environment of its
#     own (parent: the worker's global environment) that holds them, and the
#     helper functions among them get that environment too, so that they
#     find one another;
#   - large ones (getOption("Velk.shared.threshold") bytes or more) and all
#     the globals of a function whose environment is not the global one (a
#     closure made by another function cannot be given a new parent without
#     changing the user's environments) go as an export does: assigned in
#     the workers' global environment, shared once per host where shared
#     exports work.
# A package's functions find their globals in their namespace and get none.

# The globals argument: TRUE (find them), FALSE (send the function as it
# is), a character vector of names or a named list of values.
globals_arg <- function(globals, what = "globals") {
  if (isTRUE(globals) || isFALSE(globals)) return(globals)
  if (is.character(globals) && !anyNA(globals)) return(globals)
  if (is.list(globals) && (!length(globals) || (!is.null(names(globals)) && all(nzchar(names(globals))))))
    return(globals)
  stop(sprintf("Velk: '%s' must be TRUE, FALSE, a character vector of names or a named list", what), call. = FALSE)
}

# The values of the globals of fun: a named list.
globals_of <- function(fun, globals) {
  if (isFALSE(globals) || !is.function(fun) || is.primitive(fun)) return(list())
  env <- environment(fun)
  if (is.list(globals)) return(globals)
  if (is.character(globals)) {
    missing <- globals[!vapply(globals, exists, NA, envir = env)]
    if (length(missing))
      stop(sprintf("Velk: the global%s %s named in 'globals' %s not found", if (length(missing) > 1) "s" else "",
                   paste0("'", missing, "'", collapse = ", "), if (length(missing) > 1) "were" else "was"),
           call. = FALSE)
    return(mget(globals, envir = env, inherits = TRUE))
  }
  # A package's function finds its globals in its namespace.
  if (!identical(topenv(env), globalenv())) return(list())
  # Helper functions among the globals bring theirs (future's recursive
  # search), each function looked at once.
  found <- list()
  visited <- list()
  attached <- attached_data()
  visit <- function(f) {
    for (v in visited) if (identical(v, f)) return()
    visited[[length(visited) + 1L]] <<- f
    fenv <- environment(f)
    for (nm in global_names(f)) {
      if (nm %in% names(found)) next
      w <- where_defined(nm, fenv, attached)
      if (is.null(w) || !session_defined(w, fenv)) next
      value <- get(nm, envir = w, inherits = FALSE)
      found[nm] <<- list(value)
      if (is.function(value) && !is.primitive(value) && identical(topenv(environment(value)), globalenv()))
        visit(value)
    }
  }
  visit(fun)
  found
}

# The free names of a function as the globals package finds them (ordered:
# a name assigned before its use is local).  They depend on the code alone,
# so they are kept per body and formals: a call in a loop does not walk the
# same code again.
global_names <- function(f) {
  b <- body(f)
  a <- formals(f)
  cache <- .velk$globals_cache
  for (e in cache) if (identical(e$body, b) && identical(e$formals, a)) return(e$names)
  names <- globals::findGlobals(f, envir = environment(f), method = "ordered")
  .velk$globals_cache <- c(list(list(body = b, formals = a, names = names)), utils::head(cache, 63L))
  names
}

# The environment that defines name for a function whose environment is env:
# one of env's enclosures, the global environment, or data attached to the
# search path (attached); NULL for a name that only packages define, which
# the workers have, or that nothing defines.
where_defined <- function(name, env, attached) {
  while (!identical(env, globalenv()) && !identical(env, emptyenv())) {
    if (exists(name, envir = env, inherits = FALSE)) return(env)
    env <- parent.env(env)
  }
  if (exists(name, envir = globalenv(), inherits = FALSE)) return(globalenv())
  for (e in attached) if (exists(name, envir = e, inherits = FALSE)) return(e)
  NULL
}

# The environments of the search path that are neither packages nor R's
# own (attach()ed data, lists, environments).
attached_data <- function() {
  where <- search()
  keep <- !startsWith(where, "package:") & !where %in% c(".GlobalEnv", "Autoloads")
  lapply(which(keep), pos.to.env)
}

# Whether a value found in environment w is the session's own (rather than
# a package's, or one that travels with the function's own environments).
session_defined <- function(w, fun_env) {
  if (!is.environment(w)) return(FALSE)
  if (identical(w, globalenv())) return(TRUE)
  if (isNamespace(w) || identical(w, baseenv()) || identical(w, emptyenv())) return(FALSE)
  if (startsWith(environmentName(w), "package:")) return(FALSE)
  # The function's own enclosures are serialized with it.
  for (e in enclosures(fun_env)) if (identical(e, w)) return(FALSE)
  # attach()ed data on the search path.
  TRUE
}

# The environments from env up to (not including) the global environment.
enclosures <- function(env) {
  out <- list()
  while (is.environment(env) && !identical(env, globalenv()) && !identical(env, emptyenv()) && !isNamespace(env)) {
    out[[length(out) + 1L]] <- env
    env <- parent.env(env)
  }
  out
}

# Stops when the globals together exceed the limit, naming it and the
# largest of them.
check_globals_size <- function(sizes) {
  limit <- getOption("Velk.globals.maxSize", 500 * 1024^2)
  if (!is.numeric(limit) || length(limit) != 1 || is.na(limit)) return(invisible())
  total <- sum(sizes)
  if (total <= limit) return(invisible())
  top <- utils::head(sort(sizes, decreasing = TRUE), 3)
  stop(sprintf(paste0("Velk: the globals of 'fun' take %s, more than the limit of %s that option Velk.globals.maxSize sets ",
                      "(largest: %s). Pass large data as an argument or with velkExport(), or raise the limit."),
               format_bytes(total), format_bytes(limit),
               paste(sprintf("'%s' %s", names(top), vapply(top, format_bytes, "")), collapse = ", ")),
       call. = FALSE)
}

format_bytes <- function(b) format(structure(b, class = "object_size"), units = "auto", standard = "IEC", digits = 1)

# fun as it should travel to cl's workers, with its globals: the large ones
# (and those of a function that cannot carry them) are exported first.
# Returns fun itself when it has none.
with_globals <- function(cl, fun, globals) {
  # No cluster: a finished journal answers without workers.
  if (is.null(cl)) return(fun)
  values <- globals_of(fun, globals_arg(globals))
  if (length(values)) values <- values[!vapply(names(values), function(nm) on_workers(cl, nm, values[[nm]]), NA)]
  if (!length(values)) return(fun)
  sizes <- vapply(values, function(v) as.numeric(utils::object.size(v)), 0)
  check_globals_size(sizes)
  warn_pointers(values, "global")
  threshold <- getOption("Velk.shared.threshold", 1048576)
  rebinds <- identical(environment(fun), globalenv())
  large <- if (rebinds) sizes >= threshold else rep(TRUE, length(values))
  if (any(large)) {
    export_values(cl, values[large], what = NULL)
    note_on_workers(cl, values[large])
  }
  if (!rebinds) return(fun)
  small <- values[!large]
  env <- new.env(parent = globalenv())
  for (nm in names(small)) {
    v <- small[[nm]]
    if (is.function(v) && !is.primitive(v) && identical(environment(v), globalenv())) environment(v) <- env
    assign(nm, v, envir = env)
  }
  environment(fun) <- env
  fun
}

# Whether cl's workers hold value as their global name already: exported
# with velkExport (the set-up log keeps it, and gives it to workers that
# join), or sent as a large global to the same workers before.  A value
# exported once and used by every apply is not sent again, nor counted
# against the limit.  (identical() of the very same object is immediate.)
on_workers <- function(cl, name, value) {
  s <- cluster_shared(cl)
  if (is.null(s)) return(FALSE)
  for (e in setup_log(cl))
    if (identical(e$kind, "export") && identical(e$name, name)) return(identical(e$value, value))
  sent <- s$sent_globals[[name]]
  !is.null(sent) && identical(sent$members, members_stamp(cl)) && identical(sent$value, value)
}

note_on_workers <- function(cl, values) {
  s <- cluster_shared(cl)
  if (is.null(s)) return(invisible())
  stamp <- members_stamp(cl)
  for (nm in names(values)) s$sent_globals[[nm]] <- list(value = values[[nm]], members = stamp)
  invisible()
}

# Which workers a cluster has now: a replacement is another process.
members_stamp <- function(cl) {
  m <- tryCatch(cluster_members(cl), error = function(e) NULL)
  if (is.null(m)) NULL else m$pid[m$alive]
}

# A remote error for a name the worker lacks, with the way to give it.
with_export_hint <- function(text, err) {
  msg <- if (inherits(err$condition, "condition")) conditionMessage(err$condition) else as.character(err$message)
  m <- regmatches(msg, regexec("object '([^']+)' not found|could not find function \"([^\"]+)\"", msg))[[1]]
  if (!length(m)) return(text)
  name <- if (nzchar(m[2])) m[2] else m[3]
  paste0(sub("\n+$", "", text),
         sprintf("\nVelk: '%s' is not defined on the workers: export it with velkExport(cl, \"%s\"), pass it as an argument, or name it in 'globals'.",
                 name, name))
}
