// Pre-split apply (worker side): one piece in, one list of results out.
#include "worker.h"

void Velk_worker_lapply_seq(MessageHeader *header) {
  SEXP setup = PROTECT(worker_apply_setup(header));
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  recv_header(VELK_Comm, 0, h);
  if (h->aux == 1) {
    UNPROTECT(1);
    return;
  }
  SEXP raw = PROTECT(recv_payload(VELK_Comm, 0, h));
  SEXP piece = PROTECT(Velk_unserialize(raw));
  R_xlen_t m = Rf_xlength(piece);
  SEXP results = PROTECT(Rf_allocVector(VECSXP, m));
  worker_apply_elements(setup, piece, results, 0, m, h->flag);
  SEXP res = PROTECT(Velk_serialize_norealloc(results));
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  reply->cmd = CMD_LAPPLY_SEQ;
  reply->aux = 0;
  reply->flag = h->flag;
  send_message(VELK_Comm, 0, reply, res);
  UNPROTECT(4);
  recv_header(VELK_Comm, 0, h);  // the end header; its contents are not examined
  UNPROTECT(1);
}
