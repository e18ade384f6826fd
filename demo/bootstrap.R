# A bootstrap of a regression slope on 4 workers: demo("bootstrap", package = "Velk")
library(Velk)

cat("== Starting 4 workers (the table lists the session and its workers)\n")
cl <- velkCluster(4)
print(cl)

cat("\n== Exporting the data and a helper to every worker\n")
cars <- mtcars
slope <- function(d) unname(coef(lm(mpg ~ wt, data = d))[2])
velkExport(cl, c("cars", "slope"))
print(velkEvalQ(cl, c(rows = nrow(cars), pid = Sys.getpid())))

# One bootstrap replicate; seeded by its index, so every run, serial or
# parallel, draws the same samples.
replicate_slope <- function(i) {
  set.seed(i)
  slope(cars[sample(nrow(cars), replace = TRUE), ])
}
B <- 4000

cat("\n== Bootstrap, pre-split (one piece per worker)\n")
t_seq <- system.time(par_seq <- velkSapply(cl, seq_len(B), replicate_slope))
cat("\n== Bootstrap, load-balanced (one replicate at a time)\n")
t_lb <- system.time(par_lb <- velkSapplyLB(cl, seq_len(B), replicate_slope))
cat("\n== Serial lapply for comparison\n")
environment(replicate_slope) <- globalenv()
t_serial <- system.time(serial <- sapply(seq_len(B), replicate_slope))

cat(sprintf("slope %.4f, bootstrap SE %.4f, 95%% interval [%.4f, %.4f]\n",
            slope(cars), sd(par_lb), quantile(par_lb, 0.025), quantile(par_lb, 0.975)))
cat(sprintf("identical to serial: pre-split %s, load-balanced %s\n",
            identical(par_seq, serial), identical(par_lb, serial)))
cat(sprintf("elapsed: pre-split %.2f s, load-balanced %.2f s, serial %.2f s (%d cores, %d workers)\n",
            t_seq[["elapsed"]], t_lb[["elapsed"]], t_serial[["elapsed"]], parallel::detectCores(), velkWorkers(cl)))

cat("\n== A failure on a worker comes back as one R error\n")
res <- tryCatch(velkLapplyLB(cl, list(1, "a", 3), function(x) log(x)),
                error = function(e) conditionMessage(e))
cat(res)
cat("the workers go on:", unlist(velkLapply(cl, 1:4, function(x) x * 10)), "\n")

cat("\n== Shutting down\n")
velkStop(cl)
cat("done: the R session goes on after the workers have left\n")
