// Internals of the master library.
#pragma once

#include "velk.h"

// What the library exports (it is built with hidden visibility): the session
// state other code loaded into R may read, and the .Call routines.  Its own
// references to these bind to its own copies (-Bsymbolic where the linker has
// it): a worker program that loads the library defines the same names.
extern "C" {
attribute_visible extern int MPI_procs;
attribute_visible extern int MPI_rank;
attribute_visible extern int MYSCHED;
attribute_visible extern MPI_Comm VELK_Comm;
attribute_visible extern int finalize;
attribute_visible extern int initialize;

attribute_visible SEXP Velk_mpi_initialize();
attribute_visible SEXP Velk_mpi_finalize();
attribute_visible SEXP Velk_gethandle(SEXP count);
attribute_visible SEXP Velk_number_of_worker(SEXP handle);
attribute_visible SEXP Velk_mpi_worker_call(SEXP handle, SEXP request, SEXP mode, SEXP quote);
attribute_visible SEXP Velk_mpi_lapply_seq(SEXP handle, SEXP X, SEXP job, SEXP quote);
attribute_visible SEXP Velk_mpi_lapply_LB(SEXP handle, SEXP X, SEXP job, SEXP quote);
attribute_visible SEXP Velk_result_marks(SEXP results);
attribute_visible SEXP Velk_remote_error_text(SEXP results, SEXP per_element);
}

// Private state owned by other parts of the library.
extern char spawn_command[4096];

// ---- operation frame (ops.cpp) ----------------------------------------------
// Session flags: warns (with the given text when finalized) and returns false
// when the caller must return NULL.
bool guard_session(const char *finalized_text);
// Guards shared by every routine that takes a handle.  Raises for a bad
// handle; returns false (after the warning) when the caller must return NULL.
bool guard_handle(SEXP handle, MPI_Comm *comm);
// Refuses an operation the workers cannot follow (a previous one was
// abandoned midway, or a worker is gone).  Raises.
void guard_in_step(MPI_Comm comm);
// Opens an operation: reads the wait settings, installs the liveness check,
// sets MYSCHED.
void op_watch(MPI_Comm comm, const char *opname);
// The same for an operation that broadcasts a command: workers serving single
// jobs are first brought back to the broadcast.
void op_begin(MPI_Comm comm, const char *opname);
// Closes it: MYSCHED back to 0, then re-raises a user interrupt that arrived
// while the workers were being brought back in step.
void op_end();
// Lets go of what the operations keep of the package's R state (unload).
void ops_release();
// A user interrupt arrived during the running operation: stop handing out work.
bool op_interrupted();
// The communicator of the running (or last) operation.
MPI_Comm op_running_comm();
// Command header and the job (the function and its further arguments), by
// broadcast; length is its serialized_length, taken before the operation
// began so that a job that cannot be serialized leaves the workers untouched.
void op_broadcast_job(MPI_Comm comm, int cmd, SEXP job, int64_t length, int flag);
// End headers to workers 1..procs-1.
void op_send_end_headers(MPI_Comm comm, int procs, int cmd);
int quote_flag(SEXP q);
// A job with a third element (the evaluation options the package's R
// functions send) is answered in full: the caller deals with remote errors.
bool job_has_options(SEXP job);
// A numeric R option, or dflt when it is unset, not a number, negative (or
// zero unless zero_ok).
double option_number(const char *name, double dflt, bool zero_ok);
// Shared values (share.cpp): the payload for every worker of comm with its
// large vectors as references to segments of this host, when the cluster's
// workers can map them (else job itself); not protected.
SEXP shared_payload(MPI_Comm comm, SEXP job);
// Inside the operation's exchange, before its job goes out: the large
// vectors of the payload to one worker of each other host (nothing when
// the payload needs none).
void shared_to_hosts(MPI_Comm comm);
// Closes the segments the session made for the last payload (its workers
// have mapped them, or will not use them).
void shared_release();
// Entry of both applies: the handle's guards, X must be a list, the workers
// must be in step; *procs gets the communicator's size.  False: return NULL.
bool apply_enter(SEXP handle, SEXP X, SEXP job, MPI_Comm *comm, int *procs);
// Refuses (R error) a job that is not list(function, list of arguments, ...);
// an export's second element may be any value.
void check_job(SEXP job, bool export_form);
// Refuses (R error) every routine of the master inside a worker's R.
void refuse_on_worker();
// Posts a point-to-point header (tag 0) and the pieces of raw to dest; h must
// stay untouched until the requests complete.  Returns the requests used.
int post_message(MPI_Comm comm, int dest, MessageHeader *h, int cmd, int flag, SEXP raw, MPI_Request *reqs);
// The same for the first `length` bytes at data (a reused buffer may be
// longer than the message it carries now).
int post_bytes(MPI_Comm comm, int dest, MessageHeader *h, int cmd, int flag, const unsigned char *data,
               int64_t length, MPI_Request *reqs);

// Descriptor limits (limits.cpp).  Raises the soft limit on open files to
// the hard one; before MPI starts, so that the daemon it starts inherits it.
void raise_open_files_limit();
// Refuses (R error, nothing started) a spawn of n workers whose descriptors
// cannot fit in the session's limit or in that of this host's MPI daemon.
void check_open_files_for(int n);

// The doorbell (doorbell.cpp): wakes workers blocked in their idle wait.
// Installs the hook that bcast_header calls; at MPI start-up.
void doorbell_install();
// Right before a header is posted to dest (-1: broadcast to all of comm):
// rings dest (or each worker) when it may be blocked.
void doorbell_before_header(MPI_Comm comm, int dest);
// Forgets a communicator (its workers are gone), or all of them at finalize.
void doorbell_forget(MPI_Comm comm);
void doorbell_release();


