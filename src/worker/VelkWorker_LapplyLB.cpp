// Load-balanced apply (worker side): elements one at a time until the end header.
#include "worker.h"

void Velk_worker_lapply_LB(MessageHeader *header) {
  SEXP setup = PROTECT(worker_apply_setup(header));
  SEXP fun = VECTOR_ELT(setup, 0), further = VECTOR_ELT(setup, 1);
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (;;) {
    const void *vmax = vmaxget();
    recv_header(VELK_Comm, 0, h);
    if (h->aux == 1) break;
    SEXP raw = PROTECT(recv_payload(VELK_Comm, 0, h));
    SEXP msg = PROTECT(Velk_unserialize(raw));
    SEXP args = PROTECT(worker_build_args(VECTOR_ELT(msg, 1), h->flag, further));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, VECTOR_ELT(msg, 0));
    SET_VECTOR_ELT(out, 1, worker_guarded_call(fun, args));
    SEXP res = PROTECT(Velk_serialize_norealloc(out));
    reply->cmd = CMD_LAPPLY_LB;
    reply->aux = 0;
    reply->flag = h->flag;
    send_message(VELK_Comm, 0, reply, res);
    UNPROTECT(5);
    vmaxset(vmax);
  }
  UNPROTECT(1);
}
