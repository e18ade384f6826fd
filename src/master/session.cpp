// MPI start-up and shutdown of the user's session.
#include "master.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void Rf_onintr(void);
#include <string>
#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>
#endif

char spawn_command[4096];

#ifdef _WIN32
static const char *const spawn_script_expr = "system.file('VelkSpawnWin64.cmd',package='Velk')";
#else
static const char *const spawn_script_expr = "system.file('VelkSpawn.sh',package='Velk')";
#endif

// ==== transport defaults =======================================================
//
// Spawned workers are another job of Open MPI's: its default messaging layer
// reaches them over TCP only, even on one host.  The UCX layer reaches them
// through shared memory once it may use any transport (about 4x lower latency
// and faster bulk transfers), but Open MPI picks it only when told to, and an
// MPI_Init told to use a layer that cannot start fails for good.  So UCX is
// chosen only after this process has proven that UCX starts, and never over
// a choice the user made.

#if defined(OPEN_MPI) && !defined(_WIN32)
#if defined(__has_include)
#if __has_include(<ucp/api/ucp.h>)
#define VELK_UCX_PROBE 1
#include <ucp/api/ucp.h>
#endif
#endif

// Open MPI's UCX component sits beside its other components, in a directory
// next to the MPI library itself (upstream's layout) or below it (Debian's).
static bool ompi_has_ucx_component() {
  Dl_info info;
  if (!dladdr((void *)&MPI_Init, &info) || !info.dli_fname) return false;
  std::string dir(info.dli_fname);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return false;
  dir.resize(slash);
  for (const char *sub : {"/openmpi/", "/openmpi3/", "/openmpi/lib/openmpi3/", "/openmpi/lib/openmpi/"})
    if (access((dir + sub + "mca_pml_ucx.so").c_str(), R_OK) == 0) return true;
  return false;
}

// Loads UCX and starts (then stops) a context of it, the step at which it
// finds its transports.  Nothing of it stays loaded.  Pure C calls, no R.
static bool ucx_starts() {
#ifdef VELK_UCX_PROBE
  // A UCX that cannot start says so loudly on stderr; here that is an
  // answer, not a fault, so its log stays quiet unless the user set it.
  // (UCX reads its log level when it is loaded.)
  bool quiet = std::getenv("UCX_LOG_LEVEL") == nullptr;
  if (quiet) setenv("UCX_LOG_LEVEL", "fatal", 1);
  void *lib = dlopen("libucp.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    if (quiet) unsetenv("UCX_LOG_LEVEL");
    return false;
  }
  typedef ucs_status_t (*read_fn)(const char *, const char *, ucp_config_t **);
  typedef ucs_status_t (*init_fn)(unsigned, unsigned, const ucp_params_t *, const ucp_config_t *,
                                  ucp_context_h *);
  typedef void (*release_fn)(ucp_config_t *);
  typedef void (*cleanup_fn)(ucp_context_h);
  read_fn config_read = (read_fn)dlsym(lib, "ucp_config_read");
  init_fn init = (init_fn)dlsym(lib, "ucp_init_version");
  release_fn config_release = (release_fn)dlsym(lib, "ucp_config_release");
  cleanup_fn cleanup = (cleanup_fn)dlsym(lib, "ucp_cleanup");
  bool ok = false;
  ucp_config_t *config = nullptr;
  if (config_read && init && config_release && cleanup &&
      config_read(nullptr, nullptr, &config) == UCS_OK) {
    ucp_params_t params;
    std::memset(&params, 0, sizeof params);
    params.field_mask = UCP_PARAM_FIELD_FEATURES;
    params.features = UCP_FEATURE_TAG;
    ucp_context_h ctx = nullptr;
    ok = init(UCP_API_MAJOR, UCP_API_MINOR, &params, config, &ctx) == UCS_OK;
    config_release(config);
    if (ok) cleanup(ctx);
  }
  dlclose(lib);
  if (quiet) unsetenv("UCX_LOG_LEVEL");
  return ok;
#else
  return false;
#endif
}

