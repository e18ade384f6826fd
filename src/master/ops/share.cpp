// The session's side of shared values: which payloads are shared, and when
// the session lets its segments go.
//
// A payload that goes to every worker of a cluster is shared only when each
// of them announced that it maps segments (process table); anything else
// gets the plain payload.  Every stand-in owns its segment.  Those of one
// operation are written in that operation's book, which the operation
// releases when it ends: by then every worker that uses the payload has
// mapped it, and the mappings alone keep the memory, which goes with the
// last of them (a worker's gc of the value, its re-export, its end).  An
// operation started inside another (a handler's) has a book of its own, and
// one that never ran leaves its stand-ins to the collector, which closes
// their segments too.
#include "master.h"
#include "platform.h"

#include <cstring>

namespace {
bool told = false;

// Two rows of one host: the same processor name, and the same whole name
// where both carry its key.
bool same_host(const ProcessRow *a, const char *name, const char *key) {
  if (std::strcmp(a->host, name) != 0) return false;
  return !a->host_key[0] || !key[0] || std::strcmp(a->host_key, key) == 0;
}

// Whether every worker of comm announced that it maps segments, and
// whether they all run on the session's host.
bool cluster_can_share(MPI_Comm comm, bool *all_here) {
  Cluster *c = cluster_of(comm);
  if (!c || c->nrows < 2) return false;
  const char *me = own_processor_name();
  const char *key = own_host_key();
  *all_here = true;
  for (int r = 1; r < c->nrows; r++) {
    if (!(c->rows[r].features & VELK_FEATURE_SHARED_MEMORY)) return false;
    if (!same_host(&c->rows[r], me, key)) *all_here = false;
  }
  return true;
}

// The book of one operation: [0] a cell whose CDR lists its stand-ins, [1]
// list(leaders, hosts) while the other hosts still have to make theirs.
enum { BOOK_MADE, BOOK_HOSTS, BOOK_FIELDS };
}  // namespace

SEXP shared_book() {
  SEXP book = PROTECT(Rf_allocVector(VECSXP, BOOK_FIELDS));
  SET_VECTOR_ELT(book, BOOK_MADE, Rf_cons(R_NilValue, R_NilValue));
  UNPROTECT(1);
  return book;
}

void shared_release(SEXP book) {
  SEXP made = VECTOR_ELT(book, BOOK_MADE);
  for (SEXP cell = CDR(made); cell != R_NilValue; cell = CDR(cell)) shared_let_go(CAR(cell));
  SETCDR(made, R_NilValue);
  SET_VECTOR_ELT(book, BOOK_HOSTS, R_NilValue);
}

// ---- other hosts ---------------------------------------------------------------
// A cluster with workers on other hosts: the first worker of each such host
// (by rank) is its leader, which gets the large vectors once, point to
// point, and makes that host's segments before the job goes out.  Each
// stand-in's reference carries, as its attribute velk.hosts, the reference
// for every other host by host key: made with -1 before the job's length
// is counted, filled in place once the leaders answered.  A host whose
// leader could not make its copy makes the whole payload travel in full.
namespace {
// list(leaders, hosts, keys) for the hosts other than the session's, in rank order.
SEXP other_hosts(MPI_Comm comm) {
  Cluster *c = cluster_of(comm);
  const char *me = own_processor_name();
  const char *key = own_host_key();
  int n = 0;
  int *lead = (int *)R_alloc((size_t)c->nrows, sizeof(int));
  for (int r = 1; r < c->nrows; r++) {
    // A member gone leads nothing: its host's next member alive does.
    if (same_host(&c->rows[r], me, key) || member_gone(comm, r)) continue;
    bool seen = false;
    for (int k = 0; k < n && !seen; k++) seen = same_host(&c->rows[lead[k]], c->rows[r].host, c->rows[r].host_key);
    if (!seen) lead[n++] = r;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP leaders = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 0, leaders);
  SEXP hosts = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 1, hosts);
  SEXP keys = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 2, keys);
  for (int k = 0; k < n; k++) {
    INTEGER(leaders)[k] = lead[k];
    SET_STRING_ELT(hosts, k, Rf_mkChar(c->rows[lead[k]].host));
    // A worker finds its host's reference by its own key; a peer that sent
    // no key is found by name.
    const ProcessRow *row = &c->rows[lead[k]];
    SET_STRING_ELT(keys, k, Rf_mkChar(row->host_key[0] ? row->host_key : row->host));
  }
  UNPROTECT(1);
  return out;
}
}  // namespace

