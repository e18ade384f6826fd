// The steps every worker handler shares: receiving the job (the function and
// its further arguments), resolving the function, building the argument list,
// guarded evaluation.
#include "worker.h"
#include "platform.h"

#include <cstring>

SEXP worker_receive_job(const MessageHeader *h) {
  return recv_object(VELK_Comm, commands_p2p ? 0 : -1, payload_length(h));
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

static int option_flag(SEXP opts, const char *name) {
  SEXP names = Rf_getAttrib(opts, R_NamesSymbol);
  if (names == R_NilValue) return 0;
  for (R_xlen_t i = 0; i < XLENGTH(opts); i++)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      int v = Rf_asLogical(VECTOR_ELT(opts, i));
      return v == NA_LOGICAL ? 0 : v;
    }
  return 0;
}

void worker_read_options(SEXP job, EvalOptions *o) {
  SEXP opts = TYPEOF(job) == VECSXP && XLENGTH(job) >= 3 ? VECTOR_ELT(job, 2) : R_NilValue;
  o->active = TYPEOF(opts) == VECSXP;
  o->capture = o->active && option_flag(opts, "capture");
  o->seeded = o->active && option_flag(opts, "seeded");
  o->chunked = o->active && option_flag(opts, "chunked");
  // Every job's options say whether its text goes out live.
  worker_capture_live(o->active && option_flag(opts, "live"));
}

// The remote error object, with what the master needs to raise the original
// condition and say where it happened: list(message, call, condition, worker).
static SEXP remote_error(SEXP call) {
  // An interrupt is no condition the handler recorded: what it holds then is
  // an older error's.
  bool interrupted = failure_was_interrupt();
  SEXP base = PROTECT(make_remote_error(call));
  SEXP err = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char *labels[] = {"message", "call", "condition", "worker"};
  for (int i = 0; i < 4; i++) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  SET_VECTOR_ELT(err, 0, VECTOR_ELT(base, 0));
  SET_VECTOR_ELT(err, 1, VECTOR_ELT(base, 1));
  SET_VECTOR_ELT(err, 2, interrupted ? R_NilValue : worker_capture_error_condition());
  SET_VECTOR_ELT(err, 3, Rf_ScalarInteger(MPI_rank));
  Rf_setAttrib(err, R_NamesSymbol, names);
  Rf_setAttrib(err, R_ClassSymbol, Rf_getAttrib(base, R_ClassSymbol));
  UNPROTECT(3);
  return err;
}

// The value, or list(value, events, worker) of class "Velk-captured" when the
// evaluation left events (not protected).
static SEXP with_events(SEXP value) {
  PROTECT(value);
  SEXP events = PROTECT(worker_capture_end());
  if (events == R_NilValue) {
    UNPROTECT(2);
    return value;
  }
  const char *names[] = {"value", "events", "worker", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, events);
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(MPI_rank));
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("Velk-captured"));
  UNPROTECT(3);
  return out;
}

void worker_forget_error() {
  static SEXP forget = nullptr;
  if (!forget) {
    forget = Rf_lang2(Rf_install(".Internal"), Rf_lang2(Rf_install("seterrmessage"), Rf_mkString("")));
    R_PreserveObject(forget);
  }
  int err = 0;
  R_tryEval(forget, R_BaseEnv, &err);
}

extern "C" {
LibExtern Rboolean R_interrupts_suspended;
}

// Interrupts are held back everywhere in the worker but inside the
// evaluation of a user's function: one that arrived while a job was being
// received and unserialized (which may run R code, loading a namespace)
// would otherwise jump out of the command loop and end the worker.  Held
// back, it stays pending and interrupts the job's evaluation, or is
// forgotten when the next job's header arrives.
void worker_hold_interrupts(bool hold) { R_interrupts_suspended = hold ? TRUE : FALSE; }

// R_tryEval and R_ToplevelExec catch every jump out of fun, so the hold is
// always taken up again.
static int eval_open(SEXP call, SEXP *value) {
  int err = 0;
  worker_hold_interrupts(false);
  *value = R_tryEval(call, R_GlobalEnv, &err);
  worker_hold_interrupts(true);
  return err;
}