// Has the user chosen a messaging layer, in the environment or in their own
// parameter files?  (The distribution's system-wide file is not a choice of
// theirs: Debian's excludes UCX for everyone.)
static bool user_chose_layer() {
  if (std::getenv("OMPI_MCA_pml") || std::getenv("OMPI_MCA_mca_param_files")) return true;
  const char *home = std::getenv("HOME");
  if (!home) return false;
  std::string path = std::string(home) + "/.openmpi/mca-params.conf";
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char line[1024];
  bool chose = false;
  while (!chose && std::fgets(line, sizeof line, f)) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    chose = std::strncmp(p, "pml", 3) == 0 && (p[3] == ' ' || p[3] == '\t' || p[3] == '=');
  }
  std::fclose(f);
  return chose;
}

// A session that a launcher started shares its world with ranks whose
// environment the launcher set already: a layer chosen here alone would not
// match theirs.
static bool started_by_launcher() {
  for (const char *v : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"})
    if (std::getenv(v)) return true;
  return false;
}

// Workers may live on other hosts when the relay's launcher or a hostfile
// places them.
static bool workers_may_be_remote() {
  for (const char *v : {"OMPI_MCA_orte_default_hostfile", "OMPI_MCA_rmaps_base_hostfile"})
    if (std::getenv(v)) return true;
  SEXP launcher = Rf_GetOption1(Rf_install("Velk.mpiexec"));
  return launcher != R_NilValue;
}

static bool choose_ucx() {
  if (user_chose_layer() || started_by_launcher()) return false;
  if (!ompi_has_ucx_component() || !ucx_starts()) return false;
  // Open MPI's launchers pass OMPI_MCA_* on to every process they start, on
  // every host, so the relay's job and the workers it spawns agree.
  setenv("OMPI_MCA_pml", "ucx", 1);
  plat_setenv_default("OMPI_MCA_pml_ucx_tls", "any");
  plat_setenv_default("OMPI_MCA_pml_ucx_devices", "any");
  // Workers on this host talk through shared memory; where all of them are
  // here the network transports need not leave the machine.  Elsewhere UCX
  // picks the network itself.
  if (!workers_may_be_remote()) plat_setenv_default("UCX_NET_DEVICES", "lo");
  return true;
}
#endif

// What Open MPI needs to spawn from an ordinary R session on a small machine,
// and the fastest messaging layer that works here.  Only defaults: a value
// the user set is left alone.
static void launcher_defaults() {
#if defined(OPEN_MPI) && !defined(_WIN32)
  plat_setenv_default("OMPI_MCA_rmaps_base_oversubscribe", "1");
  // By default the runtime ends a whole job, and the process that spawned it,
  // when one worker dies; this session outlives its workers instead, and
  // notices their deaths itself.  (A worker's non-zero exit is left to
  // orte_abort_on_non_zero_status: under recovery it ends only that worker,
  // and the relay's exit status must still reach this session.)
  plat_setenv_default("OMPI_MCA_orte_enable_recovery", "1");
  if (geteuid() == 0) {
    plat_setenv_default("OMPI_ALLOW_RUN_AS_ROOT", "1");
    plat_setenv_default("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1");
  }
  choose_ucx();
#endif
}

extern "C" SEXP Velk_mpi_initialize() {
  refuse_on_worker();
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
    raise_open_files_limit();
    lastwords_prepare();
    int major = 0, minor = 0;
    MPI_Get_version(&major, &minor);
    // A singleton's MPI daemon, started here, would read the session's
    // standard input to forward it to the first worker.
    int saved_stdin = plat_stdin_detach();
    int rc;
    if (major >= 2) {
      rc = MPI_Init(nullptr, nullptr);
    } else {
      static int argc = 1;
      static char arg0[] = "R";
      static char *argv_store[] = {arg0, nullptr};
      static char **argv = argv_store;
      rc = MPI_Init(&argc, &argv);
    }
    plat_stdin_restore(saved_stdin);
    _M(rc);
  }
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
// Returns false when the user interrupted the wait.
static bool wait_for_local_workers(double timeout_s) {
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  const char *here = own_processor_name();
  int64_t deadline = plat_now_ns() + (int64_t)(timeout_s * 1e9);
  int64_t sleep_us = 100;
  int64_t next_check = plat_now_ns() + 100000000;
  for (;;) {
    int alive = 0;
    for (int r = 1; r < n; r++)
      if (std::strcmp(rows[r].host, here) == 0 && plat_pid_alive(rows[r].pid)) alive++;
    if (alive == 0 || plat_now_ns() > deadline) return true;
    if (plat_now_ns() > next_check) {
      if (user_interrupt_pending()) return false;
      next_check = plat_now_ns() + 100000000;
    }
    plat_sleep_us(sleep_us);
    if (sleep_us < 20000) sleep_us *= 2;
  }
}

static void abort_world_at_exit() { MPI_Abort(MPI_COMM_WORLD, 1); }

// Ends the workers of this host that are still there (TERM, then KILL).
// Returns how many there were.
static int end_local_workers(double grace_s) {
  int n = 0;
  const ProcessRow *rows = last_process_table(&n);
  const char *here = own_processor_name();
  long *pids = (long *)R_alloc(n > 0 ? (size_t)n : 1, sizeof(long));
  int k = 0;
  for (int r = 1; r < n; r++)
    if (std::strcmp(rows[r].host, here) == 0 && plat_pid_alive(rows[r].pid)) pids[k++] = rows[r].pid;
  end_workers(pids, k, grace_s);
  return k;
}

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
  if (startup_abandoned(nullptr)) {
    // A thread given up inside MPI: MPI_Finalize would wait for it forever.
    // The workers were ended then; MPI ends with the process.
    leave_mpi(1.0);
    return R_NilValue;
  }
  bool spawned = VELK_Comm != MPI_COMM_WORLD;
  const char *why = nullptr;
  bool out_of_step = MYSCHED || comm_is_broken(VELK_Comm, &why);
  bool interrupted = false;
  int busy = 0;
  double timeout = finalize_timeout();
  if (!out_of_step) {
    MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
    h->cmd = CMD_FINALIZE;
    h->aux = h->chunks = h->rest = h->flag = 0;
    velk_wait_check = nullptr;
    node_leave(VELK_Comm, false);
    bcast_header(VELK_Comm, h, WAIT_DATA);
    if (spawned) {
      // Workers still inside a call made without results read the header only
      // when it returns: after the bound (or an interrupt) they are ended,
      // rather than left running after MPI is gone.
      interrupted = !wait_for_local_workers(timeout);
      busy = end_local_workers(1.0);
    }
  } else {
    // The workers cannot follow a finalize header any more: end those of
    // this host.
    end_local_workers(timeout < 1.0 ? timeout : 1.0);
  }
  // In a launcher's world MPI_Finalize waits for every process of the job,
  // a dead one too, forever; and a launcher told to recover keeps the
  // survivors on other hosts waiting after this process is gone.  So MPI is
  // left as it is, and the job is aborted when the R session ends, which
  // makes the launcher end it on every host.  Spawned workers are a job of
  // their own.
  if (spawned || !out_of_step) {
    MPI_Finalize();
  } else {
    std::atexit(abort_world_at_exit);
  }
  // Out of step, the launcher's job has survivors that will not leave by
  // themselves: it is ended after a short grace instead of the full bound.
  leave_mpi(out_of_step ? 1.0 : timeout);
  // Last: a warning may be turned into an error, and the interrupt jumps.
  if (interrupted) Rf_onintr();
  if (busy > 0)
    Rf_warning("Velk: velkStop() ended %d worker%s still busy after %g s (option Velk.finalize.timeout)",
               busy, busy == 1 ? "" : "s", timeout);
  return R_NilValue;
}
