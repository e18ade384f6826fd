// What the package's R functions need to read a full answer quickly: most
// results are plain values, and only the few marked ones (captured output,
// remote errors) need work in R.
#include "master.h"

#include <cstring>

static bool marked(SEXP x) {
  if (!OBJECT(x)) return false;
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(cls) != STRSXP || XLENGTH(cls) != 1) return false;
  const char *c = CHAR(STRING_ELT(cls, 0));
  return std::strcmp(c, "Velk-captured") == 0 || std::strcmp(c, VELK_ERROR_CLASS) == 0;
}

// 1-based positions of the elements of class "Velk-captured" or "Velk-try-error".
extern "C" SEXP Velk_result_marks(SEXP results) {
  if (TYPEOF(results) != VECSXP) Rf_error("Velk: results must be a list");
  R_xlen_t n = XLENGTH(results), count = 0;
  for (R_xlen_t i = 0; i < n; i++) count += marked(VECTOR_ELT(results, i));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, count));
  for (R_xlen_t i = 0, k = 0; i < n; i++)
    if (marked(VECTOR_ELT(results, i))) REAL(out)[k++] = (double)(i + 1);
  UNPROTECT(1);
  return out;
}

// NULL when no element is a remote error; otherwise list(count, first
// position (1-based), the error summary's text).
extern "C" SEXP Velk_remote_error_text(SEXP results, SEXP per_element) {
  if (TYPEOF(results) != VECSXP) Rf_error("Velk: results must be a list");
  char text[1200];
  R_xlen_t first = 0;
  long count = remote_error_text(results, Rf_asLogical(per_element) == TRUE, text, sizeof text, &first);
  if (count == 0) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal((double)count));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)first + 1));
  SET_VECTOR_ELT(out, 2, Rf_mkString(text));
  UNPROTECT(1);
  return out;
}
