// Pre-split apply (master side): X dealt round robin, one piece per worker.
#include "master.h"

// Every worker's piece out, then its results in, then the end headers.
// Piece i goes to ranks[i], the i-th member alive.
static void exchange_pieces(MPI_Comm comm, int procs, const int *ranks, int n, SEXP pieces, int flag,
                            SEXP result, char *failure, size_t size) {
  R_xlen_t N = XLENGTH(result);
  int messages = 0;
  for (int w = 1; w <= n; w++) messages += 1 + payload_pieces(XLENGTH(VECTOR_ELT(pieces, w - 1)));
  int *index = (int *)R_alloc((size_t)procs, sizeof(int));  // rank -> piece
  for (int r = 0; r < procs; r++) index[r] = -1;
  for (int i = 0; i < n; i++) index[ranks[i]] = i;
  MPI_Request *reqs = request_array(messages);
  // In the list of pieces, which is kept when the wait gives up.
  SEXP heads_raw = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)((size_t)procs * sizeof(MessageHeader))));
  SET_VECTOR_ELT(pieces, n, heads_raw);
  UNPROTECT(1);
  MessageHeader *heads = (MessageHeader *)RAW(heads_raw);
  int k = 0;
  for (int w = 1; w <= n; w++)
    k += post_message(comm, ranks[w - 1], &heads[w], CMD_LAPPLY_SEQ, flag, VECTOR_ELT(pieces, w - 1), reqs + k);
  wait_for(pieces, k, reqs, WAIT_DATA);
  for (int w = 1; w <= n; w++) SET_VECTOR_ELT(pieces, w - 1, R_NilValue);

  // A result that cannot be read fails the call once every worker has
  // answered and has its end header: the workers stay in step.
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (int answered = 0; answered < n; answered++) {
    int s = probe_header(comm);
    recv_probed_header(comm, s, reply);
    char why[1000];
    SEXP part = recv_object_or_drain(comm, s, payload_length(reply), why, sizeof why);
    if (!part && !failure[0])
      velk_format(failure, size, "Velk: the results of worker %d could not be read: %s\n", s, why);
    if (!part) part = R_NilValue;
    PROTECT(part);
    R_xlen_t m = index[s] < 0 ? 0 : Rf_xlength(part);
    for (R_xlen_t j = 0; j < m; j++) {
      R_xlen_t pos = (R_xlen_t)index[s] + j * (R_xlen_t)n;
      if (pos < N) SET_VECTOR_ELT(result, pos, VECTOR_ELT(part, j));
    }
    UNPROTECT(1);
  }
  op_send_end_headers(comm, procs, CMD_LAPPLY_SEQ);
}

extern "C" SEXP Velk_mpi_lapply_seq(SEXP handle, SEXP X, SEXP job, SEXP quote) {
  R_xlen_t N = Rf_xlength(X);
  SEXP names = PROTECT(Rf_getAttrib(X, R_NamesSymbol));
  int flag = quote_flag(quote);
  MPI_Comm comm;
  int procs = 0;
  if (!apply_enter(handle, X, job, &comm, &procs)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  int *ranks = nullptr;
  int n = live_ranks(comm, &ranks);

  job = PROTECT(shared_payload(comm, job));
  int64_t length = serialized_length(job);
  // All pieces are made before anything is sent, so a piece that cannot be
  // serialized leaves the workers untouched.
  // One more place, for the headers of the pieces.
  SEXP pieces = PROTECT(Rf_allocVector(VECSXP, n > 0 ? n + 1 : 0));
  if (n > 0) {
    SEXP split = PROTECT(Velk_splitList(X, PROTECT(Rf_ScalarInteger(n))));
    for (int w = 1; w <= n; w++) {
      SEXP piece = VECTOR_ELT(split, w - 1);
      SET_VECTOR_ELT(pieces, w - 1, Velk_serialize_norealloc(piece));
    }
    UNPROTECT(2);
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, N));
  if (names != R_NilValue) Rf_setAttrib(result, R_NamesSymbol, names);
  char failure[1200];
  failure[0] = '\0';
  op_run(
      comm, "a pre-split apply", true,
      [&] {
        shared_to_hosts(comm);
        op_broadcast_job(comm, CMD_LAPPLY_SEQ, job, length, flag);
        if (n > 0) exchange_pieces(comm, procs, ranks, n, pieces, flag, result, failure, sizeof failure);
        shared_release();
      },
      [] { shared_release(); });
  if (failure[0]) Rf_error("%s(the workers stay usable)", failure);
  if (!job_has_options(job)) summarize_remote_errors(result, 1);
  UNPROTECT(4);
  return result;
}
