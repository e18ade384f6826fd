// The clusters of a session: workers come and go while MPI stays up.
//
// Each start of workers is a communicator of its own, merged from the spawn's
// intercommunicator, which is kept: a cluster's workers leave by
// disconnecting from it and finalizing their own MPI, which ends their job
// without touching this process's MPI or any other cluster.  A cluster with a
// member gone cannot do that (a disconnect waits for every member): its
// survivors on this host are ended by process id, those elsewhere when their
// liveness channel closes, and its communicators are left alone.
#include "master.h"
#include "platform.h"
#include "runtime.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

extern "C" void Rf_onintr(void);

namespace {
bool world_broken = false;  // the launcher's world was released with a member gone
bool disconnect_stuck = false;  // a thread was left inside MPI_Comm_disconnect
Cluster **clusters = nullptr;  // R_chk_realloc'd
int nclusters = 0;
int next_id = 1;
}  // namespace

int cluster_count() { return nclusters; }

// The communicators of clusters that were let go, kept until MPI ends (see
// release_cluster), when they are freed: Open MPI 4.1, at MPI_Finalize,
// walks its list of communicators that span jobs with a count it can get
// wrong, and writes past the end of its array (seen under valgrind after
// a renewal); with none left, it does not walk it.
namespace {
MPI_Comm *kept = nullptr;  // R_chk_realloc'd
int nkept = 0;
}  // namespace

static void keep_comm(MPI_Comm c) {
  if (c == MPI_COMM_NULL || c == MPI_COMM_WORLD || c == MPI_COMM_SELF) return;
  kept = (MPI_Comm *)R_chk_realloc(kept, (size_t)(nkept + 1) * sizeof(MPI_Comm));
  kept[nkept++] = c;
}

static void free_comm(MPI_Comm c) {
  if (c == MPI_COMM_NULL || c == MPI_COMM_WORLD || c == MPI_COMM_SELF) return;
  MPI_Comm_free(&c);
}

void clusters_free_kept_comms() {
  for (int i = 0; i < nkept; i++) MPI_Comm_free(&kept[i]);
  if (kept) R_chk_free(kept);
  kept = nullptr;
  nkept = 0;
}

bool world_cannot_finalize() {
  Cluster *world = cluster_of(MPI_COMM_WORLD);
  return world_broken || disconnect_stuck || (world && comm_is_broken(MPI_COMM_WORLD, nullptr));
}

Cluster *cluster_at(int i) { return clusters[i]; }

Cluster *cluster_of(MPI_Comm comm) {
  for (int i = 0; i < nclusters; i++)
    if (clusters[i]->comm == comm) return clusters[i];
  return nullptr;
}

void cluster_forget(Cluster *c) {
  liveness_close(c);
  for (int i = 0; i < nclusters; i++)
    if (clusters[i] == c) {
      clusters[i] = clusters[--nclusters];
      break;
    }
  int n = 0;
  if (c->rows && last_process_table(&n) == c->rows) select_process_table(nullptr, 0);
  if (c->queued) R_ReleaseObject(c->queued);
  R_chk_free(c);
}

