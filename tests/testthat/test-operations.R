# The distributed operations against 3 spawned workers: remote call, export,
# both applies, the quote flag and remote errors, called at the level of the
# compiled routines.  One session (a function run by run_fn in a fresh
# process) goes through all of it, since spawning is the slow part; the tests
# below each look at one behaviour of that run.

# Each scenario runs once, however many tests look at it.
scenario <- spawned_scenarios()

operations <- function() scenario("operations", timeout = 120, function() {
  wc <- function(h, req, mode = 1L, quote = 1L) .Call(Velk:::Velk_mpi_worker_call, h, req, mode, quote)
  lb <- function(h, X, job, quote = 1L) .Call(Velk:::Velk_mpi_lapply_LB, h, X, job, quote)
  sq <- function(h, X, job, quote = 1L) .Call(Velk:::Velk_mpi_lapply_seq, h, X, job, quote)
  err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
  v <- list()

  .Call(Velk:::Velk_mpi_initialize)
  # A handle on the master alone, taken before the spawn.
  alone <- suppressWarnings(.Call(Velk:::Velk_gethandle, 0L))
  v$alone_call <- wc(alone, list("sum", list(1)))
  v$alone_export <- wc(alone, list("x", 1), 2L)
  v$alone_seq <- sq(alone, list(a = 1, b = 2), list("sqrt", list()))
  v$alone_lb_empty <- lb(alone, list(), list("sqrt", list()))
  v$alone_lb <- err(lb(alone, list(1), list("sqrt", list())))

  h <- .Call(Velk:::Velk_gethandle, 3L)

  # Remote call: the function as an object, a name and a symbol.
  v$call_fun <- wc(h, list(sum, list(1, 2, 3)))
  v$call_name <- wc(h, list("sum", list(1, 2, 3)))
  v$call_sym <- wc(h, list(quote(sum), list(1, 2, 3)))
  v$call_mode7 <- wc(h, list("sum", list(1, 2)), 7L)
  t0 <- Sys.time()
  v$nores <- wc(h, list(function() Sys.sleep(2), list()), 0L)
  v$nores_fast <- as.numeric(Sys.time() - t0, units = "secs") < 1.5
  v$after_nores <- wc(h, list("sum", list(2)))

  # Export, and a call that reads the value.
  v$export <- wc(h, list("x42", 42), 2L)
  v$read <- wc(h, list(function() x42, list()))
  wc(h, list("zz", 5), 2L)
  v$export_call_noquote <- wc(h, list("cc", quote(zz + 1)), 2L, 0L)
  v$export_call_quote <- wc(h, list("cc2", quote(zz + 1)), 2L, 1L)
  v$read_cc <- wc(h, list(function() list(cc, cc2), list()))

  # The quote flag on further arguments.
  v$sym_quoted <- wc(h, list(function(a) a, list(quote(zz))), 1L, 1L)
  v$sym_evaluated <- wc(h, list(function(a) a, list(quote(zz))), 1L, 0L)
  v$call_quoted <- wc(h, list(function(a) a, list(quote(zz * 2))), 1L, 1L)
  v$call_evaluated <- wc(h, list(function(a) a, list(quote(zz * 2))), 1L, 0L)
  v$logical_flag <- lb(h, list(quote(zz)), list(function(a) a, list()), TRUE)

  # Remote errors.
  v$err_one <- err(wc(h, list(function() if (getOption("Velk.mpi.rank") == 2) stop("bad two") else 1, list())))
  v$err_many <- err(wc(h, list(function() if (getOption("Velk.mpi.rank") >= 2) stop(paste("bad", getOption("Velk.mpi.rank"))) else 1, list())))
  v$err_unknown <- err(wc(h, list("no_such_function_here", list(1))))
  v$err_lb <- err(lb(h, as.list(1:5), list(function(x) if (x %% 2 == 0) stop("even ", x) else x, list())))
  v$err_seq <- err(sq(h, as.list(1:5), list(function(x) if (x == 4) stop("four") else x, list())))
  v$err_lb_name <- err(lb(h, as.list(1:2), list("no_such_function_here", list())))
  v$usable_after <- wc(h, list("sum", list(1, 1)))
  fake <- function(cls, msg = "planted") function() structure(list(message = msg, call = NULL), class = cls)
  v$sum_plain <- wc(h, list(function() list(1), list()))
  v$sum_two_classes <- wc(h, list(fake(c("Velk-try-error", "list")), list()))
  v$sum_planted <- err(wc(h, list(fake("Velk-try-error"), list())))
  v$sum_long <- err(wc(h, list(fake("Velk-try-error", strrep("m", 600)), list())))

  # Applies.
  funs <- list(sqrt = sqrt, square = function(x) x^2, paste = function(x, sep) paste(x, x, sep = sep),
               len = function(x) length(x))
  inputs <- list(nums = as.list(c(a = 1, b = 4, c = 9, d = 16, e = 25, f = 36, g = 49)),
                 one = list(z = 2), unnamed = as.list(1:11))
  v$apply_bad <- character()
  for (f in names(funs)) for (i in names(inputs)) {
    extra <- if (f == "paste") list(sep = "-") else list()
    want <- do.call(lapply, c(list(inputs[[i]], funs[[f]]), extra))
    if (!identical(lb(h, inputs[[i]], list(funs[[f]], extra)), want)) v$apply_bad <- c(v$apply_bad, paste("lb", f, i))
    if (!identical(sq(h, inputs[[i]], list(funs[[f]], extra)), want)) v$apply_bad <- c(v$apply_bad, paste("seq", f, i))
  }
  withattr <- structure(list(a = 1, b = 2), foo = "bar")
  v$empty_lb <- lb(h, structure(list(), names = character()), list("sqrt", list()))
  v$empty_sq <- sq(h, structure(list(), names = character()), list("sqrt", list()))
  v$few_lb <- lb(h, list(p = 1, q = 2), list(function(x) c(x, getOption("Velk.mpi.rank")), list()))
  v$few_sq <- sq(h, list(p = 1, q = 2), list(function(x) c(x, getOption("Velk.mpi.rank")), list()))
  v$seven_sq <- unlist(sq(h, as.list(1:7), list(function(x) getOption("Velk.mpi.rank"), list())))
  v$attrs_lb <- lb(h, withattr, list("sqrt", list()))
  v$attrs_sq <- sq(h, withattr, list("sqrt", list()))
  v$unnamed_args <- lb(h, list(1), list(function(x, y, z) c(x, y, z), list(10, 20)))
  v$named_args <- sq(h, list(1), list(function(x, y, z) c(x, y, z), list(z = 30, y = 20)))
  # Elements of every kind in one run: the send slots switch between messages
  # written by hand and by R, and their buffers grow and are reused; the
  # answers come back the same ways, and one of 40 MB is read back while its
  # piece is given back to the system.  (Kept out of this function's frame,
  # which the closures made here carry to the workers; identity carries none.)
  v[c("mixed_lb", "mixed_sq")] <- local({
    mixed <- list(1L, NULL, c(TRUE, NA), 2.5, complex(real = 1, imaginary = -1), as.raw(1:3),
                  list(1, list(NULL, 2L)), runif(2e5), "text", factor("f"), c(a = 1), 1:10, list(),
                  integer(0), list(1, "a"), 7, quote(zz))
    mixed <- c(rep(mixed, 3), list(runif(5e6)))
    list(identical(lb(h, mixed, list(identity, list())), mixed),
         identical(sq(h, mixed, list(identity, list())), mixed))
  })
  slow <- lb(h, as.list(c(1.5, 0.1, 0.1, 0.1, 0.1)), list(function(s) { Sys.sleep(s); c(s, getOption("Velk.mpi.rank")) }, list()))
  v$slow_values <- vapply(slow, `[`, 1, 1)
  v$slow_first_rank <- slow[[1]][2]
  v$slow_others_ranks <- vapply(slow[-1], `[`, 1, 2)

  # Refused before anything is sent; the workers stay in step.
  null_handle <- unserialize(serialize(h, NULL))
  v$nonlist_lb <- err(lb(h, 1:3, list("sqrt", list())))
  v$nonlist_sq <- err(sq(h, 1:3, list("sqrt", list())))
  v$null_handle <- err(wc(null_handle, list("sum", list(1))))
  v$in_step <- wc(h, list("sum", list(3)))

  .Call(Velk:::Velk_mpi_finalize)
  v$after_final <- tryCatch(wc(h, list("sum", list(1))), warning = conditionMessage)
  v
})

