// Serializers registered per class: objects that hold what R cannot
// serialize (an external pointer: a tensor, a table in another library's
// memory) cross as what the class's own function makes of them, and are
// rebuilt by its other function on arrival.
//
// The registry is the R option Velk.serializers, a list of
// list(class, sfunc, ufunc), in every process (the session pushes it to its
// workers).  R's serializer asks its persistence hook about every reference
// object it writes (external pointers, weak references and environments
// other than the global, base, package and namespace ones); the hook
// answers R_NilValue (write the object as R would) for everything but an
// object whose class is registered, whose sfunc value is written, as its
// own serialization in base64, in the persistent name
//   c("velk-serial", class, base64)
// Without a registry no hook is installed, so the bytes are those of a
// plain serialization.
#include "velk.h"

#include <climits>
#include <cstring>

namespace {

const char *MARK = "velk-serial";

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

SEXP b64_encode(SEXP raw) {
  R_xlen_t n = XLENGTH(raw);
  const unsigned char *p = RAW(raw);
  R_xlen_t out_len = 4 * ((n + 2) / 3);
  char *out = R_alloc((size_t)out_len + 1, 1);
  R_xlen_t j = 0;
  for (R_xlen_t i = 0; i < n; i += 3) {
    unsigned v = (unsigned)p[i] << 16;
    if (i + 1 < n) v |= (unsigned)p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    out[j++] = B64[(v >> 18) & 63];
    out[j++] = B64[(v >> 12) & 63];
    out[j++] = i + 1 < n ? B64[(v >> 6) & 63] : '=';
    out[j++] = i + 2 < n ? B64[v & 63] : '=';
  }
  out[j] = '\0';
  return Rf_mkCharLenCE(out, (int)out_len, CE_NATIVE);  // the caller bounds out_len
}

int b64_value(char c) {
  const char *at = std::strchr(B64, c);
  return c && at ? (int)(at - B64) : -1;
}

SEXP b64_decode(SEXP chr) {
  const char *s = CHAR(chr);
  R_xlen_t n = (R_xlen_t)std::strlen(s);
  if (n % 4) return R_NilValue;
  R_xlen_t len = n / 4 * 3;
  if (n && s[n - 1] == '=') len--;
  if (n > 1 && s[n - 2] == '=') len--;
  SEXP raw = PROTECT(Rf_allocVector(RAWSXP, len));
  unsigned char *out = RAW(raw);
  R_xlen_t j = 0;
  for (R_xlen_t i = 0; i < n; i += 4) {
    int a = b64_value(s[i]), b = b64_value(s[i + 1]);
    int c = s[i + 2] == '=' ? 0 : b64_value(s[i + 2]), d = s[i + 3] == '=' ? 0 : b64_value(s[i + 3]);
    if (a < 0 || b < 0 || c < 0 || d < 0) {
      UNPROTECT(1);
      return R_NilValue;
    }
    unsigned v = ((unsigned)a << 18) | ((unsigned)b << 12) | ((unsigned)c << 6) | (unsigned)d;
    if (j < len) out[j++] = (unsigned char)(v >> 16);
    if (j < len) out[j++] = (unsigned char)(v >> 8);
    if (j < len) out[j++] = (unsigned char)v;
  }
  UNPROTECT(1);
  return raw;
}

// The entry of the registry whose class x has, or R_NilValue.
SEXP entry_for(SEXP reg, SEXP x) {
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(cls) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(reg); i++) {
    SEXP e = VECTOR_ELT(reg, i);
    if (TYPEOF(e) != VECSXP || XLENGTH(e) < 3 || TYPEOF(VECTOR_ELT(e, 0)) != STRSXP) continue;
    const char *want = CHAR(STRING_ELT(VECTOR_ELT(e, 0), 0));
    for (R_xlen_t k = 0; k < XLENGTH(cls); k++)
      if (std::strcmp(CHAR(STRING_ELT(cls, k)), want) == 0) return e;
  }
  return R_NilValue;
}

SEXP entry_named(SEXP reg, const char *cls) {
  if (TYPEOF(reg) != VECSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(reg); i++) {
    SEXP e = VECTOR_ELT(reg, i);
    if (TYPEOF(e) == VECSXP && XLENGTH(e) >= 3 && TYPEOF(VECTOR_ELT(e, 0)) == STRSXP &&
        std::strcmp(CHAR(STRING_ELT(VECTOR_ELT(e, 0), 0)), cls) == 0)
      return e;
  }
  return R_NilValue;
}

// The exact serialization writes every object twice (a counting pass, then
// the fill): the names made since the payload's counting pass began are
// kept, each with its object, so that sfunc runs once per payload and every
// pass writes the same bytes.
SEXP kept = nullptr;  // a pairlist of list(object, name), after a head cell; preserved

SEXP kept_name(SEXP x) {
  if (!kept) return R_NilValue;
  for (SEXP c = CDR(kept); c != R_NilValue; c = CDR(c))
    if (VECTOR_ELT(CAR(c), 0) == x) return VECTOR_ELT(CAR(c), 1);
  return R_NilValue;
}

