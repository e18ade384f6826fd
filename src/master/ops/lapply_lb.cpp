// Load-balanced apply (master side): one element at a time to whichever
// worker is free.  In three parts: the slot pool, which keeps what a posted
// element needs until its sends are done; the answer reader; and the
// scheduler, which decides who gets the next element.
//
// With re-runs asked for (X's attribute "velk.retry", the bound), a worker
// found dead during the apply does not end it: the elements it held go back
// into the queue, the survivors take them, and it gets no end header.  Only
// the element it was running counts against the bound (those queued behind
// it had not started), so a task that kills every worker it runs on ends the
// apply after bound + 1 deaths.  Without re-runs, a death ends the apply
// once the survivors have answered what they hold, and the cluster goes on
// without the dead.  What was computed always reaches the
// caller: through the environment in X's attribute "velk.partial", which
// gets the results so far, which ones are in, the dead workers and the
// elements run again, whatever way the apply ends.
#include "master.h"
#include "platform.h"
#include "runtime.h"

#include <cstring>

// The most elements that may wait at one worker (option Velk.lb.inflight).
constexpr int MAX_DEPTH = 64;
// A worker's task counts as short below this: only then is a second element
// queued behind it (see schedule).
constexpr int64_t FAST_TASK_NS = 20000000;
// How long the answers a dead worker sent before it died are looked for.
constexpr int64_t LEFT_BEHIND_NS = 20000000;
// A slot's buffer is made at least this large, so that small elements of
// different sizes keep reusing it.
constexpr int64_t MIN_SLOT_BYTES = 256;

// The element message: list(position as a double, X[[position + 1]]).
static SEXP element_message(SEXP X, R_xlen_t pos) {
  SEXP msg = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(msg, 0, Rf_ScalarReal((double)pos));
  SET_VECTOR_ELT(msg, 1, VECTOR_ELT(X, pos));
  SEXP raw = Velk_serialize_norealloc(msg);
  UNPROTECT(1);
  return raw;
}

// ==== slot pool ================================================================
//
// Send slots, `depth` per worker, reused in turn: a slot comes round again
// only after the element it carried was answered, so its sends are done (or
// complete at once).  Each keeps the element's serialization, its header and
// its requests untouched until then.  A small buffer stays with its slot and
// takes the next element's message: tiny tasks allocate nothing.
//
// Everything MPI may still read or write lives in one R list, the pool: when
// the apply is abandoned midway (a worker died, a second interrupt), the
// requests still pending are withdrawn and the pool is kept for good, since
// MPI need not honour the withdrawal of a send under way.

enum { POOL_PAYLOADS, POOL_REQUESTS, POOL_HEADERS, POOL_NREQ, POOL_HOLDER, POOL_LENGTH };

namespace {
struct SlotPool {
  SEXP list;              // the pool (protected by the caller)
  SEXP payloads, requests, holder;  // its lists, looked up once (per element they would cost)
  int nslots;
  MessageHeader *heads;   // one per slot, then the header of the answer being read
  int *nreq;              // requests in use per slot
};
}  // namespace

static SEXP pool_new(int nslots) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, POOL_LENGTH));
  SET_VECTOR_ELT(list, POOL_PAYLOADS, Rf_allocVector(VECSXP, nslots));
  SET_VECTOR_ELT(list, POOL_REQUESTS, Rf_allocVector(VECSXP, nslots));
  SET_VECTOR_ELT(list, POOL_HEADERS, Rf_allocVector(RAWSXP, (R_xlen_t)((nslots + 1) * sizeof(MessageHeader))));
  SEXP nreq = Rf_allocVector(INTSXP, nslots);
  SET_VECTOR_ELT(list, POOL_NREQ, nreq);
  for (int i = 0; i < nslots; i++) INTEGER(nreq)[i] = 0;
  // The vector one-piece answers are received into, reused (see recv_object_or_drain).
  SET_VECTOR_ELT(list, POOL_HOLDER, Rf_allocVector(VECSXP, 1));
  UNPROTECT(1);
  return list;
}

