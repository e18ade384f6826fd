// Load-balanced apply (master side): one element at a time to whichever
// worker is free.
#include "master.h"
#include "platform.h"

// The element message: list(position as a double, X[[position + 1]]).
static SEXP element_message(SEXP X, R_xlen_t pos) {
  SEXP msg = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(msg, 0, Rf_ScalarReal((double)pos));
  SET_VECTOR_ELT(msg, 1, VECTOR_ELT(X, pos));
  SEXP raw = Velk_serialize_norealloc(msg);
  UNPROTECT(1);
  return raw;
}

// ==== answers as they arrive ==================================================
//
// The package's R functions may hang a function(position, value) on X as its
// attribute "velk.on.result", called for every answer as it arrives (a
// progress bar), or as "velk.on.marked", called only for the answers that
// may carry events (progress updates relayed from the workers): an object,
// or a chunk's list holding one.  The second costs nothing per plain answer.  It runs with
// the session's condition handlers in place, since progress handlers must see
// what it signals, so it may also jump out (an error, an interrupt, a
// handler's restart).  Such a jump is caught here, the work already handed
// out is collected so that the workers stay in step, and the jump then goes
// on from where it was caught.

namespace {
struct Notice {
  SEXP fun, pos, value;
};
struct Unwound {};
}  // namespace

static SEXP notice_body(void *data) {
  Notice *n = (Notice *)data;
  SEXP call = PROTECT(Rf_lang3(n->fun, n->pos, n->value));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return R_NilValue;
}

// R_UnwindProtect has restored R's state by now; the exception only carries
// control back past it to notify_answer.
static void notice_cleanup(void *, Rboolean jump) {
  if (jump) throw Unwound();
}

static bool maybe_marked(SEXP value) {
  if (OBJECT(value)) return true;
  if (TYPEOF(value) != VECSXP) return false;
  for (R_xlen_t i = 0; i < XLENGTH(value); i++)
    if (OBJECT(VECTOR_ELT(value, i))) return true;
  return false;
}

// False when the function jumped out; the jump waits in token.
static bool notify_answer(SEXP fun, R_xlen_t pos, SEXP value, SEXP token) {
  Notice n = {fun, PROTECT(Rf_ScalarReal((double)pos + 1)), value};
  bool ok = true;
  try {
    R_UnwindProtect(notice_body, &n, notice_cleanup, nullptr, token);
  } catch (Unwound &) {
    ok = false;
  }
  UNPROTECT(1);
  return ok;
}