void keep_name(SEXP x, SEXP name) {
  if (!kept) {
    kept = Rf_cons(R_NilValue, R_NilValue);
    R_PreserveObject(kept);
  }
  SEXP pair = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(pair, 0, x);
  SET_VECTOR_ELT(pair, 1, name);
  SETCDR(kept, Rf_cons(pair, CDR(kept)));
  UNPROTECT(1);
}

// A failing sfunc raises: in the counting pass, which every payload makes
// before anything goes out (a worker's counting pass is guarded: its
// answer becomes the error), and the fill passes find the name kept.
SEXP out_hook(SEXP x, SEXP reg) {
  if (TYPEOF(x) != EXTPTRSXP && TYPEOF(x) != ENVSXP) return R_NilValue;
  SEXP e = entry_for(reg, x);
  if (e == R_NilValue) return R_NilValue;
  SEXP name = kept_name(x);
  if (name != R_NilValue) return name;
  SEXP cls = STRING_ELT(VECTOR_ELT(e, 0), 0);
  int failed = 0;
  SEXP call = PROTECT(Rf_lang2(VECTOR_ELT(e, 1), x));
  SEXP value = PROTECT(R_tryEvalSilent(call, R_GlobalEnv, &failed));
  // R's error text lives in the buffer Rf_error formats into: copied first.
  char why[512];
  if (failed) {
    velk_format(why, sizeof why, "%s", R_curErrorBuf());
    Rf_error("Velk: the serializer registered for class \"%s\" failed: %s", CHAR(cls), why);
  }
  SEXP ser = PROTECT(Rf_lang4(Rf_install("serialize"), value, R_NilValue, Rf_ScalarLogical(FALSE)));
  SEXP bytes = PROTECT(R_tryEvalSilent(ser, R_BaseEnv, &failed));
  if (failed || TYPEOF(bytes) != RAWSXP) {
    velk_format(why, sizeof why, "%s", failed ? R_curErrorBuf() : "");
    Rf_error("Velk: what the serializer registered for class \"%s\" returned cannot be serialized: %s", CHAR(cls),
             why);
  }
  if ((double)XLENGTH(bytes) * 4.0 / 3.0 + 4 > (double)INT_MAX)
    Rf_error("Velk: what the serializer registered for class \"%s\" returned takes over 1.5 GB serialized, "
             "more than can travel this way",
             CHAR(cls));
  name = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(name, 0, Rf_mkChar(MARK));
  SET_STRING_ELT(name, 1, cls);
  SET_STRING_ELT(name, 2, b64_encode(bytes));
  keep_name(x, name);
  UNPROTECT(5);
  return name;
}

// What arrives without a pair to rebuild it (a process whose registry lacks
// the class) stands as R would have left it: a NULL pointer of the class,
// with the reason in its attribute velk.unrestored.  Raising here would end
// a worker that reads a call.
SEXP unrestored(const char *cls, const char *why) {
  SEXP p = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  Rf_setAttrib(p, R_ClassSymbol, Rf_mkString(cls));
  Rf_setAttrib(p, Rf_install("velk.unrestored"), Rf_mkString(why));
  UNPROTECT(1);
  return p;
}

SEXP in_hook(SEXP name, SEXP) {
  if (TYPEOF(name) != STRSXP || XLENGTH(name) != 3 || std::strcmp(CHAR(STRING_ELT(name, 0)), MARK) != 0)
    return unrestored("externalptr", "a reference object this process cannot restore");
  const char *cls = CHAR(STRING_ELT(name, 1));
  SEXP e = entry_named(serial_registry(), cls);
  if (e == R_NilValue) return unrestored(cls, "no serializer for the class is registered in this process");
  SEXP raw = PROTECT(b64_decode(STRING_ELT(name, 2)));
  if (raw == R_NilValue) {
    UNPROTECT(1);
    return unrestored(cls, "its serialized form arrived damaged");
  }
  SEXP un = PROTECT(Rf_lang2(Rf_install("unserialize"), raw));
  int failed = 0;
  SEXP value = PROTECT(R_tryEvalSilent(un, R_BaseEnv, &failed));
  if (failed) {
    UNPROTECT(3);
    return unrestored(cls, R_curErrorBuf());
  }
  SEXP call = PROTECT(Rf_lang2(VECTOR_ELT(e, 2), value));
  SEXP out = R_tryEvalSilent(call, R_GlobalEnv, &failed);
  UNPROTECT(4);
  return failed ? unrestored(cls, R_curErrorBuf()) : out;
}

}  // namespace

SEXP serial_registry() {
  SEXP reg = Rf_GetOption1(Rf_install("Velk.serializers"));
  return TYPEOF(reg) == VECSXP && XLENGTH(reg) > 0 ? reg : R_NilValue;
}

SerialOutHook serial_out_hook(SEXP *data) {
  SEXP reg = serial_registry();
  *data = reg;
  return reg == R_NilValue ? nullptr : out_hook;
}

SerialInHook serial_in_hook() { return in_hook; }

void serial_new_payload() {
  if (kept) SETCDR(kept, R_NilValue);
}
