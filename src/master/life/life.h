// The life-cycle room: MPI's start and end in this session, and the start
// and end of workers.
#pragma once

#include "velk.h"

// The command spawns start (spawn.cpp; resolved at MPI's start).
extern char spawn_command[4096];

// Descriptor limits (limits.cpp).  Raises the soft limit on open files to
// the hard one; before MPI starts, so that the daemon it starts inherits it.
void raise_open_files_limit();
// Refuses (R error, nothing started) a spawn of n workers whose descriptors
// cannot fit in the session's limit or in that of this host's MPI daemon.
void check_open_files_for(int n);

// The process that started MPI in this session (0: not started yet).
extern long mpi_started_by;
// True after a start of workers was given up while a thread still sits inside
// MPI and this MPI allows no other thread in meanwhile: MPI is not used again
// in this process (*why: the reason).
bool startup_abandoned(const char **why);
// True while a start given up (workers lost in its spawn, merge or process
// table) still has its thread inside MPI: MPI_Finalize would pull MPI from
// under it.
bool spawn_thread_in_mpi();
// Spawns n workers, merges and gathers the process table with them
// (bounded, interruptible), registers the cluster at once, then makes it the
// session's (VELK_Comm, rank and size, the table printed, the options).
// Ends what it started and raises when the start fails or is interrupted.
Cluster *start_cluster(int n);
// Replacements for c's members gone plus `add` more workers, joined with the
// members alive in a new communicator (the dead's ranks first, the added
// last); returns the record that now stands for the cluster (c itself when
// there is nothing to start).  Bounded as a start is; raises on failure,
// after which c is unusable.
Cluster *renew_cluster(Cluster *c, int add);
// Refuses (R error) a start of workers once MPI cannot be used any more (a
// spawn given up inside MPI, the MPI runtime gone).
void refuse_start_without_mpi();
// The other ranks of the launcher's world that are R sessions, not workers
// (then the world is not taken as a cluster); *ranks (when given): their
// ranks.  Rank 0 only knows.
int world_session_ranks(const int **ranks);
// The level of thread support MPI_Init_thread gave this session.
extern int mpi_thread_level;


// Workers ended by the master (workers.cpp).
// Creates the session's last-words directory and names it in the environment;
// before MPI starts, so spawned workers inherit it.
void lastwords_prepare();
// TERM, up to grace_s seconds to leave, then KILL; the R temporary directories
// of those gone are removed.  Returns how many had to be killed.
// starts: each pid's plat_pid_start when it was started (null: not known);
// a pid that names another process by now is left alone.
int end_workers(const long *pids, const uint64_t *starts, int n, double grace_s);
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
