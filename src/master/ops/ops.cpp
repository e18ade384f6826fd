// The frame every distributed operation of the master runs in: guards, the
// liveness and interrupt checks made between polls, the command broadcast and
// the end headers.
#include "master.h"
#include "platform.h"
#include "runtime.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" void Rf_onintr(void);

// The operations running now, innermost last.  User code that runs inside
// an operation (a handler told of each answer, a progress handler) may start
// an operation on another cluster: its frame sits on top of the first one
// and comes off when it ends, so the first one finds its own state again.
namespace {
struct Frame {
  MPI_Comm comm;
  char op[64];       // the operation as the user called it
  int interrupts;    // user interrupts seen during it
  int64_t deadline;  // its bound (0: none)
  bool interrupt_ends;  // an interrupt ends it at once (the stop)
  bool liveness;     // its checks look at the workers' liveness
  bool (*spare)(void *);  // asked when workers are gone: true lets it go on
  void *spare_data;
};
constexpr int MAX_FRAMES = 8;
Frame frames[MAX_FRAMES];
int depth = 0;
}  // namespace

static Frame *top() { return depth > 0 ? &frames[depth - 1] : nullptr; }

MPI_Comm op_running_comm() { return depth > 0 ? top()->comm : MPI_COMM_NULL; }

// What _M names in the error of an MPI call that failed.
static const char *running_op_name() { return depth > 0 ? top()->op : nullptr; }

bool op_running_on(MPI_Comm comm) {
  for (int i = 0; i < depth; i++)
    if (frames[i].comm == comm) return true;
  return false;
}

// ==== guards ==================================================================

void refuse_on_worker() {
  // Set by the worker program for itself alone (a process it starts has
  // another id): the library loaded into a worker's R shares the worker's MPI.
  const char *w = std::getenv("VELK_WORKER_PID");
  if (w && std::atol(w) == plat_getpid())
    Rf_error("Velk: this R is a Velk worker; velkInit(), velkCluster() and the other Velk operations "
             "belong to the master's session");
  // A forked child shares the parent's MPI state but not its connections:
  // whatever it sent would corrupt the parent's exchanges or wait forever.
  if (mpi_started_by != 0 && mpi_started_by != (long)plat_getpid())
    Rf_error("Velk: this R is a forked copy (process %ld) of the session that started MPI (process %ld); "
             "MPI cannot be used from a forked process, so velkCluster() and the other Velk operations "
             "work in that session only", (long)plat_getpid(), mpi_started_by);
}

bool guard_session(const char *finalized_text) {
  refuse_on_worker();
  if (finalize) {
    Rf_warning("%s", finalized_text);
    return false;
  }
  if (!initialize) {
    Rf_warning("Velk not initialized.");
    return false;
  }
  return true;
}

bool guard_handle(SEXP handle, MPI_Comm *comm) {
  if (TYPEOF(handle) != EXTPTRSXP) Rf_error("%s", "it's not MPI_Comm external pointer\n");
  // Before MPI starts (and after it ends) every external pointer, ours or
  // not, gets the session's warning: only a running session reads the block.
  if (!guard_session("Velk were already finalized.")) return false;
  if (!is_comm_handle(handle)) Rf_error("%s", "it's not MPI_Comm external pointer\n");
  const char *broken = nullptr;
  if (startup_abandoned(&broken))
    Rf_error("Velk: %s; MPI cannot be used again in this R session: start a new one.", broken);
  if (runtime_lost(&broken))
    Rf_error("Velk: this handle is unusable: %s; start a new R session to use Velk again.", broken);
  MPI_Comm *block = (MPI_Comm *)R_ExternalPtrAddr(handle);
  if (!block)
    Rf_error("Velk: this handle has no communicator (it was restored from a saved workspace or "
             "released); get a new one from velkCluster()");
  // Every handle must lead to a cluster that still runs: a stopped
  // cluster's communicator is kept (never freed), so MPI would take a
  // message for its workers and wait for them forever.  A cluster's handle
  // names its cluster by id (the value of a communicator may come back);
  // a plain one (the options', velkInit's) by its communicator.  Only the
  // world of a session without workers belongs to no cluster.
  if (*block != MPI_COMM_NULL && !cluster_of_handle(handle) &&
      (TYPEOF(R_ExternalPtrProtected(handle)) == INTSXP || !cluster_of(*block)) &&
      !(*block == MPI_COMM_WORLD && world_has_no_workers()))
    Rf_error("Velk: this cluster was stopped by velkStop(); start new workers with velkCluster()");
  // A cluster's members may have moved to another communicator (renewed):
  // its handles follow them.
  Cluster *owner = cluster_of_handle(handle);
  if (owner) *block = owner->comm;
  *comm = *block;
  // MPI libraries may abort on a null communicator instead of returning:
  // report the same error they would, without asking them.
  if (*comm == MPI_COMM_NULL) _M(MPI_ERR_COMM);
  return true;
}

