# The distributed operations against 3 spawned workers: remote call, export,
# both applies, the quote flag and remote errors.  One subprocess runs the
# whole scenario (spawning is the slow part) and reports what it saw.

operations_script <- '
wc <- function(h, req, mode = 1L, quote = 1L) .Call(Velk:::Velk_mpi_worker_call, h, req, mode, quote)
lb <- function(h, X, job, quote = 1L) .Call(Velk:::Velk_mpi_lapply_LB, h, X, job, quote)
sq <- function(h, X, job, quote = 1L) .Call(Velk:::Velk_mpi_lapply_seq, h, X, job, quote)
err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)

.Call(Velk:::Velk_mpi_initialize)
# A handle on the master alone, taken before the spawn.
alone <- suppressWarnings(.Call(Velk:::Velk_gethandle, 0L))
report(alone_call = wc(alone, list("sum", list(1))), alone_export = wc(alone, list("x", 1), 2L),
       alone_seq = sq(alone, list(a = 1, b = 2), list("sqrt", list())),
       alone_lb_empty = lb(alone, list(), list("sqrt", list())),
       alone_lb = err(lb(alone, list(1), list("sqrt", list()))))

h <- .Call(Velk:::Velk_gethandle, 3L)
rank <- function() getOption("Velk.mpi.rank")

# Remote call: the function as an object, a name and a symbol.
report(call_fun = wc(h, list(sum, list(1, 2, 3))), call_name = wc(h, list("sum", list(1, 2, 3))),
       call_sym = wc(h, list(quote(sum), list(1, 2, 3))), call_mode7 = wc(h, list("sum", list(1, 2)), 7L))
t0 <- Sys.time()
nores <- wc(h, list(function() Sys.sleep(2), list()), 0L)
report(nores = nores, nores_fast = as.numeric(Sys.time() - t0, units = "secs") < 1.5,
       after_nores = wc(h, list("sum", list(2))))

# Export, and a call that reads the value.
report(export = wc(h, list("x42", 42), 2L), read = wc(h, list(function() x42, list())))
wc(h, list("zz", 5), 2L)
report(export_call_noquote = wc(h, list("cc", quote(zz + 1)), 2L, 0L),
       export_call_quote = wc(h, list("cc2", quote(zz + 1)), 2L, 1L),
       read_cc = wc(h, list(function() list(cc, cc2), list())))

# The quote flag on further arguments.
report(sym_quoted = wc(h, list(function(a) a, list(quote(zz))), 1L, 1L),
       sym_evaluated = wc(h, list(function(a) a, list(quote(zz))), 1L, 0L),
       call_quoted = wc(h, list(function(a) a, list(quote(zz * 2))), 1L, 1L),
       call_evaluated = wc(h, list(function(a) a, list(quote(zz * 2))), 1L, 0L),
       logical_flag = lb(h, list(quote(zz)), list(function(a) a, list()), TRUE))

# Remote errors.
report(err_one = err(wc(h, list(function() if (getOption("Velk.mpi.rank") == 2) stop("bad two") else 1, list()))),
       err_many = err(wc(h, list(function() if (getOption("Velk.mpi.rank") >= 2) stop(paste("bad", getOption("Velk.mpi.rank"))) else 1, list()))),
       err_unknown = err(wc(h, list("no_such_function_here", list(1)))),
       err_lb = err(lb(h, as.list(1:5), list(function(x) if (x %% 2 == 0) stop("even ", x) else x, list()))),
       err_seq = err(sq(h, as.list(1:5), list(function(x) if (x == 4) stop("four") else x, list()))),
       err_lb_name = err(lb(h, as.list(1:2), list("no_such_function_here", list()))),
       usable_after = wc(h, list("sum", list(1, 1))))
fake <- function(cls, msg = "planted") function() structure(list(message = msg, call = NULL), class = cls)
report(sum_plain = wc(h, list(function() list(1), list())),
       sum_two_classes = wc(h, list(fake(c("Velk-try-error", "list")), list())),
       sum_planted = err(wc(h, list(fake("Velk-try-error"), list()))),
       sum_long = err(wc(h, list(fake("Velk-try-error", strrep("m", 600)), list()))))

