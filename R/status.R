# One row per worker of a cluster, between operations: who it is, whether
# it lives, and what it has done.

#' The workers of a cluster and what they have done
#'
#' One row per worker: its rank, host and process id, whether it is alive,
#' how many elements of applies it has evaluated and how many seconds it
#' spent evaluating them (since it started), and the memory its process
#' uses (resident set, in bytes).  Use it between operations: it asks the
#' workers alive for their figures with a call.  A worker that died shows
#' \code{alive = FALSE}, and \code{NA} for what only it could tell; so do
#' all workers of a cluster that an operation left unusable (which takes no
#' calls), and a worker whose host does not report memory use.
#'
#' @param cl a cluster from \code{\link{velkCluster}}.
#' @return A data frame with the columns \code{rank}, \code{host},
#'   \code{pid}, \code{alive}, \code{tasks}, \code{busy} (seconds) and
#'   \code{memory} (bytes).
#' @examples
#' \donttest{
#' cl <- velkCluster(2)
#' invisible(velkLapplyLB(cl, 1:10, function(i) Sys.sleep(0.01)))
#' velkStatus(cl)
#' velkStop(cl)
#' }
velkStatus <- function(cl) {
  if (!inherits(cl, "velk_cluster")) stop("Velk: 'cl' must be a cluster from velkCluster()", call. = FALSE)
  m <- .Call(Velk_cluster_rows, cluster_ptr(cl))
  n <- length(m$alive)
  out <- data.frame(rank = seq_len(n), host = m$host, pid = as.integer(m$pid), alive = m$alive,
                    tasks = rep(NA_real_, n), busy = rep(NA_real_, n), memory = rep(NA_real_, n),
                    stringsAsFactors = FALSE)
  if (!any(m$alive) || !cluster_status(cl)$usable) return(out)
  figures <- velkCall(cl, detached(worker_figures), .setup = FALSE, .globals = FALSE)
  for (f in figures) {
    if (!is.list(f) || is.null(f$rank) || f$rank < 1 || f$rank > n) next
    out$tasks[f$rank] <- f$work[1]
    out$busy[f$rank] <- f$work[2]
    out$memory[f$rank] <- f$memory
  }
  out
}

# On a worker: its rank, c(tasks, seconds busy) from the worker program, and
# its resident memory (Linux's /proc; NA elsewhere).
worker_figures <- function() {
  # A routine of the worker program (not of this package's library).
  work <- tryCatch(do.call(".Call", list(getNativeSymbolInfo("velk_worker_status", "(embedding)")$address)),
                   error = function(e) c(NA_real_, NA_real_))
  memory <- NA_real_
  status <- "/proc/self/status"
  if (file.exists(status)) {
    rss <- grep("^VmRSS:", readLines(status, warn = FALSE), value = TRUE)
    if (length(rss)) memory <- as.numeric(gsub("[^0-9]", "", rss[1])) * 1024
  }
  list(rank = getOption("Velk.mpi.rank"), work = work, memory = memory)
}