six <- rep(list(6), 3)

test_that("a handle on the master alone answers with nothing and refuses a load-balanced apply", {
  v <- fn_value(operations())
  expect_identical(v$alone_call, list())
  expect_identical(v$alone_export, list())
  expect_identical(v$alone_seq, list(a = NULL, b = NULL))
  expect_identical(v$alone_lb_empty, list())
  expect_match(v$alone_lb, "needs at least one worker")
})

test_that("a remote call takes the function as an object, a name or a symbol", {
  v <- fn_value(operations())
  expect_identical(v$call_fun, six)
  expect_identical(v$call_name, six)
  expect_identical(v$call_sym, six)
  expect_identical(v$call_mode7, rep(list(3), 3))
})

test_that("a call without results returns at once and leaves the workers in step", {
  v <- fn_value(operations())
  expect_identical(v$nores, list(NULL, NULL, NULL))
  expect_true(v$nores_fast)
  expect_identical(v$after_nores, rep(list(2), 3))
})

test_that("an export reaches every worker; the quote flag decides whether an exported call is evaluated", {
  v <- fn_value(operations())
  expect_identical(v$export, rep(list(42), 3))
  expect_identical(v$read, rep(list(42), 3))
  expect_identical(v$export_call_noquote, rep(list(6), 3))
  expect_identical(v$export_call_quote, rep(list(quote(zz + 1)), 3))
  expect_identical(v$read_cc, rep(list(list(6, quote(zz + 1))), 3))
})