static SlotPool pool_of(SEXP list) {
  SlotPool p;
  p.list = list;
  p.payloads = VECTOR_ELT(list, POOL_PAYLOADS);
  p.requests = VECTOR_ELT(list, POOL_REQUESTS);
  p.holder = VECTOR_ELT(list, POOL_HOLDER);
  p.nslots = (int)XLENGTH(p.payloads);
  p.heads = (MessageHeader *)RAW(VECTOR_ELT(list, POOL_HEADERS));
  p.nreq = INTEGER(VECTOR_ELT(list, POOL_NREQ));
  return p;
}

static MPI_Request *slot_requests(const SlotPool *p, int slot) {
  return (MPI_Request *)RAW(VECTOR_ELT(p->requests, slot));
}

// The slot's sends are done; it can take the next element.
static void pool_finish(SlotPool *p, int slot) {
  if (p->nreq[slot] > 0) velk_wait(p->nreq[slot], slot_requests(p, slot), WAIT_DATA);
  p->nreq[slot] = 0;
  SEXP old = VECTOR_ELT(p->payloads, slot);
  if (old != R_NilValue && XLENGTH(old) > RECV_KEEP_MAX) SET_VECTOR_ELT(p->payloads, slot, R_NilValue);
}

// The slot's sends went to a worker that is gone: they are withdrawn, and
// the pool, whose buffer MPI may still read, is kept for good (*kept).
static void pool_withdraw(SlotPool *p, int slot, bool *kept) {
  if (p->nreq[slot] == 0) return;
  MPI_Request *reqs = slot_requests(p, slot);
  for (int i = 0; i < p->nreq[slot]; i++) {
    if (reqs[i] == MPI_REQUEST_NULL) continue;
    MPI_Cancel(&reqs[i]);
    MPI_Request_free(&reqs[i]);
    *kept = true;
  }
  p->nreq[slot] = 0;
}

// Writes the message of element `pos` into the slot (a plain element by hand
// into the slot's own buffer, any other through R's serializer).  Returns its
// length, or -1 with R's error text in why.
static int64_t pool_load(SlotPool *p, int slot, SEXP X, R_xlen_t pos, char *why, size_t size) {
  SEXP payloads = p->payloads;
  SEXP el = VECTOR_ELT(X, pos);
  int64_t len = positioned_length(el);
  bool by_hand = len >= 0 && len <= CHUNK_SIZE;
  SEXP raw = VECTOR_ELT(payloads, slot);
  if (!by_hand || raw == R_NilValue || XLENGTH(raw) < len) {
    SET_VECTOR_ELT(payloads, slot, R_NilValue);
    raw = velk_try_value(
        [&] {
          return by_hand ? Rf_allocVector(RAWSXP, (R_xlen_t)(len < MIN_SLOT_BYTES ? MIN_SLOT_BYTES : len))
                         : element_message(X, pos);
        },
        why, size);
    if (!raw) return -1;
    SET_VECTOR_ELT(payloads, slot, raw);
  }
  if (!by_hand) return XLENGTH(raw);
  positioned_serialize((double)pos, el, RAW(raw));
  return len;
}

// Posts the slot's message (its first `length` bytes) to worker w.
static void pool_post(SlotPool *p, int slot, MPI_Comm comm, int w, int flag, int64_t length) {
  int need = 1 + payload_pieces(length);
  SEXP rq = VECTOR_ELT(p->requests, slot);
  if (rq == R_NilValue || XLENGTH(rq) < (R_xlen_t)(need * sizeof(MPI_Request))) {
    rq = Rf_allocVector(RAWSXP, (R_xlen_t)(need * sizeof(MPI_Request)));
    SET_VECTOR_ELT(p->requests, slot, rq);
  }
  SEXP raw = VECTOR_ELT(p->payloads, slot);
  p->nreq[slot] = post_bytes(comm, w, &p->heads[slot], CMD_LAPPLY_LB, flag, RAW(raw), length, (MPI_Request *)RAW(rq));
}

