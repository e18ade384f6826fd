// What R sees of the master library: the registered routines and the session
// state every routine consults first.
#include "master.h"

#include <R_ext/Rdynload.h>

extern "C" {
int MPI_procs = 0;
int MPI_rank = 0;
// While this is nonzero, stopping the cluster that op_running_comm() names skips the leave message
// and ends its local workers by process id.
int MYSCHED = 0;
// Falls back to MPI_COMM_WORLD when the cluster it names is released.
MPI_Comm VELK_Comm = MPI_COMM_NULL;
int finalize = 0;
int initialize = 0;
}

// The cast drops the signature, so the compiler cannot check n: it must equal the routine's SEXP
// parameters, 4 for Velk_mpi_lapply_LB (handle, X, job, quote).
#define CALLDEF(name, n) {#name, (DL_FUNC)&name, n}

// R reads rows up to the null one, which must stay last.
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
    CALLDEF(Velk_number_of_worker, 1),
    CALLDEF(Velk_mpi_worker_call, 4),
    CALLDEF(Velk_mpi_lapply_seq, 4),
    CALLDEF(Velk_mpi_lapply_LB, 4),
    CALLDEF(Velk_node_send, 5),
    CALLDEF(Velk_node_recv, 4),
    CALLDEF(Velk_node_pending, 1),
    CALLDEF(Velk_cluster_spawn, 1),
    CALLDEF(Velk_cluster_stop, 1),
    CALLDEF(Velk_cluster_id, 1),
    CALLDEF(Velk_result_marks, 1),
    CALLDEF(Velk_remote_error_text, 2),
    {nullptr, nullptr, 0}};

extern "C" void R_init_Velk(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
  // With dynamic lookup off, R finds only the routines in the table, so a new one needs its row
  // there.
  R_useDynamicSymbols(dll, FALSE);
}
