// Large vectors that every worker of a host receives, kept once per host.
//
// The session copies each large atomic vector of such a payload into a
// segment (platform.h) and puts in its place a stand-in: an ALTREP vector
// whose serialized state is the segment's reference.  R's serializer writes
// the reference instead of the contents; a worker's R reads it back through
// this very class, which maps the segment copy-on-write into an ordinary R
// vector: its header sits in a private page right before the mapped data,
// so R indexes it as any other vector, and it serializes in full (whatever
// a worker returns, saves or passes on is an ordinary value to anyone who
// reads it).  Where a mapping cannot be placed so, the worker's vector is
// of this class, reading through the mapping.
#include "velk.h"
#include "platform.h"

#include <R_ext/Altrep.h>
#include <R_ext/Rallocators.h>

#include <cstring>

namespace {

// The reference: where the segment is and what it holds.
enum { REF_PID, REF_SLOT, REF_INO, REF_DEV, REF_TYPE, REF_LENGTH, REF_BYTES, REF_FIELDS };

R_altrep_class_t cls_real, cls_integer, cls_logical, cls_complex, cls_raw;
bool registered = false;

// data1: an external pointer.  Its address is the mapping (a worker's vector)
// or null (the session's stand-in); its protected value the reference; its
// tag, on a worker whose mapping failed, the reason; on the session's
// stand-in, the symbol velk.in.full once it is to travel in full.
// data2: the session's stand-in keeps the original vector there until it
// lets go of it.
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

SEXP in_full_mark() { return Rf_install("velk.in.full"); }

SEXP sh_serialized_state(SEXP x) {
  // Only the session's stand-in travels as a reference.
  if (R_altrep_data2(x) == R_NilValue || R_ExternalPtrTag(R_altrep_data1(x)) == in_full_mark()) return nullptr;
  return ref_of(x);
}

// Once a class of this library made or read a value, the library stays
// loaded: finalizers and the class table point into it.
void keep_library() {
  static bool kept = false;
  if (kept) return;
  kept = true;
  plat_keep_module_loaded((const void *)&keep_library);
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

// ---- ordinary vectors over a mapping -----------------------------------------
// R asks the allocator of allocVector3 for its header and the data in one
// block, the data last: the block handed out is the header's bytes right
// before the mapped data, in the mapping's private head.
struct MappedBlock {
  char *data;    // the mapped bytes (null once handed out)
  size_t bytes;  // of data R asks for (the vector's, rounded to 8)
};
constexpr size_t HEAD_ROOM = 1024;  // R's headers take well under this

void *mapped_alloc(R_allocator_t *a, size_t size) {
  MappedBlock *m = (MappedBlock *)a->data;
  if (!m->data || size < m->bytes || size - m->bytes > HEAD_ROOM) return nullptr;
  char *block = m->data - (size - m->bytes);
  m->data = nullptr;
  return block;
}

void mapped_free(R_allocator_t *, void *block) { plat_segment_unmap_headed(block); }

SEXP shared_vector_map_(const PlatSegment *seg, int type, R_xlen_t n, bool *unsupported, char *err,
                        size_t errsize) {
  int64_t w = atomic_width(type);
  if (w <= 0 || n < 0) {
    *unsupported = false;
    velk_format(err, errsize, "not a vector that can be shared");
    return nullptr;
  }
  size_t bytes = (size_t)(w * (int64_t)n);
  char *data = (char *)plat_segment_map_headed(seg, bytes, HEAD_ROOM, unsupported, err, errsize);
  if (!data) return nullptr;
  MappedBlock m = {data, (bytes + 7) / 8 * 8};
  R_allocator_t a = {mapped_alloc, mapped_free, nullptr, &m};
  SEXP v = Rf_allocVector3((SEXPTYPE)type, n, &a);
  if (m.data) {
    // R never asked: the block is ours still.
    plat_segment_unmap_headed(data - 1);
    v = nullptr;
  } else if (DATAPTR_OR_NULL(v) != (void *)data) {
    v = nullptr;  // a header of another size than R asked room for: R frees it
  }
  if (!v) {
    *unsupported = true;
    velk_format(err, errsize, "R did not place the vector on its mapping");
  }
  return v;
}

// A worker reads a reference: the segment is mapped here.  A failure does
// not end the reading (the worker is inside R's unserialize, outside any
// guard): the vector is made, and using its contents raises the reason.
SEXP sh_unserialize(SEXP, SEXP state) {
  if (TYPEOF(state) != REALSXP || XLENGTH(state) != REF_FIELDS)
    Rf_error("Velk: a shared value's reference is malformed");
  keep_library();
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
      if (std::strcmp(CHAR(STRING_ELT(names, k)), own_host_key()) != 0) continue;
      if (TYPEOF(h) == REALSXP && XLENGTH(h) == 4)
        for (int f = 0; f < 4; f++) r[REF_PID + f] = REAL(h)[f];
      break;
    }
    Rf_setAttrib(ref, Rf_install("velk.hosts"), R_NilValue);
  }
  PlatSegment seg = {(int64_t)r[REF_PID], (int64_t)r[REF_SLOT], (int64_t)r[REF_INO], (int64_t)r[REF_DEV]};
  size_t bytes = (size_t)r[REF_BYTES];
  int type = (int)r[REF_TYPE];
  void *p = nullptr;
  if (seg.pid > 0) {
    bool unsupported = false;
    SEXP v = shared_vector_map_(&seg, type, (R_xlen_t)r[REF_LENGTH], &unsupported, err, sizeof err);
    if (v) {
      UNPROTECT(1);
      return v;
    }
    if (unsupported) p = plat_segment_map(&seg, bytes, err, sizeof err);
  } else {
    velk_format(err, sizeof err, "this host's copy could not be made");
  }
  SEXP why = p ? R_NilValue : Rf_mkString(err);
  PROTECT(why);
  SEXP ptr = PROTECT(R_MakeExternalPtr(p, why, ref));
  if (p) R_RegisterCFinalizerEx(ptr, unmap_finalizer, TRUE);
  SEXP out = R_new_altrep(class_of_type(type), ptr, R_NilValue);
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
// none was.  Each attribute is shared once: its stand-in goes into the copy.
SEXP share_attributes(SEXP attr, SharePlan *plan, int depth) {
  if (attr == R_NilValue) return attr;
  SEXP copy = R_NilValue;
  PROTECT_INDEX ipx;
  PROTECT_WITH_INDEX(copy, &ipx);
  int i = 0;
  for (SEXP a = attr; a != R_NilValue; a = CDR(a), i++) {
    SEXP v = share_value(CAR(a), plan, depth + 1);
    if (v == CAR(a)) continue;
    PROTECT(v);
    if (copy == R_NilValue) REPROTECT(copy = Rf_shallow_duplicate(attr), ipx);
    SEXP cell = copy;
    for (int k = 0; k < i; k++) cell = CDR(cell);
    SETCAR(cell, v);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return copy == R_NilValue ? attr : copy;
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
  R_RegisterCFinalizerEx(ptr, close_finalizer, TRUE);
  keep_library();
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
  SEXP out = PROTECT(R_new_altrep(class_of_type(type), ptr, x));
  SET_ATTRIB(out, attr);
  SET_OBJECT(out, OBJECT(x));
  if (IS_S4_OBJECT(x)) SET_S4_OBJECT(out);
  if (plan->keep) plan->keep(x, out);
  if (plan->made) SETCDR(plan->made, Rf_cons(out, CDR(plan->made)));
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
  PROTECT_INDEX ipx;
  PROTECT_WITH_INDEX(copy, &ipx);
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP e = VECTOR_ELT(x, i);
    SEXP v = share_value(e, plan, depth + 1);
    if (v == e) continue;
    PROTECT(v);
    if (copy == R_NilValue) REPROTECT(copy = Rf_shallow_duplicate(x), ipx);
    SET_VECTOR_ELT(copy, i, v);
    UNPROTECT(1);
  }
  SEXP base = copy == R_NilValue ? x : copy;
  SEXP attr = PROTECT(share_attributes(ATTRIB(base), plan, depth));
  if (attr != ATTRIB(base)) {
    if (copy == R_NilValue) REPROTECT(copy = Rf_shallow_duplicate(x), ipx);
    SET_ATTRIB(copy, attr);
  }
  UNPROTECT(2);
  return copy == R_NilValue ? x : copy;
}
}  // namespace

SEXP shared_stand_ins(SEXP x, SharePlan *plan) { return share_value(x, plan, 0); }

void shared_let_go(SEXP stand_in) {
  close_finalizer(R_altrep_data1(stand_in));
  R_set_altrep_data2(stand_in, R_NilValue);
}

void shared_send_in_full(SEXP stand_in) { R_SetExternalPtrTag(R_altrep_data1(stand_in), in_full_mark()); }

SEXP shared_reference(SEXP stand_in) { return ref_of(stand_in); }

SEXP shared_vector_map(const PlatSegment *seg, int type, R_xlen_t n, char *err, size_t errsize) {
  bool unsupported = false;
  return shared_vector_map_(seg, type, n, &unsupported, err, errsize);
}
