// Pre-split apply (worker side): one piece in, one list of results out.
#include "worker.h"

void Velk_worker_lapply_seq(MessageHeader *header) {
  EvalOptions opts;
  SEXP setup = PROTECT(worker_apply_setup(header, &opts));
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  SEXP piece = worker_next_message(h);
  if (!piece) {
    UNPROTECT(1);
    return;
  }
  PROTECT(piece);
  R_xlen_t m = Rf_xlength(piece);
  SEXP results = PROTECT(Rf_allocVector(VECSXP, m));
  worker_apply_elements(setup, piece, results, 0, m, h->flag, &opts);
  worker_apply_finish(setup, &opts);
  worker_reply(CMD_LAPPLY_SEQ, h->flag, results, results, 0, m);
  UNPROTECT(2);
  recv_header(VELK_Comm, 0, h);  // the end header; its contents are not examined
  UNPROTECT(1);
}
