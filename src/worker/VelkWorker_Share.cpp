// Shared values on a host other than the session's (worker side): one
// worker of the host, its leader, receives the large vectors once and makes
// the host's segments; the job that follows refers to them, and every
// worker of the host maps them.  The leader keeps its segments open until
// the command after that job: by then every worker of the host has read it.
#include "worker.h"
#include "platform.h"

#include <cstdlib>

namespace {
PlatSegment *held = nullptr;  // realloc'd, owned here
int n_held = 0, cap_held = 0;
bool fresh = false;  // the segments belong to the job that comes next

void close_held() {
  for (int i = 0; i < n_held; i++) plat_segment_close(&held[i]);
  n_held = 0;
}

bool hold(const PlatSegment *seg) {
  if (n_held == cap_held) {
    int cap = cap_held ? 2 * cap_held : 16;
    PlatSegment *grown = (PlatSegment *)std::realloc(held, (size_t)cap * sizeof(PlatSegment));
    if (!grown) return false;
    held = grown;
    cap_held = cap;
  }
  held[n_held++] = *seg;
  return true;
}

}  // namespace

void worker_share_header_seen(int cmd) {
  if (cmd == CMD_SHARE) return;
  if (fresh) {
    fresh = false;
    return;
  }
  if (n_held) close_held();
}

void Velk_worker_share(MessageHeader *header) {
  close_held();
  // Broadcast: the ranks of the leaders.
  SEXP leaders = PROTECT(worker_receive_job(header));
  bool lead = false;
  if (TYPEOF(leaders) == INTSXP)
    for (R_xlen_t i = 0; i < XLENGTH(leaders); i++)
      if (INTEGER(leaders)[i] == MPI_rank) lead = true;
  fresh = true;
  if (!lead) {
    UNPROTECT(1);
    return;
  }
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  recv_header(VELK_Comm, 0, h);
  SEXP data = PROTECT(recv_object(VELK_Comm, 0, payload_length(h)));
  R_xlen_t n = TYPEOF(data) == VECSXP ? XLENGTH(data) : 0;
  // Per vector: c(pid, slot, ino, dev) of its segment, or the reason there
  // is none (the workers of this host then fail where they use it).
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP v = VECTOR_ELT(data, i);
    int64_t w = atomic_width(TYPEOF(v));
    char err[512] = "not a vector that can be shared";
    PlatSegment seg;
    if (w > 0 && plat_segment_create(DATAPTR_RO(v), (size_t)(w * (int64_t)XLENGTH(v)), nullptr, &seg, err,
                                     sizeof err) == 0) {
      if (!hold(&seg)) {
        plat_segment_close(&seg);
        SET_VECTOR_ELT(out, i, Rf_mkString("out of memory"));
      } else {
        SEXP ref = Rf_allocVector(REALSXP, 4);
        REAL(ref)[0] = (double)seg.pid;
        REAL(ref)[1] = (double)seg.slot;
        REAL(ref)[2] = (double)seg.ino;
        REAL(ref)[3] = (double)seg.dev;
        SET_VECTOR_ELT(out, i, ref);
      }
    } else {
      SET_VECTOR_ELT(out, i, Rf_mkString(err));
    }
    SET_VECTOR_ELT(data, i, R_NilValue);  // its private copy goes as soon as the segment holds it
  }
  UNPROTECT(2);
  PROTECT(out);
  // The private copies are garbage now; collected at once, or this worker
  // would hold its host's values twice until R next collects.
  R_gc();
  send_object_message(VELK_Comm, 0, CMD_SHARE, 0, out);
  UNPROTECT(2);
}
