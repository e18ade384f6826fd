// Large vectors that every worker of a host receives, kept once per host.
//
// The session copies each large atomic vector of such a payload into a
// segment (platform.h) and puts in its place a stand-in: an ALTREP vector
// whose serialized state is the segment's reference.  R's serializer writes
// the reference instead of the contents; a worker's R reads it back through
// this very class, which maps the segment copy-on-write.  A worker's vector
// serializes in full (its state is NULL), so whatever it returns, saves or
// passes on is an ordinary value to anyone who reads it.
#include "velk.h"
#include "platform.h"

#include <R_ext/Altrep.h>

#include <cstring>

namespace {

// The reference: where the segment is and what it holds.
enum { REF_PID, REF_SLOT, REF_INO, REF_DEV, REF_TYPE, REF_LENGTH, REF_BYTES, REF_FIELDS };

R_altrep_class_t cls_real, cls_integer, cls_logical, cls_complex, cls_raw;
bool registered = false;

// data1: an external pointer.  Its address is the mapping (a worker's vector)
// or null (the session's stand-in); its protected value the reference; its
// tag, on a worker whose mapping failed, the reason.
// data2: the session's stand-in keeps the original vector there.
SEXP ref_of(SEXP x) { return R_ExternalPtrProtected(R_altrep_data1(x)); }

R_xlen_t sh_length(SEXP x) { return (R_xlen_t)REAL(ref_of(x))[REF_LENGTH]; }

void *sh_dataptr(SEXP x, Rboolean) {
  SEXP orig = R_altrep_data2(x);
  if (orig != R_NilValue) return DATAPTR(orig);
  void *p = R_ExternalPtrAddr(R_altrep_data1(x));
  if (!p) {
    SEXP why = R_ExternalPtrTag(R_altrep_data1(x));
    Rf_error("Velk: this shared value is not available on this worker: %s",
             TYPEOF(why) == STRSXP ? CHAR(STRING_ELT(why, 0)) : "it was released");
  }
  return p;
}

const void *sh_dataptr_or_null(SEXP x) {
  SEXP orig = R_altrep_data2(x);
  if (orig != R_NilValue) return DATAPTR_RO(orig);
  return R_ExternalPtrAddr(R_altrep_data1(x));
}

SEXP sh_serialized_state(SEXP x) {
  // Only the session's stand-in travels as a reference.
  return R_altrep_data2(x) != R_NilValue ? ref_of(x) : nullptr;
}

void unmap_finalizer(SEXP ptr) {
  void *p = R_ExternalPtrAddr(ptr);
  if (!p) return;
  plat_segment_unmap(p, (size_t)REAL(R_ExternalPtrProtected(ptr))[REF_BYTES]);
  R_ClearExternalPtr(ptr);
}

R_altrep_class_t class_of_type(int type) {
  switch (type) {
    case INTSXP: return cls_integer;
    case LGLSXP: return cls_logical;
    case CPLXSXP: return cls_complex;
    case RAWSXP: return cls_raw;
    default: return cls_real;
  }
}

// A worker reads a reference: the segment is mapped here.  A failure does
// not end the reading (the worker is inside R's unserialize, outside any
// guard): the vector is made, and using its contents raises the reason.
SEXP sh_unserialize(SEXP, SEXP state) {
  if (TYPEOF(state) != REALSXP || XLENGTH(state) != REF_FIELDS)
    Rf_error("Velk: a shared value's reference is malformed");
  SEXP ref = PROTECT(Rf_duplicate(state));
  double *r = REAL(ref);
  char err[512] = "";
  // On a host other than the session's: that host's segment, which its
  // leader made.
  SEXP per_host = Rf_getAttrib(ref, Rf_install("velk.hosts"));
  SEXP names = Rf_getAttrib(per_host, R_NamesSymbol);
  if (TYPEOF(per_host) == VECSXP && TYPEOF(names) == STRSXP) {
    for (R_xlen_t k = 0; k < XLENGTH(per_host); k++) {
      SEXP h = VECTOR_ELT(per_host, k);
      if (std::strcmp(CHAR(STRING_ELT(names, k)), own_processor_name()) != 0) continue;
      if (TYPEOF(h) == REALSXP && XLENGTH(h) == 4)
        for (int f = 0; f < 4; f++) r[REF_PID + f] = REAL(h)[f];
      break;
    }
    Rf_setAttrib(ref, Rf_install("velk.hosts"), R_NilValue);
  }
  PlatSegment seg = {(int64_t)r[REF_PID], (int64_t)r[REF_SLOT], (int64_t)r[REF_INO], (int64_t)r[REF_DEV]};
  size_t bytes = (size_t)r[REF_BYTES];
  void *p = nullptr;
  if (seg.pid > 0)
    p = plat_segment_map(&seg, bytes, err, sizeof err);
  else
    velk_format(err, sizeof err, "this host's copy could not be made");
  SEXP why = p ? R_NilValue : Rf_mkString(err);
  PROTECT(why);
  SEXP ptr = PROTECT(R_MakeExternalPtr(p, why, ref));
  if (p) R_RegisterCFinalizerEx(ptr, unmap_finalizer, TRUE);
  SEXP out = R_new_altrep(class_of_type((int)r[REF_TYPE]), ptr, R_NilValue);
  UNPROTECT(3);
  return out;
}

Rboolean sh_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" velk shared %s (%s)\n", R_altrep_data2(x) != R_NilValue ? "stand-in" : "mapping",
          sh_dataptr_or_null(x) ? "mapped" : "unavailable");
  return TRUE;
}

