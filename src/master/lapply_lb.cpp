// Load-balanced apply (master side): one element at a time to whichever
// worker is free.
#include "master.h"

// The element message: list(position as a double, X[[position + 1]]).
static SEXP element_message(SEXP X, R_xlen_t pos) {
  SEXP msg = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(msg, 0, Rf_ScalarReal((double)pos));
  SET_VECTOR_ELT(msg, 1, VECTOR_ELT(X, pos));
  SEXP raw = Velk_serialize_norealloc(msg);
  UNPROTECT(1);
  return raw;
}

extern "C" SEXP Velk_mpi_lapply_LB(SEXP handle, SEXP X, SEXP job, SEXP quote) {
  SEXP names = PROTECT(Rf_getAttrib(X, R_NamesSymbol));
  int flag = quote_flag(quote);
  MPI_Comm comm;
  int procs = 0;
  if (!apply_enter(handle, X, &comm, &procs)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  R_xlen_t n = XLENGTH(X);
  // With no worker no element could ever be placed.
  if (procs < 2 && n > 0)
    Rf_error("Velk: the load-balanced apply needs at least one worker, and this handle has none");

  SEXP payload = PROTECT(Velk_serialize_norealloc(job));
  op_begin(comm, "a load-balanced apply");
  op_broadcast_job(comm, CMD_LAPPLY_LB, payload, flag);

  int *busy = (int *)R_alloc((size_t)procs, sizeof(int));
  for (int w = 0; w < procs; w++) busy[w] = 0;
  SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
  if (names != R_NilValue) Rf_setAttrib(result, R_NamesSymbol, names);
  // One header per worker: a header's buffer stays untouched until its send completes.
  MessageHeader *heads = (MessageHeader *)R_alloc((size_t)procs, sizeof(MessageHeader));
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  SEXP slots = PROTECT(Rf_allocVector(VECSXP, procs > 1 ? procs - 1 : 0));

  R_xlen_t next = 0;
  int inflight = 0;
  while ((next < n && !op_interrupted()) || inflight > 0) {
    // Scratch memory of one round goes back at its end: a long apply would
    // otherwise pile up one request array per element until the call returns.
    const void *vmax = vmaxget();
    // Dispatch round: every idle worker gets the next element.
    int messages = 0;
    for (int w = 1; w < procs && next < n && !op_interrupted(); w++) {
      if (busy[w]) continue;
      SEXP raw = element_message(X, next);
      SET_VECTOR_ELT(slots, w - 1, raw);
      busy[w] = 1;
      inflight++;
      next++;
      messages += 1 + payload_pieces(XLENGTH(raw));
    }
    if (messages > 0) {
      MPI_Request *reqs = request_array(messages);
      int k = 0;
      for (int w = 1; w < procs; w++) {
        SEXP raw = VECTOR_ELT(slots, w - 1);
        if (raw != R_NilValue) k += post_message(comm, w, &heads[w], CMD_LAPPLY_LB, flag, raw, reqs + k);
      }
      velk_wait(k, reqs, WAIT_DATA);
      for (int w = 1; w < procs; w++) SET_VECTOR_ELT(slots, w - 1, R_NilValue);
    }
    if (inflight > 0) {
      int s = probe_header(comm);
      recv_header(comm, s, reply);
      SEXP raw = PROTECT(recv_payload(comm, s, reply));
      SEXP msg = PROTECT(Velk_unserialize(raw));
      R_xlen_t pos = (R_xlen_t)REAL(VECTOR_ELT(msg, 0))[0];
      if (pos >= 0 && pos < n) SET_VECTOR_ELT(result, pos, VECTOR_ELT(msg, 1));
      UNPROTECT(2);
      inflight--;
      busy[s] = 0;
    }
    vmaxset(vmax);
  }
  op_send_end_headers(comm, procs, CMD_LAPPLY_LB);
  op_end();
  summarize_remote_errors(result);
  UNPROTECT(4);
  return result;
}
