// The frame every distributed operation of the master runs in: guards, the
// liveness and interrupt checks made between polls, the command broadcast and
// the end headers.
#include "master.h"
#include "platform.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" void Rf_onintr(void);

// ==== communicators that can no longer be used ================================

namespace {
struct Broken {
  MPI_Comm comm;
  char why[512];
};
Broken broken[16];
int nbroken = 0;

MPI_Comm running_comm = MPI_COMM_NULL;
const char *running_op = "";
int interrupts = 0;  // user interrupts seen during the running operation
}  // namespace

bool comm_is_broken(MPI_Comm comm, const char **why) {
  for (int i = 0; i < nbroken; i++)
    if (broken[i].comm == comm) {
      if (why) *why = broken[i].why;
      return true;
    }
  return false;
}

void mark_comm_broken(MPI_Comm comm, const char *why) {
  if (comm_is_broken(comm, nullptr)) return;
  Broken *b = nbroken < 16 ? &broken[nbroken++] : &broken[15];
  b->comm = comm;
  velk_format(b->why, sizeof b->why, "%s", why);
}

// ==== guards ==================================================================

void refuse_on_worker() {
  // Set by the worker program for itself alone (a process it starts has
  // another id): the library loaded into a worker's R shares the worker's MPI.
  const char *w = std::getenv("VELK_WORKER_PID");
  if (w && std::atol(w) == plat_getpid())
    Rf_error("Velk: this R is a Velk worker; velkInit(), velkCluster() and the other Velk operations "
             "belong to the master's session");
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
  if (!is_comm_handle(handle)) Rf_error("%s", "it's not MPI_Comm external pointer\n");
  if (!guard_session("Velk were already finalized.")) return false;
  const char *broken = nullptr;
  if (startup_abandoned(&broken))
    Rf_error("Velk: %s; MPI cannot be used again in this R session: start a new one.", broken);
  MPI_Comm *block = (MPI_Comm *)R_ExternalPtrAddr(handle);
  if (!block)
    Rf_error("Velk: this handle has no communicator (it was restored from a saved workspace or "
             "released); get a new one from velkCluster()");
  *comm = *block;
  // MPI libraries may abort on a null communicator instead of returning:
  // report the same error they would, without asking them.
  if (*comm == MPI_COMM_NULL) _M(MPI_ERR_COMM);
  return true;
}

void guard_in_step(MPI_Comm comm) {
  const char *why = nullptr;
  if (comm_is_broken(comm, &why))
    Rf_error("Velk: this handle is unusable: %s\nCall velkStop() to release the workers.", why);
  if (MYSCHED)
    Rf_error("Velk: a previous operation was abandoned midway, so the workers are out of step "
             "with this session.\nCall velkStop() to release them, then start new workers.");
}

// ==== checks made between polls ===============================================

static void check_interrupt_body(void *) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt longjmps when an interrupt is pending; under
// R_ToplevelExec that jump ends here instead of tearing the exchange apart.
bool user_interrupt_pending() { return R_ToplevelExec(check_interrupt_body, nullptr) == FALSE; }

// ---- liveness of the workers -------------------------------------------------
// One channel per worker (see plat_watch_listen): it notices a death on any
// host.  Where a worker has none, or it could not be connected, a worker of
// this host is still watched through its process id.

enum Fate { ALIVE = 0, DIED, LOST };

namespace {
struct Watch {
  int fd;
  int state;  // 0: no channel, 1: connecting, 2: established
  int fate;   // of the last check: ALIVE, DIED or LOST
};
Watch *watches = nullptr;  // R_chk_calloc'd, one per rank of the table
int nwatches = 0;
int watched_generation = -1;
int watched_timeout_s = 0;  // the host time-out the channels were opened with
}  // namespace

static void watch_close_all() {
  for (int r = 0; r < nwatches; r++) plat_watch_close(watches[r].fd);
  if (watches) R_chk_free(watches);
  watches = nullptr;
  nwatches = 0;
}

// How long a worker's host may leave the channel's probes unanswered before
// its workers count as lost (0: never).  Read when the channels are opened.
static int host_timeout_s() {
  double s = option_number("Velk.host.timeout", 10, true);
  return s > 86400 ? 86400 : (int)std::ceil(s);
}

static bool on_this_host(const ProcessRow *row) {
  return std::strcmp(row->host, own_processor_name()) == 0;
}

