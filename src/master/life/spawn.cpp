// Worker spawning and the communicator handle given to the user.
#include "master.h"

#include "platform.h"
#include "runtime.h"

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
  MPI_Comm inter;
  int rc;
  std::atomic<int> done;
};

const char *startup_broken = nullptr;  // why MPI cannot be used any more
int64_t startup_deadline = 0;
double startup_timeout_s = 0;
}  // namespace

int mpi_thread_level = MPI_THREAD_SINGLE;

static void spawn_and_merge(SpawnJob *job) {
  char *argv[] = {job->rhome, job->worker, job->spin, job->maxsleep, nullptr};
  MPI_Comm inter = MPI_COMM_NULL;
  int rc = MPI_Comm_spawn(job->command, argv, job->n, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter,
                          MPI_ERRCODES_IGNORE);
  if (rc == MPI_SUCCESS) rc = MPI_Intercomm_merge(inter, 0, &job->merged);
  job->inter = inter;
  job->rc = rc;
  job->done.store(1);
}

// The workers of this start: those that announced themselves since it began.
namespace {
struct Known {
  long pids[1024];
  int n;
};
}  // namespace

static bool known_before(const Known *k, long pid) {
  for (int i = 0; i < k->n; i++)
    if (k->pids[i] == pid) return true;
  return false;
}

static int new_pids(const Known *before, long *out, int max) {
  long all[1024];
  int n = lastwords_started_pids(all, 1024), k = 0;
  for (int i = 0; i < n && k < max; i++)
    if (!known_before(before, all[i])) out[k++] = all[i];
  return k;
}

// A failed start-up: ends every worker of this start, writes the whole story
// into msg.  A thread still inside MPI is given up; where MPI lets other
// threads in meanwhile the session goes on, otherwise it leaves MPI for good.
static void startup_failed(const Known *before, SpawnJob *job, const char *cause, char *msg, size_t size) {
  long pids[1024];
  int n = new_pids(before, pids, 1024);
  end_workers(pids, n, 1.0);
  // With its workers gone the spawn may still come back (with an error):
  // give it a moment, so that nothing is left inside MPI.
  int64_t until = plat_now_ns() + 500000000;
  while (!job->done.load() && plat_now_ns() < until) plat_sleep_us(5000);
  bool stuck = !job->done.load();
  if (stuck && mpi_thread_level < MPI_THREAD_MULTIPLE)
    startup_broken = "a start of workers failed in this R session";
  velk_format(msg, size, "Velk: the workers did not start: %s.", cause);
  for (int i = 0; i < n; i++) {
    char words[600];
    if (!lastwords_read(pids[i], words, sizeof words)) continue;
    size_t used = std::strlen(msg);
    if (used + 1 < size) velk_format(msg + used, size - used, "\nWorker (pid %ld) said: %s", pids[i], words);
  }
  size_t used = std::strlen(msg);
  if (used + 1 < size)
    velk_format(msg + used, size - used, "%s",
                startup_broken ? "\nWhat was started has been ended; MPI cannot be used again in this R "
                                 "session: start a new one."
                               : "\nWhat was started has been ended; workers can be started again.");
}

