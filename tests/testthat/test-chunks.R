# Piece boundaries of every transfer, with the test build whose pieces are
# 4096 bytes: payloads of exactly k pieces, and one byte under and over.

chunk_scenario <- function() {
  CHUNK <- 4096
  wc <- function(h, req, mode = 1L) .Call(Velk:::Velk_mpi_worker_call, h, req, mode, 1L)
  size <- function(x) length(.Call(Velk:::Velk_serialize_norealloc, x))
  # The function the workers run, made at the session's top level: one made
  # here would carry this frame along and change the sizes aimed at below.
  ident <- function(x) x
  environment(ident) <- globalenv()
  # Random bytes of length m, with m chosen so that wrap(bytes) serializes to
  # exactly `target` bytes.
  sized <- function(target, wrap) {
    overhead <- size(wrap(as.raw(1:10))) - 10
    m <- target - overhead
    stopifnot(m > 0)
    set.seed(target)
    b <- as.raw(sample(0:255, m, TRUE))
    stopifnot(size(wrap(b)) == target)
    b
  }
  targets <- as.vector(outer(c(-1, 0, 1), c(1, 2, 3) * CHUNK, `+`))
  ok <- list()
  .Call(Velk:::Velk_mpi_initialize)
  h <- .Call(Velk:::Velk_gethandle, 2L)
  for (t in targets) {
    # broadcast request: the job (the function and its further arguments) itself has length t
    b <- sized(t, function(b) list(ident, list(b)))
    ok[[paste("bcast", t)]] <- identical(wc(h, list(ident, list(b))), list(b, b))
    # gathered results: each worker answers with a serialization of length t
    r <- sized(t, function(b) b)
    ok[[paste("gather", t)]] <- identical(wc(h, list(ident, list(r))), list(r, r))
    # load-balanced element and result: list(position, element) has length t
    e <- sized(t, function(b) list(0, b))
    ok[[paste("lb", t)]] <- identical(.Call(Velk:::Velk_mpi_lapply_LB, h, list(e, e, e), list(ident, list()), 1L), list(e, e, e))
    # pre-split piece and result: worker 1 gets list(p), answers list(p)
    p <- sized(t, function(b) list(b))
    ok[[paste("seq", t)]] <- identical(.Call(Velk:::Velk_mpi_lapply_seq, h, list(p), list(ident, list()), 1L), list(p))
  }
  .Call(Velk:::Velk_mpi_finalize)
  ok
}

test_that("payloads at and around piece boundaries cross every transfer intact", {
  skip_unless_spawn()
  skip_if(!nzchar(velk_small_lib()), "no small-chunk test build (make test builds one)")
  ok <- fn_value(run_scenario(chunk_scenario, timeout = 120, lib = velk_small_lib()))
  expect_length(ok, 4 * 9)
  bad <- names(Filter(isFALSE, ok))
  expect_identical(bad, character())
})