extern "C" SEXP Velk_mpi_lapply_LB(SEXP handle, SEXP X, SEXP job, SEXP quote) {
  SEXP names = PROTECT(Rf_getAttrib(X, R_NamesSymbol));
  int flag = quote_flag(quote);
  MPI_Comm comm;
  int procs = 0;
  if (!apply_enter(handle, X, job, &comm, &procs)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  R_xlen_t n = XLENGTH(X);
  // With no worker no element could ever be placed.
  if (procs < 2 && n > 0)
    Rf_error("Velk: the load-balanced apply needs at least one worker, and this handle has none");

  int64_t length = serialized_length(job);
  // The stream header that hand-written messages start with is made by R on
  // first use: here, before anything is in flight, rather than inside the loop.
  positioned_length(R_NilValue);
  op_begin(comm, "a load-balanced apply");
  op_broadcast_job(comm, CMD_LAPPLY_LB, job, length, flag);

  // Up to `depth` elements wait at a worker whose tasks are short, so that it
  // finds its next element already there when it sends a result instead of
  // idling for the master's round trip.  A worker still reads them one at a
  // time, in order (MPI keeps the order of messages between two processes),
  // and reads its next header only after sending a result.  An element queued
  // behind a long task would wait for it while another worker idles, and a
  // round trip is nothing next to a long task: so a worker holds a second
  // element only while its last task took under fast_ns (none is known at
  // the start), and, with other workers that could take it, only while
  // there are more elements left than workers.  A round trip costs up to a
  // few milliseconds once the waits on both sides have backed off to
  // sleeping, so tasks of some milliseconds still gain from a second
  // element; what a queued element can cost is one task at the very end.
  // A lone worker has no one to idle while it holds one.
  constexpr int64_t fast_ns = 20000000;
  int depth = (int)option_number("Velk.lb.inflight", 2, false);
  if (depth > 64) depth = 64;
  int workers = procs > 1 ? procs - 1 : 0;
  int *held = (int *)R_alloc((size_t)procs, sizeof(int));    // elements a worker holds
  int *sent = (int *)R_alloc((size_t)procs, sizeof(int));    // elements ever sent to it
  int *fast = (int *)R_alloc((size_t)procs, sizeof(int));    // its last task was short
  int64_t *since = (int64_t *)R_alloc((size_t)procs, sizeof(int64_t));  // its current task began
  for (int w = 0; w < procs; w++) held[w] = sent[w] = fast[w] = 0;
  // Send slots, `depth` per worker, reused in turn: a slot comes round again
  // only after the element it carried was answered, so its sends are done (or
  // complete at once).  Each keeps the element's serialization, its header
  // and its requests untouched until then.  A small buffer stays with its
  // slot and takes the next element's message: tiny tasks allocate nothing.
  int nslots = workers * depth;
  SEXP slot_payload = PROTECT(Rf_allocVector(VECSXP, nslots));
  SEXP slot_requests = PROTECT(Rf_allocVector(VECSXP, nslots));
  int *slot_nreq = (int *)R_alloc((size_t)(nslots > 0 ? nslots : 1), sizeof(int));
  MessageHeader *heads = (MessageHeader *)R_alloc((size_t)(nslots > 0 ? nslots : 1), sizeof(MessageHeader));
  for (int i = 0; i < nslots; i++) slot_nreq[i] = 0;
  auto slot_reqs = [&](int slot) { return (MPI_Request *)RAW(VECTOR_ELT(slot_requests, slot)); };
  auto finish_slot = [&](int slot) {
    if (slot_nreq[slot] > 0) velk_wait(slot_nreq[slot], slot_reqs(slot), WAIT_DATA);
    slot_nreq[slot] = 0;
    SEXP old = VECTOR_ELT(slot_payload, slot);
    if (old != R_NilValue && XLENGTH(old) > RECV_KEEP_MAX) SET_VECTOR_ELT(slot_payload, slot, R_NilValue);
  };

  SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
  if (names != R_NilValue) Rf_setAttrib(result, R_NamesSymbol, names);
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  SEXP answer_buffer = PROTECT(Rf_allocVector(VECSXP, 1));  // reused by the answers of one piece

  SEXP on_result = Rf_getAttrib(X, Rf_install("velk.on.result"));
  bool every = Rf_isFunction(on_result);
  if (!every) on_result = Rf_getAttrib(X, Rf_install("velk.on.marked"));
  if (!Rf_isFunction(on_result)) on_result = R_NilValue;
  SEXP token = PROTECT(on_result != R_NilValue ? R_MakeUnwindCont() : R_NilValue);
  bool jumped = false;  // on_result jumped out: hand out nothing more

  // An element that cannot be sent (or a result that cannot be read) fails
  // the call, but only after the exchange is finished: no more elements go
  // out, those in flight come back, the end headers go out.  The workers
  // stay in step.
  char failure[1200];
  failure[0] = '\0';
  R_xlen_t next = 0;
  int inflight = 0;
  // The first pass looks at every worker; after it, what a worker may take
  // changes only when it answers (its held count, its speed), so each later
  // pass looks at the worker that answered alone: the cost of a task does not
  // grow with the number of workers.
  int first = 1, last = procs - 1;
  while ((next < n && !op_interrupted() && !jumped && !failure[0]) || inflight > 0) {
    // Scratch memory of one pass goes back at its end: a long apply would
    // otherwise pile up one request array per element until the call returns.
    const void *vmax = vmaxget();
    // Fill level by level, so that with fewer elements than places every
    // worker gets one before any gets a second.
    for (int level = 1; level <= depth; level++) {
      for (int w = first; w <= last && next < n && !op_interrupted() && !jumped && !failure[0]; w++) {
        if (held[w] >= level) continue;
        if (level > 1 && workers > 1 && (!fast[w] || n - next <= workers)) continue;
        int slot = (w - 1) * depth + sent[w] % depth;
        finish_slot(slot);
        SEXP el = VECTOR_ELT(X, next);
        // A plain element is written by hand into the slot's buffer; any
        // other goes through R's serializer.
        int64_t len = positioned_length(el);
        bool by_hand = len >= 0 && len <= CHUNK_SIZE;
        SEXP raw = VECTOR_ELT(slot_payload, slot);
        char why[1000];
        if (!by_hand || raw == R_NilValue || XLENGTH(raw) < len) {
          raw = R_NilValue;
          SET_VECTOR_ELT(slot_payload, slot, R_NilValue);
          bool made = velk_try(
              [&] {
                raw = by_hand ? Rf_allocVector(RAWSXP, (R_xlen_t)(len < 256 ? 256 : len)) : element_message(X, next);
                R_PreserveObject(raw);
              },
              why, sizeof why);
          if (!made) {
            velk_format(failure, sizeof failure, "Velk: element %lld of X could not be sent to a worker: %s\n",
                        (long long)next + 1, why);
            break;
          }
          SET_VECTOR_ELT(slot_payload, slot, raw);
          R_ReleaseObject(raw);
        }
        if (by_hand)
          positioned_serialize((double)next, el, RAW(raw));
        else
          len = XLENGTH(raw);
        int need = 1 + payload_pieces(len);
        SEXP rq = VECTOR_ELT(slot_requests, slot);
        if (rq == R_NilValue || XLENGTH(rq) < (R_xlen_t)(need * sizeof(MPI_Request))) {
          rq = Rf_allocVector(RAWSXP, (R_xlen_t)(need * sizeof(MPI_Request)));
          SET_VECTOR_ELT(slot_requests, slot, rq);
        }
        slot_nreq[slot] = post_bytes(comm, w, &heads[slot], CMD_LAPPLY_LB, flag, RAW(raw), len, slot_reqs(slot));
        if (held[w]++ == 0) since[w] = plat_now_ns();
        sent[w]++;
        inflight++;
        next++;
      }
    }
    if (inflight > 0) {
      int s = probe_header(comm);
      recv_header(comm, s, reply);
      char why[1000];
      int64_t rlen = payload_length(reply);
      SEXP msg = rlen > 0 && rlen <= CHUNK_SIZE ? recv_piece_or_drain(comm, s, rlen, answer_buffer, why, sizeof why)
                                                : recv_object_or_drain(comm, s, rlen, why, sizeof why);
      if (!msg) {
        if (!failure[0])
          velk_format(failure, sizeof failure, "Velk: a result of worker %d could not be read: %s\n", s, why);
      } else {
        PROTECT(msg);
        R_xlen_t pos = (R_xlen_t)REAL(VECTOR_ELT(msg, 0))[0];
        if (pos >= 0 && pos < n) {
          SEXP value = VECTOR_ELT(msg, 1);
          SET_VECTOR_ELT(result, pos, value);
          if (on_result != R_NilValue && !jumped && (every || maybe_marked(value)))
            jumped = !notify_answer(on_result, pos, value, token);
        }
        UNPROTECT(1);
      }
      inflight--;
      // The next element, if one waits there, starts now.
      int64_t now = plat_now_ns();
      fast[s] = now - since[s] < fast_ns;
      since[s] = now;
      held[s]--;
      first = last = s;
    }
    vmaxset(vmax);
  }
  for (int slot = 0; slot < nslots; slot++) finish_slot(slot);
  op_send_end_headers(comm, procs, CMD_LAPPLY_LB);
  op_end();
  if (jumped) R_ContinueUnwind(token);
  if (failure[0]) Rf_error("%s(the workers finished the elements they had and stay usable)", failure);
  if (!job_has_options(job)) summarize_remote_errors(result, 1);
  UNPROTECT(6);
  return result;
}
