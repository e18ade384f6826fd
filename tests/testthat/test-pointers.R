# Objects that hold external pointers, with a small class of compiled code
# (fixtures/boxed.c): without a registered pair of functions every way of
# sending one warns, naming the argument, element, export, global or result
# and the class, and the pointer arrives NULL; with a pair the object
# arrives whole in every direction.

scenario <- spawned_scenarios()

boxed_run <- function() scenario("boxed", args = list(src = normalizePath(test_path("fixtures", "boxed.c"))), timeout = 150,
                                 function(src) {
  dir <- tempfile("boxed-")
  dir.create(dir)
  file.copy(src, dir)
  so <- file.path(dir, paste0("boxed", .Platform$dynlib.ext))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, file.path(dir, "boxed.c")), stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop(paste(out, collapse = "\n"))
  dyn.load(so)
  cl <- velkCluster(2)
  velkCall(cl, function(so) { dyn.load(so); NULL }, so)
  get_value <- function(b) .Call("boxed_get", b)
  make <- function(v) .Call("boxed_new", v)
  b <- make(42)
  assign("gb", make(7), envir = globalenv())
  uses_global <- eval(quote(function(i) .Call("boxed_get", gb) + i), globalenv())
  # Each way of sending, as a function of the session's state: its value
  # and its warnings.
  ways <- list(
    argument = function() unlist(velkCall(cl, get_value, b)),
    element = function() unlist(velkLapplyLB(cl, list(b, b), get_value)),
    apply_argument = function() unlist(velkLapply(cl, 1:2, function(i, box) .Call("boxed_get", box), b)),
    element_presplit = function() unlist(velkLapply(cl, list(first = b), get_value)),
    export = function() { assign("xb", b, envir = environment()); velkExport(cl, "xb")
                          unlist(velkEvalQ(cl, .Call("boxed_get", xb))) },
    global = function() velkSapply(cl, 1:2, uses_global),
    result = function() vapply(velkLapply(cl, 1:2, function(i) .Call("boxed_new", i * 10)), get_value, 0),
    result_call = function() vapply(velkCall(cl, function() .Call("boxed_new", 5)), get_value, 0))
  run <- function() lapply(ways, function(w) {
    warned <- character()
    value <- withCallingHandlers(w(), warning = function(cnd) {
      warned <<- c(warned, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
    list(value = value, warned = warned)
  })
  without <- run()
  velkSerialConfig("boxed", sfunc = function(x) .Call("boxed_get", x), ufunc = function(v) .Call("boxed_new", v))
  with <- run()
  # A self-reference that its package mends on use (data.table's) is not
  # counted.
  selfref <- structure(list(a = 1), .internal.selfref = make(0))
  mended <- tryCatch({ velkCall(cl, identity, selfref); "quiet" }, warning = conditionMessage)
  # A pair whose sfunc fails: the failure is raised where the object arrives.
  velkSerialConfig("boxed", sfunc = function(x) stop("cannot box this"), ufunc = identity)
  failing <- tryCatch(velkCall(cl, get_value, b), error = conditionMessage)
  velkSerialConfig("boxed", NULL)
  removed <- tryCatch({ velkCall(cl, get_value, b); "quiet" }, warning = conditionMessage)
  velkStop(cl)
  list(without = without, with = with, mended = mended, removed = removed, failing = failing)
})

test_that("an object with an external pointer warns, naming where it is and its class, and arrives NULL", {
  v <- fn_value(boxed_run())
  named <- c(argument = "argument 'b'", apply_argument = "argument 'b'", element = "element 1", element_presplit = "element 'first'",
             export = "export 'xb'", global = "global 'gb'", result = "the result of element 1",
             result_call = "the result of worker 1")
  for (w in names(named)) {
    r <- v$without[[w]]
    expect_length(r$warned, 1)
    expect_match(r$warned, sprintf("%s (class \"boxed\")", named[[w]]), fixed = TRUE, info = w)
    expect_match(r$warned, "velkSerialConfig()", fixed = TRUE, info = w)
    expect_true(all(is.na(r$value)), info = w)
  }
  expect_match(v$without$element$warned, "element 1 (class \"boxed\"), element 2 (class \"boxed\") hold", fixed = TRUE)
  expect_match(v$without$result$warned, "arrived here as a NULL pointer", fixed = TRUE)
  expect_match(v$removed, "argument 'b' (class \"boxed\")", fixed = TRUE)
})

test_that("with a registered pair the object arrives whole in every direction, without a warning", {
  v <- fn_value(boxed_run())
  want <- list(argument = c(42, 42), apply_argument = c(42, 42), element = c(42, 42), element_presplit = 42, export = c(42, 42),
               global = c(8, 9), result = c(10, 20), result_call = c(5, 5))
  for (w in names(want)) {
    expect_identical(v$with[[w]]$warned, character(), info = paste(w, v$with[[w]]$warned))
    expect_equal(unname(v$with[[w]]$value), want[[w]], info = w)
  }
  expect_identical(v$mended, "quiet")
  expect_match(v$failing, "the serializer registered for class \"boxed\" failed: .*cannot box this")
})

test_that("a registered pair works without MPI, through velkSerialize", {
  velkSerialConfig("counter_test", sfunc = function(x) as.list.environment(x),
                   ufunc = function(v) structure(list2env(v), class = "counter_test"))
  on.exit(velkSerialConfig("counter_test", NULL))
  x <- structure(list2env(list(n = 3)), class = "counter_test")
  y <- velkUnserialize(velkSerialize(x))
  expect_s3_class(y, "counter_test")
  expect_identical(y$n, 3)
  expect_false(identical(velkSerialize(x), serialize(x, NULL, xdr = FALSE)))
  velkSerialConfig("counter_test", NULL)
  expect_identical(velkSerialize(x), serialize(x, NULL, xdr = FALSE))
})

test_that("the registered pair and the walk for pointers hold up under gctorture", {
  velkSerialConfig("counter_gc", sfunc = function(x) as.list.environment(x),
                   ufunc = function(v) structure(list2env(v), class = "counter_gc"))
  on.exit(velkSerialConfig("counter_gc", NULL))
  x <- structure(list2env(list(n = 3, m = letters)), class = "counter_gc")
  holder <- new.env()
  holder$p <- new("externalptr")
  l <- list(a = 1, b = list(x, holder), c = structure(1, .internal.selfref = new("externalptr")))
  gctorture(TRUE)
  y <- velkUnserialize(velkSerialize(list(x, x)))
  found <- .Call(Velk:::Velk_pointer_classes, l, FALSE)
  gctorture(FALSE)
  expect_identical(y[[1]]$m, letters)
  expect_identical(found, c("", "externalptr", ""))
})
