// Load-balanced apply (worker side): elements one at a time until the end header.
#include "worker.h"

void Velk_worker_lapply_LB(MessageHeader *header) {
  SEXP setup = PROTECT(worker_apply_setup(header));
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (;;) {
    const void *vmax = vmaxget();
    SEXP msg = worker_next_message(h);
    if (!msg) break;
    PROTECT(msg);
    // The element message is list(position, element) and the result message
    // list(position, value): the value goes into the same slot.
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, VECTOR_ELT(msg, 0));
    worker_apply_elements(setup, msg, out, 1, 2, h->flag);
    worker_reply(CMD_LAPPLY_LB, h->flag, out);
    UNPROTECT(2);
    vmaxset(vmax);
  }
  UNPROTECT(1);
}
