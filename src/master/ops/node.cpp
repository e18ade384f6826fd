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

// The books (jobs running, their senders, answers taken in) are the
// cluster record's: they come and go with it.
static Cluster *node_cluster(MPI_Comm comm) {
  Cluster *c = cluster_of(comm);
  if (!c) Rf_error("Velk: this handle has no workers");
  return c;
}

// entry: list(owner, value, event).  What an orphaned job sent has nobody
// to collect it: it goes.
static void queue_push(Cluster *c, int w, SEXP entry) {
  if (INTEGER(VECTOR_ELT(entry, 0))[0] == NODE_ORPHAN) return;
  PROTECT(entry);
  SEXP old = VECTOR_ELT(c->queued, w);
  R_xlen_t n = XLENGTH(old);
  SEXP grown = PROTECT(Rf_allocVector(VECSXP, n + 1));
  for (R_xlen_t i = 0; i < n; i++) SET_VECTOR_ELT(grown, i, VECTOR_ELT(old, i));
  SET_VECTOR_ELT(grown, n, entry);
  SET_VECTOR_ELT(c->queued, w, grown);
  UNPROTECT(2);
}

static int entry_owner(SEXP entry) { return INTEGER(VECTOR_ELT(entry, 0))[0]; }

// Position of the oldest answer of `owner` queued for worker w, or -1.
static R_xlen_t queue_find(Cluster *c, int w, int owner) {
  SEXP q = VECTOR_ELT(c->queued, w);
  for (R_xlen_t i = 0; i < XLENGTH(q); i++)
    if (entry_owner(VECTOR_ELT(q, i)) == owner) return i;
  return -1;
}

// Takes the entry at position at out of worker w's queue.
static SEXP queue_take(Cluster *c, int w, R_xlen_t at) {
  SEXP old = VECTOR_ELT(c->queued, w);
  R_xlen_t n = XLENGTH(old);
  SEXP value = PROTECT(VECTOR_ELT(old, at));
  SEXP rest = PROTECT(Rf_allocVector(VECSXP, n - 1));
  for (R_xlen_t i = 0, j = 0; i < n; i++)
    if (i != at) SET_VECTOR_ELT(rest, j++, VECTOR_ELT(old, i));
  SET_VECTOR_ELT(c->queued, w, rest);
  UNPROTECT(2);
  return value;
}

// The next message of worker s, whose header is known to be there (probed)
// or on its way, as list(owner, value, event): the job's answer, or an event
// it sent.
static SEXP take_answer(Cluster *c, int s, bool probed = false) {
  MPI_Comm comm = c->comm;
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  if (probed)
    recv_probed_header(comm, s, h);
  else
    recv_header(comm, s, h);
  SEXP value = PROTECT(recv_object(comm, s, payload_length(h)));
  bool event = h->aux == NODE_AUX_EVENT;
  // (An answer that comes from a worker the cluster went on without was
  // no longer counted.)
  if (!event && c->running[s] > 0) c->running[s]--;
  SEXP entry = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(entry, 0, Rf_ScalarInteger(c->running_owner[s]));
  SET_VECTOR_ELT(entry, 1, value);
  SET_VECTOR_ELT(entry, 2, Rf_ScalarLogical(event));
  UNPROTECT(2);
  return entry;
}

void node_leave(MPI_Comm comm, bool drain) {
  Cluster *c = cluster_of(comm);
  if (!c || !c->serving) return;
  if (drain)
    for (int w = 1; w < c->procs; w++)
      while (c->running[w] > 0 && !c->gone[w]) queue_push(c, w, take_answer(c, w));
  else
    for (int w = 1; w < c->procs; w++) c->running[w] = 0;
  c->serving = false;
  op_send_end_headers(comm, c->procs, CMD_NODE);
}

// Guards of every routine here; null: the caller returns NULL.
static Cluster *node_enter(SEXP handle) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return nullptr;
  guard_in_step(comm);
  return node_cluster(comm);
}