// R jumped out of the apply: pending requests are withdrawn and the pool,
// whose buffers MPI may still use, is kept for good.
static void pool_abandon(SlotPool *p) {
  bool kept = false;
  for (int slot = 0; slot < p->nslots; slot++) pool_withdraw(p, slot, &kept);
  R_PreserveObject(p->list);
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
struct Answers {
  SEXP result;     // the apply's result list
  R_xlen_t n;      // its length
  SEXP on_result;  // the function told of answers, or R_NilValue
  bool every;      // told of every answer, not only of the marked ones
  SEXP token;      // where a jump out of on_result waits
  bool jumped;     // on_result jumped out: hand out nothing more
  // An element that cannot be sent (or a result that cannot be read) fails
  // the call, but only after the exchange is finished: no more elements go
  // out, those in flight come back, the end headers go out.  The workers
  // stay in step.
  char failure[1200];
  int *done;       // per element: its answer is in
  Journal *journal;  // where answers are written as they arrive, or null
  // The answers in so far from the first on (all of 0 .. frontier - 1), and
  // the furthest marked answer told of: the R function hears of an answer
  // that moves the frontier past a marked one still waiting, so that it can
  // relay output in order as soon as every answer before it is in.
  R_xlen_t frontier, max_marked;
};
}  // namespace

static bool maybe_marked(SEXP value) {
  if (OBJECT(value)) return true;
  if (TYPEOF(value) != VECSXP) return false;
  for (R_xlen_t i = 0; i < XLENGTH(value); i++)
    if (OBJECT(VECTOR_ELT(value, i))) return true;
  return false;
}

// fun(position, value, frontier), 1-based.  False when the function jumped
// out; the jump waits in token.
static bool notify_answer(SEXP fun, R_xlen_t pos, SEXP value, R_xlen_t frontier, SEXP token) {
  SEXP position = PROTECT(Rf_ScalarReal((double)pos + 1));
  SEXP front = PROTECT(Rf_ScalarReal((double)frontier));
  bool ok = true;
  try {
    velk_unwind_protect(token, [&] {
      SEXP call = PROTECT(Rf_lang4(fun, position, value, front));
      Rf_eval(call, R_GlobalEnv);
      UNPROTECT(1);
      return R_NilValue;
    });
  } catch (RUnwind &) {
    ok = false;
  }
  UNPROTECT(2);
  return ok;
}

// Takes in the answer whose header worker s has sent (a probe found it),
// and puts its value in place.  Returns its element, or -1.
static R_xlen_t read_answer(MPI_Comm comm, int s, SlotPool *pool, Answers *a) {
  MessageHeader *reply = &pool->heads[pool->nslots];
  recv_probed_header(comm, s, reply);
  char why[1000];
  SEXP msg = recv_object_or_drain(comm, s, payload_length(reply), why, sizeof why, pool->holder);
  if (!msg) {
    if (!a->failure[0])
      velk_format(a->failure, sizeof a->failure, "Velk: a result of worker %d could not be read: %s\n", s, why);
    return -1;
  }
  PROTECT(msg);
  R_xlen_t pos = (R_xlen_t)REAL(VECTOR_ELT(msg, 0))[0];
  // An element taken back from a worker that died may answer twice: late
  // from the dead worker, and from its re-run.  The first answer counts;
  // the handler hears of it once.
  if (pos >= 0 && pos < a->n && !a->done[pos]) {
    SEXP value = VECTOR_ELT(msg, 1);
    SET_VECTOR_ELT(a->result, pos, value);
    a->done[pos] = 1;
    if (a->journal) journal_record(a->journal, pos, value);
    R_xlen_t before = a->frontier;
    while (a->frontier < a->n && a->done[a->frontier]) a->frontier++;
    bool marked = maybe_marked(value);
    bool releases = a->frontier > before && a->max_marked >= before;
    if (marked && pos > a->max_marked) a->max_marked = pos;
    if (a->on_result != R_NilValue && !a->jumped && (a->every || marked || releases))
      a->jumped = !notify_answer(a->on_result, pos, value, a->frontier, a->token);
  }
  UNPROTECT(1);
  return pos >= 0 && pos < a->n ? pos : -1;
}