SEXP worker_guarded_call(SEXP fun, SEXP args, const EvalOptions *o) {
  int err = 0;
  SEXP value;
  worker_forget_error();
  if (!o->active) {
    SEXP call = PROTECT(Rf_lang3(Velk_docall, fun, args));
    err = eval_open(call, &value);
    if (err) value = make_remote_error(call);
    UNPROTECT(1);
    return value;
  }
  SEXP call = PROTECT(Rf_lang3(worker_capture_closure(), fun, args));
  worker_capture_begin(o->capture);
  err = eval_open(call, &value);
  if (err) value = remote_error(call);
  value = with_events(value);
  UNPROTECT(1);
  return value;
}

SEXP worker_next_message(MessageHeader *h) {
  recv_header(VELK_Comm, 0, h);
  if (h->aux == AUX_END) return nullptr;
  // An interrupt from before this message was meant for work that has ended.
  forget_interrupt_signal();
  return recv_object(VELK_Comm, 0, payload_length(h));
}

// ==== results that cannot be serialized ========================================
//
// Serializing a result is the user's value at work outside the user's
// function: nested too deep for the C stack, or too large for memory, it
// would raise in the middle of the exchange and end the worker.  The counting
// pass (which every send makes first) therefore runs under a guard, and what
// fails it is replaced by an error object before anything is sent.

static char count_failure[1000];

// -1 when the counting failed (its text is in count_failure).
static int64_t guarded_length(SEXP x) {
  int64_t length = -1;
  if (!velk_try([&] { length = serialized_length(x); }, count_failure, sizeof count_failure)) return -1;
  return length;
}

static SEXP unserializable() {
  SEXP err = PROTECT(make_remote_error(R_NilValue));
  char text[1200];
  velk_format(text, sizeof text, "the result could not be serialized: %s", count_failure);
  SET_VECTOR_ELT(err, 0, Rf_mkString(text));
  UNPROTECT(1);
  return err;
}

SEXP worker_sendable(SEXP value, SEXP items, R_xlen_t from, R_xlen_t to, int64_t *length) {
  *length = guarded_length(value);
  if (*length >= 0) return value;
  if (TYPEOF(items) == VECSXP && from < to) {
    for (R_xlen_t j = from; j < to; j++)
      if (guarded_length(VECTOR_ELT(items, j)) < 0) SET_VECTOR_ELT(items, j, unserializable());
    *length = guarded_length(value);
    if (*length >= 0) return value;
  }
  SEXP err = PROTECT(unserializable());
  *length = serialized_length(err);
  UNPROTECT(1);
  return err;
}

void worker_reply(int cmd, int flag, SEXP value, SEXP items, R_xlen_t from, R_xlen_t to) {
  int64_t length = 0;
  value = PROTECT(worker_sendable(value, items, from, to, &length));
  send_object_message(VELK_Comm, 0, cmd, flag, value, length);
  UNPROTECT(1);
}

