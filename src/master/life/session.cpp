// MPI start-up and shutdown of the user's session.
#include "master.h"
#include "platform.h"
#include "runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void Rf_onintr(void);

char spawn_command[4096];

#ifdef _WIN32
static const char *const spawn_script_expr = "system.file('VelkSpawnWin64.cmd',package='Velk')";
#else
static const char *const spawn_script_expr = "system.file('VelkSpawn.sh',package='Velk')";
#endif

long mpi_started_by = 0;

// ==== the launcher's world ========================================================
//
// Its other ranks are taken as workers only when they are: a launcher that
// started the same R script on every rank (the launch Rmpi and pbdMPI use)
// made R sessions of them, which tell so in their rows (VELK_FEATURE_SESSION).
// Such a world is not taken: velkCluster(NA) says how to launch, on every
// rank.  Its workers, if any, never hear from this session, and MPI_Finalize
// would wait for them: the job is aborted as the session ends.
namespace {
int *world_sessions = nullptr;  // R_chk_calloc'd: the other ranks that are sessions
int nworld_sessions = 0;
bool world_unserved = false;  // workers among them that no session serves
}  // namespace

int world_session_ranks(const int **ranks) {
  if (ranks) *ranks = world_sessions;
  return nworld_sessions;
}

// The workers of a launcher's world cannot know whether this session is
// the package's own: it tells them with its first command (see
// AUX_OWN_MASTER), in the blocking collectives a worker takes part in until
// then.
static void announce_to_world() {
  int failed = 1;
  SEXP job = PROTECT(eval_source_text("list(function() NULL, list())", &failed));
  if (failed) Rf_error("Velk: could not make the first command for the workers of mpiexec");
  int64_t length = serialized_length(job);
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)length));
  serialize_exact(job, RAW(bytes), length);
  MessageHeader h;
  header_fill(&h, CMD_CALL_NORESULT, AUX_OWN_MASTER, length, 0);
  _M(MPI_Bcast(&h, HEADER_INTS, MPI_INT, 0, MPI_COMM_WORLD));
  for (int k = 0; k < payload_pieces(length); k++)
    _M(MPI_Bcast(RAW(bytes) + (int64_t)k * CHUNK_SIZE, (int)piece_length(length, k), MPI_CHAR, 0,
                 MPI_COMM_WORLD));
  UNPROTECT(2);
}

static void take_world() {
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  if (!rows) n = 0;
  int sessions = 0;
  for (int r = 1; r < n; r++) sessions += (rows[r].features & VELK_FEATURE_SESSION) != 0;
  if (sessions > 0) {
    world_sessions = (int *)R_chk_calloc((size_t)sessions, sizeof(int));
    for (int r = 1; r < n; r++)
      if (rows[r].features & VELK_FEATURE_SESSION) world_sessions[nworld_sessions++] = r;
    world_unserved = sessions < n - 1;
    return;
  }
  announce_to_world();
  cluster_add(MPI_COMM_WORLD, MPI_COMM_NULL);
}

extern "C" SEXP Velk_world_layout() {
  int rank = 0, size = 1, running = 0;
  if (MPI_Initialized(&running) == MPI_SUCCESS && running && !finalize) {
    _M(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    _M(MPI_Comm_size(MPI_COMM_WORLD, &size));
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2 + nworld_sessions));
  INTEGER(out)[0] = rank;
  INTEGER(out)[1] = size;
  for (int i = 0; i < nworld_sessions; i++) INTEGER(out)[2 + i] = world_sessions[i];
  UNPROTECT(1);
  return out;
}