// ---- jobs for one worker -------------------------------------------------------
// Package parallel sends the same arguments to each worker in turn, one job
// at a time, and then collects the answers.  A vector shared for one of
// those jobs is shared for the next ones too, while the cluster runs a job
// of any sender; once none runs (every worker has read its job), the
// stand-ins are let go (Velk_shared_forget, after each answer parallel
// collects, and at the end of each top-level call).  So a vector changed in
// place between two calls of parallel is sent again, with what it holds now.
namespace {
SEXP known = nullptr;  // a preserved cell whose CDR lists stand-ins, each tagged by its cluster's id
int sharing_for = -1;  // the cluster of the job being shared

SEXP reuse_stand_in(SEXP x) {
  if (!known) return nullptr;
  for (SEXP cell = CDR(known); cell != R_NilValue; cell = CDR(cell))
    if (R_altrep_data2(CAR(cell)) == x && INTEGER(TAG(cell))[0] == sharing_for) return CAR(cell);
  return nullptr;
}

void keep_stand_in(SEXP, SEXP stand_in) {
  if (!known) {
    known = Rf_cons(R_NilValue, R_NilValue);
    R_PreserveObject(known);
  }
  SEXP id = PROTECT(Rf_ScalarInteger(sharing_for));
  SETCDR(known, Rf_cons(stand_in, CDR(known)));
  SET_TAG(CDR(known), id);
  UNPROTECT(1);
}

Cluster *cluster_by_id(int id) {
  for (int i = 0; i < cluster_count(); i++) {
    Cluster *c = cluster_at(i);
    if (c && c->id == id) return c;
  }
  return nullptr;
}

bool runs_a_job(const Cluster *c) {
  if (!c->running) return false;
  for (int w = 1; w < c->procs; w++)
    if (c->running[w]) return true;
  return false;
}
}  // namespace

// The stand-ins kept for one cluster (handle; NULL: every cluster), or with
// idle TRUE only for those that run no job (or are gone).
extern "C" SEXP Velk_shared_forget(SEXP handle, SEXP idle_arg) {
  if (!known || CDR(known) == R_NilValue) return R_NilValue;
  bool idle = Rf_asLogical(idle_arg) == TRUE;
  Cluster *target = TYPEOF(handle) == EXTPTRSXP ? cluster_of_handle(handle) : nullptr;
  if (TYPEOF(handle) == EXTPTRSXP && !target) return R_NilValue;
  SEXP prev = known;
  for (SEXP cell = CDR(known); cell != R_NilValue; cell = CDR(cell)) {
    int id = INTEGER(TAG(cell))[0];
    Cluster *c = cluster_by_id(id);
    bool go = (!target || target->id == id) && (!idle || !c || !runs_a_job(c));
    if (go) {
      shared_let_go(CAR(cell));
      SETCDR(prev, CDR(cell));
    } else {
      prev = cell;
    }
  }
  return R_NilValue;
}