// Connects to the workers of a table that was not seen before.  Nothing here
// waits: connections complete in the background and are looked at by the
// checks.
static void watch_table() {
  if (watched_generation == process_table_generation()) return;
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  watch_close_all();
  watched_generation = process_table_generation();
  watched_timeout_s = host_timeout_s();
  if (n <= 0) return;
  watches = (Watch *)R_chk_calloc((size_t)n, sizeof(Watch));
  nwatches = n;
  for (int r = 0; r < n; r++) {
    watches[r].fd = -1;
    watches[r].state = 0;
    if (r == 0 || rows[r].watch_port <= 0) continue;
    const char *host = on_this_host(&rows[r]) ? "127.0.0.1" : rows[r].watch_host;
    watches[r].fd = plat_watch_connect(host, rows[r].watch_port, watched_timeout_s);
    watches[r].state = watches[r].fd >= 0 ? 1 : 0;
  }
}

void liveness_release() {
  watch_close_all();
  watched_generation = -1;
}

int liveness_fd(MPI_Comm comm, int rank) {
  if (comm != VELK_Comm) return -1;  // the table describes VELK_Comm only
  watch_table();
  if (rank < 1 || rank >= nwatches) return -1;
  Watch *w = &watches[rank];
  if (w->state == 1 && plat_watch_state(w->fd) == 1) w->state = 2;
  return w->state == 2 ? w->fd : -1;
}

static Fate rank_fate(const ProcessRow *row, int r) {
  Watch *w = r < nwatches ? &watches[r] : nullptr;
  if (w && w->state != 0) {
    int st = plat_watch_state(w->fd);
    if (st == 1) w->state = 2;
    if (st == -1) return DIED;
    if (st == -2) {
      // Broken after it was established: the probes went unanswered.
      if (w->state == 2 && !on_this_host(row)) return LOST;
      // Never established (unreachable): not evidence of anything.
      plat_watch_close(w->fd);
      w->fd = -1;
      w->state = 0;
    }
  }
  return on_this_host(row) && row->pid > 0 && !plat_pid_alive(row->pid) ? DIED : ALIVE;
}

// Names every worker whose last check found `fate`.
static int workers_with(Fate fate, char *list, size_t size) {
  list[0] = '\0';
  int count = 0, n = 0;
  const ProcessRow *rows = last_process_table(&n);
  for (int r = 1; r < n && r < nwatches; r++) {
    if (watches[r].fate != fate) continue;
    size_t used = std::strlen(list);
    velk_format(list + used, size - used, "%s%d (host %s, pid %ld)", count ? ", " : "", r,
                rows[r].host, rows[r].pid);
    count++;
  }
  return count;
}

// Describes every worker of the table that is gone (died, or its host
// stopped answering).  Returns how many.
static int gone_workers(char *why, size_t size) {
  why[0] = '\0';
  if (running_comm != VELK_Comm) return 0;  // the table describes VELK_Comm only
  watch_table();
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  int gone = 0;
  for (int r = 1; r < n && r < nwatches; r++) {
    watches[r].fate = rank_fate(&rows[r], r);
    if (watches[r].fate != ALIVE) gone++;
  }
  if (gone == 0) return 0;
  char died[512], lost[512];
  int ndied = workers_with(DIED, died, sizeof died);
  int nlost = workers_with(LOST, lost, sizeof lost);
  if (ndied > 0)
    velk_format(why, size, "%s %s died during %s", ndied == 1 ? "worker" : "workers", died,
                running_op);
  if (nlost > 0) {
    size_t used = std::strlen(why);
    velk_format(why + used, size - used,
                "%s%s %s %s lost during %s: %s host did not answer for %d s (option Velk.host.timeout)",
                ndied > 0 ? "; " : "", nlost == 1 ? "worker" : "workers", lost,
                nlost == 1 ? "was" : "were", running_op, nlost == 1 ? "its" : "their",
                watched_timeout_s);
  }
  return gone;
}

