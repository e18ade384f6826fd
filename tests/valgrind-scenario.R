# A few hundred operations on the master, for `make valgrind`.
.libPaths(c(".lib", .libPaths()))
library(Velk)
cl <- velkCluster(2)
for (i in 1:100) {
  velkCall(cl, function(x) x + 1, i)
  velkLapply(cl, as.list(1:5), function(x) x * 2)
  velkLapplyLB(cl, as.list(1:5), sqrt)
  try(velkCall(cl, function() stop("planned")), silent = TRUE)
}
velkStop(cl)
