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

// ---- steps shared by the three handlers (VelkWorker_eval.cpp) ---------------
// Receives the broadcast payload a command header announced and unserializes it.
SEXP worker_receive_spec(const MessageHeader *h);
// A name or symbol becomes the function it names; a name no function bears is
// kept, so that the failure surfaces inside the guarded evaluation.
SEXP worker_resolve_function(SEXP f);
// The further arguments of an apply: [[2]] of the call specification, each
// wrapped in quote() when the command header asks for it.
SEXP worker_further_args(SEXP spec, int flag);
// list(element or quote(element), further...), names "" then the further names.
SEXP worker_build_args(SEXP element, int quote_element, SEXP further);
// Velk_docall(fun, args) evaluated in the global environment; on failure the
// remote error object takes the value's place.
SEXP worker_guarded_call(SEXP fun, SEXP args);
