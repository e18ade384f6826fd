# Serialization and list utilities; these work without MPI.

#' Serialize R objects to raw vectors
#'
#' \code{velkSerialize} writes R's native binary serialization (what
#' \code{serialize(x, NULL, xdr = FALSE)} writes) straight into a raw vector of
#' exactly the right length (\code{mode = "exact"}, two passes, no copy) or
#' through a growing buffer (\code{mode = "growing"}, one pass and a copy).
#' \code{velkSerializedSize} only counts the bytes.  The serialization version
#' is 3 unless the environment variable \code{R_DEFAULT_SERIALIZE_VERSION} is
#' 2 when the first object is serialized.  An object of a class with a pair of
#' functions registered by \code{\link{velkSerialConfig}} is written as its
#' \code{sfunc} makes it (and read back with its \code{ufunc}), which
#' \code{serialize()} does not do.
#'
#' @param x any R object; for \code{velkUnserialize} a raw vector.
#' @param mode \code{"exact"} or \code{"growing"}.
#' @return A raw vector, a number of bytes, or the object.
#' @examples
#' x <- list(a = 1, b = "x")
#' r <- velkSerialize(x)
#' identical(velkUnserialize(r), x)
#' velkSerializedSize(x) == length(r)
#' identical(r, serialize(x, NULL, xdr = FALSE))
velkSerialize <- function(x, mode = c("exact", "growing")) {
  mode <- match.arg(mode)
  if (mode == "exact") .Call(Velk_serialize_norealloc, x) else .Call(Velk_serialize, x)
}

#' @rdname velkSerialize
velkSerializedSize <- function(x) .Call(Velk_serialize_onlysize, x)

#' @rdname velkSerialize
velkUnserialize <- function(x) .Call(Velk_unserialize, x)

#' Split a list round robin
#'
#' Deals the elements of \code{x} into \code{n} pieces: piece i holds elements
#' i, i + n, i + 2n, ... with their names; each piece keeps the class of x.
#'
#' @param x a list (anything else is returned unchanged).
#' @param n number of pieces.
#' @return A list of \code{n} lists.
#' @examples
#' velkSplitList(list(a = 1, b = 2, c = 3, d = 4, e = 5), 2)
velkSplitList <- function(x, n) .Call(Velk_splitList, x, as.integer(n))
