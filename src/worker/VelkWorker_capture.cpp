// What a user's function prints and signals on a worker, kept in the order it
// happened so that the master can replay it as its own output and conditions.
//
// Two sources feed one ordered list of events per evaluation:
//   - console text: the embedded R's console writer is ours, so print() and
//     cat() cost a memcpy into a buffer instead of a sink() per element;
//   - conditions: one calling handler, established with the primitive that
//     withCallingHandlers uses, once for a whole run of an apply's elements
//     (the runner closure) or once for a single call (the call closure).
// Per element, all that remains is resetting and checking two counters.
// Text is moved into the list whenever a condition arrives, which is what
// keeps output and conditions interleaved as they happened.
#include "worker.h"

#include <R_ext/Rdynload.h>
#ifndef _WIN32
#define R_INTERFACE_PTRS 1
#include <Rinterface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Console text of the running evaluation.  malloc'd: the console writer runs
// inside R's printing code, where allocating R objects is not safe.
char *text = nullptr;
size_t text_len = 0, text_cap = 0;
bool capturing = false;
bool unflushed = false;  // direct output waiting in stdout's buffer
// Live output (option Velk.live of the session): console text goes out at
// once, each line tagged with this worker's rank, instead of into the
// events; MPI forwards it to the session's terminal.
bool live = false;
bool line_start = true;

void write_live(const char *buf, int len) {
  for (int i = 0; i < len; i++) {
    if (line_start) std::fprintf(stdout, "[worker %d] ", MPI_rank);
    std::fputc(buf[i], stdout);
    line_start = buf[i] == '\n';
  }
  std::fflush(stdout);
}

// Preserved for the life of the worker: [0] the event list (grown by
// doubling, valid up to nevents), [1] the condition of the last uncaught
// error of this evaluation (or NULL).
SEXP store = nullptr;
R_xlen_t nevents = 0;

SEXP closures = nullptr;  // list(call = function(fun, args), run = function())

void console_write(const char *buf, int len, int otype) {
  if (len <= 0) return;
  if (capturing && live && otype == 0) {
    write_live(buf, len);
    return;
  }
  if (capturing && otype == 0) {
    if (text_len + (size_t)len > text_cap) {
      size_t cap = text_cap ? text_cap : 4096;
      while (cap < text_len + (size_t)len) cap *= 2;
      char *grown = (char *)std::realloc(text, cap);
      if (!grown) return;  // output is dropped rather than the worker lost
      text = grown;
      text_cap = cap;
    }
    std::memcpy(text + text_len, buf, (size_t)len);
    text_len += (size_t)len;
    return;
  }
  FILE *f = otype == 0 ? stdout : stderr;
  std::fwrite(buf, 1, (size_t)len, f);
  if (otype != 0) std::fflush(f);
  else unflushed = true;
}

void push_event(SEXP ev) {
  PROTECT(ev);
  SEXP list = VECTOR_ELT(store, 0);
  if (nevents == XLENGTH(list)) {
    SEXP grown = PROTECT(Rf_allocVector(VECSXP, 2 * XLENGTH(list)));
    for (R_xlen_t i = 0; i < nevents; i++) SET_VECTOR_ELT(grown, i, VECTOR_ELT(list, i));
    SET_VECTOR_ELT(store, 0, grown);
    UNPROTECT(1);
    list = grown;
  }
  SET_VECTOR_ELT(list, nevents++, ev);
  UNPROTECT(1);
}

// Pending console text becomes one event.  R strings cannot hold NUL bytes,
// so any that a user wrote are dropped instead of failing here, outside the
// guarded evaluation.
void flush_text() {
  if (text_len == 0) return;
  size_t k = 0;
  for (size_t i = 0; i < text_len; i++)
    if (text[i] != '\0') text[k++] = text[i];
  text_len = 0;
  if (k == 0) return;
  push_event(Rf_ScalarString(Rf_mkCharLenCE(text, (int)k, CE_NATIVE)));
}

// Called by the handler: an uncaught error is kept for the error object; any
// other condition becomes an event when capturing.  Answers whether the
// handler should muffle it.
SEXP capture_condition(SEXP cond, SEXP is_error) {
  if (Rf_asLogical(is_error) == TRUE) {
    SET_VECTOR_ELT(store, 1, cond);
    return Rf_ScalarLogical(FALSE);
  }
  if (!capturing) return Rf_ScalarLogical(FALSE);
  flush_text();
  push_event(cond);
  return Rf_ScalarLogical(TRUE);
}

// R's own interrupt handling (inside a sleep or a wait for input, R installs
// its own signal handler) reaches the worker only as this condition.
SEXP capture_interrupt() {
  note_interrupt_signal();
  return R_NilValue;
}

SEXP capture_run() {
  worker_capture_body(worker_capture_data);
  return R_NilValue;
}

