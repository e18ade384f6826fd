// Lists: quoting the elements of a list, and dealing a list round robin.
#include "velk.h"

// Wraps list elements in quote() calls, so that evaluating a call built from them yields each
// element itself, and deals a list into k pieces in turn, like cards. Both build new lists that
// share the elements and carry names over.
extern "C" SEXP Velk_enquote(SEXP x) {
  R_xlen_t len = Rf_xlength(x);
  SEXP names = PROTECT(Rf_getAttrib(x, R_NamesSymbol));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, len));
  SEXP quote = Rf_install("quote");
  for (R_xlen_t i = 0; i < len; i++)
    SET_VECTOR_ELT(out, i, Rf_lang2(quote, VECTOR_ELT(x, i)));
  if (names != R_NilValue) Rf_setAttrib(out, R_NamesSymbol, Rf_duplicate(names));
  UNPROTECT(2);
  return out;
}

extern "C" SEXP Velk_splitList(SEXP x, SEXP n) {
  if (TYPEOF(x) != VECSXP) return x;
  // An empty or non-numeric count would be read past its end or
  // reinterpreted as a huge number of pieces.
  if ((TYPEOF(n) != INTSXP && TYPEOF(n) != REALSXP && TYPEOF(n) != LGLSXP) || XLENGTH(n) != 1)
    Rf_error("Velk: the number of pieces must be one number");
  int k = Rf_asInteger(n);
  // A double too large for an int also arrives here as NA; a fraction is truncated, so 2.9 means 2
  // pieces.
  if (k == NA_INTEGER) Rf_error("Velk: the number of pieces must be one number, not NA");
  R_xlen_t len = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)k));
  SEXP names = PROTECT(Rf_getAttrib(x, R_NamesSymbol));
  SEXP cls = PROTECT(Rf_getAttrib(x, R_ClassSymbol));
  if (k > 0) {
    // With 7 elements and k = 3, q = 2 and r = 1: the pieces hold 3, 2 and 2. When k exceeds the
    // length, the last pieces are empty lists.
    R_xlen_t q = len / k, r = len % k;
    for (R_xlen_t i = 0; i < k; i++) {
      R_xlen_t m = q + (i < r ? 1 : 0);
      SEXP piece = PROTECT(Rf_allocVector(VECSXP, m));
      SEXP pnames = R_NilValue;
      if (names != R_NilValue) pnames = PROTECT(Rf_allocVector(STRSXP, m));
      for (R_xlen_t j = 0; j < m; j++) {
        // Piece 0 of those 3 takes elements 0, 3 and 6.
        R_xlen_t src = i + j * k;
        SET_VECTOR_ELT(piece, j, VECTOR_ELT(x, src));
        if (names != R_NilValue) SET_STRING_ELT(pnames, j, STRING_ELT(names, src));
      }
      if (names != R_NilValue) {
        Rf_setAttrib(piece, R_NamesSymbol, pnames);
        // Pops pnames only; piece must stay protected until out holds it.
        UNPROTECT(1);
      }
      if (cls != R_NilValue) Rf_setAttrib(piece, R_ClassSymbol, cls);
      SET_VECTOR_ELT(out, i, piece);
      UNPROTECT(1);
    }
  }
  UNPROTECT(3);
  return out;
}
