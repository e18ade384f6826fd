// Worker spawning and the communicator handle given to the user.
#include "master.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
static const char *const worker_expr = "system.file('VelkWorker64.exe',package='Velk')";
#else
static const char *const worker_expr = "system.file('VelkWorker64',package='Velk')";
#endif

static int comm_size_or_error(MPI_Comm comm) {
  int size = 0;
  int rc = MPI_Comm_size(comm, &size);
  _M(rc);
  return size;
}

extern "C" SEXP Velk_gethandle(SEXP count) {
  if (VELK_Comm == MPI_COMM_NULL) Rf_error("Velk_initialize has not been called.");
  if (!guard_session("Velk already finalized.")) return R_NilValue;
  int n = Rf_asInteger(count);
  SEXP handle = PROTECT(make_comm_handle(VELK_Comm));
  MPI_Comm *block = (MPI_Comm *)R_ExternalPtrAddr(handle);

  if (n == NA_INTEGER) {
    int size = comm_size_or_error(*block);
    Rprintf("Detected MPI world size: %d\n", size);
    if (size == 1) {
      Rf_warning("No worker processes found. Ensure mpirun was used with -n > 1.");
      *block = MPI_COMM_NULL;
    }
    UNPROTECT(1);
    return handle;
  }
  if (n < 1) {
    Rf_warning("Positive process count required for spawn.");
    UNPROTECT(1);
    return handle;
  }
  if (comm_size_or_error(*block) > 1) {
    Rf_warning("Communicator already expanded. Returning current handle.");
    UNPROTECT(1);
    return handle;
  }

  char rhome[8192], worker[8192];
  const char *env_home = std::getenv("R_HOME");
  if (env_home && *env_home) {
    velk_format(rhome, sizeof rhome, "%s", env_home);
  } else {
    // The spawn needs a home directory in that place: take this session's own.
    int failed = 1;
    SEXP h = PROTECT(eval_source_text("R.home()", &failed));
    velk_format(rhome, sizeof rhome, "%s",
                !failed && TYPEOF(h) == STRSXP && XLENGTH(h) >= 1 ? CHAR(STRING_ELT(h, 0)) : "");
    UNPROTECT(1);
  }
  int failed = 1;
  SEXP path = PROTECT(eval_source_text(worker_expr, &failed));
  if (failed || TYPEOF(path) != STRSXP || XLENGTH(path) < 1)
    Rf_error("Failed to locate VelkWorker executable.");
  velk_format(worker, sizeof worker, "%s", CHAR(STRING_ELT(path, 0)));
  UNPROTECT(1);

  // The wait settings travel with the spawn: a daemon on another host does
  // not pass this session's environment on.
  char spin[32], maxsleep[32];
  velk_format(spin, sizeof spin, "%lld", (long long)option_number("Velk.wait.spin", 200, true));
  velk_format(maxsleep, sizeof maxsleep, "%lld", (long long)option_number("Velk.wait.maxsleep", 1000, true));
  char *argv[] = {rhome, worker, spin, maxsleep, nullptr};
  MPI_Comm inter = MPI_COMM_NULL;
  _M(MPI_Comm_spawn(spawn_command, argv, n, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter,
                    MPI_ERRCODES_IGNORE));
  _M(MPI_Intercomm_merge(inter, 0, block));
  _M(MPI_Comm_free(&inter));
  VELK_Comm = *block;
  _M(MPI_Comm_set_errhandler(VELK_Comm, MPI_ERRORS_RETURN));
  _M(MPI_Comm_rank(VELK_Comm, &MPI_rank));
  _M(MPI_Comm_size(VELK_Comm, &MPI_procs));
  Velk_set_options(MPI_rank, MPI_procs, VELK_Comm);
  UNPROTECT(1);
  return handle;
}

extern "C" SEXP Velk_number_of_worker(SEXP handle) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  // A count of workers that can no longer be reached would read as usable.
  guard_in_step(comm);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 1));
  int size = 0;
  _M(MPI_Comm_size(comm, &size));
  INTEGER(out)[0] = size - 1;
  UNPROTECT(1);
  return out;
}