# Applies.
funs <- list(sqrt = sqrt, square = function(x) x^2, paste = function(x, sep) paste(x, x, sep = sep),
             len = function(x) length(x))
inputs <- list(nums = as.list(c(a = 1, b = 4, c = 9, d = 16, e = 25, f = 36, g = 49)),
               one = list(z = 2), unnamed = as.list(1:11))
same <- TRUE
for (f in names(funs)) for (i in names(inputs)) {
  extra <- if (f == "paste") list(sep = "-") else list()
  want <- do.call(lapply, c(list(inputs[[i]], funs[[f]]), extra))
  got_lb <- lb(h, inputs[[i]], list(funs[[f]], extra))
  got_sq <- sq(h, inputs[[i]], list(funs[[f]], extra))
  if (!identical(got_lb, want) || !identical(got_sq, want)) { same <- FALSE; print(list(f, i, got_lb, got_sq, want)) }
}
report(apply_same = same)
withattr <- structure(list(a = 1, b = 2), foo = "bar")
report(empty_lb = lb(h, structure(list(), names = character()), list("sqrt", list())),
       empty_sq = sq(h, structure(list(), names = character()), list("sqrt", list())),
       few_lb = lb(h, list(p = 1, q = 2), list(function(x) c(x, getOption("Velk.mpi.rank")), list())),
       few_sq = sq(h, list(p = 1, q = 2), list(function(x) c(x, getOption("Velk.mpi.rank")), list())),
       seven_sq = unlist(sq(h, as.list(1:7), list(function(x) getOption("Velk.mpi.rank"), list()))),
       attrs_lb = lb(h, withattr, list("sqrt", list())), attrs_sq = sq(h, withattr, list("sqrt", list())),
       unnamed_args = lb(h, list(1), list(function(x, y, z) c(x, y, z), list(10, 20))),
       named_args = sq(h, list(1), list(function(x, y, z) c(x, y, z), list(z = 30, y = 20))))
# Elements of every kind in one run: the send slots switch between messages
# written by hand and by R, and their buffers grow and are reused; the answers
# come back the same ways,
mixed <- list(1L, NULL, c(TRUE, NA), 2.5, complex(real = 1, imaginary = -1), as.raw(1:3),
              list(1, list(NULL, 2L)), runif(2e5), "text", factor("f"), c(a = 1), 1:10, list(),
              integer(0), list(1, "a"), 7, quote(zz))
# and one of 40 MB, read back while its piece is given back to the system.
mixed <- c(rep(mixed, 3), list(runif(5e6)))
report(mixed_lb = identical(lb(h, mixed, list(function(x) x, list())), mixed),
       mixed_sq = identical(sq(h, mixed, list(function(x) x, list())), mixed))
slow <- lb(h, as.list(c(1.5, 0.1, 0.1, 0.1, 0.1)), list(function(s) { Sys.sleep(s); c(s, getOption("Velk.mpi.rank")) }, list()))
report(slow_values = vapply(slow, `[`, 1, 1), slow_first_rank = slow[[1]][2],
       slow_others_ranks = vapply(slow[-1], `[`, 1, 2))

# Refused before anything is sent; the workers stay in step.
null_handle <- unserialize(serialize(h, NULL))
report(nonlist_lb = err(lb(h, 1:3, list("sqrt", list()))), nonlist_sq = err(sq(h, 1:3, list("sqrt", list()))),
       null_handle = err(wc(null_handle, list("sum", list(1)))),
       in_step = wc(h, list("sum", list(3))))

.Call(Velk:::Velk_mpi_finalize)
report(after_final = tryCatch(wc(h, list("sum", list(1))), warning = conditionMessage))
'

