/* The physical limits for workload 3: seconds to memcpy n bytes once, into a
 * buffer already touched, or into one never touched before (page faults
 * included, as for every freshly allocated R vector). */
#include <R.h>
#include <Rinternals.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double time_copy(size_t n, int touch_target) {
  char *a = malloc(n), *b = malloc(n);
  if (!a || !b) { free(a); free(b); Rf_error("out of memory"); }
  memset(a, 1, n);
  if (touch_target) memset(b, 2, n); /* not a zero fill: that may become calloc */
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  memcpy(b, a, n);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  volatile char keep = b[n - 1];
  (void)keep;
  free(a);
  free(b);
  return (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
}

SEXP bench_memcpy(SEXP bytes) { return Rf_ScalarReal(time_copy((size_t)Rf_asReal(bytes), 1)); }

SEXP bench_memcpy_fresh(SEXP bytes) { return Rf_ScalarReal(time_copy((size_t)Rf_asReal(bytes), 0)); }
