// Errors: the MPI return-code check, the guarded steps around R code, the
// remote error objects and their summary, and R source run at start-up.
#include "velk.h"
#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// ==== MPI return-code check ===================================================

const char *(*velk_mpi_context)() = nullptr;

void _M(int rc) {
  if (rc == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int len = 0;
  std::memset(text, 0, sizeof text);
  if (MPI_Error_string(rc, text, &len) != MPI_SUCCESS)
    velk_format(text, sizeof text, "MPI error code %d", rc);
  const char *op = velk_mpi_context ? velk_mpi_context() : nullptr;
  if (op) Rf_error("Velk: MPI failed during %s: %s", op, text);
  Rf_error("%s", text);
}

void velk_format(char *buf, size_t size, const char *fmt, ...) {
  if (!buf || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  int r = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (r < 0) buf[0] = '\0';
  buf[size - 1] = '\0';
}

// ==== guarded steps ============================================================

namespace {
struct TryState {
  void (*body)(void *);
  void *data;
};

// The cells of R's option list that a guarded step switches for its length
// and puts back afterwards: "show.error.messages" and "error".  Found in one
// walk of .Options (no R code runs); the guard runs on every element and
// answer of an apply, so the symbols are looked up once per process.
struct OptionSwap {
  SEXP cell[2] = {R_NilValue, R_NilValue};
  SEXP saved[2] = {R_NilValue, R_NilValue};
  void set(SEXP quiet, SEXP handler) {
    static SEXP options_sym = nullptr, names[2];
    if (!options_sym) {
      options_sym = Rf_install(".Options");
      names[0] = Rf_install("show.error.messages");
      names[1] = Rf_install("error");
    }
    SEXP values[2] = {quiet, handler};
    int found = 0;
    for (SEXP o = Rf_findVarInFrame(R_BaseEnv, options_sym); TYPEOF(o) == LISTSXP && found < 2; o = CDR(o)) {
      SEXP tag = TAG(o);
      for (int i = 0; i < 2; i++)
        if (tag == names[i] && cell[i] == R_NilValue) {
          cell[i] = o;
          saved[i] = CAR(o);
          SETCAR(o, values[i]);
          found++;
        }
    }
  }
  void restore() {
    for (int i = 0; i < 2; i++)
      if (cell[i] != R_NilValue) SETCAR(cell[i], saved[i]);
  }
};
}  // namespace

static void try_body(void *data) {
  TryState *t = (TryState *)data;
  t->body(t->data);
}

// The guard runs on every element and answer of an apply, so it must cost
// next to nothing: R's own error catcher evaluates tryCatch() in R (tens of
// microseconds a call), while a top-level context is a few C frames.  Under
// it an error neither reaches the user's handlers nor their error option, and
// its text is not printed: it is taken from R's error buffer instead.
static SEXP no = nullptr;  // FALSE, kept until the library is unloaded

void velk_try_release() {
  if (no) R_ReleaseObject(no);
  no = nullptr;
}

bool velk_try(void (*body)(void *), void *data, char *msg, size_t size) {
  TryState t = {body, data};
  msg[0] = '\0';
  if (!no) {
    no = Rf_ScalarLogical(FALSE);
    R_PreserveObject(no);
    MARK_NOT_MUTABLE(no);
  }
  OptionSwap swap;
  swap.set(no, R_NilValue);
  PROTECT(swap.saved[0]);  // out of the option list while the step runs: keep both alive
  PROTECT(swap.saved[1]);
  Rboolean ok = R_ToplevelExec(try_body, &t);
  swap.restore();
  UNPROTECT(2);
  if (!ok) {
    const char *text = R_curErrorBuf();
    // R's buffer holds "Error in <call> : <message>\n"; keep the message.
    const char *colon = std::strstr(text, " : ");
    if (std::strncmp(text, "Error", 5) == 0 && colon) {
      text = colon + 3;
      while (*text == '\n' || *text == ' ') text++;  // a long call puts the message on a line of its own
    }
    else if (std::strncmp(text, "Error: ", 7) == 0) text += 7;
    velk_format(msg, size, "%s", *text ? text : "an R error");
    size_t n = std::strlen(msg);
    while (n > 0 && msg[n - 1] == '\n') msg[--n] = '\0';
  }
  return ok != FALSE;
}

// ==== remote errors ===========================================================

const char *const VELK_ERROR_CLASS = "Velk-try-error";

// File-local: the library loaded into a worker's R carries this file too, and
// the worker program exports its symbols.
static volatile sig_atomic_t velk_interrupted = 0;

void note_interrupt_signal() { velk_interrupted = 1; }

bool failure_was_interrupt() { return velk_interrupted || R_curErrorBuf()[0] == '\0'; }

extern "C" {
LibExtern int R_interrupts_pending;
}

void forget_interrupt_signal() {
  velk_interrupted = 0;
  R_interrupts_pending = 0;
}

SEXP make_remote_error(SEXP call) {
  // An interrupt ends R's evaluation without an error text of its own: say
  // what happened instead.
  const char *text = R_curErrorBuf();
  if (velk_interrupted) {
    velk_interrupted = 0;
    text = "interrupted: the worker received an interrupt signal while it ran this";
  } else if (text[0] == '\0') {
    // Left without an error: invokeRestart("abort"), or a jump to top level.
    text = "abandoned without an error: the evaluation jumped to the top level (invokeRestart(\"abort\"))";
  }
  const char *names[] = {"message", "call", ""};
  SEXP err = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(err, 0, Rf_mkString(text));
  SET_VECTOR_ELT(err, 1, call);
  Rf_setAttrib(err, R_ClassSymbol, Rf_mkString(VELK_ERROR_CLASS));
  UNPROTECT(1);
  return err;
}

static bool is_remote_error(SEXP x) {
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  return TYPEOF(cls) == STRSXP && XLENGTH(cls) == 1 &&
         std::strcmp(CHAR(STRING_ELT(cls, 0)), VELK_ERROR_CLASS) == 0;
}

// A one-line picture of the failing call: the function (a name, or a closure's
// formals) and the shape of each argument.  Argument data is never deparsed:
// it may be gigabytes.
static void append(char *buf, size_t size, const char *text) {
  size_t used = std::strlen(buf);
  if (used + 1 >= size) return;
  std::snprintf(buf + used, size - used, "%s", text);
}

static void describe_function(SEXP f, char *buf, size_t size) {
  switch (TYPEOF(f)) {
    case SYMSXP:
      append(buf, size, CHAR(PRINTNAME(f)));
      break;
    case STRSXP:
      append(buf, size, XLENGTH(f) >= 1 && STRING_ELT(f, 0) != NA_STRING ? CHAR(STRING_ELT(f, 0)) : "<name>");
      break;
    case CLOSXP: {
      append(buf, size, "function(");
      int i = 0;
      for (SEXP a = FORMALS(f); a != R_NilValue; a = CDR(a), i++) {
        if (i) append(buf, size, ", ");
        append(buf, size, TAG(a) == R_NilValue ? "" : CHAR(PRINTNAME(TAG(a))));
      }
      append(buf, size, ")");
      break;
    }
    case BUILTINSXP:
    case SPECIALSXP:
      append(buf, size, "<primitive>");
      break;
    default:
      append(buf, size, Rf_type2char(TYPEOF(f)));
  }
}

static void describe_value(SEXP v, char *buf, size_t size) {
  char piece[96];
  // A quoted argument reaches us as quote(x): describe x.
  if (TYPEOF(v) == LANGSXP && CAR(v) == Rf_install("quote") && CDR(v) != R_NilValue) v = CADR(v);
  if (Rf_isVector(v) || v == R_NilValue)
    velk_format(piece, sizeof piece, "<%s[%lld]>", Rf_type2char(TYPEOF(v)), (long long)Rf_xlength(v));
  else
    velk_format(piece, sizeof piece, "<%s>", Rf_type2char(TYPEOF(v)));
  append(buf, size, piece);
}

static void describe_call(SEXP call, char *buf, size_t size) {
  buf[0] = '\0';
  if (TYPEOF(call) != LANGSXP || Rf_length(call) < 3) return;
  SEXP fun = CADR(call), args = CADDR(call);
  append(buf, size, "failing call: ");
  describe_function(fun, buf, size);
  append(buf, size, "(");
  if (TYPEOF(args) == VECSXP) {
    SEXP names = Rf_getAttrib(args, R_NamesSymbol);
    R_xlen_t n = XLENGTH(args);
    for (R_xlen_t i = 0; i < n && std::strlen(buf) < 200; i++) {
      if (i) append(buf, size, ", ");
      if (names != R_NilValue && CHAR(STRING_ELT(names, i))[0]) {
        append(buf, size, CHAR(STRING_ELT(names, i)));
        append(buf, size, " = ");
      }
      describe_value(VECTOR_ELT(args, i), buf, size);
    }
    if (std::strlen(buf) >= 200 && n > 0) append(buf, size, ", ...");
  }
  append(buf, size, ")");
}

// Where the first failure happened: its element (position and name) or its
// worker, and the worker's host and pid when the process table knows them.
static void describe_place(SEXP results, R_xlen_t i, int per_element, char *buf, size_t size) {
  SEXP el = VECTOR_ELT(results, i);
  int rank = per_element ? 0 : (int)(i + 1);
  if (Rf_xlength(el) >= 4 && TYPEOF(VECTOR_ELT(el, 3)) == INTSXP && XLENGTH(VECTOR_ELT(el, 3)) == 1)
    rank = INTEGER(VECTOR_ELT(el, 3))[0];
  char piece[160];
  if (per_element) {
    SEXP names = Rf_getAttrib(results, R_NamesSymbol);
    const char *name = names != R_NilValue && STRING_ELT(names, i) != NA_STRING ? CHAR(STRING_ELT(names, i)) : "";
    if (name[0])
      velk_format(piece, sizeof piece, "element %lld (\"%.60s\")", (long long)i + 1, name);
    else
      velk_format(piece, sizeof piece, "element %lld", (long long)i + 1);
    append(buf, size, piece);
    if (rank > 0) append(buf, size, " on ");
  }
  if (rank > 0) {
    int n = 0;
    const ProcessRow *rows = last_process_table(&n);
    if (rows && rank < n && rows[rank].pid > 0)
      velk_format(piece, sizeof piece, "worker %d (host %s, pid %ld)", rank, rows[rank].host, rows[rank].pid);
    else
      velk_format(piece, sizeof piece, "worker %d", rank);
    append(buf, size, piece);
  }
}

long remote_error_text(SEXP results, int per_element, char *text, size_t size, R_xlen_t *first) {
  char message[512], second[512], call[512];
  std::memset(message, 0, sizeof message);
  std::memset(second, 0, sizeof second);
  long count = 0;
  R_xlen_t n = Rf_xlength(results);
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP el = VECTOR_ELT(results, i);
    if (!is_remote_error(el)) continue;
    if (count == 0) {
      *first = i;
      SEXP msg = Rf_xlength(el) >= 1 ? VECTOR_ELT(el, 0) : R_NilValue;
      if (TYPEOF(msg) == STRSXP && XLENGTH(msg) >= 1)
        velk_format(message, sizeof message, "%s", CHAR(STRING_ELT(msg, 0)));
      describe_place(results, i, per_element, second, sizeof second);
      if (Rf_xlength(el) >= 2) {
        describe_call(VECTOR_ELT(el, 1), call, sizeof call);
        if (call[0] && second[0]) append(second, sizeof second, "; ");
        append(second, sizeof second, call);
      }
    }
    count++;
  }
  if (count == 1) velk_format(text, size, "one remote produced an error: %s\n%s\n", message, second);
  if (count >= 2)
    velk_format(text, size, "%ld remote produced an errors; first error: %s\n%s\n", count, message, second);
  return count;
}

SEXP summarize_remote_errors(SEXP results, int per_element) {
  char text[1200];
  R_xlen_t first = 0;
  if (remote_error_text(results, per_element, text, sizeof text, &first) > 0) Rf_error("%s", text);
  return results;
}

// ==== R source text ===========================================================

SEXP eval_source_text(const char *text, int *failed) {
  ParseStatus status;
  SEXP src = PROTECT(Rf_mkString(text));
  SEXP exprs = PROTECT(R_ParseVector(src, -1, &status, R_NilValue));
  int err = 1;
  SEXP value = R_NilValue;
  if (TYPEOF(exprs) == EXPRSXP && XLENGTH(exprs) >= 1)
    value = R_tryEval(VECTOR_ELT(exprs, 0), R_GlobalEnv, &err);
  if (failed) *failed = err;
  UNPROTECT(2);
  return err ? R_NilValue : value;
}