Cluster *cluster_add(MPI_Comm comm, MPI_Comm inter) {
  int procs = 0;
  _M(MPI_Comm_size(comm, &procs));
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  if (!rows) n = 0;
  // Grown before anything is held, so that a failure leaves the registry as
  // it was.
  clusters = (Cluster **)R_chk_realloc(clusters, (size_t)(nclusters + 1) * sizeof(Cluster *));
  // One block: the record, then the arrays of 8-, 4- and 1-byte items.
  size_t bytes = sizeof(Cluster) + (size_t)procs * sizeof(int64_t) + (size_t)n * sizeof(ProcessRow) +
                 2 * (size_t)procs * sizeof(int) + 2 * (size_t)procs;
  Cluster *c = (Cluster *)R_chk_calloc(1, bytes);
  char *at = (char *)(c + 1);
  c->bell_sent_ns = (int64_t *)at;
  at += (size_t)procs * sizeof(int64_t);
  c->rows = n > 0 ? (ProcessRow *)at : nullptr;
  at += (size_t)n * sizeof(ProcessRow);
  c->running = (int *)at;
  at += (size_t)procs * sizeof(int);
  c->running_owner = (int *)at;
  at += (size_t)procs * sizeof(int);
  c->bell_headers = (unsigned char *)at;
  at += (size_t)procs;
  c->gone = at;
  if (n > 0) std::memcpy(c->rows, rows, (size_t)n * sizeof(ProcessRow));
  c->nrows = n;
  c->procs = procs;
  // The block is ours until the record is registered: an R error while the
  // queues are made lets it go.
  velk_protect_cleanup(
      [&] {
        SEXP q = PROTECT(Rf_allocVector(VECSXP, procs));
        for (int w = 0; w < procs; w++) SET_VECTOR_ELT(q, w, Rf_allocVector(VECSXP, 0));
        R_PreserveObject(q);
        c->queued = q;
        UNPROTECT(1);
        return R_NilValue;
      },
      [&] { R_chk_free(c); });
  // Nothing from here on can raise.
  Cluster *old = cluster_of(comm);
  if (old) cluster_forget(old);
  c->id = next_id++;
  c->comm = comm;
  c->inter = inter;
  clusters[nclusters++] = c;
  return c;
}

Cluster *cluster_replace(Cluster *old, MPI_Comm comm, MPI_Comm inter, const int *kept_from) {
  int id = old->id;
  // The new record is made first: should that fail, the old one stays.
  Cluster *c = cluster_add(comm, inter);
  for (int r = 1; r < c->procs; r++) {
    int from = kept_from[r];
    if (from <= 0 || from >= old->procs) continue;
    c->bell_headers[r] = old->bell_headers[from];
    c->bell_sent_ns[r] = old->bell_sent_ns[from];
  }
  c->renewed = true;
  liveness_carry(old, c, kept_from);
  // Freed now rather than kept as a stop's are: the members that stay
  // moved to the new communicators, those gone send nothing more, and
  // every answer of the old ones was taken in before the renewal began.
  // MPI frees them once what is still posted on them (a gather a death
  // left incomplete) is let go, which keeps their context from the next
  // cluster meanwhile.  A session that renews often thus holds two
  // communicators, not two more per renewal.
  free_comm(old->comm);
  free_comm(old->inter);
  cluster_forget(old);
  c->id = id;
  return c;
}

bool member_gone(MPI_Comm comm, int r) {
  Cluster *c = cluster_of(comm);
  return c && r > 0 && r < c->procs && c->gone[r];
}

int live_ranks(MPI_Comm comm, int **ranks) {
  int size = 0;
  _M(MPI_Comm_size(comm, &size));
  int *out = (int *)R_alloc((size_t)(size > 0 ? size : 1), sizeof(int));
  Cluster *c = cluster_of(comm);
  int n = 0;
  for (int r = 1; r < size; r++)
    if (!(c && r < c->procs && c->gone[r])) out[n++] = r;
  *ranks = out;
  return n;
}

bool cluster_can_renew(Cluster *c) {
  if (c->nrows != c->procs) return false;
  for (int r = 1; r < c->procs; r++)
    if (!c->gone[r] && !(c->rows[r].features & VELK_FEATURE_MEMBERS)) return false;
  return true;
}

// Handles of the package's clusters carry their cluster's id: a communicator
// freed by a stop may come back as the value of a new one, and an old handle
// must not reach the new workers.
static SEXP make_cluster_handle(Cluster *c) {
  SEXP h = PROTECT(make_comm_handle(c->comm));
  R_SetExternalPtrProtected(h, Rf_ScalarInteger(c->id));
  UNPROTECT(1);
  return h;
}

Cluster *cluster_of_handle(SEXP handle) {
  SEXP id = R_ExternalPtrProtected(handle);
  if (TYPEOF(id) != INTSXP || XLENGTH(id) != 1) return nullptr;
  for (int i = 0; i < nclusters; i++)
    if (clusters[i]->id == INTEGER(id)[0]) return clusters[i];
  return nullptr;
}