// ==== scheduler =================================================================
//
// Up to `depth` elements wait at a worker whose tasks are short, so that it
// finds its next element already there when it sends a result instead of
// idling for the master's round trip.  A worker still reads them one at a
// time, in order (MPI keeps the order of messages between two processes),
// and reads its next header only after sending a result.  An element queued
// behind a long task would wait for it while another worker idles, and a
// round trip is nothing next to a long task: so a worker holds a second
// element only while its last task took under FAST_TASK_NS (none is known at
// the start), and, with other workers that could take it, only while
// there are more elements left than workers.  A round trip costs up to a
// few milliseconds once the waits on both sides have backed off to
// sleeping, so tasks of some milliseconds still gain from a second element;
// what a queued element can cost is one task at the very end.  A lone worker
// has no one to idle while it holds one: it always gets a second element,
// and more while its tasks are short.

// ---- re-runs ---------------------------------------------------------------------
//
// The frame's check tells the apply's death watch of every worker gone; the scheduler
// deals with them between two answers (take_back).  The wait for a message
// that a dead worker would have to finish (the rest of an answer it began
// to send) cannot end otherwise: a death of that very worker still ends the
// apply.
namespace {
struct Retry {
  bool on;
  int bound;           // re-runs of an element that was running on a worker that died
  DeathWatch dw;       // the workers found gone
  int alive;           // workers not found gone
  char *dead;          // per rank: its elements were taken back
  R_xlen_t *queue;     // elements taken back, to be handed out again
  int nqueue;
  R_xlen_t *rerun;     // every element taken back (for the warning),
  int *taken;          // and how many times
  int nrerun;
  R_xlen_t *blamed;    // elements that were running on a worker that died,
  int *blame;          // and how many times
  int nblamed;
  R_xlen_t poison;     // the element that went past the bound, or -1
  bool halted;         // without re-runs, a worker died: nothing more goes out
  R_xlen_t *slot_pos;  // per slot: the element it carries
  bool kept;           // a slot's sends to the dead were withdrawn: the pool is kept
};
}  // namespace


namespace {
struct Schedule {
  int procs, workers, depth, flag;
  int *held;       // elements a worker holds
  int *sent;       // elements ever sent to it
  int *fast;       // its last task was short
  int64_t *since;  // its current task began
  int inflight;
};
}  // namespace

static int slot_of(const Schedule *sc, int w, int k) { return (w - 1) * sc->depth + k % sc->depth; }

static R_xlen_t read_answer(MPI_Comm comm, int s, SlotPool *pool, Answers *a);

// The answers worker w sent before it died that are here already: taken
// in, so that the elements they answer are neither blamed nor run again.
// Returns how many of its held elements (the oldest first) they answer.
static int answers_left_behind(MPI_Comm comm, int w, SlotPool *pool, Answers *a, Retry *r, int held) {
  int got = 0;
  while (got < held && !a->failure[0]) {
    // A probe that finds nothing makes progress for the next one: what
    // arrived long ago may show only at the second or third.
    int flag = 0;
    int64_t until = plat_now_ns() + LEFT_BEHIND_NS;
    do _M(MPI_Iprobe(w, 0, comm, &flag, MPI_STATUS_IGNORE));
    while (!flag && plat_now_ns() < until);
    if (!flag) break;
    r->dw.reading = w;
    read_answer(comm, w, pool, a);
    r->dw.reading = 0;
    got++;
  }
  return got;
}

