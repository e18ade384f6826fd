// Single jobs on chosen workers (master side): send one job to one worker,
// and collect answers as they come, without blocking when asked not to.
//
// The workers of a communicator enter this mode on one CMD_NODE broadcast
// and stay in it across .Calls; every other command first brings them back
// (node_leave from op_run).  Jobs and answers use the point-to-point form
// of the chunked transfer: a tag-0 header, then the pieces.
//
// A running job may send events ahead of its answer (NODE_AUX_EVENT): they
// are collected like answers, in the order they came, and leave the job
// running.
//
// A worker holds at most one job: a second job for a busy worker first takes
// in the first one's answer.  Otherwise the master could block in a large send
// to a worker that is itself blocked in a large send of its answer.  Answers
// taken in ahead of their collection wait in a per-worker queue.
#include "master.h"

#include <cstring>

// The owner of a job whose sender gave it up; senders' tickets start at 1.
constexpr int NODE_ORPHAN = 0;

// The books of one communicator's workers.  Several clusters may serve
// single jobs at once; each keeps its own.
namespace {
struct NodeBooks {
  MPI_Comm comm;
  int procs;
  bool serving;  // its workers are in single-job mode
  int *running;  // per rank: jobs sent and not yet answered (0 or 1)
  int *running_owner;  // per rank: who sent the job that runs there
  // Per rank: a list of answers (and events) taken in, oldest first, each
  // list(owner, value, event).  Several users of single jobs (parallel's
  // functions, foreach, futures) may share a worker: each collects only the
  // answers to its own.
  SEXP queued;
};
NodeBooks *books = nullptr;  // std::realloc'd
int nbooks = 0;
// The books of the communicator being served now.
int known_procs = 0;
int *running = nullptr;
int *running_owner = nullptr;
SEXP queued = nullptr;
}  // namespace

static NodeBooks *books_of(MPI_Comm comm) {
  for (int i = 0; i < nbooks; i++)
    if (books[i].comm == comm) return &books[i];
  return nullptr;
}

static void books_free(NodeBooks *b) {
  if (b->queued) R_ReleaseObject(b->queued);
  std::free(b->running);
  std::free(b->running_owner);
}

void node_forget(MPI_Comm comm) {
  NodeBooks *b = books_of(comm);
  if (!b) return;
  if (queued == b->queued) {
    queued = nullptr;
    running = running_owner = nullptr;
    known_procs = 0;
  }
  books_free(b);
  *b = books[--nbooks];
}

// Counts and queues follow the communicator; a new one starts them afresh.
static NodeBooks *node_state_for(MPI_Comm comm, int procs) {
  NodeBooks *b = books_of(comm);
  if (!b || b->procs != procs) {
    // Everything new is made before anything old goes: an allocation that
    // fails (an R error) leaves the books as they were.
    SEXP q = PROTECT(Rf_allocVector(VECSXP, procs));
    for (int w = 0; w < procs; w++) SET_VECTOR_ELT(q, w, Rf_allocVector(VECSXP, 0));
    R_PreserveObject(q);  // allocates: before any memory of ours is held
    UNPROTECT(1);
    size_t slots = procs > 0 ? (size_t)procs : 1;
    int *run = (int *)std::calloc(slots, sizeof(int));
    int *own = (int *)std::calloc(slots, sizeof(int));
    NodeBooks *grown = b ? books : (NodeBooks *)std::realloc(books, (size_t)(nbooks + 1) * sizeof(NodeBooks));
    if (!run || !own || !grown) {
      std::free(run);
      std::free(own);
      if (grown) books = grown;
      R_ReleaseObject(q);
      Rf_error("Velk: out of memory");
    }
    // Nothing from here on can raise.
    books = grown;
    if (b) {
      books_free(b);
    } else {
      b = &books[nbooks++];
      b->comm = comm;
      b->serving = false;
    }
    b->procs = procs;
    b->queued = q;
    b->running = run;
    b->running_owner = own;
  }
  known_procs = b->procs;
  running = b->running;
  running_owner = b->running_owner;
  queued = b->queued;
  return b;
}