SEXP worker_run_job(SEXP job, int flag) {
  EvalOptions opts;
  worker_read_options(job, &opts);
  SEXP fun = PROTECT(worker_resolve_function(Rf_xlength(job) >= 1 ? VECTOR_ELT(job, 0) : R_NilValue));
  SEXP args = Rf_xlength(job) >= 2 ? VECTOR_ELT(job, 1) : R_NilValue;
  if (flag) args = Velk_enquote(args);
  PROTECT(args);
  SEXP value = worker_guarded_call(fun, args, &opts);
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
// by_name: the call's function is the symbol FUN (bound in the environment
// the call is evaluated in), so that conditions show "FUN(...)" instead of a
// deparsed closure.
static SEXP element_call(SEXP fun, SEXP further, bool by_name) {
  if (!Rf_isFunction(fun)) return R_NilValue;
  R_xlen_t m = Rf_xlength(further);
  SEXP names = Rf_getAttrib(further, R_NamesSymbol);
  SEXP call = PROTECT(Rf_allocVector(LANGSXP, m + 2));
  SETCAR(call, by_name ? Rf_install("FUN") : fun);
  SEXP cell = CDDR(call);
  for (R_xlen_t i = 0; i < m; i++, cell = CDR(cell)) {
    SETCAR(cell, VECTOR_ELT(further, i));
    if (names != R_NilValue && STRING_ELT(names, i) != NA_STRING && CHAR(STRING_ELT(names, i))[0])
      SET_TAG(cell, Rf_installChar(STRING_ELT(names, i)));
  }
  UNPROTECT(1);
  return call;
}

enum { SETUP_FUN, SETUP_FURTHER, SETUP_CALL, SETUP_SEED, SETUP_KIND, SETUP_ENV, SETUP_LENGTH };

// RNGkind(), or RNGkind(kinds) to set them: the generator a seeded apply
// leaves the worker on is the one it found, since removing .Random.seed
// alone leaves R on the kind of the last seed it read.  (RNGkind may make a
// .Random.seed of its own: the callers put the saved one back.)
static SEXP rng_kind(SEXP kinds) {
  SEXP fun = PROTECT(Rf_findFun(Rf_install("RNGkind"), R_BaseEnv));
  SEXP call = PROTECT(kinds == R_NilValue ? Rf_lang1(fun) : Rf_lang4(fun, R_NilValue, R_NilValue, R_NilValue));
  if (kinds != R_NilValue) {
    SEXP arg = CDR(call);
    for (int i = 0; i < 3; i++, arg = CDR(arg)) SETCAR(arg, Rf_ScalarString(STRING_ELT(kinds, i)));
  }
  int err = 0;
  SEXP v = R_tryEval(call, R_BaseEnv, &err);
  UNPROTECT(2);
  return err || TYPEOF(v) != STRSXP || XLENGTH(v) < 3 ? R_NilValue : v;
}

static void put_seed(SEXP saved) {
  if (saved == R_NilValue) {
    if (Rf_findVarInFrame3(R_GlobalEnv, R_SeedsSymbol, FALSE) != R_UnboundValue)
      R_removeVarFromFrame(R_SeedsSymbol, R_GlobalEnv);
  } else {
    Rf_defineVar(R_SeedsSymbol, saved, R_GlobalEnv);
  }
}

SEXP worker_apply_setup(const MessageHeader *header, EvalOptions *o) {
  SEXP job = PROTECT(worker_receive_job(header));
  worker_read_options(job, o);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, SETUP_LENGTH));
  SEXP fun = worker_resolve_function(Rf_xlength(job) >= 1 ? VECTOR_ELT(job, 0) : R_NilValue);
  SET_VECTOR_ELT(out, SETUP_FUN, fun);
  SET_VECTOR_ELT(out, SETUP_FURTHER, worker_further_args(job, header->flag));
  SET_VECTOR_ELT(out, SETUP_CALL, element_call(fun, VECTOR_ELT(out, SETUP_FURTHER), o->active));
  if (o->seeded) {
    SEXP seed = Rf_findVarInFrame3(R_GlobalEnv, R_SeedsSymbol, TRUE);
    SET_VECTOR_ELT(out, SETUP_SEED, seed == R_UnboundValue ? R_NilValue : seed);
    SET_VECTOR_ELT(out, SETUP_KIND, rng_kind(R_NilValue));
    put_seed(VECTOR_ELT(out, SETUP_SEED));
  }
  SEXP env = R_GlobalEnv;
  if (o->active) {
    env = R_NewEnv(R_GlobalEnv, FALSE, 0);
    SET_VECTOR_ELT(out, SETUP_ENV, env);
    Rf_defineVar(Rf_install("FUN"), fun, env);
  }
  SET_VECTOR_ELT(out, SETUP_ENV, env);
  UNPROTECT(2);
  return out;
}

void worker_apply_finish(SEXP setup, const EvalOptions *o) {
  if (!o->seeded) return;
  SEXP kinds = VECTOR_ELT(setup, SETUP_KIND);
  if (kinds != R_NilValue) rng_kind(kinds);
  put_seed(VECTOR_ELT(setup, SETUP_SEED));
}

namespace {
struct ElementRun {
  SEXP setup, elements, results;
  R_xlen_t next, end;
  int quote;
  const EvalOptions *o;
};
}  // namespace

// A seeded element is list(value, seed): the seed becomes .Random.seed and
// the value is what the function gets.
static SEXP take_seed(SEXP el, const EvalOptions *o) {
  if (!o->seeded || TYPEOF(el) != VECSXP || XLENGTH(el) != 2) return el;
  Rf_defineVar(R_SeedsSymbol, VECTOR_ELT(el, 1), R_GlobalEnv);
  return VECTOR_ELT(el, 0);
}

