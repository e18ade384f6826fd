// The watch room: the cluster record, which owns everything the session
// keeps of one communicator's workers, its registry, the liveness channels
// and the doorbell.
#pragma once

#include "velk.h"

// ---- clusters (clusters.cpp) ---------------------------------------------------
// Every communicator the session holds workers in: a spawn's merged
// communicator, or the launcher's world.  Each keeps what the master needs of
// it later: the process table of its gather, its liveness channels, why it can
// no longer be used, and the spawn's intercommunicator, through which its
// workers leave on their own.
struct Watch;
// The record owns everything the session keeps of one communicator's
// workers; it is one R_chk_calloc'd block (with the arrays below) and one
// preserved R list, made whole in cluster_add and let go in cluster_forget.
struct Cluster {
  int id;           // never reused within a session: handles name their cluster by it
  MPI_Comm comm;    // master rank 0, workers 1..n
  MPI_Comm inter;   // kept for the disconnect; MPI_COMM_NULL when there is none
  int procs;        // the communicator's size
  ProcessRow *rows;  // its process table (of its gather; nrows may be 0)
  int nrows;
  bool broken;
  char why[512];
  // Single jobs (node.cpp): its workers are in single-job mode; per rank the
  // jobs sent and not yet answered (0 or 1) and who sent them; per rank the
  // answers and events taken in ahead of their collection, each
  // list(owner, value, event), oldest first.
  bool serving;
  int *running;
  int *running_owner;
  SEXP queued;  // preserved
  // The doorbell (doorbell.cpp): per rank the last header sent to it alone,
  // and the headers sent to it (mod 256), rung or not.
  int64_t *bell_sent_ns;
  unsigned char *bell_headers;
  // Liveness channels (liveness.cpp), opened at the first check.
  Watch *watches;
  int nwatches;
  int timeout_s;
  int watchset;   // the channels' set, or -1: every check then looks at each
  int ngone;      // workers found dead or lost so far
  int *by_pid;    // ranks watched through their process id alone (this host)
  int nby_pid;
  // Members the cluster goes on without (per rank, 1: gone), and how many.
  // Once one is gone nothing is broadcast any more: every command goes
  // point to point to each member still alive (degraded).
  char *gone;
  int nlost;
  bool degraded;
  // Its members were renewed or added to: they span communicators that a
  // clean leave (a barrier, a disconnect) cannot take apart.
  bool renewed;
};
// The second line of every error and warning about a death the cluster
// survives.
#define GOES_ON "The cluster goes on with the other workers; velkRenew(cl) starts replacements."
int cluster_count();
Cluster *cluster_at(int i);
// A launcher's world that lost a member (now or before its stop): MPI_Finalize
// would wait for that member forever.
bool world_cannot_finalize();
// The cluster of a communicator, or null.
Cluster *cluster_of(MPI_Comm comm);
// Registers comm with the process table of its last gather (replacing a
// record of the same communicator).
Cluster *cluster_add(MPI_Comm comm, MPI_Comm inter);
// Drops the record: channels closed, table freed.
void cluster_forget(Cluster *c);
// Rank r of comm's cluster is gone and the cluster goes on without it.
bool member_gone(MPI_Comm comm, int r);
// The worker ranks of comm still alive, ascending, in R-managed memory;
// returns how many (every rank 1..size-1 of a communicator without a record).
int live_ranks(MPI_Comm comm, int **ranks);
// Every worker of comm found gone becomes a member the cluster goes on
// without, when each one left takes commands point to point; false (nothing
// changed) when one cannot, or none is left.
bool cluster_accept_losses(MPI_Comm comm);
// Every member alive takes CMD_RENEW (announced VELK_FEATURE_MEMBERS).
bool cluster_can_renew(Cluster *c);
// The record of a cluster whose members now form `comm` (a renewal): the
// rows of the last gather, the same id, and the doorbell counts of the
// members that stay (kept_from[r]: their rank in the old record, or 0).
Cluster *cluster_replace(Cluster *old, MPI_Comm comm, MPI_Comm inter, const int *kept_from);
// The cluster a handle made for one names (by id), or null for a plain handle.
Cluster *cluster_of_handle(SEXP handle);
// Frees the communicators of the clusters let go so far (right before
// MPI_Finalize; until then they are kept, see release_cluster).
void clusters_free_kept_comms();
// Forgets every record without a word to its workers (the library is unloaded).
void clusters_forget_all();
// Ends every cluster's workers (MPI itself stays); returns how many had to be
// ended by force.
int clusters_release_all(double timeout_s, bool *interrupted);

// Liveness (liveness.cpp): true when the communicator was marked unusable; the
// reason is in *why.
bool comm_is_broken(MPI_Comm comm, const char **why);
void mark_comm_broken(MPI_Comm comm, const char *why);
// The channels of the members that stay in a renewal (kept_from[r]: their
// rank in old, or 0) go over to fresh, which opens the others: a worker
// takes a channel the session closes for its release.
void liveness_carry(Cluster *old, Cluster *fresh, const int *kept_from);
// Closes one cluster's liveness channels.
void liveness_close(Cluster *c);
// Closes every cluster's channels (at finalize).
void liveness_release();
// The session's connected liveness socket to a worker, or -1.
int liveness_fd(MPI_Comm comm, int rank);
// Rank r of comm's cluster was found gone by a check.
bool liveness_rank_gone(MPI_Comm comm, int r);
// Describes every worker of comm's cluster that is gone (died, or its host
// stopped answering) during `opname`.  Returns how many.
int liveness_gone(MPI_Comm comm, const char *opname, char *why, size_t size);

// The doorbell (doorbell.cpp): wakes workers blocked in their idle wait.
// Installs the hook that bcast_header calls; at MPI start-up.
void doorbell_install();
// Right before a header is posted to dest (-1: broadcast to all of comm):
// rings dest (or each worker) when it may be blocked.
void doorbell_before_header(MPI_Comm comm, int dest);
// Uninstalls the hook (at finalize).
void doorbell_release();
