// Load-balanced apply (worker side): elements one at a time until the end header.
#include "worker.h"

void Velk_worker_lapply_LB(MessageHeader *header) {
  SEXP setup = PROTECT(worker_apply_setup(header));
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (;;) {
    const void *vmax = vmaxget();
    recv_header(VELK_Comm, 0, h);
    if (h->aux == 1) break;
    SEXP raw = PROTECT(recv_payload(VELK_Comm, 0, h));
    SEXP msg = PROTECT(Velk_unserialize(raw));
    // The element message is list(position, element) and the result message
    // list(position, value): the value goes into the same slot.
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, VECTOR_ELT(msg, 0));
    worker_apply_elements(setup, msg, out, 1, 2, h->flag);
    SEXP res = PROTECT(Velk_serialize_norealloc(out));
    reply->cmd = CMD_LAPPLY_LB;
    reply->aux = 0;
    reply->flag = h->flag;
    send_message(VELK_Comm, 0, reply, res);
    UNPROTECT(4);
    vmaxset(vmax);
  }
  UNPROTECT(1);
}