template <typename Class>
void set_common(Class c) {
  R_set_altrep_Length_method(c, sh_length);
  R_set_altrep_Serialized_state_method(c, sh_serialized_state);
  R_set_altrep_Unserialize_method(c, sh_unserialize);
  R_set_altrep_Inspect_method(c, sh_inspect);
  R_set_altvec_Dataptr_method(c, sh_dataptr);
  R_set_altvec_Dataptr_or_null_method(c, sh_dataptr_or_null);
}

}  // namespace

void shared_register_classes(DllInfo *dll) {
  if (registered) return;
  cls_real = R_make_altreal_class("velk_shared_real", "Velk", dll);
  cls_integer = R_make_altinteger_class("velk_shared_integer", "Velk", dll);
  cls_logical = R_make_altlogical_class("velk_shared_logical", "Velk", dll);
  cls_complex = R_make_altcomplex_class("velk_shared_complex", "Velk", dll);
  cls_raw = R_make_altraw_class("velk_shared_raw", "Velk", dll);
  set_common(cls_real);
  set_common(cls_integer);
  set_common(cls_logical);
  set_common(cls_complex);
  set_common(cls_raw);
  registered = true;
}

// ---- the session's side ------------------------------------------------------

namespace {
constexpr int SHARE_DEPTH = 64;

SEXP share_value(SEXP x, SharePlan *plan, int depth);

// The attributes, with their large vectors shared; the same pairlist when
// none was.
SEXP share_attributes(SEXP attr, SharePlan *plan, int depth) {
  if (attr == R_NilValue) return attr;
  bool changed = false;
  for (SEXP a = attr; a != R_NilValue; a = CDR(a)) {
    SEXP v = share_value(CAR(a), plan, depth + 1);
    if (v != CAR(a)) {
      changed = true;
      break;
    }
  }
  if (!changed) return attr;
  SEXP copy = PROTECT(Rf_shallow_duplicate(attr));
  for (SEXP a = copy; a != R_NilValue; a = CDR(a)) SETCAR(a, share_value(CAR(a), plan, depth + 1));
  UNPROTECT(1);
  return copy;
}

void close_finalizer(SEXP ptr) {
  const double *r = REAL(R_ExternalPtrProtected(ptr));
  if (r[REF_SLOT] < 0) return;
  PlatSegment seg = {(int64_t)r[REF_PID], (int64_t)r[REF_SLOT], (int64_t)r[REF_INO], (int64_t)r[REF_DEV]};
  plat_segment_close(&seg);
  REAL(R_ExternalPtrProtected(ptr))[REF_SLOT] = -1;
}

SEXP stand_in(SEXP x, SharePlan *plan, int depth) {
  int type = TYPEOF(x);
  R_xlen_t n = XLENGTH(x);
  size_t bytes = (size_t)(atomic_width(type) * (int64_t)n);
  // Compact sequences and other ALTREP vectors without a pointer stay as they
  // are: they would have to be expanded, and travel small.
  const void *data = DATAPTR_OR_NULL(x);
  if (!data) return x;
  if (plan->reuse) {
    SEXP known = plan->reuse(x);
    if (known) return known;
  }
  SEXP attr = PROTECT(share_attributes(ATTRIB(x), plan, depth));
  // Everything the stand-in needs is made before the segment, so that once
  // the segment exists nothing but the stand-in itself can fail.
  SEXP ref = PROTECT(Rf_allocVector(REALSXP, REF_FIELDS));
  double *r = REAL(ref);
  r[REF_SLOT] = -1;
  r[REF_TYPE] = type;
  r[REF_LENGTH] = (double)n;
  r[REF_BYTES] = (double)bytes;
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, ref));
  if (plan->keep) R_RegisterCFinalizerEx(ptr, close_finalizer, TRUE);
  PlatSegment seg;
  char err[512] = "";
  if (plat_segment_create(data, bytes, plan->dir, &seg, err, sizeof err) != 0) {
    plan->failed = true;
    velk_format(plan->why, sizeof plan->why, "%s", err);
    UNPROTECT(3);
    return x;
  }
  r[REF_PID] = (double)seg.pid;
  r[REF_SLOT] = (double)seg.slot;
  r[REF_INO] = (double)seg.ino;
  r[REF_DEV] = (double)seg.dev;
  if (plan->note) plan->note(&seg);
  SEXP out = PROTECT(R_new_altrep(class_of_type(type), ptr, x));
  SET_ATTRIB(out, attr);
  SET_OBJECT(out, OBJECT(x));
  if (IS_S4_OBJECT(x)) SET_S4_OBJECT(out);
  if (plan->keep) plan->keep(x, out);
  if (plan->made) plan->made(out);
  UNPROTECT(4);
  plan->shared_bytes += (double)bytes;
  return out;
}