static void run_elements(void *data) {
  ElementRun *r = (ElementRun *)data;
  SEXP env = VECTOR_ELT(r->setup, SETUP_ENV);
  for (; r->next < r->end; r->next++) {
    SEXP call = VECTOR_ELT(r->setup, SETUP_CALL);
    SEXP el = take_seed(VECTOR_ELT(r->elements, r->next), r->o);
    // Only what evaluation would change needs quote(): a constant stands for
    // itself, and the call that conditions show reads FUN(2) then.
    bool needs_quote = r->quote && (TYPEOF(el) == SYMSXP || TYPEOF(el) == LANGSXP || TYPEOF(el) == PROMSXP ||
                                    TYPEOF(el) == BCODESXP || TYPEOF(el) == DOTSXP);
    SETCADR(call, needs_quote ? Rf_lang2(R_QuoteSymbol, el) : el);
    if (r->o->active) {
      worker_capture_begin(r->o->capture);
      SET_VECTOR_ELT(r->results, r->next, with_events(Rf_eval(call, env)));
    } else {
      SET_VECTOR_ELT(r->results, r->next, Rf_eval(call, env));
    }
    // A function that kept its own call (sys.call()) holds this very object;
    // the next element must not change what it kept.
    if (MAYBE_SHARED(call))
      SET_VECTOR_ELT(r->setup, SETUP_CALL,
                     element_call(VECTOR_ELT(r->setup, SETUP_FUN), VECTOR_ELT(r->setup, SETUP_FURTHER), r->o->active));
  }
}

// With options, the run goes through the runner closure, which establishes
// the capture handler once for all the elements of the run.
static SEXP runner_call = nullptr;
static void run_under_handler(void *data) {
  worker_capture_body = run_elements;
  worker_capture_data = data;
  if (!runner_call) {
    runner_call = Rf_lang1(worker_capture_runner());
    R_PreserveObject(runner_call);
  }
  Rf_eval(runner_call, R_GlobalEnv);
}

static void apply_elements(SEXP setup, SEXP elements, SEXP results, R_xlen_t from, R_xlen_t to, int quote,
                           const EvalOptions *o) {
  SEXP fun = VECTOR_ELT(setup, SETUP_FUN), further = VECTOR_ELT(setup, SETUP_FURTHER);
  if (VECTOR_ELT(setup, SETUP_CALL) == R_NilValue) {
    for (R_xlen_t j = from; j < to; j++) {
      SEXP el = take_seed(VECTOR_ELT(elements, j), o);
      SEXP args = PROTECT(worker_build_args(el, quote, further));
      SET_VECTOR_ELT(results, j, worker_guarded_call(fun, args, o));
      UNPROTECT(1);
    }
    return;
  }
  ElementRun run = {setup, elements, results, from, to, quote, o};
  while (run.next < run.end) {
    worker_forget_error();
    worker_hold_interrupts(false);
    bool done = R_ToplevelExec(o->active ? run_under_handler : run_elements, &run);
    worker_hold_interrupts(true);
    if (done) break;
    // Element run.next failed.  Its error object carries the call as do.call
    // would have made it (the error text is already in R's buffer).
    SEXP el = VECTOR_ELT(elements, run.next);
    if (o->seeded && TYPEOF(el) == VECSXP && XLENGTH(el) == 2) el = VECTOR_ELT(el, 0);
    SEXP args = PROTECT(worker_build_args(el, quote, further));
    SEXP failed = PROTECT(Rf_lang3(Velk_docall, fun, args));
    SET_VECTOR_ELT(results, run.next, o->active ? with_events(remote_error(failed)) : make_remote_error(failed));
    UNPROTECT(2);
    run.next++;
  }
}

void worker_apply_elements(SEXP setup, SEXP elements, SEXP results, R_xlen_t from, R_xlen_t to, int quote,
                           const EvalOptions *o) {
  int64_t start = plat_now_ns();
  apply_elements(setup, elements, results, from, to, quote, o);
  worker_status_note(to - from, plat_now_ns() - start);
}
