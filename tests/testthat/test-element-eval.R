# Both applies evaluate fun(element, further...) once per element; a failing
# element must become its own error object without disturbing its
# neighbours: every element evaluated exactly once, the failures counted one
# by one, the first in X's order reported.

# Each scenario runs once, however many tests look at it.
scenario <- spawned_scenarios()

elements <- function() scenario("elements", timeout = 120, function() {
  cl <- velkCluster(2)
  err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
  # Made at the session's top level, as the workers see it: it reads the
  # exported `bad` and keeps its log in their global environment.
  f <- function(x, k = 0) {
    seen <<- c(seen, x)
    if (x %in% bad) stop("bad ", x)
    x + k
  }
  environment(f) <- globalenv()
  out <- list()
  # failures first, last, in a row and alone, over runs of different lengths
  cases <- list(none = integer(0), first = 1L, last = 12L, row = 4:7, scattered = c(1L, 3L, 12L), all = 1:12)
  for (nm in names(cases)) for (apply in c("seq", "lb")) {
    bad <- cases[[nm]]
    velkExport(cl, "bad")
    velkEvalQ(cl, seen <- integer(0))
    run <- if (apply == "seq") velkLapply else velkLapplyLB
    msg <- err(r <- run(cl, 1:12, f, k = 100L))
    out[[paste(nm, apply)]] <- list(msg = msg, seen = sort(unlist(velkEvalQ(cl, seen))),
                                    value = if (identical(msg, "no error")) unlist(r))
  }
  # sys.call() inside the function shows the call of its own element.
  kept <- velkLapply(cl, 1:6, function(x) sys.call())
  velkStop(cl)
  list(out = out, cases = cases, kept = vapply(kept, function(cl) eval(cl[[2]]), 1))
})

test_that("each element is evaluated exactly once, whichever elements fail", {
  v <- fn_value(elements())
  expect_length(v$out, 12)
  for (key in names(v$out)) expect_identical(v$out[[key]]$seen, 1:12, label = paste(key, "evaluated once each"))
})

test_that("without failures the results come back; with them the failures are counted and the first is named", {
  v <- fn_value(elements())
  for (key in names(v$out)) {
    o <- v$out[[key]]
    bad <- v$cases[[sub(" .*", "", key)]]
    if (length(bad) == 0) {
      expect_identical(o$value, 101:112, label = key)
    } else {
      count <- if (length(bad) == 1) "^one remote produced an error" else paste0("^", length(bad), " remote produced an errors")
      expect_match(o$msg, count, label = key)
      expect_match(o$msg, paste0("bad ", min(bad), "\n"), fixed = TRUE, label = key)
    }
  }
})

test_that("sys.call() inside the function shows the call of its own element", {
  v <- fn_value(elements())
  expect_identical(v$kept, as.numeric(1:6))
})
