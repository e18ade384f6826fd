// What R sees of the master library: the registered routines and the session
// state every routine consults first.
#include "master.h"
#include "platform.h"

#include <R_ext/Rdynload.h>

#include <cstdlib>

#ifndef _WIN32
#include <dlfcn.h>
#endif

extern "C" {
int MPI_procs = 0;
int MPI_rank = 0;
int MYSCHED = 0;
MPI_Comm VELK_Comm = MPI_COMM_NULL;
int finalize = 0;
int initialize = 0;
}

#define CALLDEF(name, n) {#name, (DL_FUNC)&name, n}

static const R_CallMethodDef callMethods[] = {
    CALLDEF(Velk_serialize, 1),
    CALLDEF(Velk_serialize_onlysize, 1),
    CALLDEF(Velk_serialize_norealloc, 1),
    CALLDEF(Velk_unserialize, 1),
    CALLDEF(Velk_enquote, 1),
    CALLDEF(Velk_splitList, 2),
    CALLDEF(Velk_mpi_initialize, 0),
    CALLDEF(Velk_gethandle, 1),
    CALLDEF(Velk_mpi_finalize, 0),
    CALLDEF(Velk_world_layout, 0),
    CALLDEF(Velk_number_of_worker, 1),
    CALLDEF(Velk_mpi_worker_call, 4),
    CALLDEF(Velk_mpi_lapply_seq, 4),
    CALLDEF(Velk_mpi_lapply_LB, 4),
    CALLDEF(Velk_node_send, 6),
    CALLDEF(Velk_shared_job, 2),
    CALLDEF(Velk_shared_forget, 2),
    CALLDEF(Velk_node_recv, 5),
    CALLDEF(Velk_node_pending, 1),
    CALLDEF(Velk_node_orphan, 3),
    CALLDEF(Velk_cluster_spawn, 1),
    CALLDEF(Velk_cluster_stop, 1),
    CALLDEF(Velk_cluster_id, 1),
    CALLDEF(Velk_cluster_busy, 1),
    CALLDEF(Velk_cluster_members, 2),
    CALLDEF(Velk_cluster_renew, 2),
    CALLDEF(Velk_result_marks, 1),
    CALLDEF(Velk_hash, 1),
    CALLDEF(Velk_hash_plain, 1),
    CALLDEF(Velk_journal_open, 3),
    CALLDEF(Velk_journal_header, 1),
    CALLDEF(Velk_journal_start, 2),
    CALLDEF(Velk_journal_read, 2),
    CALLDEF(Velk_journal_bind, 2),
    CALLDEF(Velk_journal_write, 3),
    CALLDEF(Velk_journal_status, 1),
    CALLDEF(Velk_journal_close, 1),
    CALLDEF(Velk_pointer_classes, 2),
    CALLDEF(Velk_cluster_rows, 1),
    CALLDEF(Velk_remote_error_text, 2),
    {nullptr, nullptr, 0}};

// R unloads the library when a package reload or library.dynam.unload()
// asks: what the package holds goes with it.  A session still running is
// stopped as velkStop() stops it first, since its workers would otherwise
// wait for a master whose code is gone.  Buffers kept for an abandoned
// exchange stay: MPI may still use them.
// Once MPI has started, the MPI library must outlive this one: Open MPI
// patched the process's memory functions to call into itself, and unloaded
// with this library (whose dependency it is) it would leave them calling
// into nothing.  Made non-deletable, it stays for the process's life with
// what it loaded.
static void keep_mpi_loaded() {
#if !defined(_WIN32) && defined(RTLD_NODELETE)
  int started = 0;
  if (MPI_Initialized(&started) != MPI_SUCCESS || !started) return;
  Dl_info info;
  if (dladdr((void *)&MPI_Init, &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

static void R_unload_Velk(DllInfo *) {
  keep_mpi_loaded();
  if (initialize && !finalize) {
    char msg[512];
    velk_try([] { Velk_mpi_finalize(); }, msg, sizeof msg);
  }
  liveness_release();  // the channels to the workers' hosts
  relay_notice(1.0);   // the relay's pipe and its launcher
  clusters_forget_all();  // records a failed stop left, with their answers never collected
  process_table_release();
  comm_handles_release();  // their finalizers live here
  ops_release();
  velk_try_release();
}

// With dynamic lookup off, R looks its unload routine up only among the
// registered ones: it is registered as a .C routine (which returns nothing,
// like it), and never exported.
static const R_CMethodDef cMethods[] = {{"R_unload_Velk", (DL_FUNC)&R_unload_Velk, -1}, {nullptr, nullptr, 0}};

extern "C" attribute_visible void R_init_Velk(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  // A worker that loads the library (user code calling Velk::, a nested
  // plan) keeps the worker program's classes: values it reads keep
  // working whatever becomes of the library.
  const char *w = std::getenv("VELK_WORKER_PID");
  if (!(w && std::atol(w) == plat_getpid())) shared_register_classes(dll);
}
