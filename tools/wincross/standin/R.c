/* A stand-in for R.dll, built from R.def for the tests that run the
 * deliverables under wine: it exports exactly the names of R.def, so the
 * Windows loader checks every import of Velk.dll and VelkWorker64.exe from
 * R.dll against that list.  It is no R.  The few functions a worker program
 * meets before it needs MPI behave as R's do (start-up, the top-level
 * catch, an error, printing); every other function prints its name and
 * returns 0.  build.sh writes those from R.def into a file compiled with
 * this one. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

typedef void *SEXP;

/* R's variables: what a package reads of R.dll's data. */
SEXP R_BaseEnv, R_BlankString, R_ClassSymbol, R_EmptyEnv, R_GlobalEnv, R_NaString, R_NamesSymbol, R_NilValue,
    R_QuoteSymbol, R_SeedsSymbol, R_UnboundValue;
int R_NaInt = -2147483647 - 1;
double R_NaReal;
int R_Interactive = 1, R_NoEcho = 0;
char *R_TempDir = NULL;
int R_interrupts_pending = 0, R_interrupts_suspended = 0;

void standin_r_trace(const char *name) {
  fprintf(stderr, "R.dll stand-in: %s\n", name);
  fflush(stderr);
}

int Rf_initEmbeddedR(int argc, char **argv) {
  (void)argc;
  (void)argv;
  standin_r_trace("Rf_initEmbeddedR");
  return 1;
}

/* The top-level catch, as R's: an error in fun returns FALSE with its
 * message in R_curErrorBuf(), and no C++ frame between is unwound. */
static char error_buf[8192];
static void *toplevel[5];
static int in_toplevel = 0;

int R_ToplevelExec(void (*fun)(void *), void *data) {
  standin_r_trace("R_ToplevelExec");
  void *outer[5];
  int was_in = in_toplevel;
  for (int i = 0; i < 5; i++) outer[i] = toplevel[i];
  int ok = 1;
  if (__builtin_setjmp(toplevel) == 0) {
    in_toplevel = 1;
    fun(data);
  } else {
    ok = 0;
  }
  in_toplevel = was_in;
  for (int i = 0; i < 5; i++) toplevel[i] = outer[i];
  return ok;
}

void Rf_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error_buf, sizeof error_buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "R.dll stand-in: Rf_error: %s\n", error_buf);
  fflush(stderr);
  if (in_toplevel) __builtin_longjmp(toplevel, 1);
  exit(2);
}

const char *R_curErrorBuf(void) { return error_buf; }

void Rprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void REprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
