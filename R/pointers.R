# Objects that hold external pointers: R serializes the pointer's address as
# nothing, so such an object (a database connection, a tensor, an arrow
# table) arrives on the other side as a shell whose use gives garbage.  The
# session warns, naming the argument or element and the class, and a class
# can have a pair of functions registered that make such an object into
# something serializable and back (src/common/serial_hooks.cpp applies them
# inside the serializer, in the session and on the workers, in every
# direction).

#' Send objects that hold external pointers
#'
#' R cannot serialize what an external pointer points to: an object that
#' holds one (a database connection, a torch tensor, an arrow table, an
#' object of your own compiled code) arrives on the workers, or back from
#' them, with a NULL pointer, and using it there fails or gives garbage.  The
#' calls, exports and applies warn when what they send holds such a
#' pointer (naming the argument, export, global or element and the class of
#' the object around the pointer), and when a result arrives with one.
#' Pointers that their package mends on their next use, as data.table's
#' self-reference, are not counted.
#'
#' \code{velkSerialConfig(class, sfunc, ufunc)} registers a pair of
#' functions for the objects of a class (an external pointer or an
#' environment whose class attribute contains \code{class}, as an R6 object
#' holding one): \code{sfunc(x)} makes of such an object something R can
#' serialize (a raw vector, say), and \code{ufunc(value)} makes the object
#' again from it on arrival.  The pair is applied wherever Velk serializes:
#' to calls and their arguments, exports, globals, elements and results, in
#' the session and on the workers, which get the registry before the next
#' operation of each cluster (and workers that join later, with the
#' cluster's set-up).  This is the form of mirai's \code{serial_config()}.
#' \code{sfunc = NULL} removes the class's pair.  An \code{sfunc} that fails
#' stops the operation before anything is sent (on a worker, that element's
#' result becomes the error); an object that arrives where its class has no
#' pair, or whose \code{ufunc} fails, stands as a NULL pointer of its class,
#' with the reason in its attribute \code{velk.unrestored}.
#'
#' @param class the class, one string.
#' @param sfunc a function of one argument, the object, returning something
#'   that R can serialize; \code{NULL} removes the class's registration.
#' @param ufunc a function of one argument, what \code{sfunc} returned,
#'   returning the object.
#' @return The registry (a list of \code{list(class, sfunc, ufunc)}),
#'   invisibly.
#' @examples
#' # An environment of class "counter" stands for an object of compiled code.
#' velkSerialConfig("counter",
#'   sfunc = function(x) serialize(as.list.environment(x), NULL),
#'   ufunc = function(v) structure(list2env(unserialize(v)), class = "counter"))
#' x <- structure(list2env(list(n = 3)), class = "counter")
#' y <- velkUnserialize(velkSerialize(x))
#' y$n
#' velkSerialConfig("counter", NULL)
#' \donttest{
#' cl <- velkCluster(2)
#' velkSerialConfig("counter",
#'   sfunc = function(x) serialize(as.list.environment(x), NULL),
#'   ufunc = function(v) structure(list2env(unserialize(v)), class = "counter"))
#' velkSapply(cl, list(x, x), function(obj) obj$n + 1)
#' velkStop(cl)
#' }
velkSerialConfig <- function(class, sfunc, ufunc) {
  if (!is.character(class) || length(class) != 1 || is.na(class) || !nzchar(class))
    stop("Velk: 'class' must be one class name", call. = FALSE)
  reg <- getOption("Velk.serializers", list())
  reg <- Filter(function(e) !identical(e[[1]], class), reg)
  if (!is.null(sfunc)) {
    if (!is.function(sfunc) || !is.function(ufunc))
      stop("Velk: 'sfunc' and 'ufunc' must be functions of one argument", call. = FALSE)
    reg[[length(reg) + 1L]] <- list(class, sfunc, ufunc)
  }
  options(Velk.serializers = if (length(reg)) reg)
  .velk$serial_version <- (.velk$serial_version %||% 0) + 1
  invisible(reg)
}

# On a worker: the session's registry as its own.
serial_setter <- function(reg) {
  options(Velk.serializers = reg)
  NULL
}

# Gives cl's workers the session's registry when it changed since they got
# it (or they never did while the session has one); kept in the set-up, so
# that workers that join later get it too.
sync_serializers <- function(cl) {
  s <- cluster_shared(cl)
  if (is.null(s)) return(invisible())
  version <- .velk$serial_version %||% 0
  if (identical(s$serial_version %||% 0, version)) return(invisible())
  s$serial_version <- version
  reg <- getOption("Velk.serializers")
  setter <- detached(serial_setter)
  # The pairs themselves travel as R writes them: the workers cannot rebuild
  # a registered object before they have the registry.
  # (Their environments may hold such objects: no warning for those.)
  old <- options(Velk.serializers = NULL)
  .velk$quiet_pointers <- TRUE
  on.exit({
    options(old)
    .velk$quiet_pointers <- NULL
  })
  velkCall(cl, setter, reg, .setup = FALSE, .globals = FALSE)
  setup_record(cl, list(kind = "call", fun = setter, args = list(reg)),
               replaces = function(e) identical(e$kind, "call") && identical(e$fun, setter))
  invisible()
}

# The arguments of ..., named as the user wrote them where they had no name
# (velkCall(cl, f, con) names "con"), for the warnings.
named_args <- function(args, exprs) {
  if (!length(args)) return(args)
  nms <- names(args) %||% character(length(args))
  for (i in seq_along(args))
    if (!nzchar(nms[i]) && i <= length(exprs) && is.name(exprs[[i]])) nms[i] <- as.character(exprs[[i]])
  names(args) <- nms
  args
}

# One warning for the values of x (a list: its elements; what: how to name
# one, "argument", "element", ...) that hold external pointers, naming the
# first few and their classes.  arrived: pointers that came back NULL.
warn_pointers <- function(x, what, arrived = FALSE) {
  if (!length(x) || isTRUE(.velk$quiet_pointers)) return(invisible())
  found <- .Call(Velk_pointer_classes, x, arrived)
  hit <- which(nzchar(found))
  if (!length(hit)) return(invisible())
  nms <- names(x)
  label <- function(i)
    if (!is.null(nms) && !is.na(nms[i]) && nzchar(nms[i])) sprintf("%s '%s'", what, nms[i]) else sprintf("%s %d", what, i)
  shown <- utils::head(hit, 3)
  list_text <- paste(sprintf("%s (class \"%s\")", vapply(shown, label, ""), found[shown]), collapse = ", ")
  if (length(hit) > 3) list_text <- paste0(list_text, sprintf(" and %d more", length(hit) - 3))
  warning(sprintf(paste0("Velk: %s %s an external pointer, which %s as a NULL pointer: using it there fails or ",
                         "gives garbage. Register a pair of functions for the class with velkSerialConfig(), ",
                         "or make the object where it is used."),
                  list_text, if (length(hit) == 1) "holds" else "hold",
                  if (arrived) "arrived here" else "arrives on the workers"),
          call. = FALSE)
  invisible()
}
