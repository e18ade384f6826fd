# foreach's %dopar% on Velk workers: what %do% gives, with every option a
# loop can carry, and doRNG's reproducible streams.

foreach_script <- '
suppressPackageStartupMessages({ library(foreach); library(doRNG) })
cl <- velkCluster(2)
registerDoVelk(cl)
square <- function(x) x^2
twice <- function(x) 2 * square(x)          # a global calling a global
hidden <- 7
big <- 1:10
cases <- list(
  list_default = quote(foreach(i = 1:5) %op% twice(i)),
  combine_c = quote(foreach(i = 1:7, .combine = c) %op% i^2),
  combine_rbind = quote(foreach(i = 1:3, .combine = rbind) %op% c(a = i, b = -i)),
  combine_plus = quote(foreach(i = 1:10, .combine = "+") %op% i),
  two_vars = quote(foreach(a = 1:3, b = c("x", "y", "z"), .combine = c) %op% paste0(b, a)),
  chunked = quote(foreach(i = 1:10, .combine = c, .options.velk = list(chunkSize = 3)) %op% (i * 10)),
  export = quote(foreach(i = 1:2, .export = "hidden") %op% (get("hidden") + i)),
  noexport = quote(foreach(i = 1:2, .noexport = "big", .combine = c) %op% { if (FALSE) big; exists("big") }),
  packages = quote(foreach(i = 1:2, .packages = "tools", .combine = c) %op% file_ext(paste0("f.", i))),
  dots = quote((function(...) foreach(i = 1:3, .combine = c) %op% sum(i, ...))(100, 1000)),
  remove = quote(foreach(i = 1:5, .errorhandling = "remove", .combine = c) %op% if (i %% 2 == 0) stop("even") else i),
  pass = quote(lapply(foreach(i = 1:3, .errorhandling = "pass") %op% if (i == 2) stop("two") else i,
                      function(r) if (inherits(r, "error")) conditionMessage(r) else r)),
  stop = quote(tryCatch(foreach(i = 1:6, .options.velk = list(chunkSize = 1)) %op% if (i == 3) stop("three") else i,
                        error = conditionMessage)),
  empty = quote(foreach(i = integer(0), .combine = c) %op% i)
)
# Evaluated at top level, where foreach finds the variables a loop uses.
run <- function(op) lapply(cases, function(e) eval(do.call(substitute, list(e, list(`%op%` = as.name(op)))), globalenv()))
want <- run("%do%")
got <- run("%dopar%")
# Out of order: the quick tasks end first and are combined first.
unordered <- foreach(s = c(0.6, 0, 0, 0), .inorder = FALSE, .combine = c,
                     .options.velk = list(chunkSize = 1)) %dopar% { Sys.sleep(s); s }
pids <- foreach(i = 1:10, .combine = c, .options.velk = list(chunkSize = 5)) %dopar% Sys.getpid()
rng <- function(k) { set.seed(42); foreach(i = 1:8, .combine = c, .options.velk = list(chunkSize = k)) %dorng% runif(1) }
rng_1 <- rng(1); rng_5 <- rng(5)
registerDoSEQ()
rng_seq <- { set.seed(42); foreach(i = 1:8, .combine = c) %dorng% runif(1) }
registerDoVelk(cl, chunkSize = 4)
report(want = want, got = got, unordered = unordered, pids = pids, rng_1 = rng_1, rng_5 = rng_5,
       rng_seq = rng_seq, workers = getDoParWorkers(), name = getDoParName(),
       after = velkLapply(cl, 1:2, function(x) x + 1),
       bad_package = tryCatch(foreach(i = 1:2, .packages = "no.such.package") %dopar% i, error = conditionMessage),
       bad_chunk = tryCatch(registerDoVelk(cl, chunkSize = 0), error = conditionMessage))
velkStop(cl)
'

test_that("%dopar% on Velk workers gives what %do% gives, option by option", {
  skip_unless_spawn()
  skip_without("foreach", "doRNG")
  r <- expect_ran(run_r(foreach_script, timeout = 120))
  v <- r$values
  # .noexport is the one option meant to differ: the worker does not get `big`.
  for (case in setdiff(names(v$want), "noexport")) expect_identical(v$got[[case]], v$want[[case]], label = case)
  expect_identical(v$got$stop, 'task 3 failed - "three"')
  expect_identical(v$got$pass, list(1L, "two", 3L))
  expect_identical(v$got$noexport, c(FALSE, FALSE))
  expect_identical(v$unordered[4], 0.6)
  # chunks of five tasks: each half of the loop ran in one process
  expect_length(unique(v$pids[1:5]), 1)
  expect_length(unique(v$pids[6:10]), 1)
  expect_identical(v$rng_1, v$rng_5)
  expect_identical(v$rng_1, v$rng_seq)
  expect_identical(v$workers, 2L)
  expect_identical(v$name, "doVelk")
  expect_identical(v$after, list(2, 3))
  expect_match(v$bad_package, "could not set up the loop: .*no.such.package")
  expect_match(v$bad_chunk, "chunkSize must be")
})