bool world_has_no_workers() {
  int size = 0;
  return MPI_Comm_size(MPI_COMM_WORLD, &size) == MPI_SUCCESS && size == 1;
}

void guard_in_step(MPI_Comm comm) {
  // Its workers are busy with an operation that this one was started from
  // inside: they would read its messages as part of that one.
  for (int i = 0; i < depth; i++)
    if (frames[i].comm == comm)
      Rf_error("Velk: this cluster is busy with %s, which is still running: code that runs inside an "
               "operation (a progress or result handler) cannot start another one on the same "
               "cluster; call it after that operation returns (another cluster can be used)",
               frames[i].op);
  guard_not_broken(comm);
}

void guard_not_broken(MPI_Comm comm) {
  const char *why = nullptr;
  if (comm_is_broken(comm, &why))
    Rf_error("Velk: this handle is unusable: %s\nCall velkStop() to release the workers.", why);
}

// ==== checks made between polls ===============================================

static void check_interrupt_body(void *) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt longjmps when an interrupt is pending; under
// R_ToplevelExec that jump ends here instead of tearing the exchange apart.
bool user_interrupt_pending() { return R_ToplevelExec(check_interrupt_body, nullptr) == FALSE; }

static int master_wait_check(char *msg, size_t size) {
  Frame *f = top();
  if (!f) return 0;
  const char *gone = nullptr;
  if (runtime_lost(&gone)) {
    velk_format(msg, size, "Velk: %s during %s.\nThe workers end with it; start a new R session to use Velk again.",
                gone, f->op);
    mark_comm_broken(f->comm, gone);
    return 1;
  }
  if (user_interrupt_pending()) {
    f->interrupts++;
    if (f->interrupt_ends) {
      velk_format(msg, size, "Velk: %s was interrupted", f->op);
      return 1;
    }
    if (f->interrupts >= 2) {
      velk_format(msg, size,
                  "Velk: %s abandoned after a second interrupt; the workers are out of step and "
                  "this handle is unusable.\nCall velkStop() to release them.",
                  f->op);
      mark_comm_broken(f->comm, "an operation was abandoned after a second interrupt");
      return 1;
    }
    // On a line of its own: a progress bar may hold the current one.
    REprintf("\nVelk: interrupt received; finishing the work already handed out "
             "(interrupt again to abandon %s)\n", f->op);
  }
  if (f->deadline > 0 && plat_now_ns() > f->deadline) {
    velk_format(msg, size, "Velk: %s did not finish in time", f->op);
    return 1;
  }
  if (journal_check(msg, size)) return 1;
  char why[1200];
  if (!f->liveness || liveness_gone(f->comm, f->op, why, sizeof why) == 0) return 0;
  // An operation that can do without the dead (an apply that re-runs their
  // elements) takes the news itself.
  if (f->spare && f->spare(f->spare_data)) return 0;
  velk_format(msg, size, "Velk: %s.\nThis handle is unusable; call velkStop() to release the other workers.",
              why);
  // Only a dead worker can have left last words.
  Cluster *c = cluster_of(f->comm);
  for (int r = 1; c && r < c->nrows; r++) append_last_words(msg, size, c->rows[r].pid);
  mark_comm_broken(f->comm, why);
  return 1;
}