// The cause of a start-up that cannot succeed any more, or null.
static const char *startup_trouble(const Known *before, char *buf, size_t size, bool *interrupted) {
  *interrupted = false;
  if (user_interrupt_pending()) {
    *interrupted = true;
    return "interrupted by the user";
  }
  long pids[1024];
  int n = new_pids(before, pids, 1024);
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

// Where the workers' R lives and which program they run, and the wait
// settings, which travel with the spawn: a daemon on another host does not
// pass this session's environment on.  Raises before anything is started.
static void spawn_arguments(SpawnJob *job) {
  const char *env_home = std::getenv("R_HOME");
  if (env_home && *env_home) {
    velk_format(job->rhome, sizeof job->rhome, "%s", env_home);
  } else {
    // The spawn needs a home directory in that place: take this session's own.
    int failed = 1;
    SEXP h = PROTECT(eval_source_text("R.home()", &failed));
    velk_format(job->rhome, sizeof job->rhome, "%s",
                !failed && TYPEOF(h) == STRSXP && XLENGTH(h) >= 1 ? CHAR(STRING_ELT(h, 0)) : "");
    UNPROTECT(1);
  }
  int failed = 1;
  SEXP path = PROTECT(eval_source_text(worker_expr, &failed));
  // Open MPI, asked to start a program that is not there, never reports back.
  if (failed || TYPEOF(path) != STRSXP || XLENGTH(path) < 1 || !plat_is_executable(CHAR(STRING_ELT(path, 0))))
    Rf_error("Failed to locate VelkWorker executable.");
  velk_format(job->worker, sizeof job->worker, "%s", CHAR(STRING_ELT(path, 0)));
  UNPROTECT(1);
  if (!plat_is_executable(spawn_command)) Rf_error("Failed to resolve Velk worker spawn command.");
  velk_format(job->command, sizeof job->command, "%s", spawn_command);
  velk_format(job->spin, sizeof job->spin, "%lld", (long long)option_number("Velk.wait.spin", 200, true));
  velk_format(job->maxsleep, sizeof job->maxsleep, "%lld",
              (long long)option_number("Velk.wait.maxsleep", 1000, true));
}

void spawn_workers(int n, MPI_Comm *merged, MPI_Comm *inter) {
  startup_timeout_s = option_number("Velk.spawn.timeout", 60.0, false);
  // R-managed until the thread starts; from then on plain memory, never
  // freed while the thread may run: a thread given up keeps writing into it.
  SpawnJob *args = (SpawnJob *)R_alloc(1, sizeof(SpawnJob));
  std::memset((void *)args, 0, sizeof(SpawnJob));
  spawn_arguments(args);
  // Refused before anything starts when the descriptors cannot fit.
  check_open_files_for(n);
  Known *before = (Known *)R_alloc(1, sizeof(Known));
  before->n = lastwords_started_pids(before->pids, 1024);
  SpawnJob *job = (SpawnJob *)std::calloc(1, sizeof(SpawnJob));
  if (!job) Rf_error("Velk: out of memory while starting workers");
  std::memcpy((void *)job, (void *)args, sizeof(SpawnJob));
  new (&job->done) std::atomic<int>(0);
  job->n = n;
  job->merged = MPI_COMM_NULL;
  job->inter = MPI_COMM_NULL;
  startup_deadline = plat_now_ns() + (int64_t)(startup_timeout_s * 1e9);
  // Open MPI's daemon forwards its standard input to the first worker: given
  // the session's, it would eat the rest of a script read from it.
  int saved_stdin = plat_stdin_detach();
  bool started = true;
  if (mpi_thread_level < MPI_THREAD_SERIALIZED) {
    // An MPI that allows one thread only: the spawn runs here, unwatched
    // (neither the clock nor an interrupt can end it).
    spawn_and_merge(job);
  } else {
    try {
      std::thread(spawn_and_merge, job).detach();
    } catch (...) {
      started = false;
    }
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
      why = startup_trouble(before, cause, sizeof cause, &interrupted);
      if (why) break;
      next_check = now + 100000000;  // 0.1 s
    }
    plat_sleep_us(5000);
  }
  plat_stdin_restore(saved_stdin);
  if (why) {
    // The job is given up (not freed: the thread may still write into it).
    startup_failed(before, job, why, msg, sizeof msg);
    if (interrupted) {
      // The interrupt the user asked for, now that nothing is left running.
      REprintf("%s\n", msg);
      Rf_onintr();
    }
    Rf_error("%s", msg);
  }
  int rc = job->rc;
  *merged = job->merged;
  MPI_Comm kept = job->inter;
  std::free(job);
  if (rc != MPI_SUCCESS) {
    long pids[1024];
    int k = new_pids(before, pids, 1024);
    end_workers(pids, k, 1.0);
    _M(rc);
  }
  if (inter) *inter = kept;
  else MPI_Comm_free(&kept);
}

bool startup_abandoned(const char **why) {
  if (why) *why = startup_broken;
  return startup_broken != nullptr;
}

void refuse_start_without_mpi() {
  const char *broken = nullptr;
  if (startup_abandoned(&broken))
    Rf_error("Velk: %s; MPI cannot be used again in this R session: start a new one.", broken);
  if (runtime_lost(&broken))
    Rf_error("Velk: %s; no workers can be started in this R session: start a new R session.", broken);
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
  refuse_start_without_mpi();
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

  // The intercommunicator is kept: through it the workers can later leave
  // without ending this session's MPI.
  MPI_Comm inter = MPI_COMM_NULL;
  spawn_workers(n, block, &inter);
  VELK_Comm = *block;
  _M(MPI_Comm_set_errhandler(VELK_Comm, MPI_ERRORS_RETURN));
  _M(MPI_Comm_rank(VELK_Comm, &MPI_rank));
  _M(MPI_Comm_size(VELK_Comm, &MPI_procs));
  Velk_set_options(MPI_rank, MPI_procs, VELK_Comm);
  cluster_add(VELK_Comm, inter);
  UNPROTECT(1);
  return handle;
}

extern "C" SEXP Velk_number_of_worker(SEXP handle) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  // A count of workers that can no longer be reached would read as usable.
  guard_not_broken(comm);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 1));
  int size = 0;
  _M(MPI_Comm_size(comm, &size));
  INTEGER(out)[0] = size - 1;
  UNPROTECT(1);
  return out;
}
