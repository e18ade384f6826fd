// Renewal (worker side): the members still alive meet the replacements and
// more workers the session started, and every member takes its rank in the
// communicator that results.  New workers learn their place from
// VELK_JOIN, which the session's spawn hands them.
#include "worker.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

// The merged communicator in the order asked for, as the cluster to serve
// from now on.  key: this process's rank in it.
static void take_place(MPI_Comm merged, int key) {
  MPI_Comm ordered = MPI_COMM_NULL;
  _M(MPI_Comm_split(merged, 0, key, &ordered));
  _M(MPI_Comm_set_errhandler(ordered, MPI_ERRORS_RETURN));
  VELK_Comm = ordered;
  _M(MPI_Comm_rank(VELK_Comm, &MPI_rank));
  _M(MPI_Comm_size(VELK_Comm, &MPI_procs));
}

void worker_join_order(MPI_Comm *merged) {
  const char *join = std::getenv("VELK_JOIN");
  if (!join || !*join) return;
  std::string keys(join);
  plat_putenv_entry("VELK_JOIN=");  // not for what this worker starts
  // The members alive wait on the other side, led by the session (rank 0
  // of the start's merge).
  MPI_Comm inter = MPI_COMM_NULL, all = MPI_COMM_NULL, start = *merged;
  _M(MPI_Intercomm_create(MPI_COMM_WORLD, 0, start, 0, RENEW_GROUP_TAG, &inter));
  _M(MPI_Intercomm_merge(inter, 1, &all));
  // The me-th of the comma-separated keys, one per rank of that merge.
  int me = 0;
  _M(MPI_Comm_rank(all, &me));
  size_t at = 0;
  for (int i = 0; i < me && at != std::string::npos; i++) {
    at = keys.find(',', at);
    if (at != std::string::npos) at++;
  }
  if (at == std::string::npos) Rf_error("VelkWorker: no place for rank %d in VELK_JOIN", me);
  take_place(all, std::atoi(keys.c_str() + at));
  *merged = VELK_Comm;
  // Only the result is kept (as the session does, see life/spawn.cpp).
  free_comms({&inter, &all, &start});
}

void Velk_worker_renew(MessageHeader *header) {
  SEXP group = PROTECT(Rf_coerceVector(worker_receive_job(header), INTSXP));
  int me = 0;
  while (me < LENGTH(group) && INTEGER(group)[me] != MPI_rank) me++;
  if (me == LENGTH(group)) Rf_error("VelkWorker: rank %d is not among the members of a renewal", MPI_rank);
  MPI_Comm members = MPI_COMM_NULL, inter = MPI_COMM_NULL, merged = MPI_COMM_NULL;
  _M(members_comm(VELK_Comm, INTEGER(group), LENGTH(group), me, RENEW_GROUP_TAG, &members));
  // The session spawns the new workers alone and leads this side into an
  // intercommunicator with them (only the leaders name the bridge).
  _M(MPI_Intercomm_create(members, 0, MPI_COMM_NULL, 0, RENEW_GROUP_TAG, &inter));
  _M(MPI_Intercomm_merge(inter, 0, &merged));
  // A member alive keeps its rank; the old communicators stay as they are.
  take_place(merged, MPI_rank);
  free_comms({&inter, &merged, &members});
  commands_p2p = false;
  Velk_set_options(MPI_rank, MPI_procs, VELK_Comm);
  UNPROTECT(1);
}
