// What this session needs of its MPI library that the library does not do by
// default: one place per vendor, each with the version it was measured on
// and why.  Only defaults: a value the user set is left alone.
//
// Open MPI (4.1.4, Debian 12):
// - a singleton spawns more workers than cores only when told to
//   (rmaps_base_oversubscribe);
// - by default one dead worker ends the whole job, the session with it;
//   under orte_enable_recovery only that worker ends, and the session, which
//   notices deaths itself, goes on;
// - as root, every launcher refuses to run unless told twice;
// - spawned workers reach the session over TCP unless the UCX layer is
//   chosen, which gives them shared memory (9 us per round trip instead of
//   35 here);
// - a spawn's workers leave without ending the session's MPI only through
//   MPI_Comm_disconnect of the spawn's intercommunicator (a disconnect of the
//   merged communicator never returns; the session keeps the merged one, so
//   that its context is never given to a later cluster);
//   see clusters.cpp;
// - every process of a job senses the machine's topology itself (hwloc),
//   the daemon and the session included, and on a VM reading the PCI
//   devices' configuration traps to the hypervisor: with more workers than
//   cores those readings are half of all the CPU a spawn takes.  Given the
//   topology in a file (hwloc_base_topo_file), the session's start took
//   0.07 s instead of 0.11 and a spawn of 32 workers 0.40 s instead of 0.95
//   (64: 1.06 against 2.24) on 15 cores.
// MPICH (4.0.2, Debian 12): cannot spawn; ranks started by its mpiexec need
// nothing.  MS-MPI: the relay provides the job's environment.
#include "master.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>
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
  // A worker that crashes would print UCX's own backtrace (some 38 frames)
  // before R's message about the crash; R's is the one a user can read.
  plat_setenv_default("UCX_HANDLE_ERRORS", "none");
  return true;
}

// The machine's topology, sensed once here (without I/O devices, which
// neither Open MPI's placement nor UCX take from it), written where every
// process of this host's job reads it instead of sensing it again.  Only
// when all workers live on this host: the file describes this machine.
// hwloc is Open MPI's own dependency, opened at run time; without it, or on
// any failure, each process senses the topology as before.
static void topology_file_default() {
  if (std::getenv("OMPI_MCA_hwloc_base_topo_file") || workers_may_be_remote() || started_by_launcher()) return;
  void *lib = dlopen("libhwloc.so.15", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  typedef void *topology;
  auto init = (int (*)(topology *))dlsym(lib, "hwloc_topology_init");
  auto filter = (int (*)(topology, int))dlsym(lib, "hwloc_topology_set_io_types_filter");
  auto load = (int (*)(topology))dlsym(lib, "hwloc_topology_load");
  auto save = (int (*)(topology, const char *, unsigned long))dlsym(lib, "hwloc_topology_export_xml");
  auto destroy = (void (*)(topology))dlsym(lib, "hwloc_topology_destroy");
  topology t = nullptr;
  if (init && filter && load && save && destroy && init(&t) == 0) {
    const int keep_none = 1;  // HWLOC_TYPE_FILTER_KEEP_NONE
    int failed = 1;
    SEXP dir = PROTECT(eval_source_text("tempdir()", &failed));
    std::string path = failed || TYPEOF(dir) != STRSXP || XLENGTH(dir) != 1
                           ? std::string()
                           : std::string(CHAR(STRING_ELT(dir, 0))) + "/velk-topology.xml";
    UNPROTECT(1);
    if (!path.empty() && filter(t, keep_none) == 0 && load(t) == 0 && save(t, path.c_str(), 0) == 0)
      setenv("OMPI_MCA_hwloc_base_topo_file", path.c_str(), 1);
    destroy(t);
  }
  dlclose(lib);
}
#endif

// What Open MPI needs to spawn from an ordinary R session on a small machine,
// and the fastest messaging layer that works here.  Only defaults: a value
// the user set is left alone.
void mpi_vendor_defaults() {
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
  // The session's own daemon reports a worker's death on its error stream
  // ("PMIX ERROR: BAD-PARAM ..."), which is the user's console; it goes to a
  // file instead, opened only when something is written, which the death's
  // error names (R/cluster.R finds it).  A launcher's daemon is the user's.
  if (!started_by_launcher()) {
    char where[64];
    std::snprintf(where, sizeof where, "file:velk-%ld.log", plat_getpid());
    plat_setenv_default("PMIX_MCA_mca_base_verbose", where);
  }
  topology_file_default();
#endif
}