// ---- clusters (clusters.cpp) ---------------------------------------------------
// Every communicator the session holds workers in: a spawn's merged
// communicator, or the launcher's world.  Each keeps what the master needs of
// it later: the process table of its gather, its liveness channels, why it can
// no longer be used, and the spawn's intercommunicator, through which its
// workers leave on their own.
struct Watch;
struct Cluster {
  int id;           // never reused within a session: handles name their cluster by it
  MPI_Comm comm;    // master rank 0, workers 1..n
  MPI_Comm inter;   // kept for the disconnect; MPI_COMM_NULL when there is none
  ProcessRow *rows;  // R_chk_calloc'd copy of its process table
  int nrows;
  bool broken;
  char why[512];
  // Liveness channels (liveness.cpp), opened at the first check.
  Watch *watches;
  int nwatches;
  int timeout_s;
  int watchset;   // the channels' set, or -1: every check then looks at each
  int ngone;      // workers found dead or lost so far
  int *by_pid;    // ranks watched through their process id alone (this host)
  int nby_pid;
};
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
// The cluster a handle made for one names (by id), or null for a plain handle.
Cluster *cluster_of_handle(SEXP handle);
// Ends every cluster's workers (MPI itself stays); returns how many had to be
// ended by force.
int clusters_release_all(double timeout_s, bool *interrupted);

// Liveness (liveness.cpp): true when the communicator was marked unusable; the
// reason is in *why.
bool comm_is_broken(MPI_Comm comm, const char **why);
void mark_comm_broken(MPI_Comm comm, const char *why);
// Closes one cluster's liveness channels.
void liveness_close(Cluster *c);
// Closes every cluster's channels (at finalize).
void liveness_release();
// The session's connected liveness socket to a worker, or -1.
int liveness_fd(MPI_Comm comm, int rank);
// Describes every worker of comm's cluster that is gone (died, or its host
// stopped answering) during `opname`.  Returns how many.
int liveness_gone(MPI_Comm comm, const char *opname, char *why, size_t size);

// Single jobs on chosen workers (node.cpp).  Brings the workers of comm
// back to the broadcast; with drain, answers still on their way are kept
// for later collection first (without, as at finalize, they are dropped).
void node_leave(MPI_Comm comm, bool drain);
// Drops the single-job books of a communicator that is gone.
void node_forget(MPI_Comm comm);
// Drops the queues and counts (the library is unloaded).
void node_release();
extern "C" {
attribute_visible SEXP Velk_node_send(SEXP handle, SEXP worker, SEXP job, SEXP quote, SEXP owner);
// A job for one worker with its large vectors shared (share.cpp).
attribute_visible SEXP Velk_shared_job(SEXP handle, SEXP job);
attribute_visible SEXP Velk_shared_forget();
attribute_visible SEXP Velk_node_recv(SEXP handle, SEXP workers, SEXP timeout, SEXP owner);
attribute_visible SEXP Velk_node_pending(SEXP handle);
attribute_visible SEXP Velk_node_orphan(SEXP handle, SEXP workers, SEXP owner);
attribute_visible SEXP Velk_cluster_spawn(SEXP count);
attribute_visible SEXP Velk_cluster_stop(SEXP handle);
attribute_visible SEXP Velk_cluster_id(SEXP handle);
}

// True after a start of workers was given up while a thread still sits inside
// MPI and this MPI allows no other thread in meanwhile: MPI is not used again
// in this process (*why: the reason).
bool startup_abandoned(const char **why);
// Spawns n workers and merges with them (bounded, interruptible); the
// intercommunicator is kept in *inter when inter is not null, freed otherwise.
// Ends what it started and raises when the start fails.
void spawn_workers(int n, MPI_Comm *merged, MPI_Comm *inter);
// Refuses (R error) a start of workers once MPI cannot be used any more (a
// spawn given up inside MPI, the MPI runtime gone).
void refuse_start_without_mpi();
// The level of thread support MPI_Init_thread gave this session.
extern int mpi_thread_level;

// A user interrupt is pending (it is consumed, not raised).
bool user_interrupt_pending();

// Workers ended by the master (workers.cpp).
// Creates the session's last-words directory and names it in the environment;
// before MPI starts, so spawned workers inherit it.
void lastwords_prepare();
// TERM, up to grace_s seconds to leave, then KILL; the R temporary directories
// of those gone are removed.  Returns how many had to be killed.
int end_workers(const long *pids, int n, double grace_s);
// A row of a process with a known pid on this host: one that can be watched
// and ended by its pid.
bool local_row(const ProcessRow *row);
// The same for the workers of a process table that live on this host (rank 0
// excepted); returns how many were still there.
int end_local_workers(const ProcessRow *rows, int n, double grace_s);
// Waits (bounded) until the workers of a process table on this host are
// gone; false when the user interrupted the wait.
bool wait_local_workers_gone(const ProcessRow *rows, int n, double timeout_s);
// Appends "\nIts last words: ..." to msg when worker pid left some.
void append_last_words(char *msg, size_t size, long pid);

// Settings this session needs of its MPI library, made before it starts
// (vendor.cpp).
void mpi_vendor_defaults();

// Relay client (relay_client.cpp).
int import_mpi_environment();
// Ends the relay and then (after at most timeout_s) its launcher.
void relay_notice(double timeout_s);