static bool is_cluster_handle(SEXP handle) {
  SEXP id = R_ExternalPtrProtected(handle);
  return TYPEOF(id) == INTSXP && XLENGTH(id) == 1;
}

static double finalize_timeout() { return option_number("Velk.finalize.timeout", 10.0, true); }

// ---- leaving ---------------------------------------------------------------

// The session's globals and options describe the cluster started last;
// when it stops they describe the world again, as in a session without
// workers, so that no handle found there leads to workers that are gone.
static void forget_session_comm() {
  VELK_Comm = MPI_COMM_WORLD;
  int size = 1, rank = 0;
  if (MPI_Comm_size(MPI_COMM_WORLD, &size) != MPI_SUCCESS || MPI_Comm_rank(MPI_COMM_WORLD, &rank) != MPI_SUCCESS)
    return;
  MPI_procs = size;
  MPI_rank = rank;
  char msg[256];
  velk_try(
      [&] {
        SEXP call = PROTECT(Rf_lang5(Rf_install("options"), Rf_ScalarInteger(rank), Rf_ScalarInteger(size),
                                     make_comm_handle(MPI_COMM_WORLD),
                                     Rf_ScalarInteger((int)MPI_Comm_c2f(MPI_COMM_WORLD))));
        const char *tags[] = {"", "Velk.mpi.rank", "Velk.mpi.procs", "Velk.mpi.c.comm", "Velk.mpi.f.comm"};
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
        for (int i = 0; i < 5; i++) SET_STRING_ELT(names, i, Rf_mkChar(tags[i]));
        Rf_setAttrib(call, R_NamesSymbol, names);
        Rf_eval(call, R_GlobalEnv);
        UNPROTECT(2);
      },
      msg, sizeof msg);
}

namespace {
struct Disconnect {
  MPI_Comm inter;
  int rc;
  std::atomic<int> done;
};
}  // namespace

static bool disconnect_done(void *job) { return ((Disconnect *)job)->done.load() != 0; }

// A disconnect waits for every member; one that never comes would hold the
// session forever.  Where MPI lets another thread in, the disconnect runs in
// a thread of its own while this one waits in the operation frame of the
// stop (its bound, the user's interrupt, the liveness checks); one given up
// stays inside MPI, which then cannot be finalized (it would wait for that
// thread).  The job is on the heap: a thread given up still writes to it.
// Raises when the disconnect fails or is given up.
static void disconnect_watched(Cluster *c, double timeout_s) {
  MPI_Comm inter = c->inter;
  Disconnect *job = mpi_thread_level < MPI_THREAD_MULTIPLE ? nullptr : new (std::nothrow) Disconnect;
  if (job) {
    job->inter = inter;
    job->rc = MPI_SUCCESS;
    job->done.store(0);
    try {
      std::thread([job] {
        job->rc = MPI_Comm_disconnect(&job->inter);
        job->done.store(1);
      }).detach();
    } catch (...) {
      delete job;
      job = nullptr;
    }
  }
  if (!job) {
    _M(MPI_Comm_disconnect(&inter));
    return;
  }
  // The workers end once they are disconnected: what the liveness
  // channels see then is no death.
  op_open(c->comm, "the stop", timeout_s, true, false);
  velk_protect_cleanup(
      [&] {
        velk_poll(disconnect_done, job, WAIT_IDLE, 0, nullptr);
        return R_NilValue;
      },
      [&] {
        disconnect_stuck = true;  // the job stays with the thread
        op_abandoned();
      });
  op_close();
  int rc = job->rc;
  delete job;
  _M(rc);
}

