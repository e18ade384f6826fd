# Senders of single jobs (a foreach loop, a future backend, parallel's use of
# a cluster) each draw a ticket and see only the answers to their own jobs; a
# sender that stops early gives its jobs up, and their answers go.
senders_run <- local({
  run <- NULL
  function() {
    if (is.null(run)) {
      skip_unless_spawn()
      run <<- run_fn(function() {
        cl <- velkCluster(2)
        send <- Velk:::node_send
        recv <- Velk:::node_recv
        a <- Velk:::node_ticket()
        b <- Velk:::node_ticket()
        err <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
        v <- list(tickets = c(a, b))
        # Two senders on one worker: the second job waits for the first's
        # answer, which stays queued for its own sender.
        send(cl, 1, function() { Sys.sleep(0.2); "for a" }, owner = a)
        send(cl, 1, function() "for b", owner = b)
        v$b_first <- recv(cl, 1, owner = b)$value
        v$a_later <- recv(cl, 1, owner = a)$value
        # Another sender's answer waiting is not a job of this one's.
        send(cl, 2, function() "b2", owner = b)
        v$a_none <- err(recv(cl, 2, owner = a))
        v$b2 <- recv(cl, 2, owner = b)$value
        # A running job given up: the worker counts as busy until the job
        # ends, then free without anyone collecting; its answer is gone.
        send(cl, 1, function() { Sys.sleep(0.6); "late" }, owner = a)
        v$given_up <- Velk:::node_orphan(cl, integer(), a)
        v$pending_running <- Velk:::node_pending(cl)
        Sys.sleep(2)
        v$pending_ended <- Velk:::node_pending(cl)
        v$a_after <- err(recv(cl, 1, owner = a))
        # An answer already taken in goes too, and the other sender's stays.
        send(cl, 2, function() "queued for a", owner = a)
        send(cl, 2, function() "for b again", owner = b)
        v$given_up_queued <- Velk:::node_orphan(cl, 2, a)
        v$pending_queued <- Velk:::node_pending(cl)
        v$b_again <- recv(cl, 2, owner = b)$value
        v$bad_ticket <- err(send(cl, 1, function() 1, owner = 0L))
        v$bad_orphan <- err(Velk:::node_orphan(cl, 1, NA_integer_))
        # The workers are in step for everything else.
        v$after <- velkSapply(cl, 1:4, function(x) x * 2)
        velkStop(cl)
        v
      }, timeout = 90)
    }
    fn_value(run)
  }
})

test_that("each sender of single jobs takes only the answers to its own jobs", {
  v <- senders_run()
  expect_false(v$tickets[1] == v$tickets[2])
  expect_identical(v$b_first, "for b")
  expect_identical(v$a_later, "for a")
  expect_match(v$a_none, "no job is running on the workers asked for")
  expect_identical(v$b2, "b2")
  expect_identical(v$b_again, "for b again")
})

test_that("jobs given up by their sender free their workers and their answers go", {
  v <- senders_run()
  expect_identical(v$given_up, 1L)
  expect_identical(v$pending_running, c(1L, 0L))
  expect_identical(v$pending_ended, c(0L, 0L))
  expect_match(v$a_after, "no job is running on the workers asked for")
  # The queued answer is not a running job: none was given up, yet it went.
  expect_identical(v$given_up_queued, 0L)
  expect_identical(v$pending_queued, c(0L, 1L))
  expect_match(v$bad_ticket, "not a sender of single jobs")
  expect_match(v$bad_orphan, "not a sender of single jobs")
  expect_identical(v$after, c(2, 4, 6, 8))
})
