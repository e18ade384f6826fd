// The session's side of shared values: which payloads are shared, and when
// the session lets its segments go.
//
// A payload that goes to every worker of a cluster is shared only when each
// of them announced that it maps segments and runs on the session's host
// (processor names of the process table); anything else gets the plain
// payload.  The session keeps a segment open only until the operation ends:
// by then every worker that uses the payload has mapped it, and the mappings
// alone keep the memory, which goes with the last of them (a worker's gc
// of the value, its re-export, its end).
#include "master.h"
#include "platform.h"

#include <cstring>

namespace {
PlatSegment *open_segments = nullptr;  // R_chk_realloc'd, owned here
int n_open = 0, cap_open = 0;
bool told = false;

void note_segment(const PlatSegment *seg) {
  if (n_open == cap_open) {
    int cap = cap_open ? 2 * cap_open : 16;
    PlatSegment *grown = (PlatSegment *)realloc(open_segments, (size_t)cap * sizeof(PlatSegment));
    if (!grown) {
      // Not kept: given up at once (the payload then refers to a segment the
      // workers cannot open, and their use of it fails with that reason).
      plat_segment_close(seg);
      return;
    }
    open_segments = grown;
    cap_open = cap;
  }
  open_segments[n_open++] = *seg;
}

// Whether every worker of comm announced that it maps segments, and
// whether they all run on the session's host.
bool cluster_can_share(MPI_Comm comm, bool *all_here) {
  Cluster *c = cluster_of(comm);
  if (!c || c->nrows < 2) return false;
  const char *me = own_processor_name();
  *all_here = true;
  for (int r = 1; r < c->nrows; r++) {
    if (!(c->rows[r].features & VELK_FEATURE_SHARED_MEMORY)) return false;
    if (std::strcmp(c->rows[r].host, me) != 0) *all_here = false;
  }
  return true;
}

// ---- other hosts ---------------------------------------------------------------
// A cluster with workers on other hosts: the first worker of each such host
// (by rank) is its leader, which gets the large vectors once, point to
// point, and makes that host's segments before the job goes out.  Each
// stand-in's reference carries, as its attribute velk.hosts, the reference
// for every other host by processor name: made with zeros before the job's
// length is counted, filled in place once the leaders answered.
SEXP made = nullptr;     // a pairlist of the payload's stand-ins (head cell first)
SEXP pending = nullptr;  // list(leaders, hosts) of the payload not yet sent, in a preserved cell

void made_stand_in(SEXP stand_in) { SETCDR(made, Rf_cons(stand_in, CDR(made))); }

SEXP ref_of_stand_in(SEXP s) { return R_ExternalPtrProtected(R_altrep_data1(s)); }

// list(leaders, hosts) for the hosts other than the session's, in rank order.
SEXP other_hosts(MPI_Comm comm) {
  Cluster *c = cluster_of(comm);
  const char *me = own_processor_name();
  int n = 0;
  int *lead = (int *)R_alloc((size_t)c->nrows, sizeof(int));
  for (int r = 1; r < c->nrows; r++) {
    // A member gone leads nothing: its host's next member alive does.
    if (std::strcmp(c->rows[r].host, me) == 0 || member_gone(comm, r)) continue;
    bool seen = false;
    for (int k = 0; k < n && !seen; k++) seen = std::strcmp(c->rows[lead[k]].host, c->rows[r].host) == 0;
    if (!seen) lead[n++] = r;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP leaders = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 0, leaders);
  SEXP hosts = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 1, hosts);
  for (int k = 0; k < n; k++) {
    INTEGER(leaders)[k] = lead[k];
    SET_STRING_ELT(hosts, k, Rf_mkChar(c->rows[lead[k]].host));
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

// ---- jobs for one worker -------------------------------------------------------
// Package parallel sends the same arguments to each worker in turn, one job
// at a time.  A vector shared for one of those jobs is shared for the next
// ones too: the session remembers its stand-in until the top-level call
// ends (R/parallel.R forgets them from a task callback), then closes the
// segments.  The vector is marked not mutable, so that R copies it before
// any change instead of changing what the segment was made from.
namespace {
SEXP known = nullptr;  // a pairlist of stand-ins, each holding its vector

SEXP reuse_stand_in(SEXP x) {
  if (!known) return nullptr;
  for (SEXP cell = CDR(known); cell != R_NilValue; cell = CDR(cell))
    if (R_altrep_data2(CAR(cell)) == x) return CAR(cell);
  return nullptr;
}

void keep_stand_in(SEXP x, SEXP stand_in) {
  if (!known) {
    known = Rf_cons(R_NilValue, R_NilValue);
    R_PreserveObject(known);
  }
  MARK_NOT_MUTABLE(x);
  SETCDR(known, Rf_cons(stand_in, CDR(known)));
}
}  // namespace

extern "C" SEXP Velk_shared_forget() {
  if (known) {
    for (SEXP cell = CDR(known); cell != R_NilValue; cell = CDR(cell)) shared_close_stand_in(CAR(cell));
    SETCDR(known, R_NilValue);
  }
  return R_NilValue;
}

void shared_release() {
  for (int i = 0; i < n_open; i++) plat_segment_close(&open_segments[i]);
  n_open = 0;
}

static SEXP share_with(MPI_Comm comm, SEXP job, bool one_worker) {
  SEXP opt = Rf_GetOption1(Rf_install("Velk.shared"));
  if (opt != R_NilValue && Rf_asLogical(opt) != TRUE) return job;
  bool all_here = true;
  // Version 2 streams have no form for a reference.
  if (defaultSerializeVersion() < 3 || !plat_segment_supported() || !cluster_can_share(comm, &all_here)) return job;
  // A job for one worker elsewhere would move its bytes once anyway.
  if (one_worker && !all_here) return job;
  if (!made) {
    made = Rf_cons(R_NilValue, R_NilValue);
    R_PreserveObject(made);
    pending = Rf_cons(R_NilValue, R_NilValue);
    R_PreserveObject(pending);
  }
  SETCDR(made, R_NilValue);
  SETCAR(pending, R_NilValue);
  SharePlan plan;
  std::memset(&plan, 0, sizeof plan);
  plan.threshold = option_number("Velk.shared.threshold", 1048576, false);
  SEXP dir = Rf_GetOption1(Rf_install("Velk.shared.dir"));
  char where[4096];
  if (TYPEOF(dir) == STRSXP && XLENGTH(dir) == 1 && STRING_ELT(dir, 0) != NA_STRING) {
    velk_format(where, sizeof where, "%s", R_ExpandFileName(Rf_translateChar(STRING_ELT(dir, 0))));
    plan.dir = where;
  }
  if (one_worker) {
    plan.reuse = reuse_stand_in;
    plan.keep = keep_stand_in;
  } else {
    plan.note = note_segment;
    plan.made = made_stand_in;
  }
  SEXP out = PROTECT(shared_stand_ins(job, &plan));
  if (plan.failed && !told) {
    told = true;
    REprintf("Velk: %s; large values go to each worker in full instead (said once per session)\n", plan.why);
  }
  if (!one_worker && !all_here && CDR(made) != R_NilValue) {
    SEXP hosts = PROTECT(other_hosts(comm));
    SEXP names = VECTOR_ELT(hosts, 1);
    SEXP sym = Rf_install("velk.hosts");
    for (SEXP cell = CDR(made); cell != R_NilValue; cell = CDR(cell)) {
      SEXP per_host = PROTECT(Rf_allocVector(VECSXP, XLENGTH(names)));
      for (R_xlen_t k = 0; k < XLENGTH(names); k++) {
        SEXP ref = Rf_allocVector(REALSXP, 4);
        for (int f = 0; f < 4; f++) REAL(ref)[f] = -1;
        SET_VECTOR_ELT(per_host, k, ref);
      }
      Rf_setAttrib(per_host, R_NamesSymbol, names);
      Rf_setAttrib(ref_of_stand_in(CAR(cell)), sym, per_host);
      UNPROTECT(1);
    }
    SETCAR(pending, hosts);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}

void shared_to_hosts(MPI_Comm comm) {
  if (!pending || CAR(pending) == R_NilValue) return;
  SEXP hosts = PROTECT(CAR(pending));
  SETCAR(pending, R_NilValue);
  SEXP leaders = VECTOR_ELT(hosts, 0);
  int64_t length = serialized_length(leaders);
  op_broadcast_job(comm, CMD_SHARE, leaders, length, 0);
  R_xlen_t n = 0;
  for (SEXP cell = CDR(made); cell != R_NilValue; cell = CDR(cell)) n++;
  SEXP data = PROTECT(Rf_allocVector(VECSXP, n));
  R_xlen_t i = 0;
  for (SEXP cell = CDR(made); cell != R_NilValue; cell = CDR(cell)) SET_VECTOR_ELT(data, i++, R_altrep_data2(CAR(cell)));
  int64_t data_length = serialized_length(data);
  // Once per host: the leaders receive one after the other.
  for (R_xlen_t k = 0; k < XLENGTH(leaders); k++) {
    int leader = INTEGER(leaders)[k];
    doorbell_before_header(comm, leader);
    send_object_message(comm, leader, CMD_SHARE, 0, data, data_length);
  }
  UNPROTECT(1);
  SEXP sym = Rf_install("velk.hosts");
  for (R_xlen_t k = 0; k < XLENGTH(leaders); k++) {
    MessageHeader *h = header_new(0, AUX_WORK, 0, 0);
    recv_header(comm, INTEGER(leaders)[k], h);
    SEXP answer = PROTECT(recv_object(comm, INTEGER(leaders)[k], payload_length(h)));
    i = 0;
    for (SEXP cell = CDR(made); cell != R_NilValue; cell = CDR(cell), i++) {
      SEXP seg = TYPEOF(answer) == VECSXP && i < XLENGTH(answer) ? VECTOR_ELT(answer, i) : R_NilValue;
      SEXP slot = VECTOR_ELT(Rf_getAttrib(ref_of_stand_in(CAR(cell)), sym), k);
      if (TYPEOF(seg) == REALSXP && XLENGTH(seg) == 4) {
        for (int f = 0; f < 4; f++) REAL(slot)[f] = REAL(seg)[f];
      } else if (!told) {
        // That host's workers fail where they use the value, with this reason.
        told = true;
        REprintf("Velk: host %s could not keep a shared value: %s (said once per session)\n",
                 CHAR(STRING_ELT(VECTOR_ELT(hosts, 1), k)),
                 TYPEOF(seg) == STRSXP ? CHAR(STRING_ELT(seg, 0)) : "no answer");
      }
    }
    UNPROTECT(1);
  }
  UNPROTECT(1);
}

SEXP shared_payload(MPI_Comm comm, SEXP job) {
  shared_release();  // what an abandoned operation left open
  return share_with(comm, job, false);
}

extern "C" SEXP Velk_shared_job(SEXP handle, SEXP job) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return job;
  return share_with(comm, job, true);
}
