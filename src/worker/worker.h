// Internals of the worker program.
#pragma once

#include "velk.h"

extern int MPI_rank;
extern int MPI_procs;
extern MPI_Comm VELK_Comm;
extern SEXP Velk_docall;

void Velk_worker_call(MessageHeader *header, int mode);
void Velk_worker_lapply_LB(MessageHeader *header);
void Velk_worker_lapply_seq(MessageHeader *header);
void Velk_worker_node(MessageHeader *header);

// ---- steps shared by the three handlers (VelkWorker_eval.cpp) ---------------
// Receives the broadcast payload a command header announced and unserializes it.
SEXP worker_receive_job(const MessageHeader *h);
// A name or symbol becomes the function it names; a name no function bears is
// kept, so that the failure surfaces inside the guarded evaluation.
SEXP worker_resolve_function(SEXP f);
// Start of both applies: receives the job once per operation and returns
// list(resolved function, further arguments, the call both make), the
// further arguments wrapped in quote() when the command header asks for it
// (not protected).
SEXP worker_apply_setup(const MessageHeader *header);
// results[j] <- fun(elements[[j]], further...) for j in [from, to), each
// element quoted when `quote` is set; a failing element's slot gets its
// remote error object and the others go on.
void worker_apply_elements(SEXP setup, SEXP elements, SEXP results, R_xlen_t from, R_xlen_t to, int quote);
// list(element or quote(element), further...), names "" then the further names.
SEXP worker_build_args(SEXP element, int quote_element, SEXP further);
// The next point-to-point message from the master, unserialized; nullptr
// after an end header.  *h receives the header.
SEXP worker_next_message(MessageHeader *h);
// Serializes value and sends it to the master as a reply to cmd.
void worker_reply(int cmd, int flag, SEXP value);
// A job list(function or its name, arguments): the function resolved, the
// arguments quoted when flag asks for it, the guarded call's value.
SEXP worker_run_job(SEXP job, int flag);
// Velk_docall(fun, args) evaluated in the global environment; on failure the
// remote error object takes the value's place.
SEXP worker_guarded_call(SEXP fun, SEXP args);
