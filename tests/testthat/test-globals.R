# The globals of the function a call or an apply sends: found and sent
# without velkExport, limited in size, chosen with globals = FALSE or by
# name, and a missing one named with the way to export it.

scenario <- spawned_scenarios()
globals_run <- function() scenario("globals", timeout = 150, function() {
  cl <- velkCluster(2)
  # A session's data, a helper function that uses another global, and a
  # large vector that goes as an export does.
  assign("mydata", as.numeric(1:100), envir = globalenv())
  assign("offset", 1000, envir = globalenv())
  assign("helper", eval(quote(function(x) x + offset), globalenv()), envir = globalenv())
  assign("big", as.numeric(1:300000), envir = globalenv())
  uses <- eval(quote(function(i) helper(sum(mydata)) + i), globalenv())
  uses_big <- eval(quote(function(i) sum(big) + i), globalenv())
  # A closure made by a function: its own environment travels with it, the
  # session's global it refers to does not.
  make <- eval(quote(function() { local_k <- 2; function(i) local_k * offset + i }), globalenv())
  made <- make()
  forms <- list(
    lapply = function(f) unlist(velkLapply(cl, 1:3, f)),
    lapply_blocks = function(f) unlist(velkLapply(cl, 1:3, f, split = "blocks")),
    lapplyLB = function(f) unlist(velkLapplyLB(cl, 1:3, f)),
    lapplyLB_chunks = function(f) unlist(velkLapplyLB(cl, 1:3, f, chunk.size = 2)),
    sapply = function(f) velkSapply(cl, 1:3, f),
    sapplyLB = function(f) velkSapplyLB(cl, 1:3, f),
    map = function(f) unlist(velkMap(cl, f, 1:3)),
    map_dynamic = function(f) unlist(velkMap(cl, f, 1:3, .scheduling = "dynamic")),
    call = function(f) unlist(velkCall(cl, f, 1)))
  fns <- list(uses = uses, uses_big = uses_big, made = made)
  out <- list(works = lapply(fns, function(f) lapply(forms, function(form) tryCatch(form(f), error = conditionMessage))))
  # Without globals, the name is missing on the workers and the error says
  # how to give it; so it is when only other names are chosen.
  err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
  out$none <- list(lapplyLB = err(velkLapplyLB(cl, 1:2, uses, globals = FALSE)),
                   lapply = err(velkLapply(cl, 1:2, uses, globals = FALSE)),
                   map = err(velkMap(cl, uses, 1:2, globals = FALSE)),
                   call = err(velkCall(cl, uses, 1, .globals = FALSE)),
                   only_helper = err(velkSapply(cl, 1:2, uses, globals = "helper")))
  out$named <- velkSapply(cl, 1:2, uses, globals = c("helper", "mydata", "offset"))
  out$named_missing <- err(velkSapply(cl, 1:2, uses, globals = c("helper", "no_such_name")))
  out$bad_arg <- err(velkSapply(cl, 1:2, uses, globals = 3))
  # The large one went as an export: it stays in the workers' global
  # environment; the small ones travelled inside the function.
  out$big_exported <- unlist(velkCall(cl, function() exists("big", envir = globalenv()), .globals = FALSE))
  out$small_exported <- unlist(velkCall(cl, function() exists("mydata", envir = globalenv()), .globals = FALSE))
  # The limit, for a value the workers do not hold yet (the one sent above
  # is not sent again).
  out$again <- velkSapply(cl, 1:2, uses_big)
  assign("big", as.numeric(1:300000) + 1, envir = globalenv())
  options(Velk.globals.maxSize = 100000)
  out$over <- err(velkLapplyLB(cl, 1:2, uses_big))
  out$over_call <- err(velkCall(cl, uses_big, 1))
  out$under <- velkSapply(cl, 1:2, uses)
  # A value exported once is not sent again by every apply, nor counted
  # against the limit; a new value in the session is sent.
  velkExport(cl, "big", envir = globalenv())
  out$exported <- velkSapply(cl, 1:2, uses_big)
  assign("big", as.numeric(1:10), envir = globalenv())
  out$changed <- velkSapply(cl, 1:2, uses_big)
  options(Velk.globals.maxSize = NULL)
  # A package's function and a name are sent as they are.
  out$package_fun <- velkSapply(cl, list(1:3, 4:6), stats::median)
  out$by_name <- velkSapply(cl, c(4, 9), "sqrt")
  velkStop(cl)
  out
})

test_that("a function using a global and a helper function works without velkExport in each apply and in velkCall", {
  v <- fn_value(globals_run())
  want <- list(uses = 6050 + 1:3, uses_big = sum(as.numeric(1:300000)) + 1:3, made = 2000 + 1:3)
  for (f in names(want)) for (form in names(v$works[[f]])) {
    expected <- if (form == "call") rep(want[[f]][1], 2) else want[[f]]
    expect_equal(v$works[[f]][[form]], expected, info = paste(f, form))
  }
  expect_identical(v$by_name, c(2, 3))
  expect_identical(v$package_fun, c(2L, 5L))
})

test_that("globals = FALSE (or only other names) gives the missing-name error with the way to export it", {
  v <- fn_value(globals_run())
  for (k in names(v$none)) {
    name <- if (k == "only_helper") "mydata" else "helper"
    expect_match(v$none[[k]], if (name == "helper") "could not find function \"helper\"" else "object 'mydata' not found",
                 fixed = TRUE, info = k)
    expect_match(v$none[[k]], sprintf("export it with velkExport(cl, \"%s\")", name), fixed = TRUE, info = k)
  }
  expect_identical(v$named, 6050 + 1:2)
  expect_match(v$named_missing, "'no_such_name' named in 'globals' was not found", fixed = TRUE)
  expect_match(v$bad_arg, "'globals' must be TRUE, FALSE", fixed = TRUE)
})

test_that("globals over Velk.globals.maxSize fail with the limit and the largest named; large ones go as exports", {
  v <- fn_value(globals_run())
  for (k in c("over", "over_call")) {
    expect_match(v[[k]], "more than the limit of 97.7 KiB that option Velk.globals.maxSize sets", fixed = TRUE, info = k)
    expect_match(v[[k]], "'big' 2.3 MiB", fixed = TRUE, info = k)
  }
  expect_identical(v$under, 6050 + 1:2)
  expect_identical(v$big_exported, c(TRUE, TRUE))
  expect_identical(v$small_exported, c(FALSE, FALSE))
  expect_identical(v$again, sum(as.numeric(1:300000)) + 1:2)
  expect_identical(v$exported, sum(as.numeric(1:300000) + 1) + 1:2)
  expect_identical(v$changed, 55 + 1:2)
})