// The elements of the workers found gone go back into the queue, the one
// each was running counted against the bound.
static void take_back(MPI_Comm comm, Schedule *sc, SlotPool *pool, Answers *a, Retry *r) {
  r->dw.news = false;
  for (int w = 1; w < sc->procs; w++) {
    if (!r->dw.seen[w] || r->dead[w]) continue;
    r->dead[w] = 1;
    r->alive--;
    // A worker reads its elements in order and answers each before it
    // starts the next: the first one not answered is the one it ran.
    int answered = answers_left_behind(comm, w, pool, a, r, sc->held[w]);
    // Without re-runs what it held is lost: the apply ends once the
    // survivors have answered what they hold.
    if (r->bound < 0) r->halted = true;
    for (int k = answered; k < sc->held[w] && r->bound >= 0; k++) {
      R_xlen_t pos = r->slot_pos[slot_of(sc, w, sc->sent[w] - sc->held[w] + k)];
      if (a->done[pos]) continue;
      if (k == answered) {
        int b = 0;
        while (b < r->nblamed && r->blamed[b] != pos) b++;
        if (b == r->nblamed) {
          r->blamed[r->nblamed] = pos;
          r->blame[r->nblamed++] = 0;
        }
        if (++r->blame[b] > r->bound && r->poison < 0) r->poison = pos;
      }
      r->queue[r->nqueue++] = pos;
      int j = 0;
      while (j < r->nrerun && r->rerun[j] != pos) j++;
      if (j == r->nrerun) {
        r->rerun[r->nrerun] = pos;
        r->taken[r->nrerun++] = 0;
      }
      r->taken[j]++;
    }
    sc->inflight -= sc->held[w];
    sc->held[w] = 0;
    for (int k = 0; k < sc->depth; k++) pool_withdraw(pool, slot_of(sc, w, k), &r->kept);
  }
}

// The next element to hand out: one taken back first (the lowest), then
// the next of X.
static R_xlen_t next_element(Retry *r, R_xlen_t *next) {
  if (r->nqueue == 0) return (*next)++;
  int low = 0;
  for (int j = 1; j < r->nqueue; j++)
    if (r->queue[j] < r->queue[low]) low = j;
  R_xlen_t pos = r->queue[low];
  r->queue[low] = r->queue[--r->nqueue];
  return pos;
}

// An answer that came from a worker after it was found dead (sent before
// it died): its element need not run again, and, when it had not been
// handed out again, was not run again for this death.
static void unqueue(Retry *r, R_xlen_t pos) {
  for (int j = 0; j < r->nqueue; j++)
    if (r->queue[j] == pos) {
      r->queue[j] = r->queue[--r->nqueue];
      for (int k = 0; k < r->nrerun; k++)
        if (r->rerun[k] == pos && --r->taken[k] == 0) {
          r->rerun[k] = r->rerun[--r->nrerun];
          r->taken[k] = r->taken[r->nrerun];
          break;
        }
      return;
    }
}

namespace {
struct SlotWait {
  SlotPool *pool;
  int slot;
  Retry *r;
  int w;
};
}  // namespace

static bool slot_done_or_gone(void *data) {
  SlotWait *d = (SlotWait *)data;
  int done = 0;
  _M(MPI_Testall(d->pool->nreq[d->slot], slot_requests(d->pool, d->slot), &done, MPI_STATUSES_IGNORE));
  return done || d->r->dw.seen[d->w];
}

// pool_finish for worker w's slot: a wait for sends to a worker that dies
// meanwhile ends (they are withdrawn by take_back).
static void slot_finish(SlotPool *pool, int slot, Retry *r, int w) {
  if (pool->nreq[slot] == 0) {
    pool_finish(pool, slot);
    return;
  }
  SlotWait d = {pool, slot, r, w};
  velk_poll(slot_done_or_gone, &d, WAIT_DATA, pool->nreq[slot], slot_requests(pool, slot));
  if (!r->dw.seen[w]) pool_finish(pool, slot);
}

static bool may_queue(const Schedule *sc, int w, int level, R_xlen_t left) {
  if (sc->held[w] >= level) return false;
  if (level == 1) return true;
  // Beyond two, a lone worker too holds elements only while its tasks are
  // short: each one waiting is a serialized element kept on the session.
  if (sc->workers <= 1) return level <= 2 || sc->fast[w];
  return sc->fast[w] && left > sc->workers;
}

