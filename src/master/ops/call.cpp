// Remote call, export and call without results (master side).
#include "master.h"

// Gathered form: five ints from every rank, the master's all zero; then
// every worker's result.  Every worker's first pieces are posted before any
// is read, so all send at once; each result is then read as its pieces
// arrive.  Once a member is gone there is no gather (collect_direct): each
// member alive sends its header point to point, and its result follows.
static void collect_direct(MPI_Comm comm, const int *ranks, int n, SEXP streams, SEXP out) {
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (int k = 0; k < n; k++) {
    recv_header(comm, ranks[k], h);
    SET_VECTOR_ELT(streams, k, recv_object_begin(comm, ranks[k], payload_length(h)));
  }
  for (int k = 0; k < n; k++) {
    SET_VECTOR_ELT(out, k, recv_object_finish(VECTOR_ELT(streams, k)));
    SET_VECTOR_ELT(streams, k, R_NilValue);
  }
}

static void collect_results(MPI_Comm comm, int size, SEXP streams, SEXP out) {
  // One per rank, then the master's own: in an R vector, kept if the wait
  // gives up (a collective cannot be withdrawn).
  SEXP gathered = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)((size + 1) * sizeof(MessageHeader))));
  MessageHeader *headers = (MessageHeader *)RAW(gathered);
  MessageHeader *mine = &headers[size];
  header_fill(mine, 0, AUX_WORK, 0, 0);
  MPI_Request *greq = request_array(1);
  _M(MPI_Igather(mine, HEADER_INTS, MPI_INT, headers, HEADER_INTS, MPI_INT, 0, comm, greq));
  wait_for(gathered, 1, greq, WAIT_IDLE);
  for (int j = 1; j < size; j++)
    SET_VECTOR_ELT(streams, j - 1, recv_object_begin(comm, j, payload_length(&headers[j])));
  for (int j = 1; j < size; j++) {
    SET_VECTOR_ELT(out, j - 1, recv_object_finish(VECTOR_ELT(streams, j - 1)));
    SET_VECTOR_ELT(streams, j - 1, R_NilValue);  // its buffers go as soon as it is read
  }
  UNPROTECT(1);
}

extern "C" SEXP Velk_mpi_worker_call(SEXP handle, SEXP request, SEXP mode_arg, SEXP quote) {
  int mode = Rf_asInteger(mode_arg);
  int flag = quote_flag(quote);
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  check_job(request, mode == CALL_EXPORT);
  int size = 0;
  _M(MPI_Comm_size(comm, &size));
  int *ranks = nullptr;
  int n = live_ranks(comm, &ranks);
  bool direct = n < size - 1;
  int cmd = mode == CALL_NO_RESULT ? CMD_CALL_NORESULT : mode == CALL_EXPORT ? CMD_EXPORT : CMD_CALL;

  // Serialized before anything is sent: a request that cannot be serialized
  // leaves the workers untouched and the session usable.
  // A call the cluster cannot take now (one started inside an operation on
  // it) is refused before anything is shared for it.
  guard_in_step(comm);
  SEXP book = PROTECT(shared_book());
  if (cmd != CMD_CALL_NORESULT) request = shared_payload(comm, request, book);
  PROTECT(request);
  int64_t length = serialized_length(request);
  SEXP streams = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  op_run(
      comm, cmd == CMD_EXPORT ? "an export" : "a remote call", true,
      [&] {
        shared_to_hosts(comm, book, request, &length);
        op_broadcast_job(comm, cmd, request, length, flag);
        if (cmd != CMD_CALL_NORESULT) {
          if (direct)
            collect_direct(comm, ranks, n, streams, out);
          else
            collect_results(comm, size, streams, out);
        }
        shared_release(book);
      },
      // Receives posted for the workers not read yet would write into
      // buffers R reclaims.
      [&] {
        shared_release(book);
        for (int j = 0; j < n; j++)
          if (VECTOR_ELT(streams, j) != R_NilValue) stream_abandon(VECTOR_ELT(streams, j));
      });
  if (cmd != CMD_CALL_NORESULT && !job_has_options(request)) summarize_remote_errors(out, 0);
  UNPROTECT(4);
  return out;
}