test_that("the quote flag keeps further arguments as they are or evaluates them on the worker", {
  v <- fn_value(operations())
  expect_identical(v$sym_quoted, rep(list(quote(zz)), 3))
  expect_identical(v$sym_evaluated, rep(list(5), 3))
  expect_identical(v$call_quoted, rep(list(quote(zz * 2)), 3))
  expect_identical(v$call_evaluated, rep(list(10), 3))
  expect_identical(v$logical_flag, list(quote(zz)))
})

test_that("remote errors are counted, the first is reported with its failing call, and the workers go on", {
  v <- fn_value(operations())
  expect_match(v$err_one, "^one remote produced an error: Error in .*: bad two\n")
  expect_match(v$err_one, "failing call: function\\(\\)\\(\\)\n$")
  expect_match(v$err_many, "^2 remote produced an errors; first error: Error in .*: bad 2\n")
  expect_match(v$err_unknown, "^3 remote produced an errors; first error: .*could not find function \"no_such_function_here\"")
  expect_match(v$err_lb, "^2 remote produced an errors; first error: .*even 2")
  expect_match(v$err_seq, "^one remote produced an error: .*four")
  expect_match(v$err_lb_name, "^2 remote produced an errors")
  expect_identical(v$usable_after, rep(list(2), 3))
})

test_that("only a result of the error class alone counts as an error, its message cut at 511 bytes", {
  v <- fn_value(operations())
  expect_identical(v$sum_plain, rep(list(list(1)), 3))
  expect_length(v$sum_two_classes, 3)
  expect_match(v$sum_planted, "^3 remote produced an errors; first error: planted\n")
  long <- sub("^3 remote produced an errors; first error: ", "", v$sum_long)
  expect_identical(sub("\n.*", "", long), strrep("m", 511))
})

test_that("both applies give what lapply gives, names and attributes as lapply keeps them", {
  v <- fn_value(operations())
  expect_identical(v$apply_bad, character())
  expect_identical(v$empty_lb, structure(list(), names = character()))
  expect_identical(v$empty_sq, structure(list(), names = character()))
  expect_identical(v$attrs_lb, list(a = 1, b = sqrt(2)))
  expect_identical(v$attrs_sq, list(a = 1, b = sqrt(2)))
})

test_that("the sequential apply deals the elements round the workers in rank order", {
  v <- fn_value(operations())
  expect_identical(v$few_lb, list(p = c(1, 1L), q = c(2, 2L)))
  expect_identical(v$few_sq, list(p = c(1, 1L), q = c(2, 2L)))
  expect_identical(v$seven_sq, c(1L, 2L, 3L, 1L, 2L, 3L, 1L))
})

test_that("further arguments of an apply are passed by position and by name", {
  v <- fn_value(operations())
  expect_identical(v$unnamed_args, list(c(1, 10, 20)))
  expect_identical(v$named_args, list(c(1, 20, 30)))
})

test_that("elements of every kind, one of 40 MB among them, cross both applies intact", {
  v <- fn_value(operations())
  expect_true(v$mixed_lb)
  expect_true(v$mixed_sq)
})

test_that("a slow element does not hold the others back in the load-balanced apply", {
  v <- fn_value(operations())
  expect_identical(v$slow_values, c(1.5, 0.1, 0.1, 0.1, 0.1))
  expect_identical(v$slow_first_rank, 1)
  expect_false(any(v$slow_others_ranks == 1))
})

test_that("input that is not a list and a handle without communicator are refused before anything is sent", {
  v <- fn_value(operations())
  expect_match(v$nonlist_lb, "X must be a list")
  expect_match(v$nonlist_sq, "X must be a list")
  expect_match(v$null_handle, "no communicator")
  expect_identical(v$in_step, rep(list(3), 3))
})

test_that("a call after MPI was finalized warns that it was", {
  v <- fn_value(operations())
  expect_identical(v$after_final, "Velk were already finalized.")
})