void node_release() {
  for (int i = 0; i < nbooks; i++) books_free(&books[i]);
  std::free(books);
  books = nullptr;
  nbooks = 0;
  queued = nullptr;
  running = running_owner = nullptr;
  known_procs = 0;
}

// entry: list(owner, value, event).  What an orphaned job sent has nobody
// to collect it: it goes.
static void queue_push(int w, SEXP entry) {
  if (INTEGER(VECTOR_ELT(entry, 0))[0] == NODE_ORPHAN) return;
  PROTECT(entry);
  SEXP old = VECTOR_ELT(queued, w);
  R_xlen_t n = XLENGTH(old);
  SEXP grown = PROTECT(Rf_allocVector(VECSXP, n + 1));
  for (R_xlen_t i = 0; i < n; i++) SET_VECTOR_ELT(grown, i, VECTOR_ELT(old, i));
  SET_VECTOR_ELT(grown, n, entry);
  SET_VECTOR_ELT(queued, w, grown);
  UNPROTECT(2);
}

static int entry_owner(SEXP entry) { return INTEGER(VECTOR_ELT(entry, 0))[0]; }

// Position of the oldest answer of `owner` queued for worker w, or -1.
static R_xlen_t queue_find(int w, int owner) {
  SEXP q = VECTOR_ELT(queued, w);
  for (R_xlen_t i = 0; i < XLENGTH(q); i++)
    if (entry_owner(VECTOR_ELT(q, i)) == owner) return i;
  return -1;
}

// Takes the entry at position at out of worker w's queue.
static SEXP queue_take(int w, R_xlen_t at) {
  SEXP old = VECTOR_ELT(queued, w);
  R_xlen_t n = XLENGTH(old);
  SEXP value = PROTECT(VECTOR_ELT(old, at));
  SEXP rest = PROTECT(Rf_allocVector(VECSXP, n - 1));
  for (R_xlen_t i = 0, j = 0; i < n; i++)
    if (i != at) SET_VECTOR_ELT(rest, j++, VECTOR_ELT(old, i));
  SET_VECTOR_ELT(queued, w, rest);
  UNPROTECT(2);
  return value;
}

// The next message of worker s, whose header is known to be there (probed)
// or on its way, as list(owner, value, event): the job's answer, or an event
// it sent.
static SEXP take_answer(MPI_Comm comm, int s, bool probed = false) {
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  if (probed)
    recv_probed_header(comm, s, h);
  else
    recv_header(comm, s, h);
  SEXP value = PROTECT(recv_object(comm, s, payload_length(h)));
  bool event = h->aux == NODE_AUX_EVENT;
  if (!event) running[s]--;
  SEXP entry = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(entry, 0, Rf_ScalarInteger(running_owner[s]));
  SET_VECTOR_ELT(entry, 1, value);
  SET_VECTOR_ELT(entry, 2, Rf_ScalarLogical(event));
  UNPROTECT(2);
  return entry;
}

void node_leave(MPI_Comm comm, bool drain) {
  NodeBooks *b = books_of(comm);
  if (!b || !b->serving) return;
  node_state_for(comm, b->procs);
  if (drain)
    for (int w = 1; w < known_procs; w++)
      while (running[w] > 0) queue_push(w, take_answer(comm, w));
  else
    for (int w = 1; w < known_procs; w++) running[w] = 0;
  b->serving = false;
  op_send_end_headers(comm, known_procs, CMD_NODE);
}

// Guards of every routine here; false: the caller returns NULL.
static bool node_enter(SEXP handle, MPI_Comm *comm, int *procs) {
  if (!guard_handle(handle, comm)) return false;
  guard_in_step(*comm);
  _M(MPI_Comm_size(*comm, procs));
  node_state_for(*comm, *procs);
  return true;
}

