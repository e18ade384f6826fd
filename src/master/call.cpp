// Remote call, export and call without results (master side).
#include "master.h"

extern "C" SEXP Velk_mpi_worker_call(SEXP handle, SEXP request, SEXP mode_arg, SEXP quote) {
  int mode = Rf_asInteger(mode_arg);
  int flag = quote_flag(quote);
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  check_job(request, mode == 2);
  guard_in_step(comm);
  int size = 0;
  _M(MPI_Comm_size(comm, &size));
  int n = size - 1;
  int cmd = mode == 0 ? CMD_CALL_NORESULT : mode == 2 ? CMD_EXPORT : CMD_CALL;

  // Serialized before anything is sent: a request that cannot be serialized
  // leaves the workers untouched and the session usable.
  int64_t length = serialized_length(request);
  op_begin(comm, cmd == CMD_EXPORT ? "an export" : "a remote call");
  op_broadcast_job(comm, cmd, request, length, flag);

  if (cmd == CMD_CALL_NORESULT) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    op_end();
    UNPROTECT(1);
    return out;
  }

  // Gathered form: five ints from every rank, the master's all zero.
  int *headers = (int *)R_alloc((size_t)size, 5 * sizeof(int));
  int *mine = (int *)R_alloc(5, sizeof(int));
  for (int i = 0; i < 5; i++) mine[i] = 0;
  MPI_Request *greq = request_array(1);
  _M(MPI_Igather(mine, 5, MPI_INT, headers, 5, MPI_INT, 0, comm, greq));
  velk_wait(1, greq, WAIT_IDLE);

  // Every worker's first pieces are posted before any is read, so all send
  // at once; each result is then read as its pieces arrive.
  SEXP streams = PROTECT(Rf_allocVector(VECSXP, n));
  for (int j = 1; j <= n; j++)
    SET_VECTOR_ELT(streams, j - 1, recv_object_begin(comm, j, payload_length((const MessageHeader *)(headers + 5 * j))));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  for (int j = 1; j <= n; j++) {
    SET_VECTOR_ELT(out, j - 1, recv_object_finish(VECTOR_ELT(streams, j - 1)));
    SET_VECTOR_ELT(streams, j - 1, R_NilValue);  // its buffers go as soon as it is read
  }
  op_end();
  if (!job_has_options(request)) summarize_remote_errors(out, 0);
  UNPROTECT(2);
  return out;
}
