// Pre-split apply (master side): X dealt round robin, one piece per worker.
#include "master.h"

#include <cstring>

// Every worker's piece out, then its results in, then the end headers.
// Piece i goes to ranks[i], the i-th member alive.  With dw (re-runs), a
// worker found gone is done without: its piece stays unanswered
// (answered[i] 0) for the caller to run again elsewhere.
static void exchange_pieces(MPI_Comm comm, int procs, const int *ranks, int n, SEXP pieces, int flag,
                            SEXP result, char *failure, size_t size, DeathWatch *dw, char *answered) {
  R_xlen_t N = XLENGTH(result);
  int *index = (int *)R_alloc((size_t)procs, sizeof(int));  // rank -> piece
  int *first = (int *)R_alloc((size_t)n + 1, sizeof(int));  // piece -> its first request
  for (int r = 0; r < procs; r++) index[r] = -1;
  first[0] = 0;
  for (int i = 0; i < n; i++) {
    index[ranks[i]] = i;
    first[i + 1] = first[i] + 1 + payload_pieces(XLENGTH(VECTOR_ELT(pieces, i)));
  }
  MPI_Request *reqs = request_array(first[n]);
  // In the list of pieces, which is kept when the wait gives up.
  SEXP heads_raw = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)((size_t)procs * sizeof(MessageHeader))));
  SET_VECTOR_ELT(pieces, n, heads_raw);
  UNPROTECT(1);
  MessageHeader *heads = (MessageHeader *)RAW(heads_raw);
  for (int i = 0; i < n; i++)
    post_message(comm, ranks[i], &heads[i + 1], CMD_LAPPLY_SEQ, flag, VECTOR_ELT(pieces, i), reqs + first[i]);
  if (!dw) {
    wait_for(pieces, first[n], reqs, WAIT_DATA);
  } else {
    bool kept = false;
    for (int i = 0; i < n; i++) {
      SendsTo p = {reqs + first[i], first[i + 1] - first[i], &dw->seen[ranks[i]]};
      velk_poll(sends_done, &p, WAIT_DATA, p.n, p.reqs);
      // Sends to a worker gone are withdrawn; MPI may still read their
      // buffers, which are kept.
      if (withdraw_sends(p.reqs, p.n)) kept = true;
    }
    if (kept) R_PreserveObject(Rf_shallow_duplicate(pieces));
  }
  for (int i = 0; i < n; i++) SET_VECTOR_ELT(pieces, i, R_NilValue);

  // A result that cannot be read fails the call once every worker has
  // answered and has its end header: the workers stay in step.
  MessageHeader *reply = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  auto waiting = [&] {
    for (int i = 0; i < n; i++)
      if (!answered[i] && !(dw && dw->seen[ranks[i]])) return true;
    return false;
  };
  while (waiting()) {
    if (dw) dw->news = false;
    int s = dw ? probe_header_watched(comm, dw) : probe_header(comm);
    if (s < 0) continue;  // a death: who is still awaited is looked at again
    recv_probed_header(comm, s, reply);
    char why[1000];
    if (dw) dw->reading = s;
    SEXP part = recv_object_or_drain(comm, s, payload_length(reply), why, sizeof why);
    if (dw) dw->reading = 0;
    if (!part && !failure[0])
      velk_format(failure, size, "Velk: the results of worker %d could not be read: %s\n", s, why);
    if (index[s] >= 0) answered[index[s]] = 1;
    if (!part) part = R_NilValue;
    PROTECT(part);
    R_xlen_t m = index[s] < 0 ? 0 : Rf_xlength(part);
    for (R_xlen_t j = 0; j < m; j++) {
      R_xlen_t pos = (R_xlen_t)index[s] + j * (R_xlen_t)n;
      if (pos < N) SET_VECTOR_ELT(result, pos, VECTOR_ELT(part, j));
    }
    UNPROTECT(1);
  }
  if (dw)
    send_end_headers_alive(comm, procs, CMD_LAPPLY_SEQ, dw);
  else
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
  // A worker that died while the cluster was idle: with re-runs the others
  // take its piece; without, the apply fails before anything is sent.
  op_idle_deaths(comm, "a pre-split apply", retry_bound(X) >= 0);
  int *ranks = nullptr;
  int n = live_ranks(comm, &ranks);

  SEXP book = PROTECT(shared_book());
  job = PROTECT(shared_payload(comm, job, book));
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
  // With re-runs (X's attribute "velk.retry"), a worker found gone leaves
  // its piece unanswered: its elements are named in the result's attribute
  // "velk.missing" for the caller to run again on the others.
  // Without re-runs the pieces of the dead are named the same way, and the
  // caller fails the apply with what the others computed.
  bool retry = retry_bound(X) >= 0;
  DeathWatch dw;
  death_watch_open(&dw, comm, procs);
  char *answered = (char *)R_alloc((size_t)(n > 0 ? n : 1), 1);
  std::memset(answered, 0, (size_t)(n > 0 ? n : 1));
  op_run(
      comm, "a pre-split apply", true,
      [&] {
        shared_to_hosts(comm, book, job, &length);
        op_broadcast_job(comm, CMD_LAPPLY_SEQ, job, length, flag);
        op_spare_deaths(death_watch_spare, &dw);
        if (n > 0)
          exchange_pieces(comm, procs, ranks, n, pieces, flag, result, failure, sizeof failure, &dw, answered);
        shared_release(book);
      },
      [&] { shared_release(book); }, true);
  R_xlen_t nmissing = 0;
  for (int i = 0; i < n; i++)
    if (!answered[i]) nmissing += N > i ? (N - 1 - i) / n + 1 : 0;
  char dead[1200];
  dead[0] = '\0';
  if (!op_after_losses(comm, "a pre-split apply", dead, sizeof dead) && nmissing > 0)
    Rf_error("Velk: %s.\nThe elements of %s could not be %s: no worker that can take them is "
             "left.", dead, nmissing == N ? "every piece" : "the pieces of the dead", retry ? "run again" : "computed");
  if (dead[0]) {
    SEXP missing = PROTECT(Rf_allocVector(REALSXP, nmissing));
    R_xlen_t k = 0;
    for (R_xlen_t pos = 0; pos < N; pos++)
      if (!answered[pos % n]) REAL(missing)[k++] = (double)pos + 1;
    Rf_setAttrib(result, Rf_install("velk.missing"), missing);
    Rf_setAttrib(result, Rf_install("velk.dead"), Rf_mkString(dead));
    UNPROTECT(1);
  }
  if (failure[0]) Rf_error("%s(the workers stay usable)", failure);
  if (!job_has_options(job)) summarize_remote_errors(result, 1);
  UNPROTECT(5);
  return result;
}
