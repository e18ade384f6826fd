// Remote call, export and call without results (master side).
#include "master.h"
#include "platform.h"

#include <cstring>

// Gathered form: five ints from every rank, the master's all zero; then
// every worker's result.  Every worker's first pieces are posted before any
// is read, so all send at once; each result is then read as its pieces
// arrive.  Once a member is gone there is no gather (collect_direct): each
// member alive sends its header point to point, and its result follows.
//
// A worker that dies meanwhile does not end the call at once: the others'
// results are still taken in, so that they are back in their command loop
// when the call fails (naming the dead) and the cluster goes on without it.
// A dead worker's result is not read.

namespace {
struct HeaderFrom {
  MPI_Comm comm;
  int rank;
  const DeathWatch *dw;
};
}  // namespace

static bool header_here_or_gone(void *data) {
  HeaderFrom *h = (HeaderFrom *)data;
  int flag = 0;
  _M(MPI_Iprobe(h->rank, 0, h->comm, &flag, MPI_STATUS_IGNORE));
  return flag || h->dw->seen[h->rank];
}

// Reads the results of the workers whose headers are in (heads[k] of
// ranks[k]), the dead left out.
static void read_results(MPI_Comm comm, const int *ranks, int n, const MessageHeader *heads, const char *skip,
                         SEXP streams, SEXP out, DeathWatch *dw) {
  for (int k = 0; k < n; k++)
    if (!skip[k]) SET_VECTOR_ELT(streams, k, recv_object_begin(comm, ranks[k], payload_length(&heads[k])));
  for (int k = 0; k < n; k++) {
    if (skip[k]) continue;
    dw->reading = ranks[k];
    SET_VECTOR_ELT(out, k, recv_object_finish(VECTOR_ELT(streams, k)));
    dw->reading = 0;
    SET_VECTOR_ELT(streams, k, R_NilValue);  // its buffers go as soon as it is read
  }
}

static void collect_direct(MPI_Comm comm, const int *ranks, int n, SEXP streams, SEXP out, DeathWatch *dw) {
  MessageHeader *heads = (MessageHeader *)R_alloc((size_t)(n > 0 ? n : 1), sizeof(MessageHeader));
  char *skip = (char *)R_alloc((size_t)(n > 0 ? n : 1), 1);
  for (int k = 0; k < n; k++) {
    HeaderFrom h = {comm, ranks[k], dw};
    velk_poll(header_here_or_gone, &h, WAIT_IDLE, 0, nullptr);
    int flag = 0;
    _M(MPI_Iprobe(ranks[k], 0, comm, &flag, MPI_STATUS_IGNORE));
    skip[k] = !flag;
    if (flag) recv_header(comm, ranks[k], &heads[k]);
  }
  read_results(comm, ranks, n, heads, skip, streams, out, dw);
}

// How long the survivors' parts of a gather that a death left incomplete
// may take to show.
constexpr int64_t GATHER_GRACE_NS = 5000000000LL;

namespace {
struct GatherWait {
  MPI_Request *req;
  MessageHeader *headers;
  int size, cmd;
  const DeathWatch *dw;
  int64_t until;  // 0 while nobody died
};
}  // namespace

// The part of rank j is in: each rank's part is received into its place on
// its own, as it comes, so the survivors' parts show even when the dead one's
// never does.
static bool part_in(const GatherWait *g, int j) { return g->headers[j].cmd == g->cmd; }

static bool gather_done(void *data) {
  GatherWait *g = (GatherWait *)data;
  int done = 0;
  _M(MPI_Test(g->req, &done, MPI_STATUS_IGNORE));
  if (done) return true;
  if (!g->dw->news) return false;
  int64_t now = plat_now_ns();
  if (g->until == 0) g->until = now + GATHER_GRACE_NS;
  for (int j = 1; j < g->size; j++)
    if (!g->dw->seen[j] && !part_in(g, j)) return now >= g->until;
  return true;
}

static void collect_results(MPI_Comm comm, int size, int cmd, SEXP streams, SEXP out, DeathWatch *dw) {
  // One per rank, then the master's own: in an R vector, kept if the wait
  // gives up (a collective cannot be withdrawn).
  SEXP gathered = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)((size + 1) * sizeof(MessageHeader))));
  std::memset(RAW(gathered), 0, (size_t)XLENGTH(gathered));
  MessageHeader *headers = (MessageHeader *)RAW(gathered);
  MessageHeader *mine = &headers[size];
  header_fill(mine, 0, AUX_WORK, 0, 0);
  MPI_Request *greq = request_array(1);
  _M(MPI_Igather(mine, HEADER_INTS, MPI_INT, headers, HEADER_INTS, MPI_INT, 0, comm, greq));
  GatherWait g = {greq, headers, size, cmd, dw, 0};
  velk_poll(gather_done, &g, WAIT_IDLE, 1, greq);
  int n = size - 1;
  char *skip = (char *)R_alloc((size_t)(n > 0 ? n : 1), 1);
  int *ranks = (int *)R_alloc((size_t)(n > 0 ? n : 1), sizeof(int));
  bool complete = *greq == MPI_REQUEST_NULL;
  for (int j = 1; j < size; j++) {
    ranks[j - 1] = j;
    skip[j - 1] = dw->seen[j] || !part_in(&g, j);
    if (!complete && !dw->seen[j] && !part_in(&g, j))
      // A survivor that did not answer within the grace is somewhere in
      // the gather: nothing brings it back in step.
      mark_comm_broken(comm, "a worker died during a gather, and another did not finish it");
  }
  // The gather stays posted for good, its buffer with it.
  if (!complete) R_PreserveObject(gathered);
  read_results(comm, ranks, n, headers + 1, skip, streams, out, dw);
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
  const char *opname = cmd == CMD_EXPORT ? "an export" : "a remote call";
  DeathWatch dw;
  death_watch_open(&dw, comm, size);
  op_run(
      comm, opname, true,
      [&] {
        shared_to_hosts(comm, book, request, &length);
        op_broadcast_job(comm, cmd, request, length, flag);
        if (cmd != CMD_CALL_NORESULT) {
          op_spare_deaths(death_watch_spare, &dw);
          if (direct)
            collect_direct(comm, ranks, n, streams, out, &dw);
          else
            collect_results(comm, size, cmd, streams, out, &dw);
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
  if (dw.news) op_fail_after_losses(comm, opname);
  if (cmd != CMD_CALL_NORESULT && !job_has_options(request)) summarize_remote_errors(out, 0);
  UNPROTECT(4);
  return out;
}
