// The communicator of a cluster's members still alive, made by them alone:
// every collective over the cluster's own communicator would wait for the
// dead.  MPI_Comm_create_group would do it in one step, but MS-MPI has no
// such call; so the members join one at a time, each through an
// intercommunicator with those already joined (led by the session, rank 0,
// which reaches the newcomer point to point over the old communicator).
// Calls MPI only, never R: the session runs it in its spawn thread.
#include "velk.h"

int members_comm(MPI_Comm old, const int *live, int nlive, int me, int tag, MPI_Comm *out) {
  *out = MPI_COMM_NULL;
  // live[0] is the session; me: this process's index in live.
  MPI_Comm joined = MPI_COMM_NULL;
  int rc = MPI_SUCCESS;
  if (me == 0) rc = MPI_Comm_dup(MPI_COMM_SELF, &joined);
  for (int i = 1; i < nlive && rc == MPI_SUCCESS; i++) {
    if (me > i) continue;  // not yet
    MPI_Comm inter = MPI_COMM_NULL, merged = MPI_COMM_NULL;
    if (me < i)
      rc = MPI_Intercomm_create(joined, 0, old, live[i], tag, &inter);
    else
      rc = MPI_Intercomm_create(MPI_COMM_SELF, 0, old, 0, tag, &inter);
    // The newcomer goes last: the ranks follow live's order.
    if (rc == MPI_SUCCESS) rc = MPI_Intercomm_merge(inter, me == i, &merged);
    free_comms({&inter, &joined});
    joined = merged;
  }
  *out = joined;
  return rc;
}

void free_comms(std::initializer_list<MPI_Comm *> comms) {
  for (MPI_Comm *c : comms)
    if (*c != MPI_COMM_NULL && *c != MPI_COMM_SELF && *c != MPI_COMM_WORLD) MPI_Comm_free(c);
}