static SEXP share_with(MPI_Comm comm, SEXP job, SEXP book) {
  SEXP opt = Rf_GetOption1(Rf_install("Velk.shared"));
  if (opt != R_NilValue && Rf_asLogical(opt) != TRUE) return job;
  bool all_here = true;
  // Version 2 streams have no form for a reference.
  if (defaultSerializeVersion() < 3 || !plat_segment_supported() || !cluster_can_share(comm, &all_here)) return job;
  // A job for one worker elsewhere would move its bytes once anyway.
  if (!book && !all_here) return job;
  SharePlan plan;
  std::memset(&plan, 0, sizeof plan);
  plan.threshold = option_number("Velk.shared.threshold", 1048576, false);
  SEXP dir = Rf_GetOption1(Rf_install("Velk.shared.dir"));
  char where[4096];
  if (TYPEOF(dir) == STRSXP && XLENGTH(dir) == 1 && STRING_ELT(dir, 0) != NA_STRING) {
    velk_format(where, sizeof where, "%s", R_ExpandFileName(Rf_translateChar(STRING_ELT(dir, 0))));
    plan.dir = where;
  }
  if (book) {
    plan.made = VECTOR_ELT(book, BOOK_MADE);
  } else {
    Cluster *c = cluster_of(comm);
    sharing_for = c ? c->id : -1;
    plan.reuse = reuse_stand_in;
    plan.keep = keep_stand_in;
  }
  SEXP out = PROTECT(shared_stand_ins(job, &plan));
  if (plan.failed && !told) {
    told = true;
    REprintf("Velk: %s; large values go to each worker in full instead (said once per session)\n", plan.why);
  }
  SEXP made = book ? CDR(VECTOR_ELT(book, BOOK_MADE)) : R_NilValue;
  if (!all_here && made != R_NilValue) {
    SEXP hosts = PROTECT(other_hosts(comm));
    SEXP keys = VECTOR_ELT(hosts, 2);
    SEXP sym = Rf_install("velk.hosts");
    for (SEXP cell = made; cell != R_NilValue; cell = CDR(cell)) {
      SEXP per_host = PROTECT(Rf_allocVector(VECSXP, XLENGTH(keys)));
      for (R_xlen_t k = 0; k < XLENGTH(keys); k++) {
        SEXP ref = Rf_allocVector(REALSXP, 4);
        for (int f = 0; f < 4; f++) REAL(ref)[f] = -1;
        SET_VECTOR_ELT(per_host, k, ref);
      }
      Rf_setAttrib(per_host, R_NamesSymbol, keys);
      Rf_setAttrib(shared_reference(CAR(cell)), sym, per_host);
      UNPROTECT(1);
    }
    SET_VECTOR_ELT(book, BOOK_HOSTS, hosts);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}

void shared_to_hosts(MPI_Comm comm, SEXP book, SEXP job, int64_t *length) {
  SEXP hosts = VECTOR_ELT(book, BOOK_HOSTS);
  if (hosts == R_NilValue) return;
  PROTECT(hosts);
  SET_VECTOR_ELT(book, BOOK_HOSTS, R_NilValue);
  SEXP made = CDR(VECTOR_ELT(book, BOOK_MADE));
  SEXP leaders = VECTOR_ELT(hosts, 0);
  int64_t leaders_length = serialized_length(leaders);
  op_broadcast_job(comm, CMD_SHARE, leaders, leaders_length, 0);
  R_xlen_t n = 0;
  for (SEXP cell = made; cell != R_NilValue; cell = CDR(cell)) n++;
  SEXP data = PROTECT(Rf_allocVector(VECSXP, n));
  R_xlen_t i = 0;
  for (SEXP cell = made; cell != R_NilValue; cell = CDR(cell)) SET_VECTOR_ELT(data, i++, R_altrep_data2(CAR(cell)));
  int64_t data_length = serialized_length(data);
  // Once per host: the leaders receive one after the other.
  for (R_xlen_t k = 0; k < XLENGTH(leaders); k++) {
    int leader = INTEGER(leaders)[k];
    doorbell_before_header(comm, leader);
    send_object_message(comm, leader, CMD_SHARE, 0, data, data_length);
  }
  UNPROTECT(1);
  SEXP sym = Rf_install("velk.hosts");
  bool in_full = false;
  for (R_xlen_t k = 0; k < XLENGTH(leaders); k++) {
    MessageHeader *h = header_new(0, AUX_WORK, 0, 0);
    recv_header(comm, INTEGER(leaders)[k], h);
    SEXP answer = PROTECT(recv_object(comm, INTEGER(leaders)[k], payload_length(h)));
    i = 0;
    for (SEXP cell = made; cell != R_NilValue; cell = CDR(cell), i++) {
      SEXP seg = TYPEOF(answer) == VECSXP && i < XLENGTH(answer) ? VECTOR_ELT(answer, i) : R_NilValue;
      SEXP slot = VECTOR_ELT(Rf_getAttrib(shared_reference(CAR(cell)), sym), k);
      if (TYPEOF(seg) == REALSXP && XLENGTH(seg) == 4) {
        for (int f = 0; f < 4; f++) REAL(slot)[f] = REAL(seg)[f];
        continue;
      }
      // That host's workers could not read it: the vector goes in full to
      // every worker, this once.
      in_full = true;
      if (!told) {
        told = true;
        REprintf("Velk: host %s could not keep a shared value: %s; large values go to each worker in full "
                 "instead (said once per session)\n",
                 CHAR(STRING_ELT(VECTOR_ELT(hosts, 1), k)),
                 TYPEOF(seg) == STRSXP ? CHAR(STRING_ELT(seg, 0)) : "no answer");
      }
    }
    UNPROTECT(1);
  }
  UNPROTECT(1);
  if (in_full) {
    for (SEXP cell = made; cell != R_NilValue; cell = CDR(cell)) shared_send_in_full(CAR(cell));
    *length = serialized_length(job);
  }
}

SEXP shared_payload(MPI_Comm comm, SEXP job, SEXP book) { return share_with(comm, job, book); }

extern "C" SEXP Velk_shared_job(SEXP handle, SEXP job) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return job;
  return share_with(comm, job, nullptr);
}