extern "C" SEXP Velk_mpi_initialize() {
  refuse_on_worker();
  int running = 0;
  // Not through _M: MPI need not give the text of an error before it started.
  if (MPI_Initialized(&running) != MPI_SUCCESS) Rf_error("Velk: the MPI library failed to say whether it started");
  // Before the relay step too: a launcher it starts inherits these.
  if (!running && !finalize) mpi_vendor_defaults();
  if (import_mpi_environment() != 0) {
    Rf_warning("Velk can't initialize.");
    return R_NilValue;
  }
  if (finalize) {
    Rf_warning("Velk were already finalized.");
    return R_NilValue;
  }
  if (initialize) {
    Rf_warning("Velk already initialized.");
    return R_NilValue;
  }
  // A start-up that failed after MPI_Init left MPI running: MPI cannot be
  // started twice, so a new attempt resumes with the steps after it.  (The
  // relay step above never starts MPI.)
  if (!running) {
    raise_open_files_limit();
    lastwords_prepare();
    int major = 0, minor = 0;
    if (MPI_Get_version(&major, &minor) != MPI_SUCCESS) Rf_error("Velk: the MPI library failed to give its version");
    // A singleton's MPI daemon, started here, would read the session's
    // standard input to forward it to the first worker.
    int saved_stdin = plat_stdin_detach();
    int rc;
    if (major >= 2) {
      // A start of workers that fails can leave a thread inside MPI for
      // good; where other threads may use MPI meanwhile, the session goes on
      // starting workers.
      int provided = MPI_THREAD_SINGLE;
      rc = MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
    } else {
      static int argc = 1;
      static char arg0[] = "R";
      static char *argv_store[] = {arg0, nullptr};
      static char **argv = argv_store;
      rc = MPI_Init(&argc, &argv);
    }
    plat_stdin_restore(saved_stdin);
    _M(rc);
    runtime_watch_install();
  }
  if (mpi_started_by == 0) mpi_started_by = (long)plat_getpid();
  // MPI may have been started before (a failed start-up, another package).
  MPI_Query_thread(&mpi_thread_level);
  _M(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
  _M(MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN));
  _M(MPI_Comm_rank(MPI_COMM_WORLD, &MPI_rank));
  _M(MPI_Comm_size(MPI_COMM_WORLD, &MPI_procs));
  VELK_Comm = MPI_COMM_WORLD;
  doorbell_install();
  // The workers of an mpiexec world join this gather in their own start-up;
  // doing it again on a retry would not pair with anything.
  static int table_done = 0;
  if (!table_done) {
    process_features |= VELK_FEATURE_SESSION;
    Velk_set_options(MPI_rank, MPI_procs, MPI_COMM_WORLD);
    table_done = 1;
    if (MPI_rank == 0 && MPI_procs > 1) take_world();
  }
  if (MPI_rank == 0) {
    int failed = 1;
    SEXP path = PROTECT(eval_source_text(spawn_script_expr, &failed));
    if (failed || TYPEOF(path) != STRSXP || XLENGTH(path) < 1) {
      UNPROTECT(1);
      Rf_error("Failed to resolve Velk worker spawn command.");
    }
    velk_format(spawn_command, sizeof spawn_command, "%s", CHAR(STRING_ELT(path, 0)));
    UNPROTECT(1);
  }
  initialize = 1;
  return R_NilValue;
}

static void abort_world_at_exit() { MPI_Abort(MPI_COMM_WORLD, 1); }

static double finalize_timeout() { return option_number("Velk.finalize.timeout", 10.0, true); }

// relay_grace_s: how long the relay's launcher may take to leave by itself.
static void leave_mpi(double relay_grace_s) {
  doorbell_release();
  liveness_release();
  finalize = 1;
  MYSCHED = 0;
  Velk_set_options(-1, -1, MPI_COMM_NULL);
  relay_notice(relay_grace_s);
}

extern "C" SEXP Velk_mpi_finalize() {
  if (!guard_session("Velk were already finalized.")) return R_NilValue;
  if (op_running_comm() != MPI_COMM_NULL)
    Rf_error("Velk: velkFinalize() cannot end MPI from code that runs inside a Velk operation "
             "(a progress or result handler); call it after that operation returns");
  double timeout = finalize_timeout();
  if (startup_abandoned(nullptr) || spawn_thread_in_mpi() || runtime_lost(nullptr)) {
    // A thread given up inside MPI: MPI_Finalize would wait for it forever,
    // or end MPI under it.
    // Without its daemon, MPI_Finalize can only complain that it is gone.
    // The workers are ended; MPI ends with the process.
    for (int i = 0; i < cluster_count(); i++) {
      Cluster *c = cluster_at(i);
      end_local_workers(c->rows, c->nrows, 1.0);
    }
    leave_mpi(1.0);
    return R_NilValue;
  }
  // In a launcher's world MPI_Finalize waits for every process of the job,
  // a dead one too, forever; and a launcher told to recover keeps the
  // survivors on other hosts waiting after this process is gone.  So MPI is
  // left as it is, and the job is aborted when the R session ends, which
  // makes the launcher end it on every host.  Spawned workers are jobs of
  // their own.
  bool world_out_of_step = world_cannot_finalize() || world_unserved;
  bool interrupted = false;
  int busy = clusters_release_all(timeout, &interrupted);
  // A disconnect given up in a thread: MPI_Finalize would wait for it.
  world_out_of_step = world_out_of_step || world_cannot_finalize();
  if (world_out_of_step) {
    std::atexit(abort_world_at_exit);
  } else {
    clusters_free_kept_comms();
    MPI_Finalize();
  }
  // Out of step, the launcher's job has survivors that will not leave by
  // themselves: it is ended after a short grace instead of the full bound.
  leave_mpi(world_out_of_step ? 1.0 : timeout);
  // Last: a warning may be turned into an error, and the interrupt jumps.
  if (interrupted) Rf_onintr();
  if (busy > 0)
    Rf_warning("Velk: velkStop() ended %d worker%s still busy after %g s (option Velk.finalize.timeout)",
               busy, busy == 1 ? "" : "s", timeout);
  return R_NilValue;
}