// The workers of an intact cluster are told to leave; they meet this process
// in a barrier (so that a worker still busy with a call made without results
// is noticed within the bound instead of blocking a disconnect), then
// disconnect and finalize.  This is an operation like the others, in their
// frame: a worker found dead, the bound passed, an interrupt or an MPI error
// ends it with an R error, which the caller takes as "not intact".
static void tell_to_leave(Cluster *c, double timeout_s) {
  // Flag 1: this session disconnects, so must the workers.  Workers of a
  // launcher's world cannot disconnect from it: they finalize as before.
  MessageHeader *h = header_new(CMD_FINALIZE, AUX_WORK, 0, c->inter != MPI_COMM_NULL ? FINALIZE_DISCONNECT : 0);
  op_open(c->comm, "the stop", timeout_s, true);
  velk_exchange(
      [&] {
        node_leave(c->comm, false);
        bcast_header(c->comm, h, WAIT_DATA);
        if (c->inter != MPI_COMM_NULL) {
          // A collective cannot be withdrawn: its (empty) buffer is the
          // header's, which the wait notes.
          MPI_Request *req = request_array(1);
          _M(MPI_Ibarrier(c->comm, req));
          velk_wait(1, req, WAIT_IDLE);
        }
        return R_NilValue;
      },
      [] { op_abandoned(); });
  op_close();
}

// Ends one cluster's workers.  Returns how many had to be ended by force.
// Atomic: whatever fails on the way (an MPI error, a worker found dead, the
// bound) only means the workers are ended the hard way; the record is
// always forgotten and nothing raises.
static int release_cluster(Cluster *c, double timeout_s, bool *interrupted) {
  const char *why = nullptr;
  // Without its daemon MPI cannot tell the workers to leave: they are ending by themselves.
  bool lost = runtime_lost(nullptr);
  if (lost) wait_local_workers_gone(c->rows, c->nrows, timeout_s < 3.0 ? timeout_s : 3.0);
  bool intact = !lost && !comm_is_broken(c->comm, &why);
  // A member gone, or members over several communicators: no barrier or
  // disconnect can take them apart, so they are ended as a broken
  // cluster's survivors are, which counts as nothing forced.
  if (intact && (c->nlost > 0 || c->renewed)) {
    intact = false;
    why = c->nlost > 0 ? "a member is gone" : "its members were renewed";
  }
  char msg[1024];
  bool told = intact;
  if (intact)
    intact = velk_try(
        [&] {
          char gone[256];
          if (liveness_gone(c->comm, "the stop", gone, sizeof gone) > 0) Rf_error("%s", gone);
          tell_to_leave(c, timeout_s);
          // The merged communicator is kept, never freed: a freed one's
          // context may be given to the next cluster, and a message still on
          // its way from these workers (the answer to a single job the stop
          // dropped) would then be read there as an answer of the new
          // workers.
          if (c->inter != MPI_COMM_NULL) disconnect_watched(c, timeout_s);
        },
        msg, sizeof msg);
  if (told && !intact && op_last_interrupted()) *interrupted = true;
  // Their R and MPI end by themselves; what is left after the bound (a
  // worker stuck in its own shutdown) is ended below.
  if (intact && c->inter != MPI_COMM_NULL)
    wait_local_workers_gone(c->rows, c->nrows, timeout_s < 2.0 ? timeout_s : 2.0);
  int forced = 0;
  if (intact) {
    // Spawned workers that did not leave within the bound are ended; a
    // launcher's world leaves together, in MPI_Finalize.
    if (c->inter != MPI_COMM_NULL) forced = end_local_workers(c->rows, c->nrows, 1.0);
  } else {
    // Workers that cannot follow a stop: those of this host are ended here,
    // those elsewhere see their liveness channel close below and leave.  The
    // communicators are not touched: every collective on them, a
    // disconnect too, would wait for the members that are gone.
    int ended = end_local_workers(c->rows, c->nrows, timeout_s < 1.0 ? timeout_s : 1.0);
    // Survivors of a cluster with a member gone are ended as a matter of
    // course; only workers that an intact cluster's stop found busy count.
    if (!lost && !why) forced = ended;
    // A launcher's world with a member gone can never finalize together.
    if (c->comm == MPI_COMM_WORLD) world_broken = true;
  }
  for (int r = 1; r < c->nrows; r++) lastwords_forget(c->rows[r].pid);
  if (VELK_Comm == c->comm) forget_session_comm();
  keep_comm(c->comm);
  // A disconnect, tried, took the intercommunicator (or a thread holds it).
  if (!told) keep_comm(c->inter);
  cluster_forget(c);
  return forced;
}