static SEXP op_state = nullptr;  // the package's .velk, kept until the library is unloaded

void ops_release() {
  if (op_state) R_ReleaseObject(op_state);
  op_state = nullptr;
}

// The name of the running operation as the user called it: the R function
// may know better than the command (an export travels as a remote call).
static const char *user_op_name(const char *dflt) {
  static char name[64];
  if (!op_state) {
    SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("Velk"))));
    SEXP env = Rf_findVarInFrame(ns, Rf_install(".velk"));
    if (TYPEOF(env) == PROMSXP) env = Rf_eval(env, ns);
    UNPROTECT(2);
    if (TYPEOF(env) != ENVSXP) return dflt;
    R_PreserveObject(env);
    op_state = env;
  }
  SEXP v = Rf_findVarInFrame(op_state, Rf_install("op"));
  if (TYPEOF(v) != STRSXP || XLENGTH(v) != 1) return dflt;
  velk_format(name, sizeof name, "%s", CHAR(STRING_ELT(v, 0)));
  return name;
}

double option_number(const char *name, double dflt, bool zero_ok) {
  SEXP v = Rf_GetOption1(Rf_install(name));
  if ((TYPEOF(v) == INTSXP || TYPEOF(v) == REALSXP) && XLENGTH(v) >= 1) {
    double d = Rf_asReal(v);
    if (!ISNAN(d) && (d > 0 || (zero_ok && d == 0))) return d;
  }
  return dflt;
}

static bool last_interrupted = false;  // the frame that came off last saw an interrupt
bool op_last_interrupted() { return last_interrupted; }

// The process table the messages of the innermost operation describe.
static void select_table_of_top() {
  Cluster *c = depth > 0 ? cluster_of(top()->comm) : nullptr;
  if (c)
    select_process_table(c->rows, c->nrows);
  else
    select_process_table(nullptr, 0);
}

bool op_idle_deaths(MPI_Comm comm, const char *opname, bool spare) {
  const char *name = user_op_name(opname);
  char when[128], why[1200];
  velk_format(when, sizeof when, "the idle time before %s", name);
  if (liveness_gone(comm, when, why, sizeof why) == 0) return false;
  // Nothing was sent yet: the survivors are in step, whatever comes next.
  if (!cluster_accept_losses(comm)) {
    mark_comm_broken(comm, why);
    Rf_error("Velk: %s.\nNo worker that can go on without it is left; call velkStop() to release the others.",
             why);
  }
  if (spare) {
    Rf_warning("Velk: %s.\n%s", why, GOES_ON);
    return true;
  }
  Rf_error("Velk: %s; nothing was sent to the workers.\n%s", why, GOES_ON);
}

void op_open(MPI_Comm comm, const char *opname, double bound_s, bool interrupt_ends, bool liveness, bool spares) {
  guard_in_step(comm);
  if (depth == MAX_FRAMES)
    Rf_error("Velk: Velk operations are nested %d deep (handlers that start operations on other "
             "clusters); not one more", MAX_FRAMES);
  // A worker that died while the cluster was idle is named before anything
  // is sent, and the cluster goes on without it.
  if (liveness && !spares) op_idle_deaths(comm, opname, false);
  const char *name = user_op_name(opname);  // may allocate: before the frame is pushed
  velk_wait_settings.spin_ns = (int64_t)option_number("Velk.wait.spin", 200, true) * 1000;
  velk_wait_settings.max_sleep_us = (int64_t)option_number("Velk.wait.maxsleep", 1000, true);
  last_interrupted = false;
  Frame *f = &frames[depth++];
  f->comm = comm;
  velk_format(f->op, sizeof f->op, "%s", name);
  f->interrupts = 0;
  f->deadline = bound_s > 0 ? plat_now_ns() + (int64_t)(bound_s * 1e9) : 0;
  f->interrupt_ends = interrupt_ends;
  f->liveness = liveness;
  f->spare = nullptr;
  f->spare_data = nullptr;
  select_table_of_top();
  velk_wait_check = master_wait_check;
  velk_mpi_context = running_op_name;
  velk_wait_check_soon();
  MYSCHED = 1;
}