static void schedule(MPI_Comm comm, SEXP X, Schedule *sc, SlotPool *pool, Answers *a, Retry *r) {
  R_xlen_t n = XLENGTH(X), next = 0;
  auto handing_out = [&] {
    return (next < n || r->nqueue > 0) && !op_interrupted() && !a->jumped && !a->failure[0] && r->poison < 0 &&
           !r->halted && r->alive > 0 && !journal_stop_asked();
  };
  // The first pass looks at every worker; after it, what a worker may take
  // changes only when it answers (its held count, its speed), so each later
  // pass looks at the worker that answered alone: the cost of a task does not
  // grow with the number of workers.  After a death, every survivor again.
  int first = 1, last = sc->procs - 1;
  while (handing_out() || sc->inflight > 0) {
    // Scratch memory of one pass goes back at its end: a long apply would
    // otherwise pile up one request array per element until the call returns.
    const void *vmax = vmaxget();
    if (r->dw.news) {
      take_back(comm, sc, pool, a, r);
      first = 1;
      last = sc->procs - 1;
    }
    // Fill level by level, so that with fewer elements than places every
    // worker gets one before any gets a second.
    for (int level = 1; level <= sc->depth; level++) {
      for (int w = first; w <= last && handing_out(); w++) {
        if (r->dw.seen[w] || !may_queue(sc, w, level, n - next + r->nqueue)) continue;
        int slot = slot_of(sc, w, sc->sent[w]);
        slot_finish(pool, slot, r, w);
        if (r->dw.seen[w]) continue;
        char why[1000];
        R_xlen_t pos = next_element(r, &next);
        int64_t len = pool_load(pool, slot, X, pos, why, sizeof why);
        if (len < 0) {
          velk_format(a->failure, sizeof a->failure, "Velk: element %lld of X could not be sent to a worker: %s\n",
                      (long long)pos + 1, why);
          break;
        }
        pool_post(pool, slot, comm, w, sc->flag, len);
        r->slot_pos[slot] = pos;
        if (sc->held[w]++ == 0) sc->since[w] = plat_now_ns();
        sc->sent[w]++;
        sc->inflight++;
      }
    }
    if (sc->inflight > 0) {
      int s = probe_header_watched(comm, &r->dw);
      if (s > 0) {
        r->dw.reading = s;
        R_xlen_t pos = read_answer(comm, s, pool, a);
        r->dw.reading = 0;
        if (r->dead[s]) {
          // Sent before it died, after its elements were taken back: it
          // holds nothing any more, and this one need not run again.
          if (pos >= 0) unqueue(r, pos);
        } else {
          sc->inflight--;
          // The next element, if one waits there, starts now.
          int64_t now = plat_now_ns();
          sc->fast[s] = now - sc->since[s] < FAST_TASK_NS;
          sc->since[s] = now;
          sc->held[s]--;
          first = last = s;
        }
      }
    }
    vmaxset(vmax);
  }
  for (int w = 1; w < sc->procs; w++)
    for (int k = 0; k < sc->depth && !r->dead[w]; k++) slot_finish(pool, slot_of(sc, w, k), r, w);
  if (r->dw.news) take_back(comm, sc, pool, a, r);
}

// How many workers died while running element pos.
static int blame_of(const Retry *r, R_xlen_t pos) {
  for (int b = 0; b < r->nblamed; b++)
    if (r->blamed[b] == pos) return r->blame[b];
  return 0;
}

// What was computed, for the caller: into the environment `sink` (X's
// attribute "velk.partial"), when there is one.
static void tell_partial(SEXP sink, Answers *a, Retry *r, const char *dead) {
  if (TYPEOF(sink) != ENVSXP) return;
  auto tell = [&](const char *name, SEXP value) {
    PROTECT(value);
    Rf_defineVar(Rf_install(name), value, sink);
    UNPROTECT(1);
  };
  tell("results", a->result);
  SEXP done = PROTECT(Rf_allocVector(LGLSXP, a->n));
  for (R_xlen_t i = 0; i < a->n; i++) LOGICAL(done)[i] = a->done[i];
  tell("done", done);
  UNPROTECT(1);
  SEXP rerun = PROTECT(Rf_allocVector(REALSXP, r->nrerun));
  for (int j = 0; j < r->nrerun; j++) REAL(rerun)[j] = (double)r->rerun[j] + 1;
  tell("rerun", rerun);
  UNPROTECT(1);
  tell("poison", r->poison >= 0 ? Rf_ScalarReal((double)r->poison + 1) : R_NilValue);
  tell("deaths", Rf_ScalarInteger(blame_of(r, r->poison)));
  tell("dead", dead && dead[0] ? Rf_mkString(dead) : R_NilValue);
}

