// The master library: what it exports, and its three rooms.
//   life/   the session's life cycle: MPI's start and end (init, session,
//           vendor, runtime, limits, the relay client), and the start and end
//           of workers (spawn, workers);
//   watch/  the clusters and what watches over them: the cluster record and
//           its registry, the liveness channels, the doorbell;
//   ops/    the operations: the frame every one runs in, remote calls and
//           exports, the two applies, single jobs, results.
// Each room's header says what it offers the others; every file of the
// library includes this one.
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
attribute_visible SEXP Velk_world_layout();
attribute_visible SEXP Velk_gethandle(SEXP count);
attribute_visible SEXP Velk_number_of_worker(SEXP handle);
attribute_visible SEXP Velk_mpi_worker_call(SEXP handle, SEXP request, SEXP mode, SEXP quote);
attribute_visible SEXP Velk_mpi_lapply_seq(SEXP handle, SEXP X, SEXP job, SEXP quote);
attribute_visible SEXP Velk_mpi_lapply_LB(SEXP handle, SEXP X, SEXP job, SEXP quote);
attribute_visible SEXP Velk_result_marks(SEXP results);
attribute_visible SEXP Velk_hash(SEXP raw);
attribute_visible SEXP Velk_hash_plain(SEXP x);
attribute_visible SEXP Velk_journal_open(SEXP path, SEXP interval, SEXP grace);
attribute_visible SEXP Velk_journal_header(SEXP ptr);
attribute_visible SEXP Velk_journal_start(SEXP ptr, SEXP body);
attribute_visible SEXP Velk_journal_read(SEXP ptr, SEXP nunits);
attribute_visible SEXP Velk_journal_bind(SEXP ptr, SEXP units);
attribute_visible SEXP Velk_journal_write(SEXP ptr, SEXP units, SEXP values);
attribute_visible SEXP Velk_journal_status(SEXP ptr);
attribute_visible SEXP Velk_journal_close(SEXP ptr);
attribute_visible SEXP Velk_pointer_classes(SEXP x, SEXP nulls_only);
attribute_visible SEXP Velk_cluster_rows(SEXP handle);
attribute_visible SEXP Velk_remote_error_text(SEXP results, SEXP per_element);
attribute_visible SEXP Velk_node_send(SEXP handle, SEXP worker, SEXP job, SEXP quote, SEXP owner, SEXP spare);
// A job for one worker with its large vectors shared (share.cpp).
attribute_visible SEXP Velk_shared_job(SEXP handle, SEXP job);
attribute_visible SEXP Velk_shared_forget(SEXP handle, SEXP idle);
attribute_visible SEXP Velk_node_recv(SEXP handle, SEXP workers, SEXP timeout, SEXP owner, SEXP spare);
attribute_visible SEXP Velk_node_pending(SEXP handle);
attribute_visible SEXP Velk_node_orphan(SEXP handle, SEXP workers, SEXP owner);
attribute_visible SEXP Velk_cluster_spawn(SEXP count);
attribute_visible SEXP Velk_cluster_stop(SEXP handle);
attribute_visible SEXP Velk_cluster_id(SEXP handle);
attribute_visible SEXP Velk_cluster_busy(SEXP handle);
attribute_visible SEXP Velk_cluster_members(SEXP handle, SEXP look);
attribute_visible SEXP Velk_cluster_renew(SEXP handle, SEXP add);
}


#include "watch.h"
#include "ops.h"
#include "life.h"
