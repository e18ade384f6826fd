/* The physical limit for workload 3: seconds to memcpy n bytes once. */
#include <R.h>
#include <Rinternals.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

SEXP bench_memcpy(SEXP bytes) {
  size_t n = (size_t)Rf_asReal(bytes);
  char *a = malloc(n), *b = malloc(n);
  if (!a || !b) { free(a); free(b); Rf_error("out of memory"); }
  memset(a, 1, n);
  memset(b, 2, n);  /* touch both so page faults are not timed (a zero fill may become calloc) */
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  memcpy(b, a, n);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  volatile char keep = b[n - 1];
  (void)keep;
  free(a);
  free(b);
  return Rf_ScalarReal((double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec));
}

/* The same copy into memory never touched before, as every transfer into a
 * freshly allocated R vector pays it: page faults included. */
SEXP bench_memcpy_fresh(SEXP bytes) {
  size_t n = (size_t)Rf_asReal(bytes);
  char *a = malloc(n), *b = malloc(n);
  if (!a || !b) { free(a); free(b); Rf_error("out of memory"); }
  memset(a, 1, n);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  memcpy(b, a, n);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  volatile char keep = b[n - 1];
  (void)keep;
  free(a);
  free(b);
  return Rf_ScalarReal((double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec));
}
