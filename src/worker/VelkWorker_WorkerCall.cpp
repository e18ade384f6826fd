// Remote call, export and call without results (worker side).
#include "worker.h"

void Velk_worker_call(MessageHeader *header, int mode) {
  SEXP request = PROTECT(worker_receive_job(header));
  SEXP value;
  if (mode == CALL_EXPORT) {
    SEXP fun = PROTECT(Rf_findFun(Rf_install("assign"), R_BaseEnv));
    SEXP args = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(args, 0, Rf_xlength(request) >= 1 ? VECTOR_ELT(request, 0) : R_NilValue);
    SET_VECTOR_ELT(args, 1, Rf_xlength(request) >= 2 ? VECTOR_ELT(request, 1) : R_NilValue);
    SET_VECTOR_ELT(args, 2, R_GlobalEnv);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, R_BlankString);
    SET_STRING_ELT(names, 1, R_BlankString);
    SET_STRING_ELT(names, 2, Rf_mkChar("envir"));
    Rf_setAttrib(args, R_NamesSymbol, names);
    if (header->flag) args = Velk_enquote(args);
    PROTECT(args);
    EvalOptions plain = {0, 0, 0, 0};
    value = worker_guarded_call(fun, args, &plain);
    UNPROTECT(4);
  } else {
    value = worker_run_job(request, header->flag);
  }
  PROTECT(value);
  if (mode == CALL_NO_RESULT) {
    UNPROTECT(2);
    return;
  }
  int64_t length = 0;
  value = worker_sendable(value, R_NilValue, 0, 0, &length);
  UNPROTECT(1);
  PROTECT(value);
  if (commands_p2p) {
    // No gather without every member: the header goes point to point.
    send_object_message(VELK_Comm, 0, header->cmd, header->flag, value, length);
    UNPROTECT(2);
    return;
  }
  MessageHeader *reply = header_new(header->cmd, AUX_WORK, length, header->flag);
  if (collectives_blocking) {
    _M(MPI_Gather(reply, HEADER_INTS, MPI_INT, nullptr, HEADER_INTS, MPI_INT, 0, VELK_Comm));
  } else {
    MPI_Request *req = request_array(1);
    _M(MPI_Igather(reply, HEADER_INTS, MPI_INT, nullptr, HEADER_INTS, MPI_INT, 0, VELK_Comm, req));
    velk_wait(1, req, WAIT_DATA);
  }
  send_object(VELK_Comm, 0, value, length);
  UNPROTECT(2);
}
