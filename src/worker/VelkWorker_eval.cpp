// The steps every worker handler shares: receiving the job (the function and
// its further arguments), resolving the function, building the argument list,
// guarded evaluation.
#include "worker.h"

SEXP worker_receive_job(const MessageHeader *h) { return recv_object(VELK_Comm, -1, payload_length(h)); }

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

SEXP worker_next_message(MessageHeader *h) {
  recv_header(VELK_Comm, 0, h);
  if (h->aux == 1) return nullptr;
  return recv_object(VELK_Comm, 0, payload_length(h));
}

void worker_reply(int cmd, int flag, SEXP value) {
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  reply->cmd = cmd;
  reply->aux = 0;
  reply->flag = flag;
  send_object_message(VELK_Comm, 0, reply, value);
}

SEXP worker_run_job(SEXP job, int flag) {
  SEXP fun = PROTECT(worker_resolve_function(Rf_xlength(job) >= 1 ? VECTOR_ELT(job, 0) : R_NilValue));
  SEXP args = Rf_xlength(job) >= 2 ? VECTOR_ELT(job, 1) : R_NilValue;
  if (flag) args = Velk_enquote(args);
  PROTECT(args);
  SEXP value = worker_guarded_call(fun, args);
  UNPROTECT(2);
  return value;
}

// ==== the applies' per-element evaluation =====================================
//
// Evaluating Velk_docall(fun, args) for each element costs an R closure,
// do.call's checks, a fresh argument list and a guard per element, several
// microseconds for a one-line function.  The applies instead build the call
// fun(<element>, further...) once and put each element into its first
// argument: what do.call would build and evaluate, without building it.  One
// guard covers a whole run of elements; when an element fails, its error
// object is made, the guard set up again and the run goes on after it.  So
// each failing element still gets its own error object, and the price of a
// guard is paid once per failure instead of once per element.

// NULL when fun is not a function (a name that names none): such a call would
// fail with another message than do.call gives, so those go the general way.
static SEXP element_call(SEXP fun, SEXP further) {
  if (!Rf_isFunction(fun)) return R_NilValue;
  R_xlen_t m = Rf_xlength(further);
  SEXP names = Rf_getAttrib(further, R_NamesSymbol);
  SEXP call = PROTECT(Rf_allocVector(LANGSXP, m + 2));
  SETCAR(call, fun);
  SEXP cell = CDDR(call);
  for (R_xlen_t i = 0; i < m; i++, cell = CDR(cell)) {
    SETCAR(cell, VECTOR_ELT(further, i));
    if (names != R_NilValue && STRING_ELT(names, i) != NA_STRING && CHAR(STRING_ELT(names, i))[0])
      SET_TAG(cell, Rf_installChar(STRING_ELT(names, i)));
  }
  UNPROTECT(1);
  return call;
}

SEXP worker_apply_setup(const MessageHeader *header) {
  SEXP job = PROTECT(worker_receive_job(header));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, worker_resolve_function(Rf_xlength(job) >= 1 ? VECTOR_ELT(job, 0) : R_NilValue));
  SET_VECTOR_ELT(out, 1, worker_further_args(job, header->flag));
  SET_VECTOR_ELT(out, 2, element_call(VECTOR_ELT(out, 0), VECTOR_ELT(out, 1)));
  UNPROTECT(2);
  return out;
}

namespace {
struct ElementRun {
  SEXP setup, elements, results;
  R_xlen_t next, end;
  int quote;
};
}  // namespace

static void run_elements(void *data) {
  ElementRun *r = (ElementRun *)data;
  for (; r->next < r->end; r->next++) {
    SEXP call = VECTOR_ELT(r->setup, 2);
    SEXP el = VECTOR_ELT(r->elements, r->next);
    SETCADR(call, r->quote ? Rf_lang2(R_QuoteSymbol, el) : el);
    SET_VECTOR_ELT(r->results, r->next, Rf_eval(call, R_GlobalEnv));
    // A function that kept its own call (sys.call()) holds this very object;
    // the next element must not change what it kept.
    if (MAYBE_SHARED(call)) SET_VECTOR_ELT(r->setup, 2, element_call(VECTOR_ELT(r->setup, 0), VECTOR_ELT(r->setup, 1)));
  }
}

void worker_apply_elements(SEXP setup, SEXP elements, SEXP results, R_xlen_t from, R_xlen_t to, int quote) {
  SEXP fun = VECTOR_ELT(setup, 0), further = VECTOR_ELT(setup, 1);
  if (VECTOR_ELT(setup, 2) == R_NilValue) {
    for (R_xlen_t j = from; j < to; j++) {
      SEXP args = PROTECT(worker_build_args(VECTOR_ELT(elements, j), quote, further));
      SET_VECTOR_ELT(results, j, worker_guarded_call(fun, args));
      UNPROTECT(1);
    }
    return;
  }
  ElementRun run = {setup, elements, results, from, to, quote};
  while (run.next < run.end) {
    if (R_ToplevelExec(run_elements, &run)) break;
    // Element run.next failed.  Its error object carries the call as do.call
    // would have made it (the error text is already in R's buffer).
    SEXP args = PROTECT(worker_build_args(VECTOR_ELT(elements, run.next), quote, further));
    SEXP failed = PROTECT(Rf_lang3(Velk_docall, fun, args));
    SET_VECTOR_ELT(results, run.next, make_remote_error(failed));
    UNPROTECT(2);
    run.next++;
  }
}
