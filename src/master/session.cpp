// MPI start-up and shutdown of the user's session.
#include "master.h"
#include "platform.h"

#include <cstring>
#ifndef _WIN32
#include <unistd.h>
#endif

char spawn_command[4096];

#ifdef _WIN32
static const char *const spawn_script_expr = "system.file('VelkSpawnWin64.cmd',package='Velk')";
#else
static const char *const spawn_script_expr = "system.file('VelkSpawn.sh',package='Velk')";
#endif

// What Open MPI needs to spawn from an ordinary R session on a small machine.
// Only defaults: a value the user set is left alone.
static void launcher_defaults() {
#if defined(OPEN_MPI) && !defined(_WIN32)
  plat_setenv_default("OMPI_MCA_rmaps_base_oversubscribe", "1");
  if (geteuid() == 0) {
    plat_setenv_default("OMPI_ALLOW_RUN_AS_ROOT", "1");
    plat_setenv_default("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1");
  }
#endif
}

extern "C" SEXP Velk_mpi_initialize() {
  int running = 0;
  MPI_Initialized(&running);
  // Before the relay step too: a launcher it starts inherits these.
  if (!running && !finalize) launcher_defaults();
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
    int major = 0, minor = 0;
    MPI_Get_version(&major, &minor);
    if (major >= 2) {
      _M(MPI_Init(nullptr, nullptr));
    } else {
      static int argc = 1;
      static char arg0[] = "R";
      static char *argv_store[] = {arg0, nullptr};
      static char **argv = argv_store;
      _M(MPI_Init(&argc, &argv));
    }
  }
  _M(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
  _M(MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN));
  _M(MPI_Comm_rank(MPI_COMM_WORLD, &MPI_rank));
  _M(MPI_Comm_size(MPI_COMM_WORLD, &MPI_procs));
  VELK_Comm = MPI_COMM_WORLD;
  // The workers of an mpiexec world join this gather in their own start-up;
  // doing it again on a retry would not pair with anything.
  static int table_done = 0;
  if (!table_done) {
    Velk_set_options(MPI_rank, MPI_procs, MPI_COMM_WORLD);
    table_done = 1;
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

// Spawned workers are a job of their own whose daemon ends with this
// process's MPI_Finalize: a worker still inside its own MPI_Finalize then dies
// of a broken pipe.  So wait (bounded) until the workers of this host are gone.
static void wait_for_local_workers(double timeout_s, bool terminate) {
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  const char *here = own_processor_name();
  if (terminate)
    for (int r = 1; r < n; r++)
      if (std::strcmp(rows[r].host, here) == 0) plat_terminate(rows[r].pid);
  int64_t deadline = plat_now_ns() + (int64_t)(timeout_s * 1e9);
  int64_t sleep_us = 100;
  for (;;) {
    int alive = 0;
    for (int r = 1; r < n; r++)
      if (std::strcmp(rows[r].host, here) == 0 && plat_pid_alive(rows[r].pid)) alive++;
    if (alive == 0 || plat_now_ns() > deadline) return;
    plat_sleep_us(sleep_us);
    if (sleep_us < 20000) sleep_us *= 2;
  }
}

static double finalize_timeout() { return option_number("Velk.finalize.timeout", 10.0, true); }

extern "C" SEXP Velk_mpi_finalize() {
  if (!guard_session("Velk were already finalized.")) return R_NilValue;
  bool spawned = VELK_Comm != MPI_COMM_WORLD;
  const char *why = nullptr;
  bool out_of_step = MYSCHED || comm_is_broken(VELK_Comm, &why);
  if (!out_of_step) {
    MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
    h->cmd = CMD_FINALIZE;
    h->aux = h->chunks = h->rest = h->flag = 0;
    velk_wait_check = nullptr;
    bcast_header(VELK_Comm, h, WAIT_DATA);
    if (spawned) wait_for_local_workers(finalize_timeout(), false);
  } else if (spawned) {
    // The workers cannot follow a finalize header any more: end them.
    wait_for_local_workers(finalize_timeout(), true);
  }
  MPI_Finalize();
  finalize = 1;
  MYSCHED = 0;
  Velk_set_options(-1, -1, MPI_COMM_NULL);
  relay_notice();
  return R_NilValue;
}