test_that("remote calls, exports, applies and errors behave as they should", {
  skip_unless_spawn()
  r <- expect_ran(run_r(operations_script, timeout = 120))
  v <- r$values
  six <- rep(list(6), 3)
  # Master alone
  expect_identical(v$alone_call, list())
  expect_identical(v$alone_export, list())
  expect_identical(v$alone_seq, list(a = NULL, b = NULL))
  expect_identical(v$alone_lb_empty, list())
  expect_match(v$alone_lb, "needs at least one worker")
  # Remote call
  expect_identical(v$call_fun, six)
  expect_identical(v$call_name, six)
  expect_identical(v$call_sym, six)
  expect_identical(v$call_mode7, rep(list(3), 3))
  expect_identical(v$nores, list(NULL, NULL, NULL))
  expect_true(v$nores_fast)
  expect_identical(v$after_nores, rep(list(2), 3))
  expect_identical(v$export, rep(list(42), 3))
  expect_identical(v$read, rep(list(42), 3))
  expect_identical(v$export_call_noquote, rep(list(6), 3))
  expect_identical(v$export_call_quote, rep(list(quote(zz + 1)), 3))
  expect_identical(v$read_cc, rep(list(list(6, quote(zz + 1))), 3))
  # Quote flag
  expect_identical(v$sym_quoted, rep(list(quote(zz)), 3))
  expect_identical(v$sym_evaluated, rep(list(5), 3))
  expect_identical(v$call_quoted, rep(list(quote(zz * 2)), 3))
  expect_identical(v$call_evaluated, rep(list(10), 3))
  expect_identical(v$logical_flag, list(quote(zz)))
  # Errors
  expect_match(v$err_one, "^one remote produced an error: Error in .*: bad two\n")
  expect_match(v$err_many, "^2 remote produced an errors; first error: Error in .*: bad 2\n")
  expect_match(v$err_unknown, "^3 remote produced an errors; first error: .*could not find function \"no_such_function_here\"")
  expect_match(v$err_lb, "^2 remote produced an errors; first error: .*even 2")
  expect_match(v$err_seq, "^one remote produced an error: .*four")
  expect_true(v$mixed_lb)
  expect_true(v$mixed_sq)
  expect_match(v$err_lb_name, "^2 remote produced an errors")
  expect_match(v$err_one, "failing call: function\\(\\)\\(\\)\n$")
  expect_identical(v$usable_after, rep(list(2), 3))
  expect_identical(v$sum_plain, rep(list(list(1)), 3))
  expect_length(v$sum_two_classes, 3)
  expect_match(v$sum_planted, "^3 remote produced an errors; first error: planted\n")
  long <- sub("^3 remote produced an errors; first error: ", "", v$sum_long)
  expect_identical(sub("\n.*", "", long), strrep("m", 511))
  # Applies
  expect_true(v$apply_same)
  expect_identical(v$empty_lb, structure(list(), names = character()))
  expect_identical(v$empty_sq, structure(list(), names = character()))
  expect_identical(v$few_lb, list(p = c(1, 1L), q = c(2, 2L)))
  expect_identical(v$few_sq, list(p = c(1, 1L), q = c(2, 2L)))
  expect_identical(v$seven_sq, c(1L, 2L, 3L, 1L, 2L, 3L, 1L))
  expect_identical(v$attrs_lb, list(a = 1, b = sqrt(2)))
  expect_identical(v$attrs_sq, list(a = 1, b = sqrt(2)))
  expect_identical(v$unnamed_args, list(c(1, 10, 20)))
  expect_identical(v$named_args, list(c(1, 20, 30)))
  expect_identical(v$slow_values, c(1.5, 0.1, 0.1, 0.1, 0.1))
  expect_identical(v$slow_first_rank, 1)
  expect_false(any(v$slow_others_ranks == 1))
  # Refusals
  expect_match(v$nonlist_lb, "X must be a list")
  expect_match(v$nonlist_sq, "X must be a list")
  expect_match(v$null_handle, "no communicator")
  expect_identical(v$in_step, rep(list(3), 3))
  expect_identical(v$after_final, "Velk were already finalized.")
})