const R_CallMethodDef capture_routines[] = {
    {"velk_capture_condition", (DL_FUNC)&capture_condition, 2},
    {"velk_capture_run", (DL_FUNC)&capture_run, 0},
    {"velk_capture_interrupt", (DL_FUNC)&capture_interrupt, 0},
    {"velk_node_event", (DL_FUNC)&worker_node_event, 1},
    {"velk_worker_status", (DL_FUNC)&worker_status, 0},
    {nullptr, nullptr, 0}};

// Calling the function by the name FUN gives conditions the short call
// "FUN(...)" instead of a deparsed closure (a name that no function bears is
// called as it is, so that the error names it).  The handler muffles what it recorded, so nothing is printed twice: messages
// and warnings by their own restarts, other conditions (progress updates,
// for one) by the first restart whose name starts with "muffle", whose name
// travels with the condition (attribute velk_muffle) so that the master can
// offer the same restart to its handlers.  Interrupts are only noted.
const char *const closure_source =
    "local({"
    "  record <- getNativeSymbolInfo('velk_capture_condition', '(embedding)')$address;"
    "  interrupted <- getNativeSymbolInfo('velk_capture_interrupt', '(embedding)')$address;"
    "  handler <- function(cond) {"
    "    if (inherits(cond, 'error')) return(invisible(.Call(record, cond, TRUE)));"
    "    if (inherits(cond, 'interrupt')) return(invisible(.Call(interrupted)));"
    "    if (inherits(cond, 'message')) { if (.Call(record, cond, FALSE)) invokeRestart('muffleMessage'); return(invisible()) };"
    "    if (inherits(cond, 'warning')) { if (.Call(record, cond, FALSE)) invokeRestart('muffleWarning'); return(invisible()) };"
    "    muffle <- NULL;"
    "    for (r in computeRestarts(cond))"
    "      if (is.character(r$name) && startsWith(r$name, 'muffle')) { muffle <- r; break };"
    "    if (!is.null(muffle)) attr(cond, 'velk_muffle') <- muffle$name;"
    "    if (.Call(record, cond, FALSE) && !is.null(muffle)) invokeRestart(muffle)"
    "  };"
    "  handlers <- list(handler);"
    "  body <- getNativeSymbolInfo('velk_capture_run', '(embedding)')$address;"
    "  list(call = function(fun, args) {"
    "         .Internal(.addCondHands('condition', handlers, environment(), NULL, TRUE));"
    "         if (!is.function(fun)) return(do.call(fun, args));"
    "         FUN <- fun;"
    "         do.call('FUN', args)"
    "       },"
    "       run = function() {"
    "         .Internal(.addCondHands('condition', handlers, environment(), NULL, TRUE));"
    "         .Call(body)"
    "       })"
    "})";
}  // namespace

void worker_capture_init() {
  R_registerRoutines(R_getEmbeddingDllInfo(), nullptr, capture_routines, nullptr, nullptr);
  store = Rf_allocVector(VECSXP, 2);
  R_PreserveObject(store);
  SET_VECTOR_ELT(store, 0, Rf_allocVector(VECSXP, 8));
  int failed = 0;
  closures = eval_source_text(closure_source, &failed);
  if (failed) Rf_error("Velk worker: the evaluation closures could not be made: %s", R_curErrorBuf());
  R_PreserveObject(closures);
#ifndef _WIN32
  // Every console write now comes to console_write: with no output files
  // set, R sends both streams through the console writer.  (On Windows the
  // writer is chosen when the embedded R starts; output there is not captured.)
  R_Outputfile = nullptr;
  R_Consolefile = nullptr;
  ptr_R_WriteConsole = nullptr;
  ptr_R_WriteConsoleEx = console_write;
#endif
}

SEXP worker_capture_closure() { return VECTOR_ELT(closures, 0); }
SEXP worker_capture_runner() { return VECTOR_ELT(closures, 1); }

void (*worker_capture_body)(void *) = nullptr;
void *worker_capture_data = nullptr;

void worker_capture_live(bool on) { live = on; }

void worker_capture_begin(bool capture) {
  capturing = capture;
  text_len = 0;
  nevents = 0;
  SET_VECTOR_ELT(store, 1, R_NilValue);
}

SEXP worker_capture_error_condition() { return VECTOR_ELT(store, 1); }

SEXP worker_capture_end() {
  flush_text();
  capturing = false;
  // What a function printed straight to the console shows when its element
  // is done, not when the buffer happens to fill.
  if (unflushed) {
    std::fflush(stdout);
    unflushed = false;
  }
  if (nevents == 0) return R_NilValue;
  SEXP list = VECTOR_ELT(store, 0);
  SEXP out = Rf_allocVector(VECSXP, nevents);
  for (R_xlen_t i = 0; i < nevents; i++) {
    SET_VECTOR_ELT(out, i, VECTOR_ELT(list, i));
    SET_VECTOR_ELT(list, i, R_NilValue);  // nothing of this evaluation outlives it
  }
  nevents = 0;
  return out;
}