void clusters_forget_all() {
  while (nclusters > 0) cluster_forget(clusters[nclusters - 1]);
  if (clusters) R_chk_free(clusters);
  clusters = nullptr;
}

int clusters_release_all(double timeout_s, bool *interrupted) {
  int forced = 0;
  while (nclusters > 0) forced += release_cluster(clusters[nclusters - 1], timeout_s, interrupted);
  return forced;
}

// ---- routines ----------------------------------------------------------------

extern "C" SEXP Velk_cluster_spawn(SEXP count) {
  refuse_on_worker();
  if (!guard_session("Velk already finalized.")) return R_NilValue;
  refuse_start_without_mpi();
  int n = Rf_asInteger(count);
  if (n == NA_INTEGER) {
    // The workers a launcher started beside this session.
    Cluster *world = cluster_of(MPI_COMM_WORLD);
    if (!world) {
      int size = 0, rank = 0;
      _M(MPI_Comm_size(MPI_COMM_WORLD, &size));
      _M(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
      if (size > 1 && (rank != 0 || world_session_ranks(nullptr) > 0))
        Rf_error("Velk: mpiexec started R sessions on ranks other than 0 of this job, not Velk workers; "
                 "launch the script on rank 0 alone and the worker program beside it "
                 "(mpirun -n 1 Rscript main.R : -n 3 VelkWorker64)");
      if (size > 1)
        Rf_error("Velk: the workers mpiexec started beside this session were stopped; "
                 "spawn new ones with velkCluster(n)");
      Rf_error("Velk: no worker processes found. Ensure mpirun was used with -n > 1.");
    }
    return make_cluster_handle(world);
  }
  if (n < 1) Rf_error("Velk: a positive number of workers is required");
  return make_cluster_handle(start_cluster(n));
}

extern "C" SEXP Velk_cluster_stop(SEXP handle) {
  if (!is_comm_handle(handle)) Rf_error("%s", "it's not MPI_Comm external pointer\n");
  if (!initialize || finalize) return R_NilValue;
  Cluster *c = cluster_of_handle(handle);
  if (!c) {
    // A plain handle stops the cluster of its communicator, if it has one.
    MPI_Comm *block = (MPI_Comm *)R_ExternalPtrAddr(handle);
    if (!block || is_cluster_handle(handle)) return R_NilValue;  // stopped already
    c = cluster_of(*block);
    if (!c) return R_NilValue;
  }
  if (op_running_on(c->comm))
    Rf_error("Velk: velkStop() cannot stop this cluster from code that runs inside an operation on it "
             "(a progress or result handler); stop it after that operation returns");
  double timeout = finalize_timeout();
  bool interrupted = false;
  int forced = release_cluster(c, timeout, &interrupted);
  // Last: a warning may be turned into an error, and the interrupt jumps.
  if (interrupted) Rf_onintr();
  if (forced > 0)
    Rf_warning("Velk: velkStop() ended %d worker%s still busy after %g s (option Velk.finalize.timeout)",
               forced, forced == 1 ? "" : "s", timeout);
  return R_NilValue;
}

extern "C" SEXP Velk_cluster_id(SEXP handle) {
  if (!is_comm_handle(handle)) return Rf_ScalarInteger(NA_INTEGER);
  Cluster *c = cluster_of_handle(handle);
  return Rf_ScalarInteger(c ? c->id : NA_INTEGER);
}

// TRUE while an operation runs on the handle's cluster (the caller is code
// that runs inside it): such a cluster cannot be stopped now.
extern "C" SEXP Velk_cluster_busy(SEXP handle) {
  if (!is_comm_handle(handle) || !initialize || finalize) return Rf_ScalarLogical(FALSE);
  Cluster *c = cluster_of_handle(handle);
  MPI_Comm *block = (MPI_Comm *)R_ExternalPtrAddr(handle);
  if (!c && block && !is_cluster_handle(handle)) c = cluster_of(*block);
  return Rf_ScalarLogical(c && op_running_on(c->comm));
}

// Workers found dead while no operation runs on the cluster: it goes on
// without them (when it can; else the next operation says why not), with
// a warning that names them unless the caller replaces them anyway.
static void accept_idle_losses(MPI_Comm comm, bool warn) {
  if (op_running_on(comm)) return;
  char why[1200];
  if (liveness_gone(comm, "the idle time", why, sizeof why) == 0 || !cluster_accept_losses(comm)) return;
  if (warn) Rf_warning("Velk: %s.\n%s", why, GOES_ON);
}

// Per member: list(alive, host, pid), rank order.  Members of a cluster
// that lost some are still listed, as not alive.
static SEXP members_of(MPI_Comm comm) {
  Cluster *c = cluster_of(comm);
  int size = 0;
  _M(MPI_Comm_size(comm, &size));
  int n = size > 0 ? size - 1 : 0;
  const char *names[] = {"alive", "host", "pid", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP alive = SET_VECTOR_ELT(out, 0, Rf_allocVector(LGLSXP, n));
  SEXP host = SET_VECTOR_ELT(out, 1, Rf_allocVector(STRSXP, n));
  SEXP pid = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, n));
  for (int r = 1; r <= n; r++) {
    LOGICAL(alive)[r - 1] = !member_gone(comm, r);
    bool row = c && r < c->nrows;
    SET_STRING_ELT(host, r - 1, row ? Rf_mkChar(c->rows[r].host) : NA_STRING);
    REAL(pid)[r - 1] = row ? (double)c->rows[r].pid : NA_REAL;
  }
  UNPROTECT(1);
  return out;
}