extern "C" SEXP Velk_node_send(SEXP handle, SEXP worker, SEXP job, SEXP quote, SEXP owner) {
  MPI_Comm comm;
  int procs = 0;
  if (!node_enter(handle, &comm, &procs)) return R_NilValue;
  int w = Rf_asInteger(worker);
  if (w == NA_INTEGER || w < 1 || w >= procs)
    Rf_error("Velk: there is no worker %d (this handle has %d)", w == NA_INTEGER ? 0 : w, procs - 1);
  check_job(job, false);
  int sender = Rf_asInteger(owner);
  if (sender == NA_INTEGER || sender < 1) Rf_error("Velk: not a sender of single jobs");
  // Serialized before anything is sent: a job that cannot be serialized
  // leaves the workers as they were.
  SEXP payload = PROTECT(Velk_serialize_norealloc(job));
  int flag = quote_flag(quote);
  NodeBooks *b = books_of(comm);
  op_run(
      comm, "a job sent to one worker", false,
      [&] {
        if (!b->serving) {
          bcast_header(comm, header_new(CMD_NODE, AUX_WORK, 0, 0), WAIT_IDLE);
          b->serving = true;
        }
        while (running[w] > 0) queue_push(w, take_answer(comm, w));
        // The header and the payload in one list the wait notes: MPI may
        // still read both if the wait is given up.
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(out, 0, payload);
        SET_VECTOR_ELT(out, 1, Rf_allocVector(RAWSXP, sizeof(MessageHeader)));
        MessageHeader *h = (MessageHeader *)RAW(VECTOR_ELT(out, 1));
        MPI_Request *reqs = request_array(1 + payload_pieces(XLENGTH(payload)));
        int k = post_message(comm, w, h, CMD_NODE, flag, payload, reqs);
        wait_for(out, k, reqs, WAIT_DATA);
        UNPROTECT(1);
        running[w]++;
        running_owner[w] = sender;
      },
      [] {});
  UNPROTECT(1);
  return R_NilValue;
}

// list(worker, value, event) of an entry list(owner, value, event).
static SEXP answer(int w, SEXP entry) {
  PROTECT(entry);
  const char *names[] = {"worker", "value", "event", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(w));
  SET_VECTOR_ELT(out, 1, VECTOR_ELT(entry, 1));
  SET_VECTOR_ELT(out, 2, VECTOR_ELT(entry, 2));
  UNPROTECT(2);
  return out;
}

// Returns list(worker, value, event) for the first answer to a job of
// `owner`, or the first event such a job sent, from
// one of `workers` (all when empty), queued answers first; NULL when none
// came within timeout seconds (0: do not wait; negative or infinite: wait as
// long as it takes).  Answers to other owners' jobs that arrive meanwhile are
// queued for them.
extern "C" SEXP Velk_node_recv(SEXP handle, SEXP workers, SEXP timeout, SEXP owner_arg) {
  MPI_Comm comm;
  int procs = 0;
  if (!node_enter(handle, &comm, &procs)) return R_NilValue;
  SEXP ws = PROTECT(Rf_coerceVector(workers, INTSXP));
  int nw = LENGTH(ws);
  char *wanted = (char *)R_alloc((size_t)procs, 1);
  std::memset(wanted, nw == 0 ? 1 : 0, (size_t)procs);
  wanted[0] = 0;
  for (int i = 0; i < nw; i++) {
    int w = INTEGER(ws)[i];
    if (w == NA_INTEGER || w < 1 || w >= procs)
      Rf_error("Velk: there is no worker %d (this handle has %d)", w == NA_INTEGER ? 0 : w, procs - 1);
    wanted[w] = 1;
  }
  UNPROTECT(1);
  int owner = Rf_asInteger(owner_arg);
  bool any_running = false;
  for (int w = 1; w < procs; w++) {
    if (!wanted[w]) continue;
    R_xlen_t at = queue_find(w, owner);
    if (at >= 0) return answer(w, queue_take(w, at));
    if (running[w] > 0 && running_owner[w] == owner) any_running = true;
  }
  if (!any_running) Rf_error("Velk: no job is running on the workers asked for");

  double t = Rf_asReal(timeout);
  int64_t timeout_ns = (ISNAN(t) || t < 0 || !R_FINITE(t)) ? -1 : (int64_t)(t * 1e9);
  // The answer found (or NULL when none came in time), kept across the
  // frame's close, which raises an interrupt that ended the wait.
  SEXP found = PROTECT(Rf_allocVector(VECSXP, 1));
  op_run(
      comm, "a wait for a worker's answer", false,
      [&] {
        for (;;) {
          int s = probe_header_until(comm, MPI_ANY_SOURCE, timeout_ns, op_interrupted);
          if (s < 0) return;
          SEXP entry = PROTECT(take_answer(comm, s, true));
          if (wanted[s] && entry_owner(entry) == owner) {
            SET_VECTOR_ELT(found, 0, answer(s, entry));
            UNPROTECT(1);
            return;
          }
          queue_push(s, entry);
          UNPROTECT(1);
        }
      },
      [] {});
  UNPROTECT(1);
  return VECTOR_ELT(found, 0);
}

