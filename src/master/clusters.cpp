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

#include <cstring>

extern "C" void Rf_onintr(void);

namespace {
bool world_broken = false;  // the launcher's world was released with a member gone
Cluster **clusters = nullptr;  // R_chk_realloc'd
int nclusters = 0;
int next_id = 1;
}  // namespace

int cluster_count() { return nclusters; }

bool world_cannot_finalize() {
  Cluster *world = cluster_of(MPI_COMM_WORLD);
  return world_broken ||
         (world && ((MYSCHED && op_running_comm() == MPI_COMM_WORLD) || comm_is_broken(MPI_COMM_WORLD, nullptr)));
}

Cluster *cluster_at(int i) { return clusters[i]; }

Cluster *cluster_of(MPI_Comm comm) {
  for (int i = 0; i < nclusters; i++)
    if (clusters[i]->comm == comm) return clusters[i];
  return nullptr;
}

void cluster_forget(Cluster *c) {
  liveness_close(c);
  node_forget(c->comm);
  doorbell_forget(c->comm);
  for (int i = 0; i < nclusters; i++)
    if (clusters[i] == c) {
      clusters[i] = clusters[--nclusters];
      break;
    }
  int n = 0;
  if (c->rows && last_process_table(&n) == c->rows) select_process_table(nullptr, 0);
  if (c->rows) R_chk_free(c->rows);
  R_chk_free(c);
}

Cluster *cluster_add(MPI_Comm comm, MPI_Comm inter) {
  // Allocated before anything is let go, so that a failure leaves the
  // registry as it was.
  Cluster *c = (Cluster *)R_chk_calloc(1, sizeof(Cluster));
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  if (n > 0 && rows) {
    c->rows = (ProcessRow *)R_chk_calloc((size_t)n, sizeof(ProcessRow));
    std::memcpy(c->rows, rows, (size_t)n * sizeof(ProcessRow));
    c->nrows = n;
  }
  clusters = (Cluster **)R_chk_realloc(clusters, (size_t)(nclusters + 1) * sizeof(Cluster *));
  Cluster *old = cluster_of(comm);
  if (old) cluster_forget(old);
  c->id = next_id++;
  c->comm = comm;
  c->inter = inter;
  clusters[nclusters++] = c;
  return c;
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

// The workers of an intact cluster are told to leave; they meet this process
// in a barrier (so that a worker still busy with a call made without results
// is noticed within the bound instead of blocking a disconnect), then
// disconnect and finalize.  False when they did not all come in time.
static bool tell_to_leave(Cluster *c, double timeout_s, bool *interrupted) {
  // Flag 1: this session disconnects, so must the workers.  Workers of a
  // launcher's world cannot disconnect from it: they finalize as before.
  MessageHeader *h = header_new(CMD_FINALIZE, AUX_WORK, 0, c->inter != MPI_COMM_NULL ? FINALIZE_DISCONNECT : 0);
  velk_wait_check = nullptr;
  node_leave(c->comm, false);
  bcast_header(c->comm, h, WAIT_DATA);
  if (c->inter == MPI_COMM_NULL) return true;
  MPI_Request *req = request_array(1);
  _M(MPI_Ibarrier(c->comm, req));
  int64_t deadline = plat_now_ns() + (int64_t)(timeout_s * 1e9);
  int64_t next_check = plat_now_ns() + 100000000;
  int64_t sleep_us = 50;
  for (;;) {
    int done = 0;
    MPI_Test(req, &done, MPI_STATUS_IGNORE);
    if (done) return true;
    int64_t now = plat_now_ns();
    if (now > deadline) return false;
    if (now > next_check) {
      char why[256];
      if (liveness_gone(c->comm, "the stop", why, sizeof why) > 0) return false;
      if (user_interrupt_pending()) {
        *interrupted = true;
        return false;
      }
      next_check = now + 100000000;
    }
    plat_sleep_us(sleep_us);
    if (sleep_us < 5000) sleep_us *= 2;
  }
}

// Ends one cluster's workers.  Returns how many had to be ended by force.
static int release_cluster(Cluster *c, double timeout_s, bool *interrupted) {
  const char *why = nullptr;
  // Without its daemon MPI cannot tell the workers to leave: they are ending by themselves.
  bool lost = runtime_lost(nullptr);
  if (lost) wait_local_workers_gone(c->rows, c->nrows, timeout_s < 3.0 ? timeout_s : 3.0);
  bool intact = !lost && !(MYSCHED && op_running_comm() == c->comm) && !comm_is_broken(c->comm, &why);
  if (intact) {
    char gone[256];
    intact = liveness_gone(c->comm, "the stop", gone, sizeof gone) == 0;
  }
  int forced = 0;
  if (intact && tell_to_leave(c, timeout_s, interrupted)) {
    if (c->inter != MPI_COMM_NULL) {
      // The merged communicator is kept, never freed: a freed one's context
      // may be given to the next cluster, and a message still on its way
      // from these workers (the answer to a single job the stop dropped)
      // would then be read there as an answer of the new workers.
      MPI_Comm inter = c->inter;
      MPI_Comm_disconnect(&inter);
      // Their R and MPI end by themselves; what is left after the bound
      // (a worker stuck in its own shutdown) is ended.
      wait_local_workers_gone(c->rows, c->nrows, timeout_s < 2.0 ? timeout_s : 2.0);
      forced = end_local_workers(c->rows, c->nrows, 1.0);
    }
  } else {
    // Workers that cannot follow a stop: those of this host are ended here,
    // those elsewhere see their liveness channel close below and leave.  The
    // communicators are not touched: every collective on them, a
    // disconnect too, would wait for the members that are gone.
    int ended = end_local_workers(c->rows, c->nrows, timeout_s < 1.0 ? timeout_s : 1.0);
    // Survivors of a cluster with a member gone are ended as a matter of
    // course; only workers that an intact cluster's stop found busy count.
    if (intact) forced = ended;
    // A launcher's world with a member gone can never finalize together.
    if (!intact && c->comm == MPI_COMM_WORLD) world_broken = true;
  }
  for (int r = 1; r < c->nrows; r++) lastwords_forget(c->rows[r].pid);
  if (VELK_Comm == c->comm) VELK_Comm = MPI_COMM_WORLD;
  cluster_forget(c);
  return forced;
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
      int size = 0;
      _M(MPI_Comm_size(MPI_COMM_WORLD, &size));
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