static void check_worker(Cluster *c, int w) {
  if (w == NA_INTEGER || w < 1 || w >= c->procs)
    Rf_error("Velk: there is no worker %d (this handle has %d)", w == NA_INTEGER ? 0 : w, c->procs - 1);
  if (c->gone[w])
    Rf_error("Velk: worker %d (host %s, pid %ld) is gone; the cluster goes on with the others, and "
             "velkRenew() starts a replacement", w, w < c->nrows ? c->rows[w].host : "?",
             w < c->nrows ? c->rows[w].pid : 0L);
}

// list(dead, why, sent) once the cluster goes on without the workers found
// gone since `before` (seen at the call's start): their ranks, the text
// that names them (as dead during opname), and whether the job was sent
// (NA: not a send).  A cluster that cannot go on without them is broken,
// and the call ends with an error.
static SEXP deaths(Cluster *c, const DeathWatch *dw, const char *before, int sent, const char *opname) {
  char why[1200];
  if (!op_after_losses(c->comm, opname, why, sizeof why))
    Rf_error("Velk: %s.\nNo worker that can go on without it is left; call velkStop() to release "
             "the others.", why);
  int n = 0;
  for (int w = 1; w < c->procs; w++) n += dw->seen[w] && !before[w];
  const char *names[] = {"dead", "why", "sent", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP dead = SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n));
  for (int w = 1, k = 0; w < c->procs; w++)
    if (dw->seen[w] && !before[w]) INTEGER(dead)[k++] = w;
  SET_VECTOR_ELT(out, 1, Rf_mkString(why));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(sent));
  UNPROTECT(1);
  return out;
}

// The name of the operation a single job is part of when its sender does
// without dead workers (spare_arg a string), or null.
static const char *spare_op(SEXP arg) {
  return TYPEOF(arg) == STRSXP && XLENGTH(arg) == 1 && STRING_ELT(arg, 0) != NA_STRING ? CHAR(STRING_ELT(arg, 0))
                                                                                        : nullptr;
}

// Opens the watch of a single-job routine that does without the dead, and
// returns who was gone already (R-managed), for deaths().
static const char *spare_watch_open(DeathWatch *dw, Cluster *c) {
  death_watch_open(dw, c->comm, c->procs);
  char *before = (char *)R_alloc((size_t)c->procs, 1);
  std::memcpy(before, dw->seen, (size_t)c->procs);
  return before;
}

