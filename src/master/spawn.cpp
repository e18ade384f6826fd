// Worker spawning and the communicator handle given to the user.
#include "master.h"

#include "platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

extern "C" void Rf_onintr(void);

#ifdef _WIN32
static const char *const worker_expr = "system.file('VelkWorker64.exe',package='Velk')";
#else
static const char *const worker_expr = "system.file('VelkWorker64',package='Velk')";
#endif


// ==== bounded start-up ==========================================================
//
// MPI_Comm_spawn and the merge block, and Open MPI never returns from them when
// a worker dies before it joins (R cannot start, the worker was killed).  So
// they run in a thread of their own while this one watches the clock, the
// user's interrupts and the workers' last words.  Only one thread is inside
// MPI at any time: this one makes no MPI call until the other is done, or has
// been given up, after which MPI is not used again in this process.

namespace {
struct SpawnJob {
  char command[4096];
  char rhome[8192];
  char worker[8192];
  char spin[32];
  char maxsleep[32];
  int n;
  MPI_Comm merged;
  int rc;
  std::atomic<int> done;
};

const char *startup_broken = nullptr;  // why MPI cannot be used any more
int64_t startup_deadline = 0;
double startup_timeout_s = 0;
}  // namespace

static void spawn_and_merge(SpawnJob *job) {
  char *argv[] = {job->rhome, job->worker, job->spin, job->maxsleep, nullptr};
  MPI_Comm inter = MPI_COMM_NULL;
  int rc = MPI_Comm_spawn(job->command, argv, job->n, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter,
                          MPI_ERRCODES_IGNORE);
  if (rc == MPI_SUCCESS) rc = MPI_Intercomm_merge(inter, 0, &job->merged);
  if (rc == MPI_SUCCESS) rc = MPI_Comm_free(&inter);
  job->rc = rc;
  job->done.store(1);
}

// A failed start-up: ends every worker that announced itself, writes the
// whole story into msg and leaves MPI for good.
static void startup_failed(const char *cause, char *msg, size_t size) {
  static const char *const reason = "a start of workers failed in this R session";
  startup_broken = reason;
  long pids[1024];
  int n = lastwords_started_pids(pids, 1024);
  end_workers(pids, n, 1.0);
  velk_format(msg, size, "Velk: the workers did not start: %s.", cause);
  for (int i = 0; i < n; i++) {
    char words[600];
    if (!lastwords_read(pids[i], words, sizeof words)) continue;
    size_t used = std::strlen(msg);
    if (used + 1 < size) velk_format(msg + used, size - used, "\nWorker (pid %ld) said: %s", pids[i], words);
  }
  size_t used = std::strlen(msg);
  if (used + 1 < size)
    velk_format(msg + used, size - used,
                "\nWhat was started has been ended; MPI cannot be used again in this R session: "
                "start a new one.");
}

// The cause of a start-up that cannot succeed any more, or null.
static const char *startup_trouble(char *buf, size_t size, bool *interrupted) {
  *interrupted = false;
  if (user_interrupt_pending()) {
    *interrupted = true;
    return "interrupted by the user";
  }
  long pids[1024];
  int n = lastwords_started_pids(pids, 1024);
  for (int i = 0; i < n; i++) {
    char words[8];
    if (lastwords_read(pids[i], words, sizeof words)) {
      velk_format(buf, size, "worker (pid %ld) gave up during its start-up", pids[i]);
      return buf;
    }
    if (!plat_pid_alive(pids[i])) {
      velk_format(buf, size, "worker (pid %ld) died during its start-up", pids[i]);
      return buf;
    }
  }
  if (plat_now_ns() > startup_deadline) {
    velk_format(buf, size, "no answer within %g s (option Velk.spawn.timeout)", startup_timeout_s);
    return buf;
  }
  return nullptr;
}

