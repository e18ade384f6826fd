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

bool cluster_on_this_host(MPI_Comm comm) {
  Cluster *c = cluster_of(comm);
  if (!c || c->nrows < 2) return false;
  const char *me = own_processor_name();
  for (int r = 1; r < c->nrows; r++)
    if (!(c->rows[r].features & VELK_FEATURE_SHARED_MEMORY) || std::strcmp(c->rows[r].host, me) != 0)
      return false;
  return true;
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
  // Version 2 streams have no form for a reference.
  if (defaultSerializeVersion() < 3 || !plat_segment_supported() || !cluster_on_this_host(comm)) return job;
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
  }
  SEXP out = shared_stand_ins(job, &plan);
  if (plan.failed && !told) {
    told = true;
    REprintf("Velk: %s; large values go to each worker in full instead (said once per session)\n", plan.why);
  }
  return out;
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
