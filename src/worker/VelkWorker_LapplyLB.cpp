// Load-balanced apply (worker side): elements one at a time until the end header.
#include "worker.h"

void Velk_worker_lapply_LB(MessageHeader *header) {
  EvalOptions opts;
  SEXP setup = PROTECT(worker_apply_setup(header, &opts));
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (;;) {
    const void *vmax = vmaxget();
    SEXP msg = worker_next_message(h);
    if (!msg) break;
    PROTECT(msg);
    // The element message is list(position, element) and the result message
    // list(position, value): the value goes into the same slot.
    // A chunk is a list of elements, and its value the list of their values.
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, VECTOR_ELT(msg, 0));
    if (opts.chunked) {
      SEXP chunk = VECTOR_ELT(msg, 1);
      SET_VECTOR_ELT(out, 1, Rf_allocVector(VECSXP, Rf_xlength(chunk)));
      worker_apply_elements(setup, chunk, VECTOR_ELT(out, 1), 0, Rf_xlength(chunk), h->flag, &opts);
      worker_reply(CMD_LAPPLY_LB, h->flag, out, VECTOR_ELT(out, 1), 0, Rf_xlength(chunk));
    } else {
      worker_apply_elements(setup, msg, out, 1, 2, h->flag, &opts);
      worker_reply(CMD_LAPPLY_LB, h->flag, out, out, 1, 2);
    }
    UNPROTECT(2);
    vmaxset(vmax);
  }
  worker_apply_finish(setup, &opts);
  UNPROTECT(1);
}