// With look TRUE (a look at the cluster, as print() takes), those found
// dead now are let go first.
extern "C" SEXP Velk_cluster_members(SEXP handle, SEXP look) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  guard_not_broken(comm);
  if (Rf_asLogical(look) == TRUE) accept_idle_losses(comm, true);
  return members_of(comm);
}

// The same of a cluster that an operation left unusable too, whose dead
// the liveness watch knows without the cluster having let them go:
// velkStatus() shows its rows.
extern "C" SEXP Velk_cluster_rows(SEXP handle) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  SEXP out = PROTECT(members_of(comm));
  SEXP alive = VECTOR_ELT(out, 0);
  for (R_xlen_t r = 1; r <= XLENGTH(alive); r++)
    if (liveness_rank_gone(comm, (int)r)) LOGICAL(alive)[r - 1] = FALSE;
  UNPROTECT(1);
  return out;
}

// Starts replacements for the members gone and `add` more workers (see
// renew_cluster); the handle's cluster keeps its id.  Returns the ranks of
// the new workers.
extern "C" SEXP Velk_cluster_renew(SEXP handle, SEXP add_arg) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  refuse_start_without_mpi();
  int add = Rf_asInteger(add_arg);
  if (add == NA_INTEGER || add < 0) Rf_error("Velk: the number of workers to add must be 0 or more");
  Cluster *c = cluster_of(comm);
  if (!c) Rf_error("Velk: this handle has no cluster to renew");
  if (op_running_on(c->comm))
    Rf_error("Velk: a cluster cannot be renewed from code that runs inside an operation on it");
  guard_not_broken(c->comm);
  // Those that died since the last operation are replaced too.
  accept_idle_losses(c->comm, false);
  int before = c->procs;
  SEXP dead = PROTECT(Rf_allocVector(INTSXP, before));
  int nd = 0;
  for (int r = 1; r < before; r++)
    if (c->gone[r]) INTEGER(dead)[nd++] = r;
  Cluster *nc = renew_cluster(c, add);
  int after = nc->procs;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, nd + (after - before)));
  for (int i = 0; i < nd; i++) INTEGER(out)[i] = INTEGER(dead)[i];
  for (int r = before; r < after; r++) INTEGER(out)[nd + r - before] = r;
  UNPROTECT(2);
  return out;
}
