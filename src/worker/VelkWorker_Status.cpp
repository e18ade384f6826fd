// What velkStatus() shows of a worker: how many elements of applies it has
// evaluated, and how long it spent evaluating them, since it started.
#include "worker.h"

#include "platform.h"

namespace {
double tasks_done = 0;
int64_t busy_ns = 0;
}  // namespace

void worker_status_note(R_xlen_t elements, int64_t ns) {
  tasks_done += (double)elements;
  if (ns > 0) busy_ns += ns;
}

// c(tasks done, seconds busy), for the registered routine velk_worker_status.
SEXP worker_status() {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = tasks_done;
  REAL(out)[1] = (double)busy_ns / 1e9;
  UNPROTECT(1);
  return out;
}