extern "C" SEXP Velk_mpi_lapply_LB(SEXP handle, SEXP X, SEXP job, SEXP quote) {
  MPI_Comm comm;
  int procs = 0;
  if (!apply_enter(handle, X, job, &comm, &procs)) return R_NilValue;
  int flag = quote_flag(quote);
  R_xlen_t n = XLENGTH(X);
  // With no worker no element could ever be placed.
  if (procs < 2 && n > 0)
    Rf_error("Velk: the load-balanced apply needs at least one worker, and this handle has none");

  SEXP book = PROTECT(shared_book());
  job = PROTECT(shared_payload(comm, job, book));
  int64_t length = serialized_length(job);
  // The stream header that hand-written messages start with is made by R on
  // first use: here, before anything is in flight, rather than inside the loop.
  positioned_length(R_NilValue);

  Schedule sc;
  sc.procs = procs;
  sc.workers = procs > 1 ? procs - 1 : 0;
  // A lone worker keeps no one else idle, and with two elements it still
  // ran dry on tasks under a few milliseconds (the session, backed off to
  // sleeping between its answers, posts the next one late): 4,000 tasks of
  // 0.4 ms took 4.3 s against 1.8 s with four.  Large elements, whose
  // tasks are not short, still wait two at a time (may_queue).
  sc.depth = (int)option_number("Velk.lb.inflight", sc.workers == 1 ? 4 : 2, false);
  if (sc.depth > MAX_DEPTH) sc.depth = MAX_DEPTH;
  sc.flag = flag;
  sc.held = (int *)R_alloc((size_t)procs, sizeof(int));
  sc.sent = (int *)R_alloc((size_t)procs, sizeof(int));
  sc.fast = (int *)R_alloc((size_t)procs, sizeof(int));
  sc.since = (int64_t *)R_alloc((size_t)procs, sizeof(int64_t));
  for (int w = 0; w < procs; w++) sc.held[w] = sc.sent[w] = sc.fast[w] = 0;
  sc.inflight = 0;

  int nslots = sc.workers * sc.depth;
  SEXP pool_list = PROTECT(pool_new(nslots));
  SlotPool pool = pool_of(pool_list);

  Retry r;
  r.bound = retry_bound(X);
  r.on = r.bound >= 0;
  r.halted = false;
  // A worker that died while the cluster was idle: with re-runs the others
  // do its share; without, the apply fails before anything is sent.
  op_idle_deaths(comm, "a load-balanced apply", r.on);
  // Members the cluster already goes on without take no element.
  r.alive = death_watch_open(&r.dw, comm, procs);
  r.dead = (char *)R_alloc((size_t)procs, 1);
  std::memcpy(r.dead, r.dw.seen, (size_t)procs);
  // At most every slot's element is taken back at once, each at most once
  // per death (a worker dies once).
  size_t cap = (size_t)(nslots > 0 ? nslots : 1);
  r.queue = (R_xlen_t *)R_alloc(cap, sizeof(R_xlen_t));
  r.rerun = (R_xlen_t *)R_alloc(cap, sizeof(R_xlen_t));
  r.taken = (int *)R_alloc(cap, sizeof(int));
  r.blamed = (R_xlen_t *)R_alloc((size_t)procs, sizeof(R_xlen_t));
  r.blame = (int *)R_alloc((size_t)procs, sizeof(int));
  r.slot_pos = (R_xlen_t *)R_alloc(cap, sizeof(R_xlen_t));
  r.nqueue = r.nrerun = r.nblamed = 0;
  r.poison = -1;
  r.kept = false;
  int alive_before = r.alive;
  if (alive_before == 0 && n > 0)
    Rf_error("Velk: every worker of this cluster is gone; velkRenew() starts replacements");

  Answers a;
  a.result = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = Rf_getAttrib(X, R_NamesSymbol);
  if (names != R_NilValue) Rf_setAttrib(a.result, R_NamesSymbol, names);
  a.n = n;
  a.on_result = Rf_getAttrib(X, Rf_install("velk.on.result"));
  a.every = Rf_isFunction(a.on_result);
  if (!a.every) a.on_result = Rf_getAttrib(X, Rf_install("velk.on.marked"));
  if (!Rf_isFunction(a.on_result)) a.on_result = R_NilValue;
  a.token = PROTECT(a.on_result != R_NilValue ? R_MakeUnwindCont() : R_NilValue);
  a.jumped = false;
  a.frontier = 0;
  a.max_marked = -1;
  a.failure[0] = '\0';
  a.done = (int *)R_alloc((size_t)(n > 0 ? n : 1), sizeof(int));
  std::memset(a.done, 0, (size_t)(n > 0 ? n : 1) * sizeof(int));
  a.journal = journal_of(X);
  SEXP sink = Rf_getAttrib(X, Rf_install("velk.partial"));

  op_run(
      comm, "a load-balanced apply", true,
      [&] {
        shared_to_hosts(comm, book, job, &length);
        op_broadcast_job(comm, CMD_LAPPLY_LB, job, length, flag);
        // From here on every worker is told apart: one that dies can be
        // done without (its elements run again, or the apply ends once the
        // others are done).
        op_spare_deaths(death_watch_spare, &r.dw);
        schedule(comm, X, &sc, &pool, &a, &r);
        send_end_headers_alive(comm, procs, CMD_LAPPLY_LB, &r.dw);
        shared_release(book);
        // Before the frame closes, which raises an interrupt the user
        // asked for: what was computed stays reachable then too.
        tell_partial(sink, &a, &r, nullptr);
      },
      [&] {
        shared_release(book);
        pool_abandon(&pool);
        tell_partial(sink, &a, &r, nullptr);
      },
      true);
  if (r.kept) R_PreserveObject(pool_list);
  R_xlen_t missing = 0;
  for (R_xlen_t i = 0; i < n; i++) missing += !a.done[i];
  // With every worker gone before the bound was reached, an element that
  // was running on more than one of them is the likely cause.
  if (r.on && r.alive == 0 && missing > 0 && r.poison < 0) {
    int most = 1;
    for (int b = 0; b < r.nblamed; b++)
      if (r.blame[b] > most && !a.done[r.blamed[b]]) {
        most = r.blame[b];
        r.poison = r.blamed[b];
      }
  }
  char dead[1200];
  dead[0] = '\0';
  bool goes_on = true;
  if (r.alive < alive_before) goes_on = op_after_losses(comm, "a load-balanced apply", dead, sizeof dead);
  tell_partial(sink, &a, &r, dead);
  if (a.jumped) R_ContinueUnwind(a.token);
  if (r.halted)
    Rf_error("Velk: %s.\n%s", dead,
             goes_on ? GOES_ON : "No worker that can go on without it is left; call velkStop() to release the others.");
  if (r.poison >= 0)
    Rf_error("Velk: element %lld was running on each of %d workers when it died; it was not run again "
             "(at most %d re-runs).\n%s.",
             (long long)r.poison + 1, blame_of(&r, r.poison), r.bound, dead);
  if (r.on && r.alive == 0 && missing > 0 && !a.failure[0]) {
    const char *gone = nullptr;
    // A host's daemon lost: Open MPI ends the whole job, the workers of
    // every host with it, and re-runs have nowhere to go.
    if (runtime_lost(&gone))
      Rf_error("Velk: %s during the load-balanced apply; the launcher ended every worker with it.\n%s.\n"
               "Start a new R session to use Velk again.", gone, dead);
    Rf_error("Velk: every worker died during the load-balanced apply.\n%s.", dead);
  }
  if (a.failure[0]) Rf_error("%s(the workers finished the elements they had and stay usable)", a.failure);
  if (!job_has_options(job)) summarize_remote_errors(a.result, 1);
  UNPROTECT(5);
  return a.result;
}