// The frame comes off; the outer operation, if any, runs on.
static int op_pop() {
  int interrupts = depth > 0 ? top()->interrupts : 0;
  last_interrupted = interrupts > 0;
  if (depth > 0) depth--;
  MYSCHED = depth > 0;
  velk_wait_check = depth > 0 ? master_wait_check : nullptr;
  select_table_of_top();
  return interrupts;
}

void op_abandoned() {
  Frame *f = top();
  if (!f) return;
  // Whatever left the exchange midway (an error, a jump out of R code run
  // inside it, the check giving up) left the workers somewhere in it.
  mark_comm_broken(f->comm, "an operation was abandoned midway, so its workers are out of step");
  op_pop();
}

void op_spare_deaths(bool (*spare)(void *data), void *data) {
  Frame *f = top();
  if (!f) return;
  f->spare = spare;
  f->spare_data = data;
}

void op_close() {
  if (op_pop() > 0)
    Rf_onintr();  // the interrupt the user asked for, now that the workers are in step
}

bool op_interrupted() { return depth > 0 && top()->interrupts > 0; }

// ==== messages shared by the commands =========================================

int quote_flag(SEXP q) {
  if (Rf_xlength(q) < 1) return 0;
  int v = Rf_asInteger(q);
  return v == NA_INTEGER ? 0 : v;
}

bool job_has_options(SEXP job) { return TYPEOF(job) == VECSXP && XLENGTH(job) >= 3; }

// A command header on TAG_COMMAND to one member, in a vector the wait notes.
static void direct_header(MPI_Comm comm, int r, const MessageHeader *h) {
  SEXP buf = PROTECT(Rf_allocVector(RAWSXP, sizeof(MessageHeader)));
  std::memcpy(RAW(buf), h, sizeof(MessageHeader));
  MPI_Request *req = request_array(1);
  doorbell_before_header(comm, r);
  _M(MPI_Isend(RAW(buf), HEADER_INTS, MPI_INT, r, TAG_COMMAND, comm, req));
  wait_for(buf, 1, req, WAIT_DATA);
  UNPROTECT(1);
}

// Once a member is gone a broadcast would wait for it: the members still
// alive are sent the header, and then the job, one by one.
void op_command(MPI_Comm comm, MessageHeader *h, SEXP job, int64_t length) {
  Cluster *c = cluster_of(comm);
  if (!c || !c->degraded) {
    bcast_header(comm, h, WAIT_IDLE);
    if (job) send_object(comm, -1, job, length);
    return;
  }
  for (int r = 1; r < c->procs; r++) {
    if (c->gone[r]) continue;
    direct_header(comm, r, h);
    if (job) send_object(comm, r, job, length);
  }
}

void op_broadcast_job(MPI_Comm comm, int cmd, SEXP job, int64_t length, int flag) {
  int aux = command_is_extension(cmd) ? AUX_OWN_MASTER : AUX_WORK;
  op_command(comm, header_new(cmd, aux, length, flag), job, length);
}

void check_job(SEXP job, bool export_form) {
  // A worker reads the job outside any guard: one of another shape would
  // end it instead of failing the call.
  if (TYPEOF(job) != VECSXP || XLENGTH(job) < 2)
    Rf_error("Velk: the job must be a list of the function and the list of its arguments "
             "(it is %s of length %lld); nothing was sent to the workers",
             Rf_type2char(TYPEOF(job)), (long long)Rf_xlength(job));
  SEXP args = VECTOR_ELT(job, 1);
  if (!export_form && TYPEOF(args) != VECSXP && args != R_NilValue)
    Rf_error("Velk: the arguments of the job must be a list (they are of type %s); nothing was "
             "sent to the workers", Rf_type2char(TYPEOF(args)));
}

