# Long applies show what their elements print while they run: an element's
# output is relayed as soon as it and every element before it are done, in
# X's order; with options(Velk.live = TRUE) the workers' lines go out as
# they are printed, tagged with the worker.  velkStatus() tells, worker by
# worker, who is alive and what each has done, after a death too.

scenario <- spawned_scenarios()

relayed <- function() scenario("relayed", timeout = 150, function() {
  cl <- velkCluster(2)
  # The last element waits (bounded) until the session has replayed the
  # first element's message: with output replayed only at the end it would
  # wait in vain.
  early <- function(chunk, progress) {
    flag <- tempfile("first-seen-")
    task <- function(i, flag, last) {
      cat("line of", i, "\n")
      message("done ", i)
      if (i == last) {
        for (k in 1:200) if (file.exists(flag)) return(TRUE) else Sys.sleep(0.1)
        return(FALSE)
      }
      i
    }
    seen_at <- NA
    text <- utils::capture.output(res <- withCallingHandlers(
      velkLapplyLB(cl, 1:6, task, flag = flag, last = 6, chunk.size = chunk, .progress = progress),
      message = function(m) {
        if (identical(conditionMessage(m), "done 1\n")) file.create(flag)
        invokeRestart("muffleMessage")
      }))
    list(last_saw_first = res[[6]], text = text)
  }
  cases <- list(plain = list(1, FALSE), chunks = list(2, FALSE), progress = list(1, TRUE))
  out <- lapply(cases, function(k) early(k[[1]], k[[2]]))
  # In X's order whatever order the elements finish in: the first is slowest.
  order_text <- utils::capture.output(invisible(
    velkLapplyLB(cl, 1:5, function(i) { Sys.sleep(if (i == 1) 0.8 else 0.05); cat("element", i, "\n"); i })))
  # Live lines: printed by the worker at once, tagged; not replayed again;
  # messages still replayed.
  options(Velk.live = TRUE)
  live_msgs <- character()
  live_text <- utils::capture.output(withCallingHandlers(
    invisible(velkLapplyLB(cl, 1:4, function(i) { cat("live line", i, "\n"); message("live msg ", i); i })),
    message = function(m) { live_msgs <<- c(live_msgs, conditionMessage(m)); invokeRestart("muffleMessage") }))
  options(Velk.live = NULL)
  cat("--after live--\n")
  velkStop(cl)
  list(early = out, order_text = order_text, live_text = live_text, live_msgs = live_msgs)
})

test_that("a balanced apply relays the first element's output before the last element ends", {
  v <- fn_value(relayed())
  for (k in names(v$early)) {
    expect_true(v$early[[k]]$last_saw_first, info = k)
    expect_identical(v$early[[k]]$text, sprintf("line of %d ", 1:6), info = k)
  }
})

test_that("relayed output keeps X's order when the elements finish out of order", {
  v <- fn_value(relayed())
  expect_identical(v$order_text, sprintf("element %d ", 1:5))
})

test_that("with Velk.live the workers' lines are printed at once, tagged with the worker, and not replayed", {
  r <- relayed()
  v <- fn_value(r)
  expect_identical(v$live_text, character())
  expect_identical(v$live_msgs, sprintf("live msg %d\n", 1:4))
  lines <- grep("live line", r$out, value = TRUE)
  expect_setequal(sub("^\\[worker [12]\\] ", "", lines), sprintf("live line %d ", 1:4))
  expect_true(all(grepl("^\\[worker [12]\\] live line [1-4] $", lines)), info = paste(lines, collapse = "\n"))
})

status_run <- function() scenario("status", timeout = 150, function() {
  cl <- velkCluster(3)
  before <- velkStatus(cl)
  invisible(velkLapplyLB(cl, 1:12, function(i) { Sys.sleep(0.05); i }))
  after <- velkStatus(cl)
  pids <- after$pid
  # Worker 2 dies in the middle of an apply that re-runs its elements.
  flag <- tempfile("killed-")
  killer <- function(i, victim, flag) {
    if (Sys.getpid() == victim && !file.exists(flag)) { file.create(flag); tools::pskill(Sys.getpid(), tools::SIGKILL) }
    Sys.sleep(0.05)
    i
  }
  res <- suppressWarnings(velkLapplyLB(cl, 1:12, killer, victim = pids[2], flag = flag, retry = TRUE))
  dead <- velkStatus(cl)
  # The bar counts the workers alive.
  options(cli.progress_show_after = 0)
  invisible(velkLapplyLB(cl, 1:4, function(i) { Sys.sleep(0.1); i }, .progress = TRUE))
  # A death without re-runs fails its apply; the cluster goes on with the
  # survivor and shows both rows.
  cl2 <- velkCluster(2)
  p2 <- velkStatus(cl2)$pid
  broken <- tryCatch(velkLapplyLB(cl2, 1:6, killer, victim = p2[1], flag = tempfile("killed-")), error = function(e) "died")
  unusable <- velkStatus(cl2)
  velkStop(cl2)
  velkStop(cl)
  list(before = before, after = after, res = unlist(res), dead = dead, broken = broken, unusable = unusable)
})

test_that("velkStatus shows one row per worker with its figures, and the dead row after a death", {
  v <- fn_value(status_run())
  expect_identical(names(v$before), c("rank", "host", "pid", "alive", "tasks", "busy", "memory"))
  expect_identical(v$before$rank, 1:3)
  expect_identical(v$before$tasks, c(0, 0, 0))
  expect_identical(sum(v$after$tasks), 12)
  expect_true(all(v$after$busy > 0 & v$after$busy < 30))
  expect_true(all(v$after$memory > 1e6))
  expect_identical(v$res, 1:12)
  expect_identical(v$dead$alive, c(TRUE, FALSE, TRUE))
  expect_identical(v$dead$pid, v$after$pid)
  expect_true(is.na(v$dead$tasks[2]) && is.na(v$dead$memory[2]))
  expect_gte(sum(v$dead$tasks[c(1, 3)]), 12 + sum(v$after$tasks[c(1, 3)]) - 1)
  expect_identical(v$broken, "died")
  expect_identical(nrow(v$unusable), 2L)
  expect_false(v$unusable$alive[1])
  expect_true(is.na(v$unusable$tasks[1]) && !is.na(v$unusable$tasks[2]))
})

test_that("the progress bar shows how many workers are alive", {
  r <- status_run()
  fn_value(r)
  expect_true(any(grepl("4/4 | 2/3 workers alive", c(r$out, r$err), fixed = TRUE)), info = paste(r$err, collapse = "\n"))
})