// A job given up by its sender still runs on some worker.
static bool orphans_running() {
  for (int w = 1; w < known_procs; w++)
    if (running[w] > 0 && running_owner[w] == NODE_ORPHAN) return true;
  return false;
}

// Takes in every answer already there: those of orphaned jobs go, which
// frees their workers.  A message that arrived while nobody called MPI shows
// only after MPI made some progress: it is looked for over a short while,
// not just once.
constexpr int64_t ARRIVED_LOOK_NS = 1000000;  // 1 ms
static void take_arrived(MPI_Comm comm) {
  for (;;) {
    int s = probe_header_until(comm, MPI_ANY_SOURCE, ARRIVED_LOOK_NS, nullptr);
    if (s < 0) return;
    queue_push(s, take_answer(comm, s, true));
  }
}

// Per worker: jobs running plus answers waiting to be collected.
extern "C" SEXP Velk_node_pending(SEXP handle) {
  MPI_Comm comm;
  int procs = 0;
  if (!node_enter(handle, &comm, &procs)) return R_NilValue;
  // Only an orphaned job's answer changes what a worker counts: the look,
  // which costs up to a millisecond, is made only while one runs.
  NodeBooks *b = books_of(comm);
  if (b && b->serving && orphans_running()) {
    op_run(comm, "a look at the workers' single jobs", false, [&] { take_arrived(comm); }, [] {});
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, procs - 1));
  for (int w = 1; w < procs; w++) INTEGER(out)[w - 1] = running[w] + (int)XLENGTH(VECTOR_ELT(queued, w));
  UNPROTECT(1);
  return out;
}

// The sender `owner` gives up its jobs on `workers` (all when empty): answers
// of theirs already taken in go, and those still to come will go as they
// arrive.  Returns how many running jobs were given up.  A sender that
// stops early (an interrupted loop, a plan left with futures running) calls
// this, so that nothing of its stays queued for a sender that never comes.
extern "C" SEXP Velk_node_orphan(SEXP handle, SEXP workers, SEXP owner_arg) {
  MPI_Comm comm;
  int procs = 0;
  if (!node_enter(handle, &comm, &procs)) return R_NilValue;
  int owner = Rf_asInteger(owner_arg);
  if (owner == NA_INTEGER || owner == NODE_ORPHAN) Rf_error("Velk: not a sender of single jobs");
  SEXP ws = PROTECT(Rf_coerceVector(workers, INTSXP));
  int nw = LENGTH(ws), given_up = 0;
  for (int w = 1; w < procs; w++) {
    bool asked = nw == 0;
    for (int i = 0; i < nw && !asked; i++) asked = INTEGER(ws)[i] == w;
    if (!asked) continue;
    R_xlen_t at;
    while ((at = queue_find(w, owner)) >= 0) queue_take(w, at);
    if (running[w] > 0 && running_owner[w] == owner) {
      running_owner[w] = NODE_ORPHAN;
      given_up++;
    }
  }
  UNPROTECT(1);
  return Rf_ScalarInteger(given_up);
}