bool apply_enter(SEXP handle, SEXP X, SEXP job, MPI_Comm *comm, int *procs) {
  if (!guard_handle(handle, comm)) return false;
  // Refused before the command header: once it is out, every worker waits
  // for its elements and an end header.
  if (TYPEOF(X) != VECSXP)
    Rf_error("Velk: X must be a list (it is of type %s); nothing was sent to the workers",
             Rf_type2char(TYPEOF(X)));
  check_job(job, false);
  guard_in_step(*comm);
  _M(MPI_Comm_size(*comm, procs));
  return true;
}

int post_bytes(MPI_Comm comm, int dest, MessageHeader *h, int cmd, int flag, const unsigned char *data,
               int64_t length, MPI_Request *reqs) {
  header_fill(h, cmd, AUX_WORK, length, flag);
  doorbell_before_header(comm, dest);
  _M(MPI_Isend(h, HEADER_INTS, MPI_INT, dest, 0, comm, &reqs[0]));
  return 1 + post_payload_sends(comm, dest, data, length, reqs + 1);
}

int post_message(MPI_Comm comm, int dest, MessageHeader *h, int cmd, int flag, SEXP raw, MPI_Request *reqs) {
  return post_bytes(comm, dest, h, cmd, flag, RAW(raw), XLENGTH(raw), reqs);
}

void op_send_end_headers(MPI_Comm comm, int procs, int cmd) {
  if (procs <= 1) return;
  // One header serves every send (MPI lets sends share a buffer), in a vector
  // that outlives a wait given up with the sends still posted.
  SEXP end = PROTECT(Rf_allocVector(RAWSXP, sizeof(MessageHeader)));
  MessageHeader *h = (MessageHeader *)RAW(end);
  header_fill(h, cmd, AUX_END, 0, 0);
  MPI_Request *reqs = request_array(procs - 1);
  int n = 0;
  for (int w = 1; w < procs; w++) {
    if (member_gone(comm, w)) continue;
    doorbell_before_header(comm, w);
    _M(MPI_Isend(h, HEADER_INTS, MPI_INT, w, 0, comm, &reqs[n++]));
  }
  wait_for(end, n, reqs, WAIT_DATA);
  UNPROTECT(1);
}

// ==== deaths an operation does without ==========================================

int retry_bound(SEXP X) {
  SEXP v = Rf_getAttrib(X, Rf_install("velk.retry"));
  if ((TYPEOF(v) != INTSXP && TYPEOF(v) != REALSXP) || XLENGTH(v) < 1) return -1;
  double d = Rf_asReal(v);
  if (ISNAN(d) || d < 0) return -1;
  return d > 1e6 ? 1000000 : (int)d;
}

int death_watch_open(DeathWatch *d, MPI_Comm comm, int procs) {
  d->comm = comm;
  d->procs = procs;
  d->seen = (char *)R_alloc((size_t)(procs > 0 ? procs : 1), 1);
  d->news = false;
  d->reading = 0;
  d->reading_gone_ns = 0;
  int alive = 0;
  for (int w = 0; w < procs; w++) {
    d->seen[w] = w > 0 && member_gone(comm, w);
    alive += w > 0 && !d->seen[w];
  }
  return alive;
}

void op_fail_after_losses(MPI_Comm comm, const char *opname) {
  char dead[1200];
  const char *broken = nullptr;
  // (A survivor left out of step by the death: see the callers.)
  if (comm_is_broken(comm, &broken)) {
    liveness_gone(comm, user_op_name(opname), dead, sizeof dead);
    Rf_error("Velk: %s.\nThis handle is unusable: %s; call velkStop() to release the other workers.", dead,
             broken);
  }
  if (op_after_losses(comm, user_op_name(opname), dead, sizeof dead))
    Rf_error("Velk: %s.\n%s", dead, GOES_ON);
  Rf_error("Velk: %s.\nNo worker that can go on without it is left; call velkStop() to release the others.",
           dead);
}

