// The steps every worker handler shares: receiving the job (the function and
// its further arguments), resolving the function, building the argument list,
// guarded evaluation.
#include "worker.h"

SEXP worker_receive_job(const MessageHeader *h) {
  SEXP raw = PROTECT(alloc_payload(h));
  bcast_payload(VELK_Comm, RAW(raw), XLENGTH(raw));
  SEXP job = Velk_unserialize(raw);
  UNPROTECT(1);
  return job;
}

// Rf_findFun raises when nothing is found; this lookup walks the same chain
// (global environment, then the search path) and reports absence instead.
static SEXP find_function(SEXP sym) {
  for (SEXP rho = R_GlobalEnv; rho != R_EmptyEnv; rho = ENCLOS(rho)) {
    SEXP v = Rf_findVarInFrame3(rho, sym, TRUE);
    if (v == R_UnboundValue) continue;
    if (TYPEOF(v) == PROMSXP) {
      PROTECT(v);
      v = Rf_eval(v, rho);
      UNPROTECT(1);
    }
    if (Rf_isFunction(v)) return v;
  }
  return R_NilValue;
}

SEXP worker_resolve_function(SEXP f) {
  SEXP found = R_NilValue;
  if (TYPEOF(f) == STRSXP && XLENGTH(f) == 1 && STRING_ELT(f, 0) != NA_STRING)
    found = find_function(Rf_installChar(STRING_ELT(f, 0)));
  else if (TYPEOF(f) == SYMSXP)
    found = find_function(f);
  return found != R_NilValue ? found : f;
}

static SEXP worker_further_args(SEXP job, int flag) {
  SEXP further = Rf_xlength(job) >= 2 ? VECTOR_ELT(job, 1) : R_NilValue;
  if (further == R_NilValue) further = Rf_allocVector(VECSXP, 0);
  if (!flag) return further;
  PROTECT(further);
  SEXP quoted = Velk_enquote(further);
  UNPROTECT(1);
  return quoted;
}

SEXP worker_build_args(SEXP element, int quote_element, SEXP further) {
  R_xlen_t m = Rf_xlength(further);
  SEXP args = PROTECT(Rf_allocVector(VECSXP, m + 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, m + 1));
  SET_VECTOR_ELT(args, 0, quote_element ? Rf_lang2(Rf_install("quote"), element) : element);
  SET_STRING_ELT(names, 0, R_BlankString);
  SEXP fnames = Rf_getAttrib(further, R_NamesSymbol);
  for (R_xlen_t i = 0; i < m; i++) {
    SET_VECTOR_ELT(args, i + 1, VECTOR_ELT(further, i));
    SET_STRING_ELT(names, i + 1, fnames == R_NilValue ? R_BlankString : STRING_ELT(fnames, i));
  }
  Rf_setAttrib(args, R_NamesSymbol, names);
  UNPROTECT(2);
  return args;
}

SEXP worker_guarded_call(SEXP fun, SEXP args) {
  SEXP call = PROTECT(Rf_lang3(Velk_docall, fun, args));
  int err = 0;
  SEXP value = R_tryEval(call, R_GlobalEnv, &err);
  if (err) value = make_remote_error(call);
  UNPROTECT(1);
  return value;
}

SEXP worker_apply_setup(const MessageHeader *header) {
  SEXP job = PROTECT(worker_receive_job(header));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, worker_resolve_function(Rf_xlength(job) >= 1 ? VECTOR_ELT(job, 0) : R_NilValue));
  SET_VECTOR_ELT(out, 1, worker_further_args(job, header->flag));
  UNPROTECT(2);
  return out;
}
