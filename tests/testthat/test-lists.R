# Quoting and round-robin splitting of lists.

test_that("splitList deals round robin with names and class", {
  split <- function(x, n) .Call(Velk:::Velk_splitList, x, as.integer(n))
  df <- data.frame(a = 1:2, b = 3:4, c = 5:6)
  cases <- list(
    list(x = list(a = 1, b = 2, c = 3, d = 4, e = 5), n = 2,
         want = list(list(a = 1, c = 3, e = 5), list(b = 2, d = 4))),
    list(x = as.list(1:7), n = 3, want = list(list(1L, 4L, 7L), list(2L, 5L), list(3L, 6L))),
    list(x = list(1, 2), n = 0, want = list()),
    list(x = list(a = 1), n = 3,
         want = list(list(a = 1), structure(list(), names = character()), structure(list(), names = character()))),
    list(x = df, n = 2,
         want = list(structure(list(a = 1:2, c = 5:6), class = "data.frame"),
                     structure(list(b = 3:4), class = "data.frame"))),
    list(x = structure(list(1, 2, 3), class = "foo"), n = 4,
         want = list(structure(list(1), class = "foo"), structure(list(2), class = "foo"),
                     structure(list(3), class = "foo"), structure(list(), class = "foo")))
  )
  for (i in seq_along(cases)) expect_identical(split(cases[[i]]$x, cases[[i]]$n), cases[[i]]$want, info = i)
  for (x in list(letters, NULL, pairlist(a = 1, b = 2)))
    expect_identical(split(x, 2), x)
  expect_error(split(list(1), -1), "^negative length vectors are not allowed$")
  # Counts that are not one number: an empty one used to be read past its end.
  for (n in list(integer(0), 1:2, NA_integer_, "2", NULL, list(2)))
    expect_error(.Call(Velk:::Velk_splitList, list(1, 2), n), "number of pieces must be one number",
                 info = deparse(n))
  expect_identical(velkSplitList(list(1, 2, 3), 2), list(list(1, 3), list(2)))
})

test_that("enquote wraps each element in quote() and keeps names only", {
  enq <- function(x) .Call(Velk:::Velk_enquote, x)
  expect_identical(enq(list()), list())
  x <- structure(list(quote(z), 1), names = c("a", ""), foo = "bar")
  q <- enq(x)
  expect_identical(q, structure(list(quote(quote(z)), quote(quote(1))), names = c("a", "")))
  expect_identical(enq(list(1, 2)), list(quote(quote(1)), quote(quote(2))))
  expect_identical(lapply(q, eval), list(a = quote(z), 1))
})