bool op_after_losses(MPI_Comm comm, const char *opname, char *dead, size_t size) {
  dead[0] = '\0';
  if (liveness_gone(comm, opname, dead, size) == 0) return true;
  // Nothing but point to point reaches the survivors now.
  if (cluster_accept_losses(comm)) return true;
  mark_comm_broken(comm, dead);
  return false;
}

// How long the read of an answer whose sender is gone may still complete.
constexpr int64_t READ_GRACE_NS = 2000000000;  // 2 s

bool death_watch_spare(void *data) {
  DeathWatch *d = (DeathWatch *)data;
  for (int w = 1; w < d->procs; w++)
    if (!d->seen[w] && liveness_rank_gone(d->comm, w)) {
      d->seen[w] = 1;
      d->news = true;
    }
  if (d->reading == 0 || !d->seen[d->reading]) {
    d->reading_gone_ns = 0;
    return true;
  }
  // The worker being read from is gone, but what it sent before it died
  // may be here in full: the check runs before the wait tests its requests.
  // The read gets a moment to complete; an answer that stays cut short
  // ends the operation.
  int64_t now = plat_now_ns();
  if (d->reading_gone_ns == 0) d->reading_gone_ns = now;
  return now - d->reading_gone_ns < READ_GRACE_NS;
}

static DeathWatch *probing = nullptr;  // the watch whose probe death_news serves
static bool death_news() { return probing && probing->news; }
static bool death_news_or_interrupt() { return death_news() || op_interrupted(); }

int probe_header_watched(MPI_Comm comm, DeathWatch *d, int64_t timeout_ns, bool interruptible) {
  DeathWatch *outer = probing;
  probing = d;
  int s = probe_header_until(comm, MPI_ANY_SOURCE, timeout_ns, interruptible ? death_news_or_interrupt : death_news);
  probing = outer;
  return s;
}

bool sends_done(void *data) {
  SendsTo *p = (SendsTo *)data;
  int done = 0;
  _M(MPI_Testall(p->n, p->reqs, &done, MPI_STATUSES_IGNORE));
  return done || (p->gone && *p->gone);
}

bool withdraw_sends(MPI_Request *reqs, int n) {
  bool pending = false;
  for (int i = 0; i < n; i++)
    if (reqs[i] != MPI_REQUEST_NULL) {
      MPI_Cancel(&reqs[i]);
      MPI_Request_free(&reqs[i]);
      pending = true;
    }
  return pending;
}

namespace {
struct EndWait {
  MPI_Request *reqs;
  int *rank;
  int n;
  const DeathWatch *d;
};
}  // namespace

static bool ends_done(void *data) {
  EndWait *e = (EndWait *)data;
  bool all = true;
  for (int i = 0; i < e->n; i++) {
    if (e->reqs[i] == MPI_REQUEST_NULL) continue;
    int done = 0;
    _M(MPI_Test(&e->reqs[i], &done, MPI_STATUS_IGNORE));
    if (!done && !e->d->seen[e->rank[i]]) all = false;
  }
  return all;
}

void send_end_headers_alive(MPI_Comm comm, int procs, int cmd, const DeathWatch *d) {
  SEXP end = PROTECT(Rf_allocVector(RAWSXP, sizeof(MessageHeader)));
  MessageHeader *h = (MessageHeader *)RAW(end);
  header_fill(h, cmd, AUX_END, 0, 0);
  MPI_Request *reqs = request_array(procs);
  int *rank = (int *)R_alloc((size_t)procs, sizeof(int));
  int n = 0;
  for (int w = 1; w < procs; w++) {
    if (d->seen[w]) continue;
    doorbell_before_header(comm, w);
    rank[n] = w;
    _M(MPI_Isend(h, HEADER_INTS, MPI_INT, w, 0, comm, &reqs[n++]));
  }
  EndWait e = {reqs, rank, n, d};
  velk_poll(ends_done, &e, WAIT_DATA, n, reqs);
  if (withdraw_sends(reqs, n)) R_PreserveObject(end);
  UNPROTECT(1);
}
