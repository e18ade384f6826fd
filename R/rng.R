# Reproducible random numbers on the workers, with L'Ecuyer-CMRG streams:
# one per worker (velkSetRNGStream), or one per element of an apply (the
# applies' seed argument), so that results do not depend on how many workers
# there are or who computed what.

#' One random number stream per worker
#'
#' @description
#' Like \code{parallel::clusterSetRNGStream}: the master makes the L'Ecuyer-CMRG
#' state of \code{set.seed(iseed)}; worker 1 gets that stream and every next
#' worker the next stream (\code{parallel::nextRNGStream}).  The master's own
#' random number state and kind are left as they were.
#'
#' The numbers a worker draws then depend on which elements it computes, so a
#' load-balanced apply gives different results from run to run; for results
#' that do not depend on the workers, use the \code{seed} argument of the
#' applies (\code{\link{velkLapply}}), which gives every element a stream of
#' its own and leaves the workers' streams where they were.
#'
#' The cluster keeps the streams in its set-up log, whether or not an apply
#' ran (a later call replaces them there unless a set-up step used them in
#' between, see \code{\link{velkSetupLog}}): a worker that replaces a
#' dead one starts its rank's stream anew, and a worker that joins as rank k
#' gets the stream a k-th worker would have got here.  How far a dead
#' worker had drawn from its stream is not known, so a replacement does not
#' continue where it stopped.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @param iseed a number for \code{set.seed}, or \code{NULL} for a random start.
#' @return \code{NULL}, invisibly.
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' velkSetRNGStream(cl, 123)
#' velkCall(cl, runif, 2)
#' }
velkSetRNGStream <- function(cl, iseed = NULL) {
  seeds <- with_lecuyer(iseed, function(s) {
    # One per member, dead ones too: a worker takes the stream of its rank.
    out <- vector("list", length(cluster_members(cl)$alive))
    for (i in seq_along(out)) {
      out[[i]] <- s
      s <- parallel::nextRNGStream(s)
    }
    out
  })
  # Every worker takes the stream of its rank.  The streams are set-up of
  # their own kind, not a call: kept whether or not an apply ran, and by
  # rank, so that a worker that joins later starts where its rank starts.
  velkCall(cl, detached(function(seeds) {
    assign(".Random.seed", seeds[[getOption("Velk.mpi.rank")]], envir = globalenv())
    NULL
  }), seeds, .setup = FALSE, .globals = FALSE)
  setup_record_rng(cl, seeds)
  invisible(NULL)
}

# Calls f with the L'Ecuyer-CMRG state that set.seed(seed) makes (a fresh
# random one for seed = NULL or TRUE, a seed vector as it is) and leaves the
# session's own random number state and kind as they were.
with_lecuyer <- function(seed, f) {
  genv <- globalenv()
  old <- get0(".Random.seed", envir = genv, inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (is.null(old)) rm(".Random.seed", envir = genv) else assign(".Random.seed", old, envir = genv)
  })
  if (is.numeric(seed) && length(seed) == 7) {
    s <- as.integer(seed)
  } else {
    if (isTRUE(seed) || is.null(seed)) seed <- NULL
    else if (!is.numeric(seed) || length(seed) != 1 || is.na(seed))
      stop("Velk: 'seed' must be TRUE, one number or a L'Ecuyer-CMRG .Random.seed", call. = FALSE)
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    s <- get(".Random.seed", envir = genv)
  }
  if (s[1] %% 100L != 7L) stop("Velk: 'seed' is not a L'Ecuyer-CMRG .Random.seed", call. = FALSE)
  f(s)
}

# One stream per element, derived as future.apply derives them for
# future.seed, so that code ported from future_lapply() draws the same
# numbers: element i takes the first substream of the i-th stream (the
# start state, then its nextRNGStream successors).  Element i's stream does
# not depend on how the elements are split.
element_seeds <- function(n, seed) {
  # Drawn before with_lecuyer saves the session's state, so that the draw
  # advances it.
  if (isTRUE(seed)) seed <- draw_seed()
  with_lecuyer(seed, function(s) {
    out <- vector("list", n)
    for (i in seq_len(n)) {
      out[[i]] <- parallel::nextRNGSubStream(s)
      s <- parallel::nextRNGStream(s)
    }
    out
  })
}

# seed = TRUE as future.seed = TRUE takes it: the session's own state when
# it is a L'Ecuyer-CMRG one, else the state a switch to that generator
# makes from the session's stream.  Either way the session's stream then
# moves on (as after a future_lapply), so that two seed = TRUE applies
# differ and set.seed() on the master makes them reproducible.
draw_seed <- function() {
  genv <- globalenv()
  if (!exists(".Random.seed", envir = genv, inherits = FALSE)) invisible(stats::runif(1))
  old <- get(".Random.seed", envir = genv, inherits = FALSE)
  kinds <- RNGkind()
  if (old[1] %% 100L == 7L) {
    s <- old
  } else {
    RNGkind("L'Ecuyer-CMRG")
    s <- get(".Random.seed", envir = genv, inherits = FALSE)
    RNGkind(kinds[1], kinds[2], kinds[3])
    assign(".Random.seed", old, envir = genv)
  }
  invisible(sample.int(.Machine$integer.max, 1L))
  s
}