// Sends the job to worker w.  With `spare` (the name of what the job is
// part of), a worker found dead meanwhile does not end the send (one that
// is w leaves the job unsent): the value is then what deaths() gives, with
// sent = FALSE when w was among them.
extern "C" SEXP Velk_node_send(SEXP handle, SEXP worker, SEXP job, SEXP quote, SEXP owner, SEXP spare_arg) {
  Cluster *c = node_enter(handle);
  if (!c) return R_NilValue;
  MPI_Comm comm = c->comm;
  int w = Rf_asInteger(worker);
  check_worker(c, w);
  check_job(job, false);
  int sender = Rf_asInteger(owner);
  if (sender == NA_INTEGER || sender < 1) Rf_error("Velk: not a sender of single jobs");
  const char *spare = spare_op(spare_arg);
  // Serialized before anything is sent: a job that cannot be serialized
  // leaves the workers as they were.
  SEXP payload = PROTECT(Velk_serialize_norealloc(job));
  int flag = quote_flag(quote);
  // Every death is watched for: without spare, one ends the call with an
  // error that names it, and the cluster goes on without it.
  DeathWatch dw;
  const char *before = spare_watch_open(&dw, c);
  bool sent = false;
  SEXP posted = nullptr;  // the message in flight, kept if the wait is given up
  op_run(
      comm, "a job sent to one worker", false,
      [&] {
        op_spare_deaths(death_watch_spare, &dw);
        if (!c->serving) {
          op_broadcast_job(comm, CMD_NODE, nullptr, 0, 0);
          c->serving = true;
        }
        while (c->running[w] > 0) queue_push(c, w, take_answer(c, w));
        // The header and the payload in one list the wait notes: MPI may
        // still read both if the wait is given up.
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
        posted = out;
        SET_VECTOR_ELT(out, 0, payload);
        SET_VECTOR_ELT(out, 1, Rf_allocVector(RAWSXP, sizeof(MessageHeader)));
        MessageHeader *h = (MessageHeader *)RAW(VECTOR_ELT(out, 1));
        MPI_Request *reqs = request_array(1 + payload_pieces(XLENGTH(payload)));
        int k = post_message(comm, w, h, CMD_NODE, flag, payload, reqs);
        SendsTo j = {reqs, k, &dw.seen[w]};
        velk_poll(sends_done, &j, WAIT_DATA, k, reqs);
        if (withdraw_sends(reqs, k)) R_PreserveObject(out);
        posted = nullptr;
        UNPROTECT(1);
        if (dw.seen[w]) return;
        c->running[w]++;
        c->running_owner[w] = sender;
        sent = true;
      },
      [&] {
        if (posted) R_PreserveObject(posted);
      },
      spare != nullptr);
  if (dw.news) {
    if (!spare) op_fail_after_losses(comm, "a job sent to one worker");
    UNPROTECT(1);
    return deaths(c, &dw, before, sent, spare);
  }
  UNPROTECT(1);
  return spare ? Rf_ScalarLogical(sent) : R_NilValue;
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
//
// With `spare` (the name of what the wait is part of), a worker found dead
// does not end the wait: the cluster goes on without it and the call
// returns what deaths() gives, so that the caller can send the dead
// worker's job to another.  Answers a worker gave before
// it died are still collected from it then.
extern "C" SEXP Velk_node_recv(SEXP handle, SEXP workers, SEXP timeout, SEXP owner_arg, SEXP spare_arg) {
  Cluster *c = node_enter(handle);
  if (!c) return R_NilValue;
  MPI_Comm comm = c->comm;
  int procs = c->procs;
  const char *spare = spare_op(spare_arg);
  SEXP ws = PROTECT(Rf_coerceVector(workers, INTSXP));
  int nw = LENGTH(ws);
  char *wanted = (char *)R_alloc((size_t)procs, 1);
  std::memset(wanted, nw == 0 ? 1 : 0, (size_t)procs);
  wanted[0] = 0;
  for (int i = 0; i < nw; i++) {
    int w = INTEGER(ws)[i];
    if (spare && w != NA_INTEGER && w >= 1 && w < procs && c->gone[w]) {
      wanted[w] = 1;
      continue;
    }
    check_worker(c, w);
    wanted[w] = 1;
  }
  UNPROTECT(1);
  int owner = Rf_asInteger(owner_arg);
  bool any_running = false;
  for (int w = 1; w < procs; w++) {
    if (!wanted[w]) continue;
    R_xlen_t at = queue_find(c, w, owner);
    if (at >= 0) return answer(w, queue_take(c, w, at));
    if (c->running[w] > 0 && c->running_owner[w] == owner && !c->gone[w]) any_running = true;
  }
  if (!any_running) Rf_error("Velk: no job is running on the workers asked for");

  DeathWatch dw;
  const char *before = spare_watch_open(&dw, c);
  double t = Rf_asReal(timeout);
  int64_t timeout_ns = (ISNAN(t) || t < 0 || !R_FINITE(t)) ? -1 : (int64_t)(t * 1e9);
  // The answer found (or NULL when none came in time), kept across the
  // frame's close, which raises an interrupt that ended the wait.
  SEXP found = PROTECT(Rf_allocVector(VECSXP, 1));
  op_run(
      comm, "a wait for a worker's answer", false,
      [&] {
        op_spare_deaths(death_watch_spare, &dw);
        for (;;) {
          int s = probe_header_watched(comm, &dw, timeout_ns, true);
          if (s < 0) break;
          dw.reading = s;
          SEXP entry = PROTECT(take_answer(c, s, true));
          dw.reading = 0;
          if (wanted[s] && entry_owner(entry) == owner) {
            SET_VECTOR_ELT(found, 0, answer(s, entry));
            UNPROTECT(1);
            break;
          }
          queue_push(c, s, entry);
          UNPROTECT(1);
        }
      },
      [] {}, spare != nullptr);
  if (VECTOR_ELT(found, 0) == R_NilValue && dw.news) {
    if (!spare) op_fail_after_losses(comm, "a wait for a worker's answer");
    SET_VECTOR_ELT(found, 0, deaths(c, &dw, before, NA_LOGICAL, spare));
  }
  UNPROTECT(1);
  return VECTOR_ELT(found, 0);
}

// A job given up by its sender still runs on some worker.
static bool orphans_running(Cluster *c) {
  for (int w = 1; w < c->procs; w++)
    if (c->running[w] > 0 && c->running_owner[w] == NODE_ORPHAN) return true;
  return false;
}

// Takes in every answer already there: those of orphaned jobs go, which
// frees their workers.  A message that arrived while nobody called MPI shows
// only after MPI made some progress: it is looked for over a short while,
// not just once.
constexpr int64_t ARRIVED_LOOK_NS = 1000000;  // 1 ms
static void take_arrived(Cluster *c) {
  for (;;) {
    int s = probe_header_until(c->comm, MPI_ANY_SOURCE, ARRIVED_LOOK_NS, nullptr);
    if (s < 0) return;
    queue_push(c, s, take_answer(c, s, true));
  }
}

// Per worker: jobs running plus answers waiting to be collected.
extern "C" SEXP Velk_node_pending(SEXP handle) {
  Cluster *c = node_enter(handle);
  if (!c) return R_NilValue;
  // Only an orphaned job's answer changes what a worker counts: the look,
  // which costs up to a millisecond, is made only while one runs.
  if (c->serving && orphans_running(c))
    op_run(c->comm, "a look at the workers' single jobs", false, [&] { take_arrived(c); }, [] {});
  SEXP out = PROTECT(Rf_allocVector(INTSXP, c->procs - 1));
  for (int w = 1; w < c->procs; w++)
    INTEGER(out)[w - 1] = c->running[w] + (int)XLENGTH(VECTOR_ELT(c->queued, w));
  UNPROTECT(1);
  return out;
}

// The sender `owner` gives up its jobs on `workers` (all when empty): answers
// of theirs already taken in go, and those still to come will go as they
// arrive.  Returns how many running jobs were given up.  A sender that
// stops early (an interrupted loop, a plan left with futures running) calls
// this, so that nothing of its stays queued for a sender that never comes.
extern "C" SEXP Velk_node_orphan(SEXP handle, SEXP workers, SEXP owner_arg) {
  Cluster *c = node_enter(handle);
  if (!c) return R_NilValue;
  int procs = c->procs;
  int owner = Rf_asInteger(owner_arg);
  if (owner == NA_INTEGER || owner == NODE_ORPHAN) Rf_error("Velk: not a sender of single jobs");
  SEXP ws = PROTECT(Rf_coerceVector(workers, INTSXP));
  int nw = LENGTH(ws), given_up = 0;
  for (int w = 1; w < procs; w++) {
    bool asked = nw == 0;
    for (int i = 0; i < nw && !asked; i++) asked = INTEGER(ws)[i] == w;
    if (!asked) continue;
    R_xlen_t at;
    while ((at = queue_find(c, w, owner)) >= 0) queue_take(c, w, at);
    if (c->running[w] > 0 && c->running_owner[w] == owner) {
      c->running_owner[w] = NODE_ORPHAN;
      given_up++;
    }
  }
  UNPROTECT(1);
  return Rf_ScalarInteger(given_up);
}
