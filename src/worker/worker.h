// Internals of the worker program.
#pragma once

#include "velk.h"

extern int MPI_rank;
extern int MPI_procs;
extern MPI_Comm VELK_Comm;
extern SEXP Velk_docall;
// Commands come point to point (TAG_COMMAND) for good: a member of the
// cluster is gone, and the session no longer broadcasts (VelkWorker.cpp).
extern bool commands_p2p;

void Velk_worker_call(MessageHeader *header, int mode);
void Velk_worker_lapply_LB(MessageHeader *header);
void Velk_worker_lapply_seq(MessageHeader *header);
void Velk_worker_node(MessageHeader *header);
// Starts replacements (or more workers) with the other members still alive
// and takes this worker's place in the cluster that results
// (VelkWorker_Renew.cpp).
void Velk_worker_renew(MessageHeader *header);
// After the merge: the cluster is put in the order the session asked for
// (VELK_JOIN), so that VELK_Comm is the one to serve.  Nothing when this
// worker was not started to join members already there.
void worker_join_order(MPI_Comm *merged);
// Shared values for this host (VelkWorker_Share.cpp): a leader makes the
// segments; every worker is told of each command header, so that the
// leader closes them once the job they were made for is over.
void Velk_worker_share(MessageHeader *header);
void worker_share_header_seen(int cmd);
// .Call routine of the embedding (velk_node_event): sends value to the master
// as an event of the single job that runs now; FALSE when no job runs or the
// value cannot be serialized.
SEXP worker_node_event(SEXP value);

// ---- steps shared by the three handlers (VelkWorker_eval.cpp) ---------------
// Receives the payload a command header announced (broadcast, or point to
// point once commands come that way) and unserializes it.
SEXP worker_receive_job(const MessageHeader *h);
// A name or symbol becomes the function it names; a name no function bears is
// kept, so that the failure surfaces inside the guarded evaluation.
SEXP worker_resolve_function(SEXP f);
// How the elements of one operation are evaluated.  A job of two elements
// (function, arguments) gets the plain evaluation; the package's R functions
// add a third, a named list that switches these on (R/capture.R).
struct EvalOptions {
  int active;   // the job carried options: conditions meet the capture handler,
                // errors keep their condition and worker
  int capture;  // console output and conditions become events of the result
  int seeded;   // every element is list(value, .Random.seed to evaluate it with)
  int chunked;  // (load-balanced apply) every element is a list of elements
};
void worker_read_options(SEXP job, EvalOptions *o);

// Start of both applies: receives the job once per operation and returns
// list(resolved function, further arguments, the call both make, the
// worker's .Random.seed before the operation, the environment the call is
// evaluated in), the further arguments wrapped in quote() when the command
// header asks for it (not protected).  *o gets the job's options.
SEXP worker_apply_setup(const MessageHeader *header, EvalOptions *o);
// End of both applies: a seeded operation leaves the random number state as
// it found it.
void worker_apply_finish(SEXP setup, const EvalOptions *o);
// results[j] <- fun(elements[[j]], further...) for j in [from, to), each
// element quoted when `quote` is set; a failing element's slot gets its
// remote error object and the others go on.  With capture, a value whose
// evaluation printed or signalled something comes back as a "Velk-captured"
// list(value, events, worker).
// Counts evaluated elements and the time they took, for velkStatus()
// (VelkWorker_Status.cpp); worker_status() answers c(tasks, seconds).
void worker_status_note(R_xlen_t elements, int64_t ns);
SEXP worker_status();
void worker_apply_elements(SEXP setup, SEXP elements, SEXP results, R_xlen_t from, R_xlen_t to, int quote,
                           const EvalOptions *o);
// list(element or quote(element), further...), names "" then the further names.
SEXP worker_build_args(SEXP element, int quote_element, SEXP further);
// The next point-to-point message from the master, unserialized; nullptr
// after an end header.  *h receives the header.
SEXP worker_next_message(MessageHeader *h);
// A value as it can be sent, with the length of its serialization: what
// cannot be serialized becomes an error object, item by item for the items
// from..to of the list `items` (value itself or a list inside it), else the
// value whole.  Not protected.
SEXP worker_sendable(SEXP value, SEXP items, R_xlen_t from, R_xlen_t to, int64_t *length);
// Serializes value (checked as worker_sendable does) and sends it to the
// master as a reply to cmd.
void worker_reply(int cmd, int flag, SEXP value, SEXP items, R_xlen_t from, R_xlen_t to);
// A job list(function or its name, arguments[, options]): the function
// resolved, the arguments quoted when flag asks for it, the guarded call's
// value.
SEXP worker_run_job(SEXP job, int flag);
// Holds interrupts back (pending) or lets them through; held everywhere but
// inside the evaluation of a user's function.
void worker_hold_interrupts(bool hold);
// Empties R's error text before an evaluation, so that a failure that leaves
// none can be told for an interrupt.
void worker_forget_error();
// do.call(fun, args) evaluated in the global environment; on failure the
// remote error object takes the value's place.  With options, under the
// capture handler (see worker_apply_elements).
SEXP worker_guarded_call(SEXP fun, SEXP args, const EvalOptions *o);

// ---- capture (VelkWorker_capture.cpp) -------------------------------------
// Takes over the console writer and makes the evaluation closures; once, at
// start-up.
void worker_capture_init();
// function(fun, args): do.call(fun, args) under the capture handler.
SEXP worker_capture_closure();
// function(): runs worker_capture_run's body under the capture handler.
SEXP worker_capture_runner();
// The body the runner calls (through .Call); set before each run.
extern void (*worker_capture_body)(void *);
extern void *worker_capture_data;
// Brackets one evaluation: begin resets the events; end returns them as a
// list (or NULL when there were none, the usual case) and stops capturing.
void worker_capture_begin(bool capture);
// Console text written at once, tagged with the worker, instead of captured.
void worker_capture_live(bool on);
SEXP worker_capture_end();
// The condition of the evaluation's uncaught error, or NULL.
SEXP worker_capture_error_condition();