static void spawn_workers(const char *rhome, const char *worker, const char *spin, const char *maxsleep,
                          int n, MPI_Comm *merged) {
  startup_timeout_s = option_number("Velk.spawn.timeout", 60.0, false);
  startup_deadline = plat_now_ns() + (int64_t)(startup_timeout_s * 1e9);
  // Plain memory, never freed while the thread may run: a thread given up
  // keeps writing into it.
  SpawnJob *job = (SpawnJob *)std::calloc(1, sizeof(SpawnJob));
  if (!job) Rf_error("Velk: out of memory while starting workers");
  new (&job->done) std::atomic<int>(0);
  velk_format(job->command, sizeof job->command, "%s", spawn_command);
  velk_format(job->rhome, sizeof job->rhome, "%s", rhome);
  velk_format(job->worker, sizeof job->worker, "%s", worker);
  velk_format(job->spin, sizeof job->spin, "%s", spin);
  velk_format(job->maxsleep, sizeof job->maxsleep, "%s", maxsleep);
  job->n = n;
  job->merged = MPI_COMM_NULL;
  // Open MPI's daemon forwards its standard input to the first worker: given
  // the session's, it would eat the rest of a script read from it.
  int saved_stdin = plat_stdin_detach();
  bool started = true;
  try {
    std::thread(spawn_and_merge, job).detach();
  } catch (...) {
    started = false;
  }
  if (!started) {
    plat_stdin_restore(saved_stdin);
    std::free(job);
    Rf_error("Velk: could not start a thread to spawn the workers");
  }
  char msg[4096], cause[256];
  const char *why = nullptr;
  bool interrupted = false;
  int64_t next_check = 0;
  while (!job->done.load()) {
    int64_t now = plat_now_ns();
    if (now >= next_check) {
      why = startup_trouble(cause, sizeof cause, &interrupted);
      if (why) break;
      next_check = now + 100000000;  // 0.1 s
    }
    plat_sleep_us(5000);
  }
  plat_stdin_restore(saved_stdin);
  if (why) {
    startup_failed(why, msg, sizeof msg);
    if (interrupted) {
      // The interrupt the user asked for, now that nothing is left running.
      REprintf("%s\n", msg);
      Rf_onintr();
    }
    Rf_error("%s", msg);
  }
  int rc = job->rc;
  *merged = job->merged;
  std::free(job);
  _M(rc);
}

bool startup_abandoned(const char **why) {
  if (why) *why = startup_broken;
  return startup_broken != nullptr;
}

static int comm_size_or_error(MPI_Comm comm) {
  int size = 0;
  int rc = MPI_Comm_size(comm, &size);
  _M(rc);
  return size;
}

extern "C" SEXP Velk_gethandle(SEXP count) {
  refuse_on_worker();
  if (VELK_Comm == MPI_COMM_NULL) Rf_error("Velk_initialize has not been called.");
  if (!guard_session("Velk already finalized.")) return R_NilValue;
  const char *broken = nullptr;
  if (startup_abandoned(&broken))
    Rf_error("Velk: %s; MPI cannot be used again in this R session: start a new one.", broken);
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
  // Open MPI, asked to start a program that is not there, never reports back.
  if (failed || TYPEOF(path) != STRSXP || XLENGTH(path) < 1 || !plat_is_executable(CHAR(STRING_ELT(path, 0))))
    Rf_error("Failed to locate VelkWorker executable.");
  velk_format(worker, sizeof worker, "%s", CHAR(STRING_ELT(path, 0)));
  UNPROTECT(1);
  if (!plat_is_executable(spawn_command)) Rf_error("Failed to resolve Velk worker spawn command.");
  check_open_files_for(n);

  // The wait settings travel with the spawn: a daemon on another host does
  // not pass this session's environment on.
  char spin[32], maxsleep[32];
  velk_format(spin, sizeof spin, "%lld", (long long)option_number("Velk.wait.spin", 200, true));
  velk_format(maxsleep, sizeof maxsleep, "%lld", (long long)option_number("Velk.wait.maxsleep", 1000, true));
  spawn_workers(rhome, worker, spin, maxsleep, n, block);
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
