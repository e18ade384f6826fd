// Which parts of a value hold external pointers that would arrive NULL: R
// writes a pointer's address as nothing, so an object that holds one (a
// database connection, a tensor, a table in another library's memory)
// arrives as a shell.  The session warns before it sends one, and when an
// answer holds one that arrived NULL.
//
// Not counted: pointers of a class with a registered serializer (they travel
// whole), data.table's self-reference (the attribute .internal.selfref,
// which data.table mends on its next use), and whatever R does not write
// (the global, base, package and namespace environments).
#include "master.h"

#include <cstring>

namespace {

struct Walk {
  SEXP reg;
  bool nulls_only;
  SEXP *envs;  // R_alloc'd: environments already looked at
  int nenvs, cap;
};

const int MAX_DEPTH = 256;

bool seen_env(Walk *w, SEXP env) {
  for (int i = 0; i < w->nenvs; i++)
    if (w->envs[i] == env) return true;
  if (w->nenvs == w->cap) {
    int cap = w->cap ? 2 * w->cap : 32;
    SEXP *grown = (SEXP *)R_alloc((size_t)cap, sizeof(SEXP));
    if (w->nenvs) std::memcpy(grown, w->envs, (size_t)w->nenvs * sizeof(SEXP));
    w->envs = grown;
    w->cap = cap;
  }
  w->envs[w->nenvs++] = env;
  return false;
}

bool registered(Walk *w, SEXP cls) {
  if (w->reg == R_NilValue) return false;
  for (R_xlen_t i = 0; i < XLENGTH(w->reg); i++) {
    SEXP e = VECTOR_ELT(w->reg, i);
    if (TYPEOF(e) != VECSXP || XLENGTH(e) < 1 || TYPEOF(VECTOR_ELT(e, 0)) != STRSXP) continue;
    for (R_xlen_t k = 0; k < XLENGTH(cls); k++)
      if (std::strcmp(CHAR(STRING_ELT(cls, k)), CHAR(STRING_ELT(VECTOR_ELT(e, 0), 0))) == 0) return true;
  }
  return false;
}

const char *walk(SEXP x, const char *cls, Walk *w, int depth);

const char *walk_attributes(SEXP x, const char *cls, Walk *w, int depth) {
  static SEXP selfref = Rf_install(".internal.selfref");
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) == selfref) continue;
    const char *hit = walk(CAR(a), cls, w, depth + 1);
    if (hit) return hit;
  }
  return nullptr;
}

const char *walk(SEXP x, const char *cls, Walk *w, int depth) {
  if (depth > MAX_DEPTH) return nullptr;
  int type = TYPEOF(x);
  // Atomic vectors without attributes, the usual element, end here.
  if (type == NILSXP || type == SYMSXP || type == CHARSXP || type == BUILTINSXP || type == SPECIALSXP) return nullptr;
  if (ATTRIB(x) != R_NilValue && type != CHARSXP) {
    SEXP c = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(c) == STRSXP && XLENGTH(c) > 0) {
      if ((type == EXTPTRSXP || type == ENVSXP) && registered(w, c)) return nullptr;
      cls = CHAR(STRING_ELT(c, 0));
    }
  }
  const char *hit = nullptr;
  switch (type) {
    case EXTPTRSXP:
      if (!w->nulls_only || R_ExternalPtrAddr(x) == nullptr) return cls ? cls : "externalptr";
      break;
    case VECSXP:
    case EXPRSXP:
      for (R_xlen_t i = 0; i < XLENGTH(x) && !hit; i++) hit = walk(VECTOR_ELT(x, i), cls, w, depth + 1);
      break;
    case LISTSXP:
    case LANGSXP:
      for (SEXP c = x; c != R_NilValue && !hit && TYPEOF(c) == type; c = CDR(c)) hit = walk(CAR(c), cls, w, depth + 1);
      break;
    case CLOSXP:
      hit = walk(CLOENV(x), cls, w, depth + 1);
      break;
    case ENVSXP: {
      if (x == R_GlobalEnv || x == R_BaseEnv || x == R_EmptyEnv || R_IsPackageEnv(x) || R_IsNamespaceEnv(x))
        return nullptr;
      if (seen_env(w, x)) return nullptr;
      SEXP names = PROTECT(R_lsInternal3(x, TRUE, FALSE));
      for (R_xlen_t i = 0; i < XLENGTH(names) && !hit; i++) {
        SEXP sym = Rf_installChar(STRING_ELT(names, i));
        if (R_BindingIsActive(sym, x)) continue;
        SEXP v = Rf_findVarInFrame(x, sym);
        if (TYPEOF(v) == PROMSXP) v = PRVALUE(v);
        if (v != R_UnboundValue) hit = walk(v, cls, w, depth + 1);
      }
      UNPROTECT(1);
      if (!hit) hit = walk(ENCLOS(x), cls, w, depth + 1);
      break;
    }
    default:
      break;
  }
  if (!hit && ATTRIB(x) != R_NilValue) hit = walk_attributes(x, cls, w, depth);
  return hit;
}

}  // namespace

// For each element of a list (or for a single value), the class of the
// object around the first external pointer it holds ("externalptr" when
// none has a class), or "".  nulls_only: only pointers already NULL.
extern "C" SEXP Velk_pointer_classes(SEXP x, SEXP nulls_only) {
  Walk w = {serial_registry(), Rf_asLogical(nulls_only) == TRUE, nullptr, 0, 0};
  bool list = TYPEOF(x) == VECSXP && !OBJECT(x);
  R_xlen_t n = list ? XLENGTH(x) : 1;
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    w.nenvs = 0;
    const char *hit = walk(list ? VECTOR_ELT(x, i) : x, nullptr, &w, 0);
    SET_STRING_ELT(out, i, Rf_mkChar(hit ? hit : ""));
  }
  UNPROTECT(1);
  return out;
}