SEXP share_value(SEXP x, SharePlan *plan, int depth) {
  if (depth > SHARE_DEPTH || plan->failed) return x;
  int type = TYPEOF(x);
  int64_t w = atomic_width(type);
  if (w > 0) {
    if ((double)w * (double)XLENGTH(x) >= plan->threshold) return stand_in(x, plan, depth);
    SEXP attr = share_attributes(ATTRIB(x), plan, depth);
    if (attr == ATTRIB(x)) return x;
    PROTECT(attr);
    SEXP copy = PROTECT(Rf_shallow_duplicate(x));
    SET_ATTRIB(copy, attr);
    UNPROTECT(2);
    return copy;
  }
  if (type != VECSXP) return x;
  // A list (data frames included): copied, one level, only when an element
  // or an attribute changed.
  R_xlen_t n = XLENGTH(x);
  SEXP copy = R_NilValue;
  int prot = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP e = VECTOR_ELT(x, i);
    SEXP v = share_value(e, plan, depth + 1);
    if (v == e) continue;
    PROTECT(v);
    if (copy == R_NilValue) {
      copy = PROTECT(Rf_shallow_duplicate(x));
      prot++;
    }
    SET_VECTOR_ELT(copy, i, v);
    UNPROTECT(1);
  }
  SEXP base = copy == R_NilValue ? x : copy;
  SEXP attr = PROTECT(share_attributes(ATTRIB(base), plan, depth));
  prot++;
  if (attr != ATTRIB(base)) {
    if (copy == R_NilValue) {
      copy = PROTECT(Rf_shallow_duplicate(x));
      prot++;
    }
    SET_ATTRIB(copy, attr);
  }
  UNPROTECT(prot);
  return copy == R_NilValue ? x : copy;
}
}  // namespace

SEXP shared_stand_ins(SEXP x, SharePlan *plan) { return share_value(x, plan, 0); }

void shared_close_stand_in(SEXP stand_in) { close_finalizer(R_altrep_data1(stand_in)); }