static int master_wait_check(char *msg, size_t size) {
  if (user_interrupt_pending()) {
    interrupts++;
    if (interrupts >= 2) {
      velk_format(msg, size,
                  "Velk: %s abandoned after a second interrupt; the workers are out of step and "
                  "this handle is unusable.\nCall velkStop() to release them.",
                  running_op);
      mark_comm_broken(running_comm, "an operation was abandoned after a second interrupt");
      return 1;
    }
    REprintf("Velk: interrupt received; finishing the work already handed out "
             "(interrupt again to abandon %s)\n", running_op);
  }
  char why[1200];
  if (gone_workers(why, sizeof why) == 0) return 0;
  velk_format(msg, size, "Velk: %s.\nThis handle is unusable; call velkStop() to release the other workers.",
              why);
  // Only a dead worker can have left last words.
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  for (int r = 1; r < n; r++) append_last_words(msg, size, rows[r].pid);
  mark_comm_broken(running_comm, why);
  return 1;
}

// The name of the running operation as the user called it: the R function
// may know better than the command (an export travels as a remote call).
static const char *user_op_name(const char *dflt) {
  static SEXP state = nullptr;
  static char name[64];
  if (!state) {
    SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("Velk"))));
    SEXP env = Rf_findVarInFrame(ns, Rf_install(".velk"));
    if (TYPEOF(env) == PROMSXP) env = Rf_eval(env, ns);
    UNPROTECT(2);
    if (TYPEOF(env) != ENVSXP) return dflt;
    R_PreserveObject(env);
    state = env;
  }
  SEXP v = Rf_findVarInFrame(state, Rf_install("op"));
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

void op_begin(MPI_Comm comm, const char *opname) {
  op_watch(comm, opname);
  node_leave(comm, true);
}

void op_watch(MPI_Comm comm, const char *opname) {
  velk_wait_settings.spin_ns = (int64_t)option_number("Velk.wait.spin", 200, true) * 1000;
  velk_wait_settings.max_sleep_us = (int64_t)option_number("Velk.wait.maxsleep", 1000, true);
  running_comm = comm;
  running_op = user_op_name(opname);
  interrupts = 0;
  velk_wait_check = master_wait_check;
  // A worker that died while the session was idle is named before anything
  // is sent.
  velk_wait_check_soon();
  MYSCHED = 1;
}

void op_end() {
  MYSCHED = 0;
  velk_wait_check = nullptr;
  if (interrupts > 0) {
    interrupts = 0;
    Rf_onintr();  // the interrupt the user asked for, now that the workers are in step
  }
}

bool op_interrupted() { return interrupts > 0; }

// ==== messages shared by the commands =========================================

int quote_flag(SEXP q) {
  if (Rf_xlength(q) < 1) return 0;
  int v = Rf_asInteger(q);
  return v == NA_INTEGER ? 0 : v;
}

bool job_has_options(SEXP job) { return TYPEOF(job) == VECSXP && XLENGTH(job) >= 3; }

void op_broadcast_job(MPI_Comm comm, int cmd, SEXP job, int64_t length, int flag) {
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  h->cmd = cmd;
  h->aux = 0;
  header_set_length(h, length);
  h->flag = flag;
  bcast_header(comm, h, WAIT_IDLE);
  send_object(comm, -1, job, length);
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
  h->cmd = cmd;
  h->aux = 0;
  header_set_length(h, length);
  h->flag = flag;
  doorbell_before_header(comm, dest);
  _M(MPI_Isend(h, 5, MPI_INT, dest, 0, comm, &reqs[0]));
  return 1 + post_payload_sends(comm, dest, data, length, reqs + 1);
}

int post_message(MPI_Comm comm, int dest, MessageHeader *h, int cmd, int flag, SEXP raw, MPI_Request *reqs) {
  return post_bytes(comm, dest, h, cmd, flag, RAW(raw), XLENGTH(raw), reqs);
}

void op_send_end_headers(MPI_Comm comm, int procs, int cmd) {
  if (procs <= 1) return;
  MessageHeader *ends = (MessageHeader *)R_alloc((size_t)procs - 1, sizeof(MessageHeader));
  MPI_Request *reqs = request_array(procs - 1);
  for (int w = 1; w < procs; w++) {
    MessageHeader *h = &ends[w - 1];
    h->cmd = cmd;
    h->aux = 1;
    h->chunks = h->rest = h->flag = 0;
    doorbell_before_header(comm, w);
    _M(MPI_Isend(h, 5, MPI_INT, w, 0, comm, &reqs[w - 1]));
  }
  velk_wait(procs - 1, reqs, WAIT_DATA);
}
